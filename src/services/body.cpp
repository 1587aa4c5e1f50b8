#include "services/body.hpp"

#include "capi/call.hpp"

namespace quav {

namespace {

std::optional<double> seconds(PyObject* limit) {
    if (!PyNumber_Check(limit) || PyBool_Check(limit)) return std::nullopt;
    const double s = PyFloat_AsDouble(limit);
    if (s == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return s;
}

Ref module_attr(const char* module, const char* name) {
    Ref m = check(PyImport_ImportModule(module));
    return check(PyObject_GetAttrString(m.get(), name));
}

// Errors of the connection pool become the HTTP library's own, the way it
// translates them when it reads a body itself.
[[noreturn]] void translated() {
    static const struct {
        const char* pool_error;
        const char* library_error;
    } table[] = {
        {"ProtocolError", "ChunkedEncodingError"},
        {"DecodeError", "ContentDecodingError"},
        {"ReadTimeoutError", "ConnectionError"},
        {"SSLError", "SSLError"},
    };
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
    if (trace) PyException_SetTraceback(v.get(), trace.get());
    for (const auto& entry : table) {
        try {
            Ref pool = module_attr("urllib3.exceptions", entry.pool_error);
            if (check_int(PyObject_IsInstance(v.get(), pool.get())) == 0) continue;
            Ref library = module_attr("requests.exceptions", entry.library_error);
            Ref error = call(library.get(), {v.get()});
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
            // Setting it made the exception being handled (if any) its
            // context; as `raise Translated(e)` in an except block would, it
            // carries the pool's error instead, which carries the rest.
            PyException_SetContext(error.get(), v.release());
        } catch (const PyErrOccurred&) {
            PyErr_Clear();  // keep the original rather than a failed translation
            continue;
        }
        raise();
    }
    PyErr_Restore(t.release(), v.release(), trace.release());
    raise();
}

[[noreturn]] void too_slow(PyObject* response) {
    Py_XDECREF(PyObject_CallMethod(response, "close", nullptr));
    PyErr_Clear();  // a failed close changes nothing: the answer is given up either way
    Ref timeout = module_attr("requests.exceptions", "ReadTimeout");
    Ref message = check(PyUnicode_FromString("the service's answer did not arrive in full within the time limits"));
    PyErr_SetObject(timeout.get(), call(timeout.get(), {message.get()}).get());
    raise();
}

}  // namespace

std::optional<Clock::time_point> answer_deadline(PyObject* timeout, Clock::time_point start) {
    std::optional<double> connect, read;
    if (PyTuple_Check(timeout) && PyTuple_GET_SIZE(timeout) == 2) {
        connect = seconds(PyTuple_GET_ITEM(timeout, 0));
        read = seconds(PyTuple_GET_ITEM(timeout, 1));
    } else {
        connect = read = seconds(timeout);
    }
    if (!connect || !read) return std::nullopt;
    const auto span = std::chrono::duration<double>(*connect + *read);
    return start + std::chrono::duration_cast<Clock::duration>(span);
}

bool body_read(PyObject* response) {
    Ref consumed = check(PyObject_GetAttrString(response, "_content_consumed"));
    return check_int(PyObject_IsTrue(consumed.get())) == 1;
}

void read_body(PyObject* response, std::optional<Clock::time_point> deadline) {
    Ref raw = check(PyObject_GetAttrString(response, "raw"));
    // read1 takes what one wait for the socket brings, so the deadline is
    // checked between pieces however slowly they come; older connection
    // pools have only read, which waits for a whole piece.
    PyObject* found = PyObject_GetAttrString(raw.get(), "read1");
    if (!found) {
        PyErr_Clear();
        found = PyObject_GetAttrString(raw.get(), "read");
    }
    Ref read = check(found);
    Ref piece_size = check(PyLong_FromLong(1 << 16));
    Ref decode = check(PyDict_New());
    check_int(PyDict_SetItemString(decode.get(), "decode_content", Py_True));
    Ref args = tuple_of({piece_size.get()});

    Ref pieces = check(PyList_New(0));
    for (;;) {
        PyObject* got = PyObject_Call(read.get(), args.get(), decode.get());
        if (!got) translated();
        Ref piece = Ref::steal(got);
        const Py_ssize_t size = check_size(PyObject_Length(piece.get()));
        if (size == 0) break;
        check_int(PyList_Append(pieces.get(), piece.get()));
        if (deadline && Clock::now() > *deadline) too_slow(response);
    }
    Ref empty = check(PyBytes_FromStringAndSize(nullptr, 0));
    Ref body = check(PyObject_CallMethod(empty.get(), "join", "O", pieces.get()));
    check_int(PyObject_SetAttrString(response, "_content", body.get()));
    check_int(PyObject_SetAttrString(response, "_content_consumed", Py_True));
}

}  // namespace quav
