// The whole answer within a bound. The HTTP library's read limit bounds each
// wait for bytes, not the answer: a service that drips a byte now and then
// would hold the host's thread for as long as its body lasts. So the body is
// read here, piece by piece, against a deadline.
#pragma once

#include "capi/ref.hpp"
#include "transport/exchange_bound.hpp"

#include <optional>

namespace quav {

// The answer's body has been read already (its _content_consumed is set).
bool body_read(PyObject* response);

// Reads the body of `response`, fetched with stream=True, into the response
// itself, as the HTTP library does on first use of its content. Past the
// deadline the answer is closed and the call ends with the library's
// ReadTimeout; a broken body gives the library's own errors, as if it had
// read the body itself. A body that decodes to more than `most` bytes is
// closed as soon as it does, and false returned.
bool read_body(PyObject* response, std::optional<Clock::time_point> deadline, std::optional<Py_ssize_t> most);

}  // namespace quav
