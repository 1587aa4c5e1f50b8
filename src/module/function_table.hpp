#pragma once

#include "capi/ref.hpp"

namespace quav {

// Creates get_history_value, isnumber, QUAV_Test and clean_main, in this
// order, binding each in the module namespace as soon as it exists.
void publish_functions(PyObject* module);

// `function` is this module's own QUAV_Test, whose result's sampleData
// holds the values of the samples it was given.
bool is_own_model_test(PyObject* module, PyObject* function);

}  // namespace quav
