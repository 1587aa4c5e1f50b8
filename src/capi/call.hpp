// Calls through the host's own call protocol, so that whatever object a
// caller bound behaves exactly as a Python-level call would.
#pragma once

#include "capi/host_call.hpp"
#include "capi/ref.hpp"

#include <initializer_list>
#include <utility>

namespace quav {

using KeywordList = std::initializer_list<std::pair<PyObject*, PyObject*>>;

// callable(*args, **kwargs) for a tuple and a dictionary (or null).
inline Ref call_object(PyObject* callable, PyObject* args, PyObject* kwargs) {
    return check(host_call(callable, args, kwargs));
}

// obj.name() through host_call: a new reference, or null with an error set.
PyObject* call_method_raw(PyObject* obj, PyObject* name);

Ref tuple_of(std::initializer_list<PyObject*> items);

// callable(*args, **kwargs), keywords in the order given.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args, KeywordList kwargs = {});

// obj.name(*args)
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args);

inline Ref getattr(PyObject* obj, PyObject* name) { return check(PyObject_GetAttr(obj, name)); }
// module.name, the module imported (or found among those loaded) first.
Ref module_attr(const char* module, PyObject* name);
// obj.name, or an empty Ref when obj has no such attribute; any other
// failure is raised.
Ref attr_if_any(PyObject* obj, PyObject* name);
inline Ref getitem(PyObject* obj, PyObject* key) { return check(PyObject_GetItem(obj, key)); }
// obj[index], by the host's own indexing (lists, texts, dictionaries alike).
Ref item_at(PyObject* obj, Py_ssize_t index);

inline bool truthy_equal(PyObject* a, PyObject* b) {
    return check_int(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
}

}  // namespace quav
