// Version gates in one place: the host runs an older CPython than the one
// this is developed on, so everything newer than 3.6 goes through here.
#pragma once

#include "capi/ref.hpp"

#include <frameobject.h>

namespace quav::compat {

// Half-precision floats: public since 3.11, private before.
inline double unpack_half(const char* p, bool little_endian) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyFloat_Unpack2(p, little_endian ? 1 : 0);
#else
    return _PyFloat_Unpack2(reinterpret_cast<const unsigned char*>(p), little_endian ? 1 : 0);
#endif
}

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

// The exception being raised, normalised and taken out of the error
// indicator (its traceback attached); restore_exception raises it again.
// 3.12 keeps the exception as one object and deprecates the three-part
// fetch.
inline Ref fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The fetch hands out three references; only the exception goes on.
    Ref exception = Ref::steal(value), owned_type = Ref::steal(type), traceback = Ref::steal(tb);
    if (traceback && exception) PyException_SetTraceback(exception.get(), traceback.get());
    return exception;
#endif
}

inline void restore_exception(Ref exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());  // steals it
#else
    if (!exception) return;
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
    Ref traceback = Ref::steal(PyException_GetTraceback(exception.get()));
    PyErr_Restore(type.release(), exception.release(), traceback.release());  // steals all three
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

// While the running thread is inside a trace or profile callback (a
// debugger's prompt, a host's profile function), CPython calls no hook of
// that thread, neither profile nor trace functions nor, from 3.12 on,
// sys.monitoring callbacks. Leaving that state for a while and entering it
// again, as the interpreter itself does around a callback: the depth is
// counted in `tracing`, and before 3.11 a second flag tells the loop to look
// for hooks at all (3.11 keeps it in the frame's C state, behind these
// calls).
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
    left.use_tracing = state->use_tracing;
    state->tracing = 0;
    state->use_tracing = state->c_tracefunc != nullptr || state->c_profilefunc != nullptr;
#endif
    return left;
}

inline void enter_tracing(const TracingState& left) {
    PyThreadState* state = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030B0000
    for (int i = 0; i < left.depth; ++i) PyThreadState_EnterTracing(state);
#else
    state->tracing = left.depth;
    state->use_tracing = left.use_tracing;
#endif
}

// sys.monitoring (3.12 on) lets a tool watch chosen code objects alone; a
// profile function makes those interpreters watch every thread's code.
constexpr bool has_monitoring = PY_VERSION_HEX >= 0x030C0000;

}  // namespace quav::compat
