#include "model/result.hpp"

#include "capi/compat.hpp"
#include "model/float_cache.hpp"
#include "state/constants.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quav {

Ranges::Ranges(const NumberMatrix& maxdata, const NumberMatrix& mindata)
    : maxdata_(maxdata), mindata_(mindata),
      by_point_(maxdata.same_in_every_row() && mindata.same_in_every_row() && maxdata.rows() > 0) {
    if (!by_point_) return;
    const Py_ssize_t cols = maxdata.cols();
    sums_.resize(static_cast<std::size_t>(cols));
    spans_.resize(static_cast<std::size_t>(cols));
    for (Py_ssize_t j = 0; j < cols; ++j) {
        sums_[j] = 0.0 + (maxdata.value(0, j) + mindata.value(0, j));
        spans_[j] = 0.0 + (maxdata.value(0, j) - mindata.value(0, j));
    }
}

namespace {

// `n` more references to `object` in one step, where a loop of Py_INCREF
// would wait on each increment before the next.
void add_references(PyObject* object, Py_ssize_t n) { Py_SET_REFCNT(object, Py_REFCNT(object) + n); }

// One list per point, each of `rows` slots to be filled.
Ref point_lists(Py_ssize_t cols, Py_ssize_t rows) {
    Ref outer = check(PyList_New(cols));
    for (Py_ssize_t j = 0; j < cols; ++j) PyList_SET_ITEM(outer.get(), j, check(PyList_New(rows)).release());
    return outer;
}

// `item` is a new reference or NULL; the slot takes it over. Raw pointers
// rather than Ref here: this runs once per value of the result.
inline void put(PyObject* list, Py_ssize_t i, PyObject* item) {
    if (!item) raise();
    PyList_SET_ITEM(list, i, item);
}

// Every slot holds the one zero float: its references are counted in one
// step, not once per slot.
Ref zero_lists(Py_ssize_t cols, Py_ssize_t rows) {
    Ref lists = point_lists(cols, rows);
    PyObject* zero = constants().zero_float;
    for (Py_ssize_t j = 0; j < cols; ++j) {
        PyObject** slots = PySequence_Fast_ITEMS(PyList_GET_ITEM(lists.get(), j));
        std::fill(slots, slots + rows, zero);
    }
    add_references(zero, cols * rows);
    return lists;
}

// The floats of one field of the result (samples, reconstruction or
// residuals). A window of each point's values shows whether they repeat:
// where fewer than three in four do (uniform noise, a fast-moving point, the
// reconstruction of a model that does not fit the data), the point's next
// values take new floats without the table until the next window is judged.
// A hit is cheap only when its float is still in the processor's caches, as
// it is where a sensor repeats a handful of recent values; values that repeat
// less often than that mostly find floats made long ago, and touching those
// costs more than making a new one (docs/performance.md has the figures).
class FloatSource {
public:
    explicit FloatSource(std::size_t values) : cache_(values) {}

    // Row i of a point: judges a window at its start and at its end.
    void at_row(Py_ssize_t i) {
        const Py_ssize_t in_period = i & (judge_every - 1);
        if (in_period == 0) {
            use_cache_ = true;
            hits_at_start_ = cache_.hits();
        } else if (in_period == window) {
            use_cache_ = cache_.hits() - hits_at_start_ >= window * 3 / 4;
        }
    }

    PyObject* make(double value) { return use_cache_ ? cache_.get(value) : PyFloat_FromDouble(value); }

private:
    static constexpr Py_ssize_t window = 2048, judge_every = 16384;
    FloatCache cache_;
    bool use_cache_ = true;
    std::uint64_t hits_at_start_ = 0;
};

// A new list of `rows` floats of `values` in slot j of `outer`.
void fill(PyObject* outer, Py_ssize_t j, Py_ssize_t rows, FloatSource& floats, const double* values) {
    PyObject* list = check(PyList_New(rows)).release();
    PyList_SET_ITEM(outer, j, list);
    for (Py_ssize_t i = 0; i < rows; ++i) {
        floats.at_row(i);
        put(list, i, floats.make(values[i]));
    }
}

// One point's reconstruction unscaled and rounded, and its residuals, where
// the point's range is the same in every row: `recon` holds the scaled
// reconstruction on entry and the rounded one on return. The arithmetic is
// round3's and the unscaling's, two rows at a time where SSE2 is there (every
// x86-64), since the two divisions per value were most of the work: lane by
// lane the same IEEE operations in the same order, so the same bits.
void unscale_point(const double* samples, double* recon, double* errors, Py_ssize_t rows, double span,
                   double sum) {
    Py_ssize_t i = 0;
#if defined(__SSE2__)
    const __m128d spans = _mm_set1_pd(span), sums = _mm_set1_pd(sum), half = _mm_set1_pd(0.5);
    const __m128d thousand = _mm_set1_pd(1000.0), two52 = _mm_set1_pd(4503599627370496.0);
    const __m128d sign = _mm_set1_pd(-0.0);
    // rint_even(x * 1000) / 1000 on two values: below 2^52 the magnitude
    // rounded by adding and taking away 2^52, with x's sign; otherwise
    // (and for NaN, whose comparison is false) x * 1000 itself.
    auto round3_pair = [&](__m128d x) {
        const __m128d scaled = _mm_mul_pd(x, thousand);
        const __m128d magnitude = _mm_andnot_pd(sign, scaled);
        const __m128d rounded = _mm_or_pd(_mm_sub_pd(_mm_add_pd(magnitude, two52), two52),
                                          _mm_and_pd(sign, scaled));
        const __m128d small = _mm_cmplt_pd(magnitude, two52);
        return _mm_div_pd(_mm_or_pd(_mm_and_pd(small, rounded), _mm_andnot_pd(small, scaled)), thousand);
    };
    for (; i + 2 <= rows; i += 2) {
        // Halving is a multiplication by 0.5: exact, as the division by 2.
        const __m128d value = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(_mm_loadu_pd(recon + i), spans), sums), half);
        _mm_storeu_pd(recon + i, round3_pair(value));
        _mm_storeu_pd(errors + i, round3_pair(_mm_sub_pd(_mm_loadu_pd(samples + i), value)));
    }
