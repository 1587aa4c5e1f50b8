// Records on the host's own `logging`, under the logger "QUAV_fit". The host
// decides what shows: with logging left unconfigured nothing does, so a
// record costs the host nothing it did not ask for.
#pragma once

#include "capi/ref.hpp"

#include <initializer_list>

namespace quav {

// logger.info(format, *args) on logging.getLogger("QUAV_fit"), when that
// logger is enabled for INFO. A record must never change the call's outcome:
// a failure of the logging itself is dropped, an interrupt is thrown.
// `format` is a %-format for logging's own lazy formatting.
// A record made while a handler of this logger runs on the same thread (a
// handler that calls the module again) is left out: re-entering would go
// deeper at every record, to the end of the stack.
void log_info(const char* format, std::initializer_list<PyObject*> args);

// The same at WARNING, for what a host's default logging shows.
void log_warning(const char* format, std::initializer_list<PyObject*> args);

// `value`'s text (str of a text, repr of anything else), cut to about
// `limit` characters for a record or a message; a cut text of pieces joined
// by `separator` says how many pieces it had. A service's text reaches
// operators' terminals and log files through these, so characters that
// steer a terminal or the direction of text (C0 and C1 controls, DEL, the
// bidirectional embeddings, overrides, isolates and marks, line and
// paragraph separators, lone surrogates) are written as escapes, \x1b,
// \u202e, as a Python literal writes them; printable text of any script
// stays as it is.
Ref brief(PyObject* value, Py_ssize_t limit, const char* separator = nullptr, const char* noun = nullptr);

// text[start:end] of the text `text` as brief gives it, without copying
// more of it than the limit keeps.
Ref brief_slice(PyObject* text, Py_ssize_t start, Py_ssize_t end, Py_ssize_t limit);

}  // namespace quav
