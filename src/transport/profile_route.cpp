#include "transport/profile_route.hpp"

#include "capi/errors.hpp"

namespace quav {

namespace {

int hook(PyObject* object, PyFrameObject* frame, int what, PyObject* arg) {
    HookState* state = state_of(object);
    if (!state) return -1;
    if (state->host.function) {
        if (state->host.function(state->host.object, frame, what, arg) < 0) return -1;
        // A host's profile function may replace or remove itself
        // (sys.setprofile), and so this hook: its choice is what is handed
        // back at the end, and the hook goes on meanwhile. Another
        // exchange's hook set on top (an exchange made from a callback of
        // this one) is no host's choice: taking it for one would make the
        // two hooks call each other.
        const compat::Profiler now = compat::current_profiler();
        if (state->active && now.function != hook) {
            state->host = now;
            state->host_object = Ref::borrow(now.object);
            PyEval_SetProfile(hook, object);
            if (PyErr_Occurred()) return -1;
        }
    }
    if (!state->active || what != PyTrace_C_CALL || !PyCFunction_Check(arg)) return 0;
    return before_call(*state, compat::c_function_self(arg), compat::c_function_name(arg));
}

// Keeps `host` as what the bound thread's profiler is handed back to at the
// end, and sets the hook (`capsule` its object) in front of it; false, with
// the error set, when the host refused the hook.
bool hook_in_front_of(HookState& state, const compat::Profiler& host, PyThreadState* thread, PyObject* capsule) {
    state.host = host;
    state.host_object = Ref::borrow(host.object);
    return compat::set_profiler_of(thread, compat::Profiler{hook, capsule}) >= 0;
}

// The host's profiler back from the hook of a bound that ends, if the hook
// is set: as the thread's profile function, or, when the hook of an
// exchange made from a callback of this one was set on top of it since (its
// watchdog came first), as that one's host.
void hand_back(PyObject* object, const HookState& state) {
    compat::Profiler now = compat::current_profiler();
    if (now.function == hook && now.object == object) {
        PyEval_SetProfile(state.host.function, state.host_object.get());
        return;
    }
    while (now.function == hook) {
        HookState* above = state_of(now.object);
        if (!above) return;
        if (above->host.function == hook && above->host.object == object) {
            above->host = state.host;
            above->host_object = state.host_object;
            return;
        }
        now = above->host;
    }
}

}  // namespace

void ProfileRoute::start(PyObject* capsule, Clock::time_point cut_from) {
    capsule_ = capsule;
    thread_ = PyThreadState_Get();
    if (compat::ask_to_profile() < 0) {
        report_unraisable();
        return;
    }
    // Late when it can be; at once when the limits leave no time before a
    // wait may outlast them, or no watchdog can be had.
    if (compat::can_profile_another_thread && Clock::now() < cut_from && watchdog_.start(cut_from, arm, this))
        return;
    arm(this);
    report_unraisable();
}

void ProfileRoute::stop() {
    HookState* state = state_of(capsule_);
    if (!state) return;
    // The watchdog sets nothing from here on; the hook is set when it did,
    // or when it was set at once.
    watchdog_.cancel();
    state->active = false;
    hand_back(capsule_, *state);
}

// Sets the hook on the bound thread, in front of the profiler it has now.
// With the GIL held, on the bound thread or on the watchdog's.
void ProfileRoute::arm(void* route) {
    auto* self = static_cast<ProfileRoute*>(route);
    HookState* state = state_of(self->capsule_);
    if (!hook_in_front_of(*state, compat::profiler_of(self->thread_), self->thread_, self->capsule_)) {
        self->refused();
        return;
    }
    self->watch_hook();
}

// A refusal to set the hook (the host's audit hooks, from 3.12 on) on the
// bound thread is reported when the start ends; on the watchdog's, which
// has no one to throw an interrupt to, at once.
void ProfileRoute::refused() const {
    if (PyThreadState_Get() != thread_) PyErr_WriteUnraisable(nullptr);
}

// The host may set or remove the thread's profiler while the hook is set
// without the hook seeing it: a signal handler's sys.setprofile or
// cProfile's enable and disable replace the hook itself, and the hook runs
// no more. So the watchdog looks again every few hundredths of a second
// while the exchange runs, at times shared by every bound (one wake and one
// taking of the GIL serve them all), and sets the hook back in front of
// what the host chose, which is what is handed back at the end.
void ProfileRoute::watch_hook() {
    constexpr Clock::duration every = std::chrono::milliseconds(50);
    const Clock::time_point next{(Clock::now().time_since_epoch() / every + 1) * every};
    watchdog_.start(next, recheck, this);
}

void ProfileRoute::recheck(void* route) {
    auto* self = static_cast<ProfileRoute*>(route);
    HookState* state = state_of(self->capsule_);
    if (!state || !state->active) return;
    const compat::Profiler now = compat::profiler_of(self->thread_);
    // Released last: freeing the host's former profiler may run code.
    Ref former;
    // Another exchange's hook on top (one made from a callback of this one)
    // is no host's choice, and hands this one back when it ends.
    if (now.function != hook) {
        former = std::move(state->host_object);
        if (!hook_in_front_of(*state, now, self->thread_, self->capsule_)) {
            self->refused();
            return;
        }
    }
    self->watch_hook();
}

}  // namespace quav
