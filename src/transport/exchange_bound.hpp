// The whole exchange with a service within the time limits: while an
// ExchangeBound lives, each wait of the calling thread for a socket that
// could outlast the limits is given at most the time left, and once none is
// left it fails as an expired socket limit does. Why the HTTP library's own
// limits are not enough, and how the bound is carried on each interpreter
// (the late profile hook and its watchdog up to 3.11, a sys.monitoring tool
// from 3.12 on, the host's hooks handed back), is told once, in
// docs/design.md, "The exchange bound". The two routes are in
// profile_route.* and monitoring_route.*, what they do with a call in
// bound_waits.*.
#pragma once

#include "capi/compat.hpp"
#include "capi/ref.hpp"
#include "transport/bound_waits.hpp"
#include "transport/profile_route.hpp"

#include <chrono>
#include <optional>

namespace quav {

struct ExchangeLimits {
    Clock::time_point deadline;  // when the whole answer must have arrived
    Clock::time_point cut_from;  // from when on a wait may outlast it
};

// The limits of an exchange started at `start` with the site's `timeout`
// (seconds, or a connect/read pair): none when either limit is None or not
// a number.
std::optional<ExchangeLimits> exchange_limits(PyObject* timeout, Clock::time_point start);

class ExchangeBound {
public:
    // No limits: nothing is bounded, nothing installed.
    explicit ExchangeBound(std::optional<ExchangeLimits> limits);
    ~ExchangeBound();
    ExchangeBound(const ExchangeBound&) = delete;
    ExchangeBound& operator=(const ExchangeBound&) = delete;

    // Hands the host's hooks back at the end of a call that went well; an
    // interrupt meanwhile is thrown.
    void end();

private:
    void install(Clock::time_point cut_from);
    void uninstall();
    void set_aside();
    void put_back();

    std::optional<Clock::time_point> deadline_;
    enum class Route { none, profile, monitoring } route_ = Route::none;
    const HookState* outer_ = nullptr;  // the bound this thread had (nested calls)
    // Set aside while a callback runs: the tracing state and the host's hooks.
    bool set_aside_ = false;
    compat::TracingState tracing_;
    compat::Profiler host_trace_, host_profile_;
    Ref host_trace_object_, host_profile_object_;
    Ref self_;             // what the hook needs, owned by the hook's object
    ProfileRoute profile_;  // last: its watchdog stops before the rest goes
};

}  // namespace quav
