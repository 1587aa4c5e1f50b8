// Something to do later on behalf of a thread that may then be waiting for
// a socket or running code that never looks at the clock: at a given time,
// unless cancelled first, a thread of the watchdog's own takes the GIL and
// calls a function. The waiting costs the host nothing (no hook runs, the
// GIL is not asked for), so it suits a guard that is almost never needed.
//
// The thread sleeps on the monotonic clock (a wall clock set back would
// otherwise stretch the sleep) and blocks every signal, which stay the
// host's threads'. From the host's exit functions on no watchdog takes the
// GIL any more, since a thread taking it while the interpreter ends is
// ended on the spot; those still waiting then call their function at once,
// from the exit function, so that what they guard (the exchange of a daemon
// thread, say) stays guarded. A child process after a fork forgets the
// parent's watches, whose threads it does not have.
#pragma once

#include "capi/ref.hpp"

#include <chrono>
#include <memory>

namespace quav {

struct Watch;

class Watchdog {
public:
    using Clock = std::chrono::steady_clock;
    // Called with the GIL held, at most once. It must have done what it is
    // for before anything it runs may let other threads run.
    using Fire = void (*)(void* argument);

    Watchdog() = default;
    ~Watchdog();  // cancels
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // With the GIL held. False, and nothing started, when no thread could
    // be started or the interpreter is ending: the caller then does at once
    // what it would have done later.
    bool start(Clock::time_point when, Fire fire, void* argument);

    // With the GIL held: from here on `fire` is not called. True when it was
    // called already.
    bool cancel();

private:
    std::shared_ptr<Watch> watch_;
};

}  // namespace quav
