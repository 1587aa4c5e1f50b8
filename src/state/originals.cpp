#include "state/originals.hpp"

#include "capi/errors.hpp"
#include "state/constants.hpp"

namespace quav {

namespace {

Originals kept;

// A new reference to module_dict[name].attr (attr may be null: the module
// itself), or null with no error set. Only an interrupt is thrown: a missing
// entry just keeps a fast route from serving.
PyObject* find(PyObject* module, PyObject* name, const char* attr) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (!found) {
        drop_failure();
        return nullptr;
    }
    if (!attr) {
        Py_INCREF(found);
        return found;
    }
    PyObject* value = PyObject_GetAttrString(found, attr);
    if (!value) drop_failure();
    return value;
}

void keep(PyObject*& slot, PyObject* value) {
    Py_XDECREF(slot);
    slot = value;
}

// True when namespace[name] is `module` and module.attr is `function`; a
// failed lookup means the plain route, an interrupt is thrown.
bool bound_is(PyObject* module, PyObject* name, PyObject* original, PyObject* attr, PyObject* function) {
    if (!original || !function) return false;
    PyObject* bound = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (bound != original) {
        drop_failure();
        return false;
    }
    PyObject* value = PyObject_GetAttr(bound, attr);
    if (!value) {
        drop_failure();
        return false;
    }
    const bool same = value == function;
    Py_DECREF(value);
    return same;
}

}  // namespace

void keep_originals(PyObject* module) {
    keep(kept.json, find(module, K().json, nullptr));
    keep(kept.json_loads, find(module, K().json, "loads"));
    keep(kept.numpy, find(module, K().np, nullptr));
    keep(kept.numpy_array, find(module, K().np, "array"));
    keep(kept.ndarray, find(module, K().np, "ndarray"));
    keep(kept.response_type, find(module, K().requests, "Response"));
}

const Originals& originals() { return kept; }

bool json_is_original(PyObject* module) {
    return bound_is(module, K().json, kept.json, K().loads, kept.json_loads);
}

bool numpy_is_original(PyObject* module) {
    return bound_is(module, K().np, kept.numpy, K().array, kept.numpy_array);
}

}  // namespace quav
