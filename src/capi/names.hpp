// Module-level names are looked up at each use, first in the module
// namespace and then among the built-ins, as a Python-level global would be:
// a caller that rebinds one of them changes what later calls use.
#pragma once

#include "capi/call.hpp"
#include "capi/ref.hpp"

namespace quav {

// The namespace of the module that owns an exported function (its self).
Ref lookup(PyObject* module, PyObject* name);

// `name.attr` as Python code in the module reads it: the name looked up
// afresh, then its attribute.
Ref lookup_attr(PyObject* module, PyObject* name, PyObject* attr);

// `name(*args, **kwargs)`, the name looked up afresh.
Ref call_name(PyObject* module, PyObject* name, std::initializer_list<PyObject*> args, KeywordList kwargs = {});

// `name.attr(*args, **kwargs)`: `json.loads(text)`, `np.array(rows)`.
Ref call_name_attr(PyObject* module, PyObject* name, PyObject* attr, std::initializer_list<PyObject*> args,
                   KeywordList kwargs = {});

}  // namespace quav
