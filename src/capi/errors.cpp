/*
 * Moves exceptions between Python's error indicator, C++ throws and the handled-exception slot.
 * The raising functions set the indicator before they throw, and the dropping ones clear it only
 * after pass_interrupt has thrown on whatever lies outside the Exception family.
 */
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

void raise_os_error(PyObject* path) {
    // Reads errno here, so nothing that may change it can run between the failed call and this
    // one.
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    raise();
}

void raise_object(PyObject* exception, Ref context) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    // Must follow PyErr_SetObject, which sets the context itself from the exception being handled.
    if (context) PyException_SetContext(exception, context.release());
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

void pass_interrupt() {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) raise();
}

void drop_failure() {
    pass_interrupt();
    PyErr_Clear();
}

void drop_failure_unless_out_of_stack() {
    pass_interrupt();
    // RecursionError belongs to the Exception family, so pass_interrupt leaves it for this test.
    if (PyErr_ExceptionMatches(PyExc_RecursionError)) raise();
    PyErr_Clear();
}

void report_unraisable() {
    if (!PyErr_Occurred()) return;
    pass_interrupt();
    PyErr_WriteUnraisable(nullptr);
}

ExceptBlock::ExceptBlock() {
    FetchedError raised;
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    saved_type_ = Ref::steal(type);
    saved_value_ = Ref::steal(value);
    saved_tb_ = Ref::steal(tb);
    Ref handled = Ref::steal(raised.release());
    // Type and traceback are taken before release() empties `handled`; with nothing raised, all
    // three are null and the block handles nothing.
    Ref handled_type = Ref::borrow(handled ? reinterpret_cast<PyObject*>(Py_TYPE(handled.get())) : nullptr);
    Ref handled_tb = Ref::steal(handled ? PyException_GetTraceback(handled.get()) : nullptr);
    PyErr_SetExcInfo(handled_type.release(), handled.release(), handled_tb.release());
}

ExceptBlock::~ExceptBlock() { PyErr_SetExcInfo(saved_type_.release(), saved_value_.release(), saved_tb_.release()); }

Ref handled_exception() {
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    // All three references are new; owning these two releases them on return.
    Ref held_type = Ref::steal(type), held_tb = Ref::steal(tb);
    return Ref::steal(value);
}

}  // namespace quav
