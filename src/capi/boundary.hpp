// The one place where C++ returns to Python: every exported function's body
// runs inside `boundary`, and the load inside `run_translating_failures`,
// which turns a thrown PyErrOccurred (or a C++ failure) into a set Python
// error; the boundary then makes it the NULL return and adds the function's
// traceback frame.
#pragma once

#include "capi/frames.hpp"
#include "capi/ref.hpp"

#include <cassert>
#include <new>

namespace quav {

// Runs `body`: true when it returned, false with a Python error set when it
// threw, whatever it threw, for nothing may unwind into the host.
template <typename Body>
bool run_translating_failures(Body&& body) noexcept {
    try {
        body();
        return true;
    } catch (const PyErrOccurred&) {
        assert(PyErr_Occurred());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    return false;
}

template <typename Body>
PyObject* boundary(const char* frame_name, int line, Body&& body) noexcept {
    Ref result;
    if (run_translating_failures([&] { result = body(); })) {
        assert(result && !PyErr_Occurred());
        return result.release();
    }
    add_frame(frame_name, line);
    return nullptr;
}

}  // namespace quav
