// A service that refuses a request says why in its answer's body, with an
// error status; the host must see that text, not only the JSON decoder's
// complaint that the body is no JSON.
#pragma once

#include "capi/ref.hpp"

#include <functional>

namespace quav {

// The answer's status when it is an error status (400 to 599), else 0.
long error_status(PyObject* response);

// The first line of what the service said (cut short), for a message.
Ref first_line(PyObject* text);

// Called while the namespace's json.loads has raised on the body `text` of
// `response`. When the answer has an error status and the error is the
// namespace's json.JSONDecodeError, it is replaced by a JSONDecodeError (so
// that a host's `except ValueError` and `except json.JSONDecodeError` still
// hold) whose text is "<service> answered HTTP <status> <what()>: <first
// line of the body>", caused by the decoder's own. Otherwise the error is
// left as raised. Throws either way. `what` runs with no error set.
[[noreturn]] void raise_refusal(PyObject* module, PyObject* response, PyObject* text, const char* service,
                                const std::function<Ref()>& what);

}  // namespace quav
