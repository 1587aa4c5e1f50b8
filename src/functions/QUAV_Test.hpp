#pragma once

#include "capi/ref.hpp"

namespace quav {

// QUAV_Test(model, Data): the evaluation result of a model record on an
// N x P sample matrix. `module` is the namespace the names come from.
Ref QUAV_Test_impl(PyObject* module, PyObject* model, PyObject* data);

}  // namespace quav
