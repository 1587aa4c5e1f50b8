/*
 * Finds a name in the module's dict or the built-ins; the attribute reads and calls build on that
 * one lookup and share its NameError.
 */
#include "capi/names.hpp"

#include "capi/errors.hpp"

namespace quav {

Ref lookup(PyObject* module, PyObject* name) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed; never fails for a module
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (!found) {
        // Null with no error set is a plain miss; a failed hash or comparison must not pass for
        // one.
        if (PyErr_Occurred()) raise();
        found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (!found) {
            if (!PyErr_Occurred()) raise_format(PyExc_NameError, "name '%U' is not defined", name);
            raise();
        }
    }
    // The dict only lends its entry, so the added reference keeps it alive if the name is rebound.
    return Ref::borrow(found);
}

Ref lookup_attr(PyObject* module, PyObject* name, PyObject* attr) {
    Ref found = lookup(module, name);
    return getattr(found.get(), attr);
}

Ref call_name(PyObject* module, PyObject* name, std::initializer_list<PyObject*> args, KeywordList kwargs) {
    // Held through the call, which may itself rebind the name.
    Ref callable = lookup(module, name);
    return call(callable.get(), args, kwargs);
}

Ref call_name_attr(PyObject* module, PyObject* name, PyObject* attr, std::initializer_list<PyObject*> args,
                   KeywordList kwargs) {
    Ref callable = lookup_attr(module, name, attr);
    return call(callable.get(), args, kwargs);
}

}  // namespace quav
