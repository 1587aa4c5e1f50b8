#include "services/exchange_bound.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "state/constants.hpp"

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
    std::optional<Clock::time_point> deadline;
    bool active = true;
    compat::Profiler host;
    Ref host_object, socket_type, tls_type, timeout_error;
};

void free_state(PyObject* capsule) {
    delete static_cast<HookState*>(PyCapsule_GetPointer(capsule, capsule_name));
}

// Longest wait handed to a socket that had none; the socket layer refuses
// waits beyond a few centuries.
constexpr double longest_wait = 1e9;

int bound_wait(HookState& state, PyObject* socket) {
    const double left = std::chrono::duration<double>(*state.deadline - Clock::now()).count();
    if (left <= 0) {
        // As the socket reports its own expired limit, so that the HTTP
        // library gives its own timeout error.
        PyErr_SetString(state.timeout_error.get(), "timed out");
        return -1;
    }
    Ref current = Ref::steal(PyObject_CallMethodObjArgs(socket, K().gettimeout, nullptr));
    if (!current) return -1;
    double wait = std::numeric_limits<double>::infinity();
    if (current.get() != Py_None) wait = PyFloat_AsDouble(current.get());
    if (wait == -1.0 && PyErr_Occurred()) return -1;
    if (wait <= left) return 0;
    Ref limit = Ref::steal(PyFloat_FromDouble(left < longest_wait ? left : longest_wait));
    if (!limit) return -1;
    Ref done = Ref::steal(PyObject_CallMethodObjArgs(socket, K().settimeout, limit.get(), nullptr));
    return done ? 0 : -1;
}

int hook(PyObject* object, PyFrameObject* frame, int what, PyObject* arg) {
    auto* state = static_cast<HookState*>(PyCapsule_GetPointer(object, capsule_name));
    if (!state) return -1;
    if (state->host.function && state->host.function(state->host.object, frame, what, arg) < 0) return -1;
    if (!state->active || what != PyTrace_C_CALL || !PyCFunction_Check(arg)) return 0;
    auto* function = reinterpret_cast<PyCFunctionObject*>(arg);
    PyObject* self = function->m_self;
    const char* name = function->m_ml->ml_name;
    if (!self || !name) return 0;
    if (PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(state->socket_type.get())))
        return waits_on_socket(name) ? bound_wait(*state, self) : 0;
    if (state->tls_type && PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(state->tls_type.get())) &&
        waits_on_tls(name)) {
        // A TLS connection waits on the socket it wraps, with that socket's
        // limit.
        Ref owner = Ref::steal(PyObject_GetAttr(self, K().owner));
        if (!owner) return -1;
        return owner.get() == Py_None ? 0 : bound_wait(*state, owner.get());
    }
    return 0;
}

}  // namespace

ExchangeBound::ExchangeBound(std::optional<Clock::time_point> deadline) : deadline_(deadline) {
    if (!deadline_) return;
    auto state = std::make_unique<HookState>();
    state->deadline = deadline_;
    state->socket_type = module_attr("_socket", K().socket);
    state->timeout_error = module_attr("_socket", K().timeout);
    try {
        state->tls_type = module_attr("_ssl", K().SSLSocket);
    } catch (const PyErrOccurred&) {
        drop_failure();  // an interpreter without TLS has no TLS waits to bound
    }
    host_ = compat::current_profiler();
    state->host = host_;
    state->host_object = Ref::borrow(host_.object);
    host_object_ = Ref::borrow(host_.object);
    HookState* raw = state.get();
    self_ = check(PyCapsule_New(raw, capsule_name, free_state));
    state.release();
    PyEval_SetProfile(hook, self_.get());
    // A host's audit hook may refuse a new profile function (CPython then
    // reports it as unraisable from 3.9 on, and so it is here before); the
    // exchange then runs as the HTTP library alone would run it.
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
        PyErr_WriteUnraisable(nullptr);
    }
    installed_ = compat::current_profiler().function == hook;
}

namespace {

void hand_back(PyObject* self, const compat::Profiler& host, PyObject* host_object) {
    auto* state = static_cast<HookState*>(PyCapsule_GetPointer(self, capsule_name));
    if (state) state->active = false;
    if (compat::current_profiler().object == self) PyEval_SetProfile(host.function, host_object);
}

}  // namespace

void ExchangeBound::end() {
    if (!installed_) return;
    installed_ = false;
    hand_back(self_.get(), host_, host_object_.get());
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
        PyErr_WriteUnraisable(nullptr);
    }
}

ExchangeBound::~ExchangeBound() {
    if (!installed_) return;
    // Unwinding: the exception in flight stays as it is, unless handing the
    // profiler back was interrupted, and then the interrupt goes first.
    FetchedError in_flight;
    hand_back(self_.get(), host_, host_object_.get());
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
        PyErr_WriteUnraisable(nullptr);
    }
    in_flight.restore();
}

}  // namespace quav