#endif
    for (; i < rows; ++i) {
        const double value = (recon[i] * span + sum) / 2.0;
        recon[i] = round3(value);
        errors[i] = round3(samples[i] - value);
    }
}

}  // namespace

Ref evaluation_result(const NumberMatrix& samples, const NumberMatrix& recon, const Ranges& ranges) {
    const Py_ssize_t rows = samples.rows(), cols = samples.cols();
    Ref sample_lists = check(PyList_New(cols));
    Ref recon_lists = check(PyList_New(cols));
    Ref error_lists = check(PyList_New(cols));
    const bool float_samples = samples.holds_floats();
    // The tables lend out floats that the lists above hold, so they are used
    // only while those lists are alive and no Python code runs.
    const std::size_t per_point = static_cast<std::size_t>(rows);
    FloatSource sample_floats(per_point), recon_floats(per_point), error_floats(per_point);
    // One point's values, worked out in one strided read of each column
    // (which the hardware prefetches) before any of its floats is made.
    // Without points there are none, however many rows there are.
    std::unique_ptr<double[]> point_values(new double[cols == 0 ? 0 : 3 * static_cast<std::size_t>(rows)]);
    double* const sample_values = point_values.get();
    double* const recon_values = sample_values + rows;
    double* const error_values = recon_values + rows;

    // Each list's floats are made in list order, list after list, in the
    // order in which the lists themselves are made: consecutive slots name
    // neighbouring objects, as tolist() gives them, and the host's
    // collections (which visit lists in the order they were made) and the
    // final free walk the result's floats front to back. Floats of the
    // three lists made in turn would put each slot's object in another
    // cache line than the last one's.
    for (Py_ssize_t j = 0; j < cols; ++j) {
        if (ranges.by_point()) {
            for (Py_ssize_t i = 0; i < rows; ++i) {
                sample_values[i] = samples.value(i, j);
                recon_values[i] = recon.value(i, j);
            }
            unscale_point(sample_values, recon_values, error_values, rows, ranges.span(0, j), ranges.sum(0, j));
        } else {
            for (Py_ssize_t i = 0; i < rows; ++i) {
                const double sample = samples.value(i, j);
                // Unscaling inverts the scaling: product, then sum, then halving.
                const double value = (recon.value(i, j) * ranges.span(i, j) + ranges.sum(i, j)) / 2.0;
                sample_values[i] = sample;
                recon_values[i] = round3(value);
                // The residual comes from the unrounded reconstruction.
                error_values[i] = round3(sample - value);
            }
        }
        PyObject* samples_j = check(PyList_New(rows)).release();
        PyList_SET_ITEM(sample_lists.get(), j, samples_j);
        if (float_samples) {
            for (Py_ssize_t i = 0; i < rows; ++i) {
                sample_floats.at_row(i);
                put(samples_j, i, sample_floats.make(sample_values[i]));
            }
        } else {
            for (Py_ssize_t i = 0; i < rows; ++i) put(samples_j, i, samples.element(i, j));
        }
        fill(recon_lists.get(), j, rows, recon_floats, recon_values);
        fill(error_lists.get(), j, rows, error_floats, error_values);
    }

    Ref res = check(PyDict_New());
    check_int(PyDict_SetItem(res.get(), constants().sampleData, sample_lists.get()));
    check_int(PyDict_SetItem(res.get(), constants().reconData, recon_lists.get()));
    check_int(PyDict_SetItem(res.get(), constants().errorData, error_lists.get()));
    check_int(PyDict_SetItem(res.get(), constants().R, constants().zero_int));
    Ref spe = check(PyList_New(0));
    check_int(PyDict_SetItem(res.get(), constants().SPE, spe.get()));
    Ref zeros = zero_lists(cols, rows);
    check_int(PyDict_SetItem(res.get(), constants().paraState, zeros.get()));
    return res;
}

}  // namespace quav
