// The whole exchange with a service within the time limits. The HTTP
// library's read limit bounds each wait for the socket, not the exchange:
// a service that trickles its status line or its headers, sends interim
// answers without end, redirects with a trickling body or sends a compressed
// stream that decodes to nothing would hold the host's thread for as long
// as it kept sending. All of that happens inside `requests.get`, with the
// module's own arguments, so the bound is kept where every such wait begins:
// while an ExchangeBound lives, each call on the calling thread that waits
// for a socket (connect, send, receive, a TLS handshake or record) and that
// could outlast the limits is given at most the time left (up to 3.11, from
// half the shorter limit on, below), and once none is left it fails as the
// socket itself fails when its time limit expires, which the HTTP library
// turns into its own timeout errors.
//
// Up to 3.11 the calling thread's profile hook carries this; the host's own
// profiler, if any, is called first and handed back after (the one it set
// meanwhile, if it replaced or removed itself). A profile function sends
// all of the thread's code down the interpreter's slow path (3.11 gives up
// its specialised instructions for it), which makes the HTTP library's own
// work take half as long again, on every exchange, and almost every
// exchange is over in milliseconds. Yet each wait has a limit of its own,
// the connect or the read limit, so one that begins before half the shorter
// limit has passed ends, on its own limit, before both limits together
// have: the hook is needed only from then on. A watchdog sets it then, on
// the bound thread, if the exchange still runs, and looks again every few
// hundredths of a second after: a host that sets or removes the thread's
// profiler without the hook seeing it (a signal handler's sys.setprofile,
// cProfile's enable or disable) replaces the hook, and the watchdog sets it
// back in front of the host's choice. From 3.12 on a profile
// function would make the interpreter watch every thread's code, so a
// sys.monitoring tool watches the calls made by the code of the modules
// that talk to sockets (socket, ssl, http.client, urllib3, requests) and
// nothing else; the host's profiler is left alone. A thread already inside
// a trace or profile callback (a debugger's prompt, a host's profile
// function) runs no hook at all: there the host's trace and profile
// functions are set aside for the exchange, as that state already keeps
// them from running, and put back after.
#pragma once

#include "capi/compat.hpp"
#include "capi/ref.hpp"
#include "capi/watchdog.hpp"

#include <chrono>
#include <optional>

namespace quav {

using Clock = std::chrono::steady_clock;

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
    static void arm(void* bound);
    void watch_hook();
    void refused() const;
    static void recheck(void* bound);

    std::optional<Clock::time_point> deadline_;
    enum class Route { none, profile, monitoring } route_ = Route::none;
    const void* outer_ = nullptr;  // the bound this thread had (nested calls)
    // Set aside while a callback runs: the tracing state and the host's hooks.
    bool set_aside_ = false;
    compat::TracingState tracing_;
    compat::Profiler host_trace_, host_profile_;
    Ref host_trace_object_, host_profile_object_;
    Ref self_;  // what the hook needs, owned by the hook's object
    PyThreadState* thread_ = nullptr;  // the bound thread
    Watchdog watchdog_;                // sets the hook late (up to 3.11), then keeps it set
};

}  // namespace quav
