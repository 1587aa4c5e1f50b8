// The exchange bound's route up to 3.11, and from 3.12 on where the
// monitoring tools are all taken: a profile hook on the bound thread, set in
// front of the host's own profiler, which it calls first and hands back at
// the end. The hook is set late, by a watchdog, at the time from which a
// wait may outlast the limits, so that a quick exchange runs without it.
#pragma once

#include "capi/ref.hpp"
#include "capi/watchdog.hpp"
#include "transport/bound_waits.hpp"

namespace quav {

class ProfileRoute {
public:
    ProfileRoute() = default;
    ProfileRoute(const ProfileRoute&) = delete;
    ProfileRoute& operator=(const ProfileRoute&) = delete;

    // Sets the hook whose object is `capsule` (the bound's, which outlives
    // the route) on the running thread, late when it can be, at `cut_from`.
    // A refusal by the host's audit hooks is reported as unraisable; an
    // interrupt is thrown.
    void start(PyObject* capsule, Clock::time_point cut_from);

    // The watchdog sets nothing from here on, and the host's profiler is
    // handed back if the hook is set.
    void stop();

private:
    static void arm(void* route);
    void watch_hook();
    void refused() const;
    static void recheck(void* route);

    PyObject* capsule_ = nullptr;      // borrowed from the bound
    PyThreadState* thread_ = nullptr;  // the bound thread
    Watchdog watchdog_;                // sets the hook late, then keeps it set
};

}  // namespace quav
