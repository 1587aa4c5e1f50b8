#include "model/record.hpp"

#include "capi/call.hpp"
#include "model/new_array.hpp"
#include "state/constants.hpp"

#include <utility>

namespace quav {

namespace {

// True where `row` is a list of `cols` floats (exactly those types), and
// then copies them to `out` when it is given.
bool floats_of(PyObject* row, Py_ssize_t cols, double* out) {
    if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != cols) return false;
    for (Py_ssize_t j = 0; j < cols; ++j) {
        PyObject* item = PyList_GET_ITEM(row, j);
        if (!PyFloat_CheckExact(item)) return false;
        if (out) out[j] = PyFloat_AS_DOUBLE(item);
    }
    return true;
}

// A value as a decoded model document holds it, copied here: a weight
// matrix, a list of rows that are lists of floats of one length, or a
// scaling range, one list of floats (as a 1 x n matrix, which every use
// broadcasts as numpy does the n values); anything else (None).
// np.array would give the same float64 values, but takes as long as the
// whole evaluation of a day's window to find out what the lists hold.
Ref floats_array(PyObject* np, PyObject* value, bool matrix) {
    if (!PyList_CheckExact(value) || PyList_GET_SIZE(value) == 0) return Ref();
    PyObject* first = PyList_GET_ITEM(value, 0);
    const Py_ssize_t rows = matrix ? PyList_GET_SIZE(value) : 1;
    if (matrix && (!PyList_CheckExact(first) || PyList_GET_SIZE(first) == 0)) return Ref();
    const Py_ssize_t cols = matrix ? PyList_GET_SIZE(first) : PyList_GET_SIZE(value);
    auto row_at = [&](Py_ssize_t i) { return matrix ? PyList_GET_ITEM(value, i) : value; };
    for (Py_ssize_t i = 0; i < rows; ++i)
        if (!floats_of(row_at(i), cols, nullptr)) return Ref();
    // Made only now: np.empty is the namespace's and may run code of the
    // host's, which could change the lists; they are read again below.
    NewArray made = new_array(np, rows, cols, Element::Float64);
    double* out = static_cast<double*>(made.data);
    if (PyList_GET_SIZE(value) != (matrix ? rows : cols)) return Ref();
    for (Py_ssize_t i = 0; i < rows; ++i)
        if (!floats_of(row_at(i), cols, out + i * cols)) return Ref();
    return std::move(made.array);
}

Ref float_array(PyObject* np, PyObject* model, PyObject* key, bool matrix) {
    Ref value = getitem(model, key);
    Ref read = floats_array(np, value.get(), matrix);
    if (read) return read;
    Ref array = getattr(np, constants().array);
    return call(array.get(), {value.get()}, {{constants().dtype, reinterpret_cast<PyObject*>(&PyFloat_Type)}});
}

}  // namespace

ModelArrays read_record(PyObject* np, PyObject* model) {
    ModelArrays m;
    m.v1 = float_array(np, model, constants().v1, true);
    m.v2 = float_array(np, model, constants().v2, true);
    m.w1 = float_array(np, model, constants().w1, true);
    m.w2 = float_array(np, model, constants().w2, true);
    m.maxdata = float_array(np, model, constants().maxdata, false);
    m.mindata = float_array(np, model, constants().mindata, false);
    return m;
}

}  // namespace quav
