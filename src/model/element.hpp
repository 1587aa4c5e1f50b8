// The two element types a sample matrix is built in, and telling a buffer
// of one of them from any other layout.
#pragma once

#include "capi/ref.hpp"

namespace quav {

// float64, and int64 when every sample is an integer.
enum class Element { Float64, Int64 };

// The buffer holds 8-byte elements of that type in native order.
bool holds(const Py_buffer& view, Element type);

}  // namespace quav
