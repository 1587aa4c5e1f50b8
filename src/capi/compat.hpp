// Version gates in one place: the host runs an older CPython than the one
// this is developed on, so everything newer than 3.6 goes through here.
#pragma once

#include "capi/ref.hpp"

#include <frameobject.h>

// Newer calls backported under CPython's own names and signatures, as the
// interpreters that have them declare them: when the oldest version
// supported reaches one's release, its backport is deleted and nothing else
// changes.

// Half-precision floats: public since 3.11, private before.
#if PY_VERSION_HEX < 0x030B0000
inline double PyFloat_Unpack2(const char* p, int le) {
    return _PyFloat_Unpack2(reinterpret_cast<const unsigned char*>(p), le);
}
#endif

// Setting a reference count: a call from 3.9 on (which leaves an immortal
// object alone from 3.12 on), the public field before.
#if PY_VERSION_HEX < 0x03090000 && !defined(Py_SET_REFCNT)
inline void Py_SET_REFCNT(PyObject* object, Py_ssize_t count) { object->ob_refcnt = count; }
#endif

// The exception being raised as one object, taken out of the error
// indicator (normalised, its traceback attached), and raised again (null:
// none is). 3.12 keeps the exception that way and deprecates the
// three-part fetch.
#if PY_VERSION_HEX < 0x030C0000
inline PyObject* PyErr_GetRaisedException() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The fetch hands out three references; only the exception goes on.
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

inline void PyErr_SetRaisedException(PyObject* exception) {  // steals it
    if (!exception) {
        PyErr_Restore(nullptr, nullptr, nullptr);
        return;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));  // steals all three
}
#endif

