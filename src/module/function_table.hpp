#pragma once

#include "capi/ref.hpp"

namespace quav {

// Creates get_history_value, isnumber, QUAV_Test and clean_main, in this
// order, binding each in the module namespace as soon as it exists.
void publish_functions(PyObject* module);

}  // namespace quav
