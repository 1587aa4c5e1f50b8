#include "transport/bound_waits.hpp"

#include "capi/errors.hpp"
#include "transport/http_names.hpp"

#include <cstring>
#include <limits>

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

}  // namespace

Ref hook_capsule(HookState* state) { return check(PyCapsule_New(state, capsule_name, free_state)); }

HookState* state_of(PyObject* capsule) {
    return static_cast<HookState*>(PyCapsule_GetPointer(capsule, capsule_name));
}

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

}  // namespace quav
