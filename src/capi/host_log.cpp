#include "capi/host_log.hpp"

#include "capi/call.hpp"

namespace quav {

namespace {

// The process's logging module: requests imports it, so it is there in any
// host that loaded this module; imported otherwise. Never bound in the
// module's namespace, whose names the host relies on.
Ref logging_module() {
    PyObject* found = PyDict_GetItemString(PyImport_GetModuleDict(), "logging");  // borrowed
    if (found) return Ref::borrow(found);
    return check(PyImport_ImportModule("logging"));
}

// The logging module's names stay texts here: the interned constants are a
// floor above this one, and a record is rare.
void emit(const char* format, std::initializer_list<PyObject*> args) {
    Ref logging = logging_module();
    Ref get_logger = check(PyObject_GetAttrString(logging.get(), "getLogger"));
    Ref name = check(PyUnicode_FromString("QUAV_fit"));
    Ref logger = call(get_logger.get(), {name.get()});
    Ref info_level = check(PyLong_FromLong(20));  // logging.INFO
    Ref is_enabled_for = check(PyObject_GetAttrString(logger.get(), "isEnabledFor"));
    Ref enabled = call(is_enabled_for.get(), {info_level.get()});
    if (!check_int(PyObject_IsTrue(enabled.get()))) return;
    Ref all = check(PyTuple_New(static_cast<Py_ssize_t>(args.size()) + 1));
    // The tuple steals each item.
    PyTuple_SET_ITEM(all.get(), 0, check(PyUnicode_FromString(format)).release());
    Py_ssize_t i = 1;
    for (PyObject* a : args) PyTuple_SET_ITEM(all.get(), i++, Ref::borrow(a).release());
    Ref info = check(PyObject_GetAttrString(logger.get(), "info"));
    check(PyObject_Call(info.get(), all.get(), nullptr));
}

}  // namespace

void log_info(const char* format, std::initializer_list<PyObject*> args) {
    // An exception being handled (the fallback's cause) stays as it is.
    try {
        emit(format, args);
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
    }
}

Ref brief(PyObject* value, Py_ssize_t limit, const char* separator, const char* noun) {
    Ref text = check(PyUnicode_Check(value) ? PyObject_Str(value) : PyObject_Repr(value));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    if (length <= limit) return text;
    Ref head = check(PyUnicode_Substring(text.get(), 0, limit));
    if (separator && noun && PyUnicode_Check(value)) {
        Ref sep = check(PyUnicode_FromString(separator));
        const Py_ssize_t pieces = check_size(PyUnicode_Count(value, sep.get(), 0, PY_SSIZE_T_MAX)) + 1;
        return check(PyUnicode_FromFormat("%U... (%zd %s)", head.get(), pieces, noun));
    }
    return check(PyUnicode_FromFormat("%U... (%zd characters)", head.get(), length));
}

}  // namespace quav
