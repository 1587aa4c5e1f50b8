// Version gates in one place: the host runs an older CPython than the one
// this is developed on, so everything newer than 3.6 goes through here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

namespace quav::compat {

// Half-precision floats: public since 3.11, private before.
inline double unpack_half(const char* p, bool little_endian) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyFloat_Unpack2(p, little_endian ? 1 : 0);
#else
    return _PyFloat_Unpack2(reinterpret_cast<const unsigned char*>(p), little_endian ? 1 : 0);
#endif
}

// A copy of a code object under another co_name (new reference, or NULL
// with an error set). code.replace() exists from 3.8 on; before, the fields
// are public and PyCode_New takes them all.
inline PyObject* code_with_name(PyObject* code, PyObject* name) {
#if PY_VERSION_HEX >= 0x03080000
    PyObject* replace = PyObject_GetAttrString(code, "replace");
    if (!replace) return nullptr;
    PyObject* args = PyTuple_New(0);
    PyObject* kwargs = args ? Py_BuildValue("{sO}", "co_name", name) : nullptr;
    PyObject* renamed = kwargs ? PyObject_Call(replace, args, kwargs) : nullptr;
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_DECREF(replace);
    return renamed;
#else
    PyCodeObject* c = reinterpret_cast<PyCodeObject*>(code);
    return reinterpret_cast<PyObject*>(PyCode_New(
        c->co_argcount, c->co_kwonlyargcount, c->co_nlocals, c->co_stacksize, c->co_flags, c->co_code,
        c->co_consts, c->co_names, c->co_varnames, c->co_freevars, c->co_cellvars, c->co_filename, name,
        c->co_firstlineno, c->co_lnotab));
#endif
}

// The exception being raised, normalised and taken out of the error
// indicator (a new reference, its traceback attached); restore_exception
// raises it again, stealing the reference. 3.12 keeps the exception as one
// object and deprecates the three-part fetch.
inline PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

inline void restore_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    if (!exception) return;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// The profile function of the running thread and its object (borrowed), so
// that one installed for a while can hand back the host's own afterwards.
// The thread state's fields are public up to 3.10 and in cpython/pystate.h
// from 3.11 on, under the same names.
struct Profiler {
    Py_tracefunc function = nullptr;
    PyObject* object = nullptr;
};

inline Profiler current_profiler() {
    PyThreadState* state = PyThreadState_Get();
    return Profiler{state->c_profilefunc, state->c_profileobj};
}

}  // namespace quav::compat
