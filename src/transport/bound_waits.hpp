// What both routes of the exchange bound do with a call they see: a call of
// a socket's or a TLS connection's C method that may wait for the peer gets
// at most the time left, and none once none is left.
#pragma once

#include "capi/compat.hpp"
#include "capi/ref.hpp"

#include <chrono>

namespace quav {

using Clock = std::chrono::steady_clock;

// What the hook needs, owned by the hook's object (a capsule): it must
// outlive the bound if handing the host's profiler back ever fails.
struct HookState {
    Clock::time_point deadline;
    bool active = true;
    compat::Profiler host;  // the profile route's: what the hook calls first
    Ref host_object, socket_type, tls_type, timeout_error;
};

// The capsule that owns `state`, and the state a capsule holds (null, with
// the error set, when the object is no such capsule).
Ref hook_capsule(HookState* state);
HookState* state_of(PyObject* capsule);

// A call of the C method `name` of `self` about to be made on the bound
// thread: a wait gets the time left. 0, or -1 with the error set (the
// socket's own timeout error when no time is left).
int before_call(const HookState& state, PyObject* self, const char* name);

}  // namespace quav
