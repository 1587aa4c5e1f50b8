#include "state/published.hpp"

namespace quav {

namespace {

// Made on first use and never destroyed, as all of the module's
// process-lifetime state (see docs/design.md, Layout).
Ref& kept_QUAV_Test() {
    static Ref* made = new Ref;
    return *made;
}

}  // namespace

void keep_published_QUAV_Test(PyObject* function) { kept_QUAV_Test() = Ref::borrow(function); }

bool is_own_QUAV_Test(PyObject* module, PyObject* function) {
    return function && function == kept_QUAV_Test().get() && PyCFunction_Check(function) &&
           PyCFunction_GET_SELF(function) == module;
}

}  // namespace quav
