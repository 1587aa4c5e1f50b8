#include "capi/errors.hpp"

#include <cstdarg>
#include <cstring>

namespace quav {

void raise_format(PyObject* type, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    raise();
}

void raise_message(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    raise();
}

bool raised_with_text(PyObject* type, const char* prefix) {
    if (!PyErr_ExceptionMatches(type)) return false;
    FetchedError exception;
    Ref text = Ref::steal(PyObject_Str(exception.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    const bool matches = utf8 && std::strncmp(utf8, prefix, std::strlen(prefix)) == 0;
    // An interrupt that came while the text was read is thrown on; any
    // other failure to read it leaves the original raised.
    if (!utf8) drop_failure();
    exception.restore();
    return matches;
}

void drop_failure() {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) raise();
    PyErr_Clear();
}

}  // namespace quav
