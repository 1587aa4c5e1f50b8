// The site's settings, read from its `config` module afresh at every call:
// the services' addresses and time limits, the bound on an answer's size,
// the forward pass's BLAS threads. Each setting's rule (what it may be, what
// its absence means, how a wrong one is refused) is here and nowhere else.
#pragma once

#include "capi/ref.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace quav {

// The site module `config`, looked up afresh at every call as a global of
// the module's namespace (then among the built-ins): the services cannot be
// reached without it.
Ref site_config(PyObject* module);

// The host's default text form of a setting (format(value, "")), as UTF-8.
std::string setting_text(PyObject* config, PyObject* name);

// config.name when the site sets it, otherwise `fallback`. Read at every
// call like the addresses: a site may set its own time limits (seconds, or
// a connect/read pair) and answer bound this way.
Ref optional_setting(PyObject* config, PyObject* name, PyObject* fallback);

// `_MAX_ANSWER_BYTES`: the bytes an answer may decode to, none when None;
// a whole number of bytes alone is taken.
std::optional<Py_ssize_t> answer_size_bound(PyObject* module);

// `_BLAS_THREADS = n` (n >= 1) bounds the forward pass's threads, `0` or
// `None` leaves the library's setting alone, no such attribute gives the
// default. Evaluating a model needs no service, so a namespace without a
// `config` of its own (none among the built-ins is looked for) evaluates
// with the default too.
int blas_thread_setting(PyObject* module);

}  // namespace quav
