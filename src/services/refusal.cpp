#include "services/refusal.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "capi/host_log.hpp"
#include "capi/names.hpp"
#include "state/constants.hpp"

#include <utility>

namespace quav {

long error_status(PyObject* response) {
    Ref status = Ref::steal(PyObject_GetAttr(response, constants().status_code));
    if (!status) {
        drop_failure();
        return 0;
    }
    if (!PyLong_Check(status.get())) return 0;
    const long code = PyLong_AsLong(status.get());
    if (code == -1 && PyErr_Occurred()) {
        drop_failure();
        return 0;
    }
    return code >= 400 && code <= 599 ? code : 0;
}

Ref first_line(PyObject* text) {
    if (!PyUnicode_Check(text)) return check(PyUnicode_FromString("(a body that is not text)"));
    // Found in place: a body of millions of blank lines, well within the
    // time limits, must not cost a list of millions of texts.
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t start = 0;
    while (start < length && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, start))) ++start;
    if (start == length) return check(PyUnicode_FromString("(an empty body)"));
    // The character at start is no whitespace and every line break is, so the line holds at least
    // one character and the trimming stops there: "\n Busy \nretry" gives "Busy".
    Py_ssize_t end = start;
    while (end < length && !Py_UNICODE_ISLINEBREAK(PyUnicode_READ(kind, data, end))) ++end;
    while (Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    return brief_slice(text, start, end, 200);
}

void raise_refusal(PyObject* module, PyObject* response, PyObject* text, const char* service,
                   const std::function<Ref()>& what) {
    FetchedError original;
    Ref replacement;
    try {
        const long status = error_status(response);
        Ref type = lookup_attr(module, constants().json, constants().JSONDecodeError);
        const int matches = PyObject_IsInstance(original.get(), type.get());
        if (status != 0 && check_int(matches) == 1) {
            Ref line = first_line(text);
            Ref asked = what();
            Ref message =
                check(PyUnicode_FromFormat("%s answered HTTP %ld %U: %U", service, status, asked.get(), line.get()));
            replacement = call(type.get(), {getattr(original.get(), constants().msg).get(),
                                            getattr(original.get(), constants().doc).get(),
                                            getattr(original.get(), constants().pos).get()});
            check_int(PyObject_SetAttr(replacement.get(), constants().args, tuple_of({message.get()}).get()));
        }
    } catch (const PyErrOccurred&) {
        // Whatever went wrong while the text was made, the host gets the
        // decoder's error, unless it is an interrupt.
        drop_failure();
        replacement = Ref();
    }
    if (!replacement) {
        original.restore();
        raise();
    }
    PyException_SetContext(replacement.get(), Ref::borrow(original.get()).release());
    PyException_SetCause(replacement.get(), original.release());
    FetchedError(std::move(replacement)).restore();
    raise();
}

}  // namespace quav
