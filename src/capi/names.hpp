// Module-level names are looked up at each use, first in the module
// namespace and then among the built-ins, as a Python-level global would be:
// a caller that rebinds one of them changes what later calls use.
#pragma once

#include "capi/ref.hpp"

namespace quav {

// The namespace of the module that owns an exported function (its self).
Ref lookup(PyObject* module, PyObject* name);

}  // namespace quav
