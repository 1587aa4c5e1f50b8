#include "transport/exchange_bound.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "state/constants.hpp"
#include "transport/http_names.hpp"
#include "transport/monitoring_route.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace quav {

namespace {

std::optional<double> seconds(PyObject* limit) {
    if (!PyNumber_Check(limit) || PyBool_Check(limit)) return std::nullopt;
    const double s = PyFloat_AsDouble(limit);
    if (s == -1.0 && PyErr_Occurred()) {
        // Not a limit the socket layer could take; the HTTP library says so.
        drop_failure();
        return std::nullopt;
    }
    return s;
}

// `start` plus `span` seconds, or the latest the clock can hold.
Clock::time_point after(Clock::time_point start, double span) {
    if (span <= 0) return start;
    const double room = std::chrono::duration<double>(Clock::time_point::max() - start).count();
    if (!(span < room - 1.0)) return Clock::time_point::max();
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(span));
}

// Errors of handing hooks over: an audit hook may refuse a new profile or
// trace function (CPython then reports it as unraisable from 3.9 on, and so
// it is here before); the exchange then runs as the HTTP library alone
// would run it. An interrupt is thrown.
void report_refusal() { report_unraisable(); }

}  // namespace

std::optional<ExchangeLimits> exchange_limits(PyObject* timeout, Clock::time_point start) {
    std::optional<double> connect, read;
    if (PyTuple_Check(timeout) && PyTuple_GET_SIZE(timeout) == 2) {
        connect = seconds(PyTuple_GET_ITEM(timeout, 0));
        read = seconds(PyTuple_GET_ITEM(timeout, 1));
    } else {
        connect = read = seconds(timeout);
    }
    if (!connect || !read) return std::nullopt;
    // The HTTP library refuses limits that are not positive and the socket
    // layer any it cannot hold (NaN, infinity, centuries), each with its own
    // error; every limit they take gives a deadline, the latest the clock
    // can hold when the sum goes beyond it.
    const double total = *connect + *read;
    if (std::isnan(total)) return std::nullopt;
    // A wait begins with the longer limit at most: one that begins before
    // half the shorter has passed ends a good while before the deadline.
    const double shorter = std::min(*connect, *read);
    return ExchangeLimits{after(start, total), after(start, shorter / 2)};
}

ExchangeBound::ExchangeBound(std::optional<ExchangeLimits> limits) {
    if (!limits) return;
    deadline_ = limits->deadline;
    auto state = std::make_unique<HookState>();
    state->deadline = *deadline_;
    state->socket_type = module_attr("_socket", http_names().socket);
    state->timeout_error = module_attr("_socket", constants().timeout);
    try {
        state->tls_type = module_attr("_ssl", http_names().SSLSocket);
    } catch (const PyErrOccurred&) {
        drop_failure();  // an interpreter without TLS has no TLS waits to bound
    }
    self_ = hook_capsule(state.get());
    state.release();
    install(limits->cut_from);
}

void ExchangeBound::install(Clock::time_point cut_from) {
    HookState* state = state_of(self_.get());
    const bool monitored = monitoring_ready();
    if (compat::tracing_depth() > 0) {
        try {
            set_aside();
        } catch (const PyErrOccurred&) {
            put_back();  // interrupted: the host's hooks as they were
            throw;
        }
    }
    if (monitored) {
        outer_ = bind_monitored_calls(state);
        route_ = Route::monitoring;
        return;
    }
    route_ = Route::profile;
    profile_.start(self_.get(), cut_from);
}

// Inside a trace or profile callback nothing of the host's runs, and
// nothing of the bound would: the host's hooks are set aside and that state
// left for the exchange, and entered again after.
void ExchangeBound::set_aside() {
    set_aside_ = true;
    host_trace_ = compat::current_tracer();
    host_trace_object_ = Ref::borrow(host_trace_.object);
    host_profile_ = compat::current_profiler();
    host_profile_object_ = Ref::borrow(host_profile_.object);
    if (host_trace_.function) PyEval_SetTrace(nullptr, nullptr);
    if (host_profile_.function) PyEval_SetProfile(nullptr, nullptr);
    tracing_ = compat::leave_tracing();
    report_refusal();
}

void ExchangeBound::put_back() {
    if (!set_aside_) return;
    set_aside_ = false;
    if (host_trace_.function) PyEval_SetTrace(host_trace_.function, host_trace_object_.get());
    if (host_profile_.function) PyEval_SetProfile(host_profile_.function, host_profile_object_.get());
    compat::enter_tracing(tracing_);
}

void ExchangeBound::uninstall() {
    const Route route = route_;
    route_ = Route::none;
    if (route == Route::monitoring) {
        bind_monitored_calls(outer_);
    } else {
        profile_.stop();
    }
    put_back();
}

void ExchangeBound::end() {
    if (route_ == Route::none) return;
    uninstall();
    report_refusal();
}

ExchangeBound::~ExchangeBound() {
    if (route_ == Route::none) return;
    // Unwinding: the exception in flight stays as it is, unless handing the
    // hooks back was interrupted, and then the interrupt goes first.
    FetchedError in_flight;
    uninstall();
    try {
        report_refusal();
    } catch (const PyErrOccurred&) {
        return;
    }
    in_flight.restore();
}

}  // namespace quav
