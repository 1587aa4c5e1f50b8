#pragma once

#include "capi/ref.hpp"

namespace quav {

// The undecorated forward pass: a genuine Python function (the JIT compiler
// accepts nothing else) whose globals are the module namespace and whose
// code names `file`, a file holding exactly its source, so that the
// compiler can quote it and key its cache to it.
Ref make_forward_pass(PyObject* module, PyObject* file);

}  // namespace quav
