#include "state/published.hpp"

namespace quav {

namespace {

// Never destroyed: the process ends after the interpreter, and a reference
// released then would reach into a finalised heap.
Ref& kept_model_test() {
    static Ref* kept = new Ref;
    return *kept;
}

}  // namespace

void keep_published_model_test(PyObject* function) { kept_model_test() = Ref::borrow(function); }

bool is_own_model_test(PyObject* module, PyObject* function) {
    return function && function == kept_model_test().get() && PyCFunction_Check(function) &&
           PyCFunction_GET_SELF(function) == module;
}

}  // namespace quav
