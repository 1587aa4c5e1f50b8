#include "transport/monitoring_route.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "transport/watched_code.hpp"

namespace quav {

namespace {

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
        self = compat::c_function_self(callable);
        name = compat::c_function_name(callable);
    } else if (Py_TYPE(callable) == &PyMethodDescr_Type) {
        self = args[3];
        name = compat::method_descriptor_name(callable);
    } else {
        Py_RETURN_NONE;
    }
    if (before_call(*state, self, name) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef on_call_definition = {"QUAV_fit_exchange_bound", reinterpret_cast<PyCFunction>(on_call),
                                  METH_FASTCALL, nullptr};

// Made at the first bounded exchange and kept: the tool, and what it
// watches so far. Modules the HTTP library imports later are watched at the
// next exchange after they appear.
struct Monitoring {
    Ref monitoring, tool, event, watch, done;
    Py_ssize_t modules_seen = -1;
};

// A free tool number of those without a usual owner (debugger 0, coverage
// 1, profiler 2, optimizer 5), taken; empty when none is free.
Ref take_tool_number(PyObject* monitoring) {
    for (long id : {4L, 3L}) {
        Ref number = check(PyLong_FromLong(id));
        Ref owner = check(PyObject_CallMethod(monitoring, "get_tool", "O", number.get()));
        if (owner.get() != Py_None) continue;
        Ref name = check(PyUnicode_FromString("QUAV_fit"));
        check(PyObject_CallMethod(monitoring, "use_tool_id", "OO", number.get(), name.get()));
        return number;
    }
    return Ref();
}

// The chooser's watch(), run from the source the build embeds.
Ref code_chooser() {
    Ref code = check(Py_CompileString(watched_code_source, "<QUAV_fit exchange bound>", Py_file_input));
    Ref globals = check(PyDict_New());
    check_int(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
    check(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    PyObject* watch = PyDict_GetItemString(globals.get(), "watch");  // borrowed
    if (!watch) raise_message(PyExc_SystemError, "the exchange bound's code chooser is missing");
    return Ref::borrow(watch);
}

Monitoring* monitoring_setup() {
    Ref sys = check(PyImport_ImportModule("sys"));
    Ref monitoring = check(PyObject_GetAttrString(sys.get(), "monitoring"));
    Ref tool = take_tool_number(monitoring.get());
    if (!tool) return nullptr;
    Ref events = check(PyObject_GetAttrString(monitoring.get(), "events"));
    Ref event = check(PyObject_GetAttrString(events.get(), "CALL"));
    Ref callback = check(PyCFunction_New(&on_call_definition, nullptr));
    check(PyObject_CallMethod(monitoring.get(), "register_callback", "OOO", tool.get(), event.get(), callback.get()));
    Ref watch = code_chooser();
    return new Monitoring{monitoring, tool, event, watch, check(PySet_New(nullptr))};
}

// The tool, watching the modules loaded now; null when this interpreter
// has none to offer.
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

}  // namespace

bool monitoring_ready() { return monitoring_tool() != nullptr; }

const HookState* bind_monitored_calls(const HookState* state) { return std::exchange(thread_bound, state); }

}  // namespace quav
