// A fresh array for the module to fill: the scaled samples the forward pass
// reads, and the sample matrix read straight from an answer's bytes.
#pragma once

#include "capi/ref.hpp"
#include "model/element.hpp"

namespace quav {

// A fresh C-contiguous rows x cols array of `type` made by the namespace's
// `np.empty`, and a pointer to its writable data. The forward pass is always
// given a float64 one, so it needs one compiled specialisation.
struct NewArray {
    Ref array;
    void* data;
};
NewArray new_array(PyObject* np, Py_ssize_t rows, Py_ssize_t cols, Element type);

}  // namespace quav
