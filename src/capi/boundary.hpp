// The one place where C++ returns to Python: every exported function's body
// runs inside `boundary`, which turns a thrown PyErrOccurred (or a C++
// failure) into the NULL return and adds the function's traceback frame.
#pragma once

#include "capi/frames.hpp"
#include "capi/ref.hpp"

#include <cassert>
#include <new>

namespace quav {

template <typename Body>
PyObject* boundary(const char* frame_name, int line, Body&& body) noexcept {
    try {
        Ref result = body();
        assert(result && !PyErr_Occurred());
        return result.release();
    } catch (const PyErrOccurred&) {
        assert(PyErr_Occurred());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    add_frame(frame_name, line);
    return nullptr;
}

}  // namespace quav
