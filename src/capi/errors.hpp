// Raising, holding and telling apart the host's exceptions: everything a
// file needs beyond Ref's raise() and check() is here.
#pragma once

#include "capi/compat.hpp"
#include "capi/ref.hpp"

#include <utility>

namespace quav {

// Sets a `type` exception whose message is made as PyErr_Format makes it,
// and throws: the one way this module raises an exception of its own.
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);
// The same with a fixed message, taken as it is.
[[noreturn]] void raise_message(PyObject* type, const char* message);

// The exception being raised, taken out of the error indicator (normalised,
// its traceback attached) and owned: restore() raises it again, and one
// never restored is dropped. Empty when none was being raised.
class FetchedError {
public:
    FetchedError() : exception_(compat::fetch_exception()) {}
    explicit operator bool() const { return bool(exception_); }
    PyObject* get() const { return exception_.get(); }
    void restore() { compat::restore_exception(std::move(exception_)); }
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

}  // namespace quav
