/*
 * Answers from the arrays' type, element format, address, shape and strides, comparing no
 * elements; whatever fails a test gives false.
 */
#include "model/transposed_views.hpp"

#include "capi/buffer.hpp"
#include "capi/errors.hpp"
#include "model/element.hpp"
#include "state/originals.hpp"

#include <cstring>

namespace quav {

bool transposed_views(PyObject* a, PyObject* b) {
    PyObject* ndarray = originals().ndarray.get();
    // The type must match exactly: a subclass could override how its lists are made.
    if (!ndarray || reinterpret_cast<PyObject*>(Py_TYPE(a)) != ndarray ||
        reinterpret_cast<PyObject*>(Py_TYPE(b)) != ndarray)
        return false;
    // A view refused only means the lists are made anew.
    BufferView va, vb;
    if (!va.acquire(a, PyBUF_RECORDS_RO) || !vb.acquire(b, PyBUF_RECORDS_RO)) {
        drop_failure();
        return false;
    }
    // Index 1 of shape and strides is read below, so both need two dimensions.
    if (va->ndim != 2 || vb->ndim != 2) return false;
    const bool one_element_type = (holds(*va, Element::Float64) && holds(*vb, Element::Float64)) ||
                                  (holds(*va, Element::Int64) && holds(*vb, Element::Int64));
    // For example, a 2 x 3 float64 array with strides (24, 8) matches a 3 x 2 one with strides (8,
    // 24) at the same address.
    return one_element_type && std::strcmp(va->format, vb->format) == 0 &&
           va->buf == vb->buf && va->shape[0] == vb->shape[1] && va->shape[1] == vb->shape[0] &&
           va->strides[0] == vb->strides[1] && va->strides[1] == vb->strides[0];
}

}  // namespace quav
