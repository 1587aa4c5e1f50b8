#pragma once

#include "capi/ref.hpp"

namespace quav {

// The undecorated forward pass: a genuine Python function (the JIT compiler
// accepts nothing else) whose globals are the module namespace and whose
// code names the extension's own file, so compiled code can be cached
// beside it.
Ref make_forward_pass(PyObject* module);

}  // namespace quav
