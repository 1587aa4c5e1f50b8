#include "model/result.hpp"

#include "shell/constants.hpp"


namespace quav {

namespace {

// One list per point, each of `rows` slots to be filled.
Ref point_lists(Py_ssize_t cols, Py_ssize_t rows) {
    Ref outer = check(PyList_New(cols));
    for (Py_ssize_t j = 0; j < cols; ++j) PyList_SET_ITEM(outer.get(), j, check(PyList_New(rows)).release());
    return outer;
}

inline void put(PyObject* list, Py_ssize_t i, PyObject* item) {
    if (!item) raise();
    PyList_SET_ITEM(list, i, item);
}

Ref zero_lists(Py_ssize_t cols, Py_ssize_t rows) {
    Ref lists = point_lists(cols, rows);
    PyObject* zero = K().zero_float;
    for (Py_ssize_t j = 0; j < cols; ++j) {
        PyObject* list = PyList_GET_ITEM(lists.get(), j);
        for (Py_ssize_t i = 0; i < rows; ++i) {
            Py_INCREF(zero);
            PyList_SET_ITEM(list, i, zero);
        }
    }
    return lists;
}

}  // namespace

Ref evaluation_result(const NumberMatrix& samples, const NumberMatrix& recon, const Ranges& ranges) {
    const Py_ssize_t rows = samples.rows(), cols = samples.cols();
    Ref sample_lists = point_lists(cols, rows);
    Ref recon_lists = point_lists(cols, rows);
    Ref error_lists = point_lists(cols, rows);

    // Point by point, so each point's lists fill in order; the strided
    // column reads have a constant stride, which the hardware prefetches.
    for (Py_ssize_t j = 0; j < cols; ++j) {
        PyObject* samples_j = PyList_GET_ITEM(sample_lists.get(), j);
        PyObject* recon_j = PyList_GET_ITEM(recon_lists.get(), j);
        PyObject* error_j = PyList_GET_ITEM(error_lists.get(), j);
        for (Py_ssize_t i = 0; i < rows; ++i) {
            // Unscaling inverts the scaling: product, then sum, then halving.
            const double value = (recon.value(i, j) * ranges.span(i, j) + ranges.sum(i, j)) / 2.0;
            // The residual comes from the unrounded reconstruction.
            const double residual = samples.value(i, j) - value;
            put(samples_j, i, samples.element(i, j));
            put(recon_j, i, PyFloat_FromDouble(round3(value)));
            put(error_j, i, PyFloat_FromDouble(round3(residual)));
        }
    }

    Ref res = check(PyDict_New());
    check_int(PyDict_SetItem(res.get(), K().sampleData, sample_lists.get()));
    check_int(PyDict_SetItem(res.get(), K().reconData, recon_lists.get()));
    check_int(PyDict_SetItem(res.get(), K().errorData, error_lists.get()));
    check_int(PyDict_SetItem(res.get(), K().R, K().zero_int));
    Ref spe = check(PyList_New(0));
    check_int(PyDict_SetItem(res.get(), K().SPE, spe.get()));
    Ref zeros = zero_lists(cols, rows);
    check_int(PyDict_SetItem(res.get(), K().paraState, zeros.get()));
    return res;
}

}  // namespace quav
