/*
 * Packs borrowed arguments into fresh tuples and dictionaries and passes them to host_call, with
 * attribute and item lookups beside it. Failures leave as a thrown PyErrOccurred, except from
 * call_method_raw, which returns null with the error set.
 */
#include "capi/call.hpp"

namespace quav {

PyObject* call_method_raw(PyObject* obj, PyObject* name) {
    Ref method = Ref::steal(PyObject_GetAttr(obj, name));
    if (!method) return nullptr;
    Ref none = Ref::steal(PyTuple_New(0));
    if (!none) return nullptr;
    return host_call(method.get(), none.get(), nullptr);
}

Ref tuple_of(std::initializer_list<PyObject*> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyTuple_SET_ITEM(t.get(), i++, Ref::borrow(o).release());  // the tuple steals it
    return t;
}

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, KeywordList kwargs) {
    Ref a = tuple_of(args);
    Ref kw;
    // With no keywords, kw stays empty and the callable gets a null dictionary, which
    // PyObject_Call accepts.
    if (kwargs.size() != 0) {
        kw = check(PyDict_New());
        for (const auto& [key, value] : kwargs) check_int(PyDict_SetItem(kw.get(), key, value));
    }
    return call_object(callable, a.get(), kw.get());
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
    Ref method = getattr(obj, name);
    return call(method.get(), args);
}

Ref module_attr(const char* module, PyObject* name) {
    Ref m = check(PyImport_ImportModule(module));
    return getattr(m.get(), name);
}

Ref attr_if_any(PyObject* obj, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(obj, name));
    if (value) return value;
    // An AttributeError raised inside a property also counts as absent; a ValueError from one is
    // thrown on, still set.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    return Ref();
}

Ref item_at(PyObject* obj, Py_ssize_t index) {
    Ref key = check(PyLong_FromSsize_t(index));
    return getitem(obj, key.get());
}

}  // namespace quav
