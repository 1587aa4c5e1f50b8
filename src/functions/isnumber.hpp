#pragma once

#include "capi/ref.hpp"

namespace quav {

// isnumber(limits): True when every element is digits once its minus signs
// are taken out. Stops at the first element that is not.
Ref isnumber_impl(PyObject* limits);

}  // namespace quav
