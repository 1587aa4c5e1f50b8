#include "capi/names.hpp"

#include "capi/errors.hpp"

namespace quav {

Ref lookup(PyObject* module, PyObject* name) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed; never fails for a module
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (!found) {
        if (PyErr_Occurred()) raise();
        found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (!found) {
            if (!PyErr_Occurred()) raise_format(PyExc_NameError, "name '%U' is not defined", name);
            raise();
        }
    }
    return Ref::borrow(found);
}

}  // namespace quav
