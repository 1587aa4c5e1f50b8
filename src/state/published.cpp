#include "state/published.hpp"

namespace quav {

namespace {

// Never destroyed: the process ends after the interpreter, and a reference
// released then would reach into a finalised heap.
Ref& kept_QUAV_Test() {
    static Ref* kept = new Ref;
    return *kept;
}

}  // namespace

void keep_published_QUAV_Test(PyObject* function) { kept_QUAV_Test() = Ref::borrow(function); }

bool is_own_QUAV_Test(PyObject* module, PyObject* function) {
    return function && function == kept_QUAV_Test().get() && PyCFunction_Check(function) &&
           PyCFunction_GET_SELF(function) == module;
}

}  // namespace quav
