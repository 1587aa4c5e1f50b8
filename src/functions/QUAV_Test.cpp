#include "functions/QUAV_Test.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "capi/names.hpp"
#include "model/blas_threads.hpp"
#include "model/new_array.hpp"
#include "model/number_matrix.hpp"
#include "model/record.hpp"
#include "model/result.hpp"
#include "state/constants.hpp"
#include "state/site_settings.hpp"

#include <utility>

namespace quav {

namespace {

// `mm, nn = Data.shape`, with the host's unpacking errors.
std::pair<Py_ssize_t, Py_ssize_t> sample_shape(PyObject* data) {
    Ref shape = getattr(data, constants().shape);
    Ref items = check(PySequence_Fast(shape.get(), "cannot unpack a shape that is not a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    if (n < 2) raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
    if (n > 2) raise_message(PyExc_ValueError, "too many values to unpack (expected 2)");
    // Both held before either is read: a shape that is a list is the
    // object's own, and the first entry's __index__ may change that list.
    Ref first = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), 0));
    Ref second = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), 1));
    Py_ssize_t rows = check_size(PyNumber_AsSsize_t(first.get(), PyExc_OverflowError));
    Py_ssize_t cols = check_size(PyNumber_AsSsize_t(second.get(), PyExc_OverflowError));
    return {rows, cols};
}

// A one-column matrix would otherwise broadcast across every point of the
// model and come back as a plausible but meaningless result.
void check_point_count(PyObject* v1, Py_ssize_t cols) {
    NumberMatrix weights(v1);
    if (weights.ndim() == 2 && weights.rows() != cols) {
        raise_format(PyExc_ValueError, "Data has %zd columns but the model has %zd points", cols,
                     weights.rows());
    }
}

// The compiled forward pass keeps a reference to its array arguments when
// it raises, so every call with weights that cannot chain would leak the
// scaled samples (N x P floats) and the weights, twice per clean_main when
// the fallback meets the same model. Only four chained matrices can give the
// N x P reconstruction, so anything else is refused before the pass runs.
void check_chain(const ModelArrays& m, Py_ssize_t cols) {
    const std::pair<const char*, PyObject*> layers[] = {
        {"v1", m.v1.get()}, {"w1", m.w1.get()}, {"v2", m.v2.get()}, {"w2", m.w2.get()}};
    Py_ssize_t width = cols;  // what the next layer's matrix must have as rows
    const char* feeding = "Data";
    for (const auto& [name, array] : layers) {
        NumberMatrix weights(array);
        if (weights.ndim() != 2) {
            raise_format(PyExc_ValueError, "the model's %s must be a matrix, not a %d-dimensional array", name,
                         weights.ndim());
        }
        if (weights.rows() != width) {
            raise_format(PyExc_ValueError,
                         "the model's weights do not chain: %s has %zd rows but %s gives it %zd values", name,
                         weights.rows(), feeding, width);
        }
        width = weights.cols();
        feeding = name;
    }
    if (width != cols) {
        raise_format(PyExc_ValueError, "the model's w2 has %zd columns but Data has %zd points", width, cols);
    }
}

// Objects that export no buffer (a nested list with a shape, a frame of
// some other library) are taken through the namespace's np.asarray.
Ref buffer_holder(PyObject* np, PyObject* data) {
    if (PyObject_CheckBuffer(data)) return Ref::borrow(data);
    Ref asarray = getattr(np, constants().asarray);
    return call(asarray.get(), {data});
}

}  // namespace

Ref QUAV_Test_impl(PyObject* module, PyObject* model, PyObject* data) {
    Ref np = lookup(module, constants().np);
    ModelArrays m = read_record(np.get(), model);
    auto [rows, cols] = sample_shape(data);
    check_point_count(m.v1.get(), cols);

    Ref holder = buffer_holder(np.get(), data);
    NumberMatrix samples(holder.get());
    if (samples.ndim() != 2 || samples.rows() != rows || samples.cols() != cols) {
        raise_format(PyExc_ValueError, "Data reports shape (%zd, %zd) but holds a %d-dimensional buffer",
                     rows, cols, samples.ndim());
    }
    NumberMatrix maxdata(m.maxdata.get());
    maxdata.broadcast_to(rows, cols);
    NumberMatrix mindata(m.mindata.get());
    mindata.broadcast_to(rows, cols);
    const Ranges ranges(maxdata, mindata);

    NewArray scaled = new_array(np.get(), rows, cols, Element::Float64);
    // A matrix without points has nothing to scale, however many rows it
    // has: walking them would hold the call (and the interrupts) for as
    // long as the rows would take.
    for (Py_ssize_t i = 0; cols != 0 && i < rows; ++i) {
        double* out = static_cast<double*>(scaled.data) + i * cols;
        for (Py_ssize_t j = 0; j < cols; ++j)
            out[j] = (samples.doubled(i, j) - ranges.sum(i, j)) / ranges.span(i, j);
    }

    check_chain(m, cols);
    Ref fit = lookup(module, constants().QUAV_Fit);
    Ref recon_array;
    {
        BlasThreadLimit threads(blas_thread_setting(module));
        recon_array = call(fit.get(), {scaled.array.get(), m.v1.get(), m.v2.get(), m.w1.get(), m.w2.get()});
    }
    // The scaled samples are not read again: let them go before the result
    // is built, so that the call's peak (reached once the result's last
    // float is made) does not hold them too, N x P doubles.
    scaled = NewArray{Ref(), nullptr};
    NumberMatrix recon(recon_array.get());
    if (recon.ndim() != 2 || recon.rows() != rows || recon.cols() != cols) {
        raise_format(PyExc_ValueError,
                     "the forward pass gave a %zd x %zd reconstruction for %zd samples of %zd points",
                     recon.rows(), recon.cols(), rows, cols);
    }
    return evaluation_result(samples, recon, ranges);
}

}  // namespace quav
