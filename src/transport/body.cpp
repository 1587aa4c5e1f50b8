#include "transport/body.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "state/constants.hpp"
#include "transport/http_names.hpp"

#include <algorithm>
#include <optional>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/ioctl.h>
#endif

namespace quav {

namespace {

// Errors of the connection pool become the HTTP library's own, the way it
// translates them when it reads a body itself.
[[noreturn]] void translated() {
    static const struct {
        PyObject* HttpNames::*pool_error;
        PyObject* HttpNames::*library_error;
    } table[] = {
        {&HttpNames::ProtocolError, &HttpNames::ChunkedEncodingError},
        {&HttpNames::DecodeError, &HttpNames::ContentDecodingError},
        {&HttpNames::ReadTimeoutError, &HttpNames::ConnectionError},
        {&HttpNames::SSLError, &HttpNames::SSLError},
    };
    FetchedError pool_error;
    for (const auto& entry : table) {
        Ref error;
        try {
            Ref pool = module_attr("urllib3.exceptions", http_names().*entry.pool_error);
            if (check_int(PyObject_IsInstance(pool_error.get(), pool.get())) == 0) continue;
            Ref library = module_attr("requests.exceptions", http_names().*entry.library_error);
            error = call(library.get(), {pool_error.get()});
        } catch (const PyErrOccurred&) {
            // Keep the original rather than a failed translation; an
            // interrupt meanwhile goes first.
            drop_failure();
            continue;
        }
        // Raising it makes the exception being handled (if any) its
        // context; as `raise Translated(e)` in an except block would, it
        // carries the pool's error instead, which carries the rest.
        raise_object(error.get(), Ref::steal(pool_error.release()));
    }
    pool_error.restore();
    raise();
}

bool expired(std::optional<Clock::time_point> deadline) { return deadline && Clock::now() >= *deadline; }

// The answer given up past its deadline: whatever the wait cut short there
// reported makes way for the library's ReadTimeout, an interrupt excepted.
[[noreturn]] void too_slow(PyObject* response) {
    if (PyErr_Occurred()) drop_failure();
    Ref::steal(call_method_raw(response, http_names().close));
    // A failed close changes nothing: the answer is given up either way. An
    // interrupt meanwhile goes first.
    drop_failure();
    Ref timeout = module_attr("requests.exceptions", http_names().ReadTimeout);
    Ref message = check(PyUnicode_FromString("the service's answer did not arrive in full within the time limits"));
    raise_object(call(timeout.get(), {message.get()}).get());
}

}  // namespace

bool body_read(PyObject* response) {
    Ref consumed = check(PyObject_GetAttr(response, http_names().content_consumed));
    return check_int(PyObject_IsTrue(consumed.get())) == 1;
}

namespace {

// Connection pools from version 2 on have read1: what one wait for the
// socket brings, decoded, and empty only at the end. Older ones (the newest
// for CPython 3.6 among them) have only read, which waits for all it is
// asked for; there each piece asks for what the connection has buffered,
// waiting for the socket at most once (its peek), and the pool's own
// error catcher turns a failed wait into the pool's error. A piece of
// those may decode to nothing, so the end is an empty piece once the
// answer is closed, as the pool's own stream() has it. A plain body (not
// compressed, not in chunks, over a plain socket) may ask for what the
// socket holds besides: the connection's buffer is 8 KiB, and thousands of
// pieces of an answer of tens of megabytes cost more than reading it.
constexpr Py_ssize_t whole_piece = 1 << 16;
constexpr Py_ssize_t plain_piece = 1 << 20;
constexpr Py_ssize_t most_waiting = 1 << 24;

// The answer names no content coding: its pieces are the bytes as
// received, never more than what was asked for.
bool not_encoded(PyObject* raw) {
    Ref headers = attr_if_any(raw, constants().headers);
    if (!headers) return false;
    Ref coding = call_method(headers.get(), constants().get, {http_names().content_encoding});
    return coding.get() == Py_None;
}

// The plain socket under a body that is neither in chunks nor behind
// TLS (whose socket holds records, not body bytes); empty otherwise.
Ref plain_socket(PyObject* fp) {
    Ref chunked = attr_if_any(fp, http_names().chunked);
    if (!chunked || check_int(PyObject_IsTrue(chunked.get())) != 0) return Ref();
    Ref buffered = attr_if_any(fp, http_names().fp);
    Ref io = buffered ? attr_if_any(buffered.get(), http_names().raw) : Ref();
    Ref socket = io ? attr_if_any(io.get(), http_names().sock) : Ref();
    if (!socket) return Ref();
    Ref type = module_attr("socket", http_names().socket);
    return reinterpret_cast<PyObject*>(Py_TYPE(socket.get())) == type.get() ? socket : Ref();
}

// How much an older pool's read may ask for without waiting for the socket
// more than once: what its connection has buffered, after one wait (its
// peek) if that held nothing, and what a plain socket holds besides.
class BufferedAmount {
public:
    explicit BufferedAmount(PyObject* raw) {
        // Without these, whole pieces it is.
        Ref fp = attr_if_any(raw, http_names().private_fp);
        peek_ = fp ? attr_if_any(fp.get(), http_names().peek) : Ref();
        catcher_ = peek_ ? attr_if_any(raw, http_names().error_catcher) : Ref();
        if (catcher_ && not_encoded(raw)) socket_ = plain_socket(fp.get());
    }

