// The functions the load published, kept so that a body can tell whether a
// name in the namespace is still bound to this module's own function.
#pragma once

#include "capi/ref.hpp"

namespace quav {

// Kept by the function table as it binds QUAV_Test. Kept for the process,
// like the module: a load run again keeps the function it made last.
void keep_published_QUAV_Test(PyObject* function);

// `function` is this module's own QUAV_Test, whose result's sampleData
// holds the values of the samples it was given.
bool is_own_QUAV_Test(PyObject* module, PyObject* function);

}  // namespace quav
