// Samples read straight from an answer's bytes. Each value is kept as what
// json.loads gives for it, an int64 integer or a double, so that a set that
// later goes to the host's objects gives back exactly those; an array takes
// the one element type numpy infers for the whole set: int64 while every
// value is an integer, float64 as soon as one is real (the integers then
// converted as numpy converts them).
#pragma once

#include "capi/ref.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace quav {

class SampleBuffer {
public:
    void push_integer(std::int64_t v) {
        slots_.push_back(static_cast<std::uint64_t>(v));
        if (reals_ != 0) is_real_.push_back(false);
    }
    void push_real(double v) {
        // Which values are real is only kept once there is one.
        if (reals_ == 0) is_real_.assign(slots_.size(), false);
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        slots_.push_back(bits);
        is_real_.push_back(true);
        ++reals_;
    }
    // Appends every value of `other`, which is left empty. A failure to
    // find the memory leaves this buffer as it was.
    void append(SampleBuffer&& other);
    std::size_t size() const { return slots_.size(); }

    // The value at `k` as the host number json.loads gave for it.
    PyObject* item(std::size_t k) const;

    // A new C-contiguous rows x cols array of the set's element type, made
    // by `np.empty` and filled row by row from the buffer (rows * cols
    // values). The buffer's memory is given back as soon as it is copied.
    Ref to_array(PyObject* np, Py_ssize_t rows, Py_ssize_t cols);

private:
    bool real_at(std::size_t k) const { return reals_ != 0 && is_real_[k]; }

    std::vector<std::uint64_t> slots_;  // an int64 or the bits of a double
    std::vector<bool> is_real_;         // per slot, while reals_ != 0
    std::size_t reals_ = 0;
};

}  // namespace quav
