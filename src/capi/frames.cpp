#include "capi/frames.hpp"

#include "capi/compat.hpp"

namespace quav {

void add_frame(const char* function, int line) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);

    PyCodeObject* code = PyCode_NewEmpty("QUAV_fit", function, line);
    PyObject* globals = code ? PyDict_New() : nullptr;
    PyFrameObject* frame = globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    // A frame we could not build must not hide the exception it was for.
    if (!frame) PyErr_Clear();

    PyErr_Restore(type, value, tb);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(globals);
    Py_XDECREF(code);
}

}  // namespace quav
