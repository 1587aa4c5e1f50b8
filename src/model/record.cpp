#include "model/record.hpp"

#include "capi/call.hpp"
#include "model/new_array.hpp"
#include "state/constants.hpp"

#include <utility>

namespace quav {

namespace {

// A weight matrix as a decoded model document holds it, a list of rows that
// are lists of floats of one length, copied here; anything else (None).
// np.array would give the same float64 matrix, but takes as long as the
// whole evaluation of a day's window to find out what the lists hold.
Ref matrix_of_floats(PyObject* np, PyObject* value) {
    if (!PyList_CheckExact(value) || PyList_GET_SIZE(value) == 0) return Ref();
    const Py_ssize_t rows = PyList_GET_SIZE(value);
    PyObject* first = PyList_GET_ITEM(value, 0);
    if (!PyList_CheckExact(first) || PyList_GET_SIZE(first) == 0) return Ref();
    const Py_ssize_t cols = PyList_GET_SIZE(first);
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject* row = PyList_GET_ITEM(value, i);
        if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != cols) return Ref();
        for (Py_ssize_t j = 0; j < cols; ++j)
            if (!PyFloat_CheckExact(PyList_GET_ITEM(row, j))) return Ref();
    }
    // Made only now: np.empty is the namespace's and may run code of the
    // host's, which could change the lists; they are read again below.
    NewArray made = new_array(np, rows, cols, Element::Float64);
    double* out = static_cast<double*>(made.data);
    if (PyList_GET_SIZE(value) != rows) return Ref();
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject* row = PyList_GET_ITEM(value, i);
        if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != cols) return Ref();
        for (Py_ssize_t j = 0; j < cols; ++j) {
            PyObject* item = PyList_GET_ITEM(row, j);
            if (!PyFloat_CheckExact(item)) return Ref();
            out[i * cols + j] = PyFloat_AS_DOUBLE(item);
        }
    }
    return std::move(made.array);
}

Ref float_array(PyObject* np, PyObject* model, PyObject* key, bool matrix) {
    Ref value = getitem(model, key);
    if (matrix) {
        Ref read = matrix_of_floats(np, value.get());
        if (read) return read;
    }
    Ref array = getattr(np, K().array);
    return call(array.get(), {value.get()}, {{K().dtype, reinterpret_cast<PyObject*>(&PyFloat_Type)}});
}

}  // namespace

ModelArrays read_record(PyObject* np, PyObject* model) {
    ModelArrays m;
    m.v1 = float_array(np, model, K().v1, true);
    m.v2 = float_array(np, model, K().v2, true);
    m.w1 = float_array(np, model, K().w1, true);
    m.w2 = float_array(np, model, K().w2, true);
    m.maxdata = float_array(np, model, K().maxdata, false);
    m.mindata = float_array(np, model, K().mindata, false);
    return m;
}

}  // namespace quav
