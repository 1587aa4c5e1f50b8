// The site's settings, read from its `config` module afresh at every call:
// the services' addresses and time limits, the bound on an answer's size.
#pragma once

#include "capi/ref.hpp"

#include <string>

namespace quav {

// The site module `config`, looked up afresh at every call.
Ref site_config(PyObject* module);

// The host's default text form of a setting (format(value, "")), as UTF-8.
std::string setting_text(PyObject* config, PyObject* name);

// config.name when the site sets it, otherwise `fallback`. Read at every
// call like the addresses: a site may set its own time limits (seconds, or
// a connect/read pair) and answer bound this way.
Ref optional_setting(PyObject* config, PyObject* name, PyObject* fallback);

}  // namespace quav
