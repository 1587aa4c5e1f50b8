#include "transport/exchange_bound.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "state/constants.hpp"
#include "transport/http_names.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace quav {

namespace {

const char capsule_name[] = "QUAV_fit.exchange_bound";

// A socket's calls that may wait for the peer, and a TLS connection's.
bool waits_on_socket(const char* name) {
    static const char* const names[] = {"connect", "connect_ex", "recv",  "recv_into", "recvfrom", "recvfrom_into",
                                        "recvmsg", "recvmsg_into", "send", "sendall",   "sendto",   "sendmsg",
                                        "_accept"};
    for (const char* n : names)
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

bool waits_on_tls(const char* name) {
    static const char* const names[] = {"read", "write", "do_handshake", "shutdown"};
    for (const char* n : names)
        if (std::strcmp(name, n) == 0) return true;
    return false;
}

// What the hook needs, owned by the hook's object: it must outlive the
// bound if handing the host's profiler back ever fails.
struct HookState {
    Clock::time_point deadline;
    bool active = true;
    compat::Profiler host;
    Ref host_object, socket_type, tls_type, timeout_error;
};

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

void free_state(PyObject* capsule) {
    delete static_cast<HookState*>(PyCapsule_GetPointer(capsule, capsule_name));
}

// Longest wait handed to a socket that had none; the socket layer refuses
// waits beyond a few centuries.
constexpr double longest_wait = 1e9;

int bound_wait(const HookState& state, PyObject* socket) {
    const double left = std::chrono::duration<double>(state.deadline - Clock::now()).count();
    if (left <= 0) {
        // As the socket reports its own expired limit, so that the HTTP
        // library gives its own timeout error.
        PyErr_SetString(state.timeout_error.get(), "timed out");
        return -1;
    }
    Ref current = Ref::steal(PyObject_CallMethodObjArgs(socket, http_names().gettimeout, nullptr));
    if (!current) return -1;
    double wait = std::numeric_limits<double>::infinity();
    if (current.get() != Py_None) wait = PyFloat_AsDouble(current.get());
    if (wait == -1.0 && PyErr_Occurred()) return -1;
    if (wait <= left) return 0;
    Ref limit = Ref::steal(PyFloat_FromDouble(left < longest_wait ? left : longest_wait));
    if (!limit) return -1;
    Ref done = Ref::steal(PyObject_CallMethodObjArgs(socket, http_names().settimeout, limit.get(), nullptr));
    return done ? 0 : -1;
}

// A call of the C method `name` of `self` about to be made on the bound
// thread: a wait gets the time left.
int before_call(const HookState& state, PyObject* self, const char* name) {
    if (!self || !name) return 0;
    if (PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(state.socket_type.get())))
        return waits_on_socket(name) ? bound_wait(state, self) : 0;
    if (state.tls_type && PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(state.tls_type.get())) &&
        waits_on_tls(name)) {
        // A TLS connection waits on the socket it wraps, with that socket's
        // limit.
        Ref owner = Ref::steal(PyObject_GetAttr(self, http_names().owner));
        if (!owner) return -1;
        return owner.get() == Py_None ? 0 : bound_wait(state, owner.get());
    }
    return 0;
}

HookState* state_of(PyObject* capsule) {
    return static_cast<HookState*>(PyCapsule_GetPointer(capsule, capsule_name));
}


// --- up to 3.11: the calling thread's profile hook --------------------------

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
    auto* function = reinterpret_cast<PyCFunctionObject*>(arg);
    return before_call(*state, function->m_self, function->m_ml->ml_name);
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

// --- from 3.12 on: a monitoring tool on chosen code -------------------------

// The bound of this thread's exchange, if one runs; read by the monitoring
// tool's callback, which every thread running the watched code calls.
thread_local const HookState* thread_bound = nullptr;

