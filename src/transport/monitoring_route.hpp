// The exchange bound's route from 3.12 on: a sys.monitoring tool that sees
// the calls of chosen code alone (that of the modules through which the
// HTTP library reaches its sockets), where a profile function would make
// those interpreters watch every thread's code.
#pragma once

#include "transport/bound_waits.hpp"

namespace quav {

// True when the tool can serve this exchange, watching the modules loaded
// now; false when this interpreter has none to offer (before 3.12, or every
// free tool number taken), and then the profile hook serves.
bool monitoring_ready();

// Makes `state` the bound of the calls this thread makes that the tool
// sees, and returns the one it had (that of an exchange this one was made
// inside): the caller puts that back at the end.
const HookState* bind_monitored_calls(const HookState* state);

}  // namespace quav