namespace quav::compat {

// A copy of a code object under another co_name (new reference, or NULL
// with an error set). code.replace() exists from 3.8 on; before, the fields
// are public and PyCode_New takes them all.
inline PyObject* code_with_name(PyObject* code, PyObject* name) {
#if PY_VERSION_HEX >= 0x03080000
    // The interned constants sit a floor above this header, so the method's
    // and the keyword's names stay texts here.
    Ref replace = Ref::steal(PyObject_GetAttrString(code, "replace"));
    Ref args = Ref::steal(replace ? PyTuple_New(0) : nullptr);
    Ref kwargs = Ref::steal(args ? Py_BuildValue("{sO}", "co_name", name) : nullptr);
    return kwargs ? PyObject_Call(replace.get(), args.get(), kwargs.get()) : nullptr;
#else
    PyCodeObject* c = reinterpret_cast<PyCodeObject*>(code);
    return reinterpret_cast<PyObject*>(PyCode_New(
        c->co_argcount, c->co_kwonlyargcount, c->co_nlocals, c->co_stacksize, c->co_flags, c->co_code,
        c->co_consts, c->co_names, c->co_varnames, c->co_freevars, c->co_cellvars, c->co_filename, name,
        c->co_firstlineno, c->co_lnotab));
#endif
}

// The profile function of the running thread and its object (borrowed), so
// that one installed for a while can hand back the host's own afterwards.
// The thread state's fields are public up to 3.10 and in cpython/pystate.h
// from 3.11 on, under the same names.
struct Profiler {
    Py_tracefunc function = nullptr;
    PyObject* object = nullptr;
};

inline Profiler current_profiler() {
    PyThreadState* state = PyThreadState_Get();
    return Profiler{state->c_profilefunc, state->c_profileobj};
}

inline Profiler current_tracer() {
    PyThreadState* state = PyThreadState_Get();
    return Profiler{state->c_tracefunc, state->c_traceobj};
}

// The flag that tells the interpreter loop to look for hooks at all: in the
// thread state up to 3.9, in the running C frame's state from 3.10 on (3.11
// stores it as 0 or 255, to be or'ed into the opcode).
#if PY_VERSION_HEX < 0x030C0000
inline void set_use_tracing(PyThreadState* state, bool on) {
#if PY_VERSION_HEX >= 0x030B0000
    state->cframe->use_tracing = on ? 255 : 0;
#elif PY_VERSION_HEX >= 0x030A0000
    state->cframe->use_tracing = on ? 1 : 0;
#else
    state->use_tracing = on ? 1 : 0;
#endif
}

inline bool use_tracing(PyThreadState* state) {
#if PY_VERSION_HEX >= 0x030A0000
    return state->cframe->use_tracing != 0;
#else
    return state->use_tracing != 0;
#endif
}
#endif

// The profile function of a thread, which need not be the running one, set
// while the running thread holds the GIL and that one waits for it or for a
// socket: up to 3.11 what PyEval_SetProfile does for its own thread,
// without the audit event, which the bound thread raised itself
// (ask_to_profile). From 3.12 on profiling goes through sys.monitoring, and
// the interpreter's own setter for a given thread (what
// PyEval_SetProfileAllThreads does for each) raises the event itself, in
// the running thread: 0, or -1 with the refusal raised. The profile hook is
// set late only up to 3.11; from 3.12 on it serves only when the monitoring
// tools are taken, and is set at once.
constexpr bool can_profile_another_thread = PY_VERSION_HEX < 0x030C0000;

inline Profiler profiler_of(PyThreadState* state) { return Profiler{state->c_profilefunc, state->c_profileobj}; }

#if PY_VERSION_HEX >= 0x030D0000
}  // namespace quav::compat
// Exported, declared in the interpreter's internal headers from 3.13 on.
extern "C" int _PyEval_SetProfile(PyThreadState* tstate, Py_tracefunc func, PyObject* arg);
namespace quav::compat {
#endif

inline int set_profiler_of(PyThreadState* state, Profiler profiler) {
#if PY_VERSION_HEX >= 0x030C0000
    return _PyEval_SetProfile(state, profiler.function, profiler.object);
#else
    PyObject* old = state->c_profileobj;
    Py_XINCREF(profiler.object);
    state->c_profileobj = profiler.object;
    state->c_profilefunc = profiler.function;
#if PY_VERSION_HEX >= 0x030B0000
    set_use_tracing(state, state->tracing == 0 && (state->c_tracefunc || state->c_profilefunc));
#else
    set_use_tracing(state, state->c_tracefunc || state->c_profilefunc);
#endif
    // Last: freeing the old object may run code, and with it other threads.
    Py_XDECREF(old);
    return 0;
#endif
}

// The audit event of setting a profile function, raised by the thread to be
// profiled before set_profiler_of: 0 when the host's audit hooks allow it,
// -1 with the refusal raised. Before 3.8 there are no audit hooks; from 3.12
// on PyEval_SetProfile raises it itself.
inline int ask_to_profile() {
#if PY_VERSION_HEX >= 0x03080000 && PY_VERSION_HEX < 0x030C0000
    return PySys_Audit("sys.setprofile", nullptr);
#else
    return 0;
#endif
}

// A thread not started by CPython may take the GIL only once it exists;
// 3.6 makes it at the first thread the host starts, later versions at start.
inline void make_gil() {
#if PY_VERSION_HEX < 0x03070000
    PyEval_InitThreads();
#endif
}

// While the running thread is inside a trace or profile callback (a
// debugger's prompt, a host's profile function), CPython calls no hook of
// that thread, neither profile nor trace functions nor, from 3.12 on,
// sys.monitoring callbacks. Leaving that state for a while and entering it
// again, as the interpreter itself does around a callback: the depth is
// counted in `tracing`, and before 3.11 a second flag tells the loop to look
// for hooks at all (set_use_tracing; 3.11 sets it behind these calls).
struct TracingState {
    int depth = 0;
    int use_tracing = 0;
};

inline int tracing_depth() { return PyThreadState_Get()->tracing; }

inline TracingState leave_tracing() {
    PyThreadState* state = PyThreadState_Get();
    TracingState left;
    left.depth = state->tracing;
#if PY_VERSION_HEX >= 0x030B0000
    for (int i = 0; i < left.depth; ++i) PyThreadState_LeaveTracing(state);
#else
    left.use_tracing = use_tracing(state);
    state->tracing = 0;
    set_use_tracing(state, state->c_tracefunc != nullptr || state->c_profilefunc != nullptr);
#endif
    return left;
}

inline void enter_tracing(const TracingState& left) {
    PyThreadState* state = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030B0000
    for (int i = 0; i < left.depth; ++i) PyThreadState_EnterTracing(state);
#else
    state->tracing = left.depth;
    set_use_tracing(state, left.use_tracing != 0);
#endif
}

// sys.monitoring (3.12 on) lets a tool watch chosen code objects alone; a
// profile function makes those interpreters watch every thread's code.
constexpr bool has_monitoring = PY_VERSION_HEX >= 0x030C0000;

// The object a built-in method is bound to and the method's name, and the
// name of a method descriptor: what the exchange bound tells a socket's
// waits by. CPython offers no call for them; the objects' layouts are in
// the non-limited headers (cpython/methodobject.h from 3.9 on,
// cpython/descrobject.h from 3.11 on) with these fields through 3.13.
inline PyObject* c_function_self(PyObject* function) {
    return reinterpret_cast<PyCFunctionObject*>(function)->m_self;
}

inline const char* c_function_name(PyObject* function) {
    return reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_name;
}

inline const char* method_descriptor_name(PyObject* descriptor) {
    return reinterpret_cast<PyMethodDescrObject*>(descriptor)->d_method->ml_name;
}

}  // namespace quav::compat