// callback(code, offset, callable, arg0) for each call the watched code
// makes. A C method bound to its object, or a method descriptor that the
// call hands its object as the first argument.
PyObject* on_call(PyObject*, PyObject* const* args, Py_ssize_t count) {
    const HookState* state = thread_bound;
    if (!state || count < 4) Py_RETURN_NONE;
    PyObject* callable = args[2];
    PyObject* self = nullptr;
    const char* name = nullptr;
    if (PyCFunction_Check(callable)) {
        auto* function = reinterpret_cast<PyCFunctionObject*>(callable);
        self = function->m_self;
        name = function->m_ml->ml_name;
    } else if (Py_TYPE(callable) == &PyMethodDescr_Type) {
        self = args[3];
        name = reinterpret_cast<PyMethodDescrObject*>(callable)->d_method->ml_name;
    } else {
        Py_RETURN_NONE;
    }
    if (before_call(*state, self, name) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef on_call_definition = {"QUAV_fit_exchange_bound", reinterpret_cast<PyCFunction>(on_call),
                                  METH_FASTCALL, nullptr};

// Which code is watched: every function and method (and the code nested in
// them) of the modules through which the HTTP library reaches its sockets.
// Walking modules, classes and descriptors reads best as Python.
const char choose_code[] = R"(
def watch(monitoring, tool, event, modules, done):
    import types
    names = ("socket", "ssl", "http.client", "urllib3", "requests")
    codes = set()

    def add_code(code):
        if code not in codes:
            codes.add(code)
            for const in code.co_consts:
                if isinstance(const, types.CodeType):
                    add_code(const)

    def add(value, owner, depth):
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        if isinstance(value, property):
            for part in (value.fget, value.fset, value.fdel):
                add(part, owner, depth)
        elif isinstance(value, types.FunctionType):
            add_code(value.__code__)
            wrapped = getattr(value, "__wrapped__", None)
            if wrapped is not None and depth < 8:
                add(wrapped, owner, depth + 1)
        elif isinstance(value, type) and value.__module__ == owner and depth < 8:
            for member in list(vars(value).values()):
                add(member, owner, depth + 1)

    for name, module in list(modules.items()):
        if name in done or module is None:
            continue
        if not any(name == n or name.startswith(n + ".") for n in names):
            continue
        done.add(name)
        for value in list(vars(module).values()):
            add(value, name, 0)
    for code in codes:
        monitoring.set_local_events(tool, code, monitoring.get_local_events(tool, code) | event)
)";

// Made at the first bounded exchange and kept: the tool, and what it
// watches so far. Modules the HTTP library imports later are watched at the
// next exchange after they appear.
struct Monitoring {
    Ref monitoring, tool, event, watch, done;
    Py_ssize_t modules_seen = -1;
};

Monitoring* monitoring_setup() {
    Ref sys = check(PyImport_ImportModule("sys"));
    Ref monitoring = check(PyObject_GetAttrString(sys.get(), "monitoring"));
    // A free tool number of those without a usual owner (debugger 0,
    // coverage 1, profiler 2, optimizer 5).
    Ref tool;
    for (long id : {4L, 3L}) {
        Ref number = check(PyLong_FromLong(id));
        Ref owner = check(PyObject_CallMethod(monitoring.get(), "get_tool", "O", number.get()));
        if (owner.get() != Py_None) continue;
        Ref name = check(PyUnicode_FromString("QUAV_fit"));
        check(PyObject_CallMethod(monitoring.get(), "use_tool_id", "OO", number.get(), name.get()));
        tool = number;
        break;
    }
    if (!tool) return nullptr;
    Ref events = check(PyObject_GetAttrString(monitoring.get(), "events"));
    Ref event = check(PyObject_GetAttrString(events.get(), "CALL"));
    Ref callback = check(PyCFunction_New(&on_call_definition, nullptr));
    check(PyObject_CallMethod(monitoring.get(), "register_callback", "OOO", tool.get(), event.get(), callback.get()));
    Ref code = check(Py_CompileString(choose_code, "<QUAV_fit exchange bound>", Py_file_input));
    Ref globals = check(PyDict_New());
    check_int(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    check(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    PyObject* watch = PyDict_GetItemString(globals.get(), "watch");  // borrowed
    if (!watch) raise_message(PyExc_SystemError, "the exchange bound's code chooser is missing");
    return new Monitoring{monitoring, tool, event, Ref::borrow(watch), check(PySet_New(nullptr))};
}

// The tool, watching the modules loaded now; null when this interpreter
// has none to offer (before 3.12, or every free tool number taken), and
// then the profile hook serves.
Monitoring* monitoring_tool() {
    if (!compat::has_monitoring) return nullptr;
    // Made on first use and never destroyed, as all of the module's
    // process-lifetime state (see docs/design.md, Layout). A setup that failed
    // is not tried again.
    struct Kept {
        Monitoring* tool = nullptr;
        bool tried = false;
    };
    static Kept* kept = new Kept;
    if (!kept->tried) {
        kept->tried = true;
        try {
            kept->tool = monitoring_setup();
        } catch (const PyErrOccurred&) {
            drop_failure();
        }
    }
    Monitoring* made = kept->tool;
    if (!made) return nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    const Py_ssize_t loaded = PyDict_Size(modules);
    if (loaded != made->modules_seen) {
        call(made->watch.get(), {made->monitoring.get(), made->tool.get(), made->event.get(), modules, made->done.get()});
        made->modules_seen = loaded;
    }
    return made;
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
    HookState* raw = state.get();
    self_ = check(PyCapsule_New(raw, capsule_name, free_state));
    state.release();
    thread_ = PyThreadState_Get();
    install(limits->cut_from);
}

void ExchangeBound::install(Clock::time_point cut_from) {
    HookState* state = state_of(self_.get());
    Monitoring* tool = monitoring_tool();
    if (compat::tracing_depth() > 0) {
        try {
            set_aside();
        } catch (const PyErrOccurred&) {
            put_back();  // interrupted: the host's hooks as they were
            throw;
        }
    }
    if (tool) {
        outer_ = thread_bound;
        thread_bound = state;
        route_ = Route::monitoring;
        return;
    }
    route_ = Route::profile;
    if (compat::ask_to_profile() < 0) {
        report_refusal();
        return;
    }
    // Late when it can be; at once when the limits leave no time before a
    // wait may outlast them, or no watchdog can be had.
    if (compat::can_profile_another_thread && Clock::now() < cut_from && watchdog_.start(cut_from, arm, this))
        return;
    arm(this);
    report_refusal();
}

// Sets the hook on the bound thread, in front of the profiler it has now.
// With the GIL held, on the bound thread or on the watchdog's.
void ExchangeBound::arm(void* bound) {
    auto* self = static_cast<ExchangeBound*>(bound);
    HookState* state = state_of(self->self_.get());
    if (!hook_in_front_of(*state, compat::profiler_of(self->thread_), self->thread_, self->self_.get())) {
        self->refused();
        return;
    }
    self->watch_hook();
}

// A refusal to set the hook (the host's audit hooks, from 3.12 on) on the
// bound thread is reported when the install ends; on the watchdog's, which
// has no one to throw an interrupt to, at once.
void ExchangeBound::refused() const {
    if (PyThreadState_Get() != thread_) PyErr_WriteUnraisable(nullptr);
}

// The host may set or remove the thread's profiler while the hook is set
// without the hook seeing it: a signal handler's sys.setprofile or
// cProfile's enable and disable replace the hook itself, and the hook runs
// no more. So the watchdog looks again every few hundredths of a second
// while the exchange runs, at times shared by every bound (one wake and one
// taking of the GIL serve them all), and sets the hook back in front of
// what the host chose, which is what is handed back at the end.
void ExchangeBound::watch_hook() {
    constexpr Clock::duration every = std::chrono::milliseconds(50);
    const Clock::time_point next{(Clock::now().time_since_epoch() / every + 1) * every};
    watchdog_.start(next, recheck, this);
}

void ExchangeBound::recheck(void* bound) {
    auto* self = static_cast<ExchangeBound*>(bound);
    HookState* state = state_of(self->self_.get());
    if (!state || !state->active) return;
    const compat::Profiler now = compat::profiler_of(self->thread_);
    // Released last: freeing the host's former profiler may run code.
    Ref former;
    // Another exchange's hook on top (one made from a callback of this one)
    // is no host's choice, and hands this one back when it ends.
    if (now.function != hook) {
        former = std::move(state->host_object);
        if (!hook_in_front_of(*state, now, self->thread_, self->self_.get())) {
            self->refused();
            return;
        }
    }
    self->watch_hook();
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
    HookState* state = state_of(self_.get());
    if (route == Route::monitoring) {
        thread_bound = static_cast<const HookState*>(outer_);
    } else if (state) {
        // The watchdog sets nothing from here on; the hook is set when it
        // did, or when it was set at once.
        watchdog_.cancel();
        state->active = false;
        hand_back(self_.get(), *state);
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
