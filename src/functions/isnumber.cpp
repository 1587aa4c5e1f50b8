/*
 * Answers False at the first limit whose isdigit equals False once limit_sign is replaced; empty
 * limits give True.
 */
#include "functions/isnumber.hpp"

#include "capi/call.hpp"
#include "state/constants.hpp"

namespace quav {

Ref isnumber_impl(PyObject* limits) {
    Ref items = check(PyObject_GetIter(limits));
    while (PyObject* next = PyIter_Next(items.get())) {
        Ref item = Ref::steal(next);
        Ref digits = call_method(item.get(), constants().replace, {constants().limit_sign, constants().empty_text});
        Ref test = call_method(digits.get(), constants().isdigit, {});
        if (truthy_equal(test.get(), Py_False)) return Ref::borrow(Py_False);
    }
    // PyIter_Next returns null both at exhaustion and on an exception; without this check a failed
    // iteration would pass as True.
    if (PyErr_Occurred()) raise();
    return Ref::borrow(Py_True);
}

}  // namespace quav
