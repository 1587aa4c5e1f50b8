// Raising, holding and telling apart the host's exceptions: everything a
// file needs beyond Ref's raise() and check() is here.
#pragma once

#include "capi/compat.hpp"
#include "capi/ref.hpp"

#include <utility>

namespace quav {

// Sets a `type` exception whose message is made as PyErr_Format makes it,
// and throws: the way this module raises an exception of its own.
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);
// The same with a fixed message, taken as it is.
[[noreturn]] void raise_message(PyObject* type, const char* message);
// The same for the two that carry more than a message: the OSError that
// errno names, about the file `path`, and an exception object made
// elsewhere (a library's own error type), raised as it is. A `context`
// given replaces the one raising gave it (the exception being handled).
[[noreturn]] void raise_os_error(PyObject* path);
[[noreturn]] void raise_object(PyObject* exception, Ref context = Ref());

// The exception being raised, taken out of the error indicator (normalised,
// its traceback attached) and owned: restore() raises it again, and one
// never restored is dropped. Empty when none was being raised.
class FetchedError {
public:
    FetchedError() : exception_(Ref::steal(PyErr_GetRaisedException())) {}
    // One made here rather than fetched, to be raised by restore().
    explicit FetchedError(Ref exception) : exception_(std::move(exception)) {}
    explicit operator bool() const { return bool(exception_); }
    PyObject* get() const { return exception_.get(); }
    void restore() { PyErr_SetRaisedException(exception_.release()); }
    PyObject* release() { return exception_.release(); }  // a new reference, no longer raised

private:
    Ref exception_;
};

// Telling one failure of a package from its others by what it says, where
// the package gives it no type of its own.

// The exception being raised is a `type` whose text starts with `prefix`.
// It stays raised either way, unless an interrupt comes while its text is
// read: then that is raised (and thrown).
bool raised_with_text(PyObject* type, const char* prefix);

// Drops the exception being raised where a failure only means "not
// available" or "give up quietly"; a keyboard interrupt or an exit request
// (anything outside the Exception family) is the host's, never ours to
// drop, and is thrown on.
void drop_failure();

// The first half of drop_failure: an interrupt or an exit request being
// raised is thrown on; any other exception stays raised, for the caller to
// replace or explain.
void pass_interrupt();

// drop_failure for work on the side of a call (a log record): a
// RecursionError is thrown on too, since the stack ran out and the call
// must go no deeper.
void drop_failure_unless_out_of_stack();

// Reports the exception being raised, if any, as unraisable (the host's
// sys.unraisablehook sees it) where a failure must not change the call's
// outcome; an interrupt is thrown on.
void report_unraisable();

// While an ExceptBlock lives, the exception that was being raised when it
// was made is the one being handled, as inside an `except` block of the
// host's own code: an exception raised meanwhile carries it as its context.
// The exception handled before is handed back at the end.
class ExceptBlock {
public:
    ExceptBlock();
    ~ExceptBlock();
    ExceptBlock(const ExceptBlock&) = delete;
    ExceptBlock& operator=(const ExceptBlock&) = delete;

private:
    Ref saved_type_, saved_value_, saved_tb_;
};

// The exception being handled (sys.exc_info()[1]), or empty.
Ref handled_exception();

}  // namespace quav
