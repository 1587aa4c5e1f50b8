// Samples read straight from an answer's bytes, held as the one element
// type numpy would infer for the whole set: int64 while every value so far
// was a JSON integer, float64 from the first value with a fraction or an
// exponent on (earlier integers converted as numpy converts them).
#pragma once

#include "capi/ref.hpp"

#include <cstdint>
#include <vector>

namespace quav {

class SampleBuffer {
public:
    void reserve(std::size_t n);
    void push_integer(std::int64_t v) {
        if (reals_mode_) reals_.push_back(static_cast<double>(v));
        else integers_.push_back(v);
    }
    void push_real(double v) {
        if (!reals_mode_) to_reals();
        reals_.push_back(v);
    }
    // Appends every value of `other`, which is left empty.
    void append(SampleBuffer&& other);
    std::size_t size() const { return reals_mode_ ? reals_.size() : integers_.size(); }

    // The value at `k` as the host number json.loads gave for it; exact,
    // since a value is only converted when a real shares the set.
    PyObject* item(std::size_t k) const;

    // A new C-contiguous rows x cols array of the set's element type, made
    // by `np.empty` and filled row by row from the buffer (rows * cols
    // values). The buffer's memory is given back as soon as it is copied.
    Ref to_array(PyObject* np, Py_ssize_t rows, Py_ssize_t cols);

private:
    void to_reals();

    std::vector<std::int64_t> integers_;
    std::vector<double> reals_;
    bool reals_mode_ = false;
};

}  // namespace quav
