// The load: module creation, the eleven imports in the order the host has
// always seen them, the decorated forward pass, then the other functions.
#include "capi/boundary.hpp"
#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "capi/frames.hpp"
#include "capi/names.hpp"
#include "model/forward.hpp"
#include "model/forward_file.hpp"
#include "module/function_table.hpp"
#include "state/constants.hpp"
#include "state/originals.hpp"
#include "transport/http_names.hpp"

namespace quav {

namespace {

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "QUAV_fit",
    nullptr,  // no docstring
    -1,       // no per-module state: initialised once per process
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

void bind(PyObject* module, PyObject* name, PyObject* value) {
    check_int(PyDict_SetItem(PyModule_GetDict(module), name, value));
}

Ref import(PyObject* module, const char* name, PyObject* fromlist) {
    Ref text = check(PyUnicode_FromString(name));
    return check(PyImport_ImportModuleLevelObject(text.get(), PyModule_GetDict(module), nullptr, fromlist, 0));
}

void import_as(PyObject* module, const char* name, const char* bound_as) {
    Ref bound = check(PyUnicode_InternFromString(bound_as));
    bind(module, bound.get(), import(module, name, constants().no_names).get());
}

void import_all(PyObject* module) {
    import_as(module, "numpy", "np");
    Ref numba = import(module, "numba", constants().jit_names);
    Ref jit = attr_if_any(numba.get(), constants().jit);
    if (!jit) raise_format(PyExc_ImportError, "cannot import name %S", constants().jit);
    bind(module, constants().jit, jit.get());
    // Nothing of sys, datetime, jenkspy, xlrd, the sibling QUAV_Fit or
    // traceback is used, but hosts rely on the load failing without them.
    for (const char* name : {"config", "json", "sys", "requests", "datetime", "jenkspy", "xlrd", "QUAV_Fit",
                             "traceback"})
        import_as(module, name, name);
}

// The compiler keeps the compiled forward pass where it finds it can write:
// NUMBA_CACHE_DIR, the __pycache__ beside the installed source, or the
// user's cache directory. A service account on a locked-down host may write
// none of them, and an install may lack the source file; then the pass is
// compiled for this process alone, cached in a private temporary directory.
// Where not even a temporary directory can be written, it is compiled for
// this process alone without a cache, naming the installed source if there
// is one and otherwise a file name that is no file.
Ref decorated_forward_pass(PyObject* module, PyObject* jit) {
    Ref decorator = call(jit, {}, {{constants().nopython, Py_True}, {constants().cache, Py_True}});
    Ref installed = installed_forward_file();
    if (installed) {
        Ref function = make_forward_pass(module, installed.get());
        Ref decorated = Ref::steal(PyObject_CallFunctionObjArgs(decorator.get(), function.get(), nullptr));
        if (decorated) return decorated;
        if (!raised_with_text(PyExc_RuntimeError, "cannot cache function")) raise();
        PyErr_Clear();
    }
    Ref file = Ref::steal(private_forward_file_if_writable());
    if (file) return call(decorator.get(), {make_forward_pass(module, file.get()).get()});
    Ref uncached = call(jit, {}, {{constants().nopython, Py_True}});
    Ref named = installed ? installed : check(PyUnicode_FromString("<QUAV_fit.forward>"));
    return call(uncached.get(), {make_forward_pass(module, named.get()).get()});
}

void decorate_forward_pass(PyObject* module) {
    Ref jit = lookup(module, constants().jit);
    Ref decorated = decorated_forward_pass(module, jit.get());
    warn_if_site_cache_unusable();
    // From here on nothing in the namespace refers to the sibling module.
    bind(module, constants().QUAV_Fit, decorated.get());
}

void load(PyObject* module) {
    if (!make_constants() || !make_http_names()) raise();
    import_all(module);
    keep_originals(module);
    decorate_forward_pass(module);
    publish_functions(module);
}

}  // namespace

}  // namespace quav

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_QUAV_fit(void) {
    quav::Ref module = quav::Ref::steal(PyModule_Create(&quav::definition));
    if (!module) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init QUAV_fit");
        return nullptr;
    }
    if (quav::run_translating_failures([&] { quav::load(module.get()); })) return module.release();
    quav::add_frame("init QUAV_fit", __LINE__);
    return nullptr;
}