    // A whole piece when the body has ended there; past the deadline the
    // answer is given up.
    Py_ssize_t next(PyObject* response, std::optional<Clock::time_point> deadline) const {
        if (!catcher_) return whole_piece;
        Ref catcher = call(catcher_.get(), {});
        Ref enter = check(PyObject_GetAttr(catcher.get(), http_names().dunder_enter));
        Ref exit = check(PyObject_GetAttr(catcher.get(), http_names().dunder_exit));
        call(enter.get(), {});
        Ref none = check(PyTuple_New(0));
        PyObject* seen = host_call(peek_.get(), none.get(), nullptr);
        if (!seen) {
            // The catcher raises the pool's error in place of the socket's.
            FetchedError error;
            PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.get()));
            Ref trace = Ref::steal(PyException_GetTraceback(error.get()));
            Ref exit_args = Ref::steal(Py_BuildValue("(OOO)", type, error.get(), trace ? trace.get() : Py_None));
            Ref suppressed = Ref::steal(exit_args ? host_call(exit.get(), exit_args.get(), nullptr) : nullptr);
            if (suppressed) error.restore();
            if (expired(deadline)) too_slow(response);
            translated();
        }
        Ref piece = Ref::steal(seen);
        call(exit.get(), {Py_None, Py_None, Py_None});
        const Py_ssize_t size = check_size(PyObject_Length(piece.get()));
        return size > 0 ? size + waiting_in_socket() : whole_piece;
    }

private:
    // Bytes the socket has received that nobody has read yet: reading them
    // waits for nothing. Bounded, so that a piece stays a piece.
    Py_ssize_t waiting_in_socket() const {
#if defined(FIONREAD)
        if (!socket_) return 0;
        Ref number = call_method(socket_.get(), http_names().fileno, {});
        const long fd = PyLong_AsLong(number.get());
        if (fd == -1 && PyErr_Occurred()) raise();
        int waiting = 0;
        if (fd < 0 || ioctl(static_cast<int>(fd), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
        return std::min<Py_ssize_t>(waiting, most_waiting);
#else
        return 0;
#endif
    }

    Ref peek_, catcher_, socket_;
};

class PieceReader {
public:
    explicit PieceReader(PyObject* raw) : raw_(raw) {
        decode_ = check(PyDict_New());
        check_int(PyDict_SetItem(decode_.get(), http_names().decode_content, Py_True));
        read_ = attr_if_any(raw, http_names().read1);
        if (read_) {
            // One wait brings what the socket holds, up to what is asked
            // for; a piece of a compressed body may decode to a thousand
            // times that, a plain body's is the bytes received.
            if (not_encoded(raw)) piece_ = plain_piece;
            return;
        }
        read_ = check(PyObject_GetAttr(raw, http_names().read));
        // Those pools also take a body cut short of its Content-Length as
        // whole unless told otherwise; later ones refuse it by default.
        if (attr_if_any(raw, http_names().enforce_content_length))
            check_int(PyObject_SetAttr(raw, http_names().enforce_content_length, Py_True));
        old_pool_.emplace(raw);
    }

    // The next decoded piece, empty when the body has ended; past the
    // deadline the answer is given up.
    Ref next(PyObject* response, std::optional<Clock::time_point> deadline) {
        for (;;) {
            Ref amount = check(PyLong_FromSsize_t(old_pool_ ? old_pool_->next(response, deadline) : piece_));
            Ref args = tuple_of({amount.get()});
            PyObject* got = host_call(read_.get(), args.get(), decode_.get());
            // Every wait for the socket ends with the time left
            // (transport/exchange_bound.hpp), so a wait cut short there is
            // the answer arriving too slowly, however the pool reports it.
            if (!got) {
                if (expired(deadline)) too_slow(response);
                translated();
            }
            Ref piece = Ref::steal(got);
            if (!old_pool_ || check_size(PyObject_Length(piece.get())) != 0 || closed()) return piece;
            if (expired(deadline)) too_slow(response);
        }
    }

private:
    bool closed() const {
        Ref closed = check(PyObject_GetAttr(raw_, http_names().closed));
        return check_int(PyObject_IsTrue(closed.get())) == 1;
    }

    PyObject* raw_;
    Py_ssize_t piece_ = whole_piece;
    Ref read_, decode_;
    std::optional<BufferedAmount> old_pool_;  // only for pools without read1
};

}  // namespace

bool read_body(PyObject* response, std::optional<Clock::time_point> deadline, std::optional<Py_ssize_t> most) {
    Ref raw = check(PyObject_GetAttr(response, http_names().raw));
    // An answer with no connection behind it (no raw body, status 0) or with
    // a body that is not the connection pool's: the library reads those its
    // own way (an empty body, or plain reads), and so it does here.
    Ref status = check(PyObject_GetAttr(response, constants().status_code));
    const bool no_status = PyLong_Check(status.get()) && check_int(PyObject_Not(status.get())) == 1;
    if (raw.get() == Py_None || no_status || !attr_if_any(raw.get(), constants().stream)) {
        check(PyObject_GetAttr(response, constants().content));
        return true;
    }
    PieceReader reader(raw.get());
    Ref pieces = check(PyList_New(0));
    Py_ssize_t total = 0;
    for (;;) {
        Ref piece = reader.next(response, deadline);
        const Py_ssize_t size = check_size(PyObject_Length(piece.get()));
        if (size == 0) break;
        total += size;
        if (most && total > *most) {
            Ref closed = check(call_method_raw(response, http_names().close));
            return false;
        }
        check_int(PyList_Append(pieces.get(), piece.get()));
        if (expired(deadline)) too_slow(response);
    }
    Ref empty = check(PyBytes_FromStringAndSize(nullptr, 0));
    Ref body = check(PyObject_CallMethodObjArgs(empty.get(), http_names().join, pieces.get(), nullptr));
    check_int(PyObject_SetAttr(response, http_names().private_content, body.get()));
    check_int(PyObject_SetAttr(response, http_names().content_consumed, Py_True));
    return true;
}

}  // namespace quav
