// What both service clients share: the site's address and time-limit
// settings and one GET through the namespace's `requests`.
#pragma once

#include "capi/call.hpp"
#include "state/constants.hpp"

#include <string>

namespace quav {

// The site module `config`, looked up afresh at every call.
Ref site_config(PyObject* module);

// The host's default text form of a setting (format(value, "")), as UTF-8.
std::string setting_text(PyObject* config, PyObject* name);

// config.name when the site sets it, otherwise `fallback`. Read at every
// call like the addresses.
Ref optional_setting(PyObject* config, PyObject* name, PyObject* fallback);

// A site may set its own limit (seconds, or a connect/read pair) under
// `name`; otherwise `fallback` applies.
Ref time_limit(PyObject* config, PyObject* name, PyObject* fallback);

// requests.get(url, **kwargs), where kwargs hold timeout=`timeout` and
// stream=True: the whole exchange within the time limits
// (services/exchange_bound.hpp), its body read by the module
// (services/body.hpp) and refused with a ValueError when it decodes to more
// than the site's _MAX_ANSWER_BYTES (256 MiB unless set; None for no
// bound). An answer that names no character set is set to be read as UTF-8,
// the encoding JSON travels in, rather than left to the HTTP library's
// guess.
Ref get_response(PyObject* module, PyObject* url, KeywordList kwargs, PyObject* timeout);

// The answer's body as text, as the answer itself decodes it.
inline Ref response_text(PyObject* response) { return getattr(response, K().text); }

// The answer's body bytes when its text is, for certain, those bytes decoded
// as UTF-8 (with errors replaced): the answer is the HTTP library's own
// Response, not a subclass or a stand-in, and reads as UTF-8. Otherwise
// empty, and the caller takes the text.
Ref utf8_body(PyObject* response);

}  // namespace quav
