// Whether two arrays are one another's transpose over the same memory, so
// that the lists made of one can serve for the other.
#pragma once

#include "capi/ref.hpp"

namespace quav {

// `a` and `b` are arrays of the imported numpy's own type, of float64 or
// int64, over the same memory, `b` the transpose of `a`: their lists hold
// equal values.
bool transposed_views(PyObject* a, PyObject* b);

}  // namespace quav
