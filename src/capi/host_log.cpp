#include "capi/host_log.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"

#include <cstdio>
#include <utility>
#include <vector>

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
void emit(long level, const char* format, std::initializer_list<PyObject*> args) {
    Ref logging = logging_module();
    Ref get_logger = check(PyObject_GetAttrString(logging.get(), "getLogger"));
    Ref name = check(PyUnicode_FromString("QUAV_fit"));
    Ref logger = call(get_logger.get(), {name.get()});
    Ref number = check(PyLong_FromLong(level));
    Ref is_enabled_for = check(PyObject_GetAttrString(logger.get(), "isEnabledFor"));
    Ref enabled = call(is_enabled_for.get(), {number.get()});
    if (!check_int(PyObject_IsTrue(enabled.get()))) return;
    Ref all = check(PyTuple_New(static_cast<Py_ssize_t>(args.size()) + 2));
    // The tuple steals each item.
    PyTuple_SET_ITEM(all.get(), 0, number.release());
    PyTuple_SET_ITEM(all.get(), 1, check(PyUnicode_FromString(format)).release());
    Py_ssize_t i = 2;
    for (PyObject* a : args) PyTuple_SET_ITEM(all.get(), i++, Ref::borrow(a).release());
    Ref log = check(PyObject_GetAttrString(logger.get(), "log"));
    call_object(log.get(), all.get(), nullptr);
}

// Whether this thread is inside one of the module's records; one flag per
// thread, set only for the length of a record.
thread_local bool recording = false;

void record(long level, const char* format, std::initializer_list<PyObject*> args) {
    if (recording) return;
    struct Recording {
        Recording() { recording = true; }
        ~Recording() { recording = false; }
    } during;
    // An exception being handled (the fallback's cause) stays as it is. A
    // record that ran out of stack is no failure of the logging: the call
    // goes no deeper.
    try {
        emit(level, format, args);
    } catch (const PyErrOccurred&) {
        drop_failure_unless_out_of_stack();
    }
}

}  // namespace

void log_info(const char* format, std::initializer_list<PyObject*> args) {
    record(20, format, args);  // logging.INFO
}

void log_warning(const char* format, std::initializer_list<PyObject*> args) {
    record(30, format, args);  // logging.WARNING
}

namespace {

bool steers_terminal(Py_UCS4 c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    if (c >= 0xd800 && c <= 0xdfff) return true;
    switch (c) {
        case 0x061c:  // Arabic letter mark
        case 0x200e:  // left-to-right and right-to-left marks
        case 0x200f:
        case 0x2028:  // line and paragraph separators
        case 0x2029:
            return true;
        default:
            return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
    }
}

Ref neutralised(Ref text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    const int kind = PyUnicode_KIND(text.get());
    const void* data = PyUnicode_DATA(text.get());
    Py_ssize_t i = 0;
    while (i < length && !steers_terminal(PyUnicode_READ(kind, data, i))) ++i;
    if (i == length) return text;
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<std::size_t>(length) + 16);
    for (Py_ssize_t j = 0; j < length; ++j) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, j);
        if (!steers_terminal(c)) {
            out.push_back(c);
            continue;
        }
        char escape[12];
        if (c == '\n' || c == '\r' || c == '\t')
            std::snprintf(escape, sizeof escape, "\\%c", c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
        else if (c < 0x100)
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
        else
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
        for (const char* e = escape; *e; ++e) out.push_back(static_cast<unsigned char>(*e));
    }
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

}  // namespace

Ref brief_slice(PyObject* text, Py_ssize_t start, Py_ssize_t end, Py_ssize_t limit) {
    const Py_ssize_t length = end - start;
    if (length <= limit) return neutralised(check(PyUnicode_Substring(text, start, end)));
    Ref head = neutralised(check(PyUnicode_Substring(text, start, start + limit)));
    return check(PyUnicode_FromFormat("%U... (%zd characters)", head.get(), length));
}

Ref brief(PyObject* value, Py_ssize_t limit, const char* separator, const char* noun) {
    Ref text = check(PyUnicode_Check(value) ? PyObject_Str(value) : PyObject_Repr(value));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    if (length <= limit) return neutralised(std::move(text));
    if (separator && noun && PyUnicode_Check(value)) {
        Ref head = neutralised(check(PyUnicode_Substring(text.get(), 0, limit)));
        Ref sep = check(PyUnicode_FromString(separator));
        const Py_ssize_t pieces = check_size(PyUnicode_Count(value, sep.get(), 0, PY_SSIZE_T_MAX)) + 1;
        return check(PyUnicode_FromFormat("%U... (%zd %s)", head.get(), pieces, noun));
    }
    return brief_slice(text.get(), 0, length, limit);
}

}  // namespace quav
