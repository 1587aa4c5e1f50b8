#include "model/result.hpp"

#include "shell/constants.hpp"

#include <algorithm>

namespace quav {

namespace {

// One list per point, each of `rows` slots to be filled.
Ref point_lists(Py_ssize_t cols, Py_ssize_t rows) {
    Ref outer = check(PyList_New(cols));
    for (Py_ssize_t j = 0; j < cols; ++j) PyList_SET_ITEM(outer.get(), j, check(PyList_New(rows)).release());
    return outer;
}

inline void put(PyObject* lists, Py_ssize_t j, Py_ssize_t i, PyObject* item) {
    if (!item) raise();
    PyList_SET_ITEM(PyList_GET_ITEM(lists, j), i, item);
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

    // Row blocks keep the strided reads of a point's column in cache while
    // each point's lists are filled in order.
    constexpr Py_ssize_t block = 256;
    for (Py_ssize_t start = 0; start < rows; start += block) {
        const Py_ssize_t stop = std::min(rows, start + block);
        for (Py_ssize_t j = 0; j < cols; ++j) {
            for (Py_ssize_t i = start; i < stop; ++i) {
                // Unscaling inverts the scaling: product, then sum, then halving.
                const double value = (recon.value(i, j) * ranges.span(i, j) + ranges.sum(i, j)) / 2.0;
                // The residual comes from the unrounded reconstruction.
                const double residual = samples.value(i, j) - value;
                put(sample_lists.get(), j, i, samples.element(i, j));
                put(recon_lists.get(), j, i, PyFloat_FromDouble(round3(value)));
                put(error_lists.get(), j, i, PyFloat_FromDouble(round3(residual)));
            }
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
