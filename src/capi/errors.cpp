#include "capi/errors.hpp"

#include <cstring>

namespace quav {

bool raised_with_text(PyObject* type, const char* prefix) {
    if (!PyErr_ExceptionMatches(type)) return false;
    PyObject* exception = compat::fetch_exception();
    Ref text = Ref::steal(exception ? PyObject_Str(exception) : nullptr);
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    bool matches = utf8 && std::strncmp(utf8, prefix, std::strlen(prefix)) == 0;
    // Whatever went wrong while reading the text, the original stays raised;
    // an interrupt meanwhile goes first.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) {
        Py_XDECREF(exception);
        raise();
    }
    PyErr_Clear();
    compat::restore_exception(exception);
    return matches;
}

void drop_failure() {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) raise();
    PyErr_Clear();
}

}  // namespace quav
