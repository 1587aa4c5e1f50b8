#include "state/originals.hpp"

#include "capi/errors.hpp"
#include "state/constants.hpp"

namespace quav {

namespace {

// Made on first use and never destroyed, as all of the module's
// process-lifetime state (see docs/design.md, Layout).
Originals& kept() {
    static Originals* made = new Originals;
    return *made;
}

// module_dict[name].attr (attr may be null: the module itself), or empty
// with no error set. Only an interrupt is thrown: a missing entry just keeps
// a fast route from serving.
Ref find(PyObject* module, PyObject* name, PyObject* attr) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (!found) {
        drop_failure();
        return Ref();
    }
    if (!attr) return Ref::borrow(found);
    Ref value = Ref::steal(PyObject_GetAttr(found, attr));
    if (!value) drop_failure();
    return value;
}

// True when namespace[name] is `module` and module.attr is `function`; a
// failed lookup means the straightforward route, an interrupt is thrown.
bool bound_is(PyObject* module, PyObject* name, PyObject* original, PyObject* attr, PyObject* function) {
    if (!original || !function) return false;
    PyObject* bound = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (bound != original) {
        drop_failure();
        return false;
    }
    Ref value = Ref::steal(PyObject_GetAttr(bound, attr));
    if (!value) {
        drop_failure();
        return false;
    }
    return value.get() == function;
}

}  // namespace

void keep_originals(PyObject* module) {
    kept().json = find(module, constants().json, nullptr);
    kept().json_loads = find(module, constants().json, constants().loads);
    kept().numpy = find(module, constants().np, nullptr);
    kept().numpy_array = find(module, constants().np, constants().array);
    kept().ndarray = find(module, constants().np, constants().ndarray);
    kept().response_type = find(module, constants().requests, constants().Response);
}

const Originals& originals() { return kept(); }

bool json_is_original(PyObject* module) {
    return bound_is(module, constants().json, kept().json.get(), constants().loads, kept().json_loads.get());
}

bool numpy_is_original(PyObject* module) {
    return bound_is(module, constants().np, kept().numpy.get(), constants().array, kept().numpy_array.get());
}

}  // namespace quav
