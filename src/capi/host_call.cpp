// Built without unwind tables, exceptions or sibling calls (CMakeLists.txt):
// see host_call.hpp.
#include "capi/host_call.hpp"

namespace quav {

__attribute__((noinline)) PyObject* host_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
    PyObject* result = PyObject_Call(callable, args, kwargs);
    // The call stays a call of this frame's own, not a jump to the callee.
    __asm__ __volatile__("" : : "r"(result) : "memory");
    return result;
}

}  // namespace quav
