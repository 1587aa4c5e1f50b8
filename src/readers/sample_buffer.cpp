#include "readers/sample_buffer.hpp"

#include "capi/errors.hpp"
#include "model/new_array.hpp"

#include <algorithm>
#include <cstring>

namespace quav {

namespace {

// Room for `total` values, growing by at least half again so that answer
// after answer costs amortised constant time per value.
template <typename Vector>
void make_room(Vector& v, std::size_t total) {
    if (total > v.capacity()) v.reserve(std::max(total, v.capacity() + v.capacity() / 2));
}

double real_of(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace

void SampleBuffer::append(SampleBuffer&& other) {
    const std::size_t total = slots_.size() + other.slots_.size();
    const bool mixed = reals_ != 0 || other.reals_ != 0;
    // All the memory first; nothing below allocates, so nothing can fail
    // half-way through.
    make_room(slots_, total);
    if (mixed && reals_ == 0) {
        std::vector<bool> kinds;
        kinds.reserve(slots_.capacity());
        kinds.resize(slots_.size(), false);
        is_real_.swap(kinds);
    } else if (mixed) {
        make_room(is_real_, total);
    }
    slots_.insert(slots_.end(), other.slots_.begin(), other.slots_.end());
    if (other.reals_ != 0) is_real_.insert(is_real_.end(), other.is_real_.begin(), other.is_real_.end());
    else if (mixed) is_real_.resize(total, false);
    reals_ += other.reals_;
    other = SampleBuffer();
}

PyObject* SampleBuffer::item(std::size_t k) const {
    return real_at(k) ? PyFloat_FromDouble(real_of(slots_[k]))
                      : PyLong_FromLongLong(static_cast<std::int64_t>(slots_[k]));
}

Ref SampleBuffer::to_array(PyObject* np, Py_ssize_t rows, Py_ssize_t cols) {
    if (static_cast<std::size_t>(rows * cols) != size()) {
        raise_format(PyExc_SystemError, "sample buffer and matrix shape disagree");
    }
    const bool reals = reals_ != 0;
    NewArray made = new_array(np, rows, cols, reals ? Element::Float64 : Element::Int64);
    if (reals) {
        // A C conversion rounds to nearest, ties to even, as numpy's cast of
        // an int64 to float64 does when a list mixes integers and reals.
        for (std::size_t k = 0; k < slots_.size(); ++k) {
            if (is_real_[k]) continue;
            const double d = static_cast<double>(static_cast<std::int64_t>(slots_[k]));
            std::memcpy(&slots_[k], &d, sizeof d);
        }
    }
    std::memcpy(made.data, slots_.data(), size() * 8);
    *this = SampleBuffer();
    return made.array;
}

}  // namespace quav
