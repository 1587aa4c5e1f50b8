// The one GET through the namespace's `requests` that both service clients
// make, and the answer's body as they read it.
#pragma once

#include "capi/call.hpp"
#include "state/constants.hpp"

namespace quav {

// requests.get(url, **kwargs), where kwargs hold timeout=`timeout` and
// stream=True: the whole exchange within the time limits
// (transport/exchange_bound.hpp), its body read by the module
// (transport/body.hpp) and refused with a ValueError when it decodes to more
// than the site's _MAX_ANSWER_BYTES (256 MiB unless set; None for no
// bound). An answer that names no character set is set to be read as UTF-8,
// the encoding JSON travels in, rather than left to the HTTP library's
// guess.
Ref get_response(PyObject* module, PyObject* url, KeywordList kwargs, PyObject* timeout);

// The answer's body as text, as the answer itself decodes it.
inline Ref response_text(PyObject* response) { return getattr(response, constants().text); }

// The answer's body bytes when its text is, for certain, those bytes decoded
// as UTF-8 (with errors replaced): the answer is the HTTP library's own
// Response, not a subclass or a stand-in, and reads as UTF-8. Otherwise
// empty, and the caller takes the text.
Ref utf8_body(PyObject* response);

}  // namespace quav
