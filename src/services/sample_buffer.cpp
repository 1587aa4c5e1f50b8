/*
 * Gathers numbers in one of two vectors, chosen by reals_mode_, and hands them to numpy in a
 * single copy. The switch from integers to reals goes one way until the buffer is reset or
 * replaced.
 */
#include "services/sample_buffer.hpp"

#include "model/matrix.hpp"

#include <cstring>

namespace quav {

void SampleBuffer::reserve(std::size_t n) {
    if (reals_mode_) reals_.reserve(n);
    else integers_.reserve(n);
}

void SampleBuffer::to_reals() {
    // A C conversion rounds to nearest, ties to even, as numpy's cast of an
    // int64 to float64 does when a list mixes integers and reals.
    reals_.reserve(integers_.capacity());
    for (std::int64_t v : integers_) reals_.push_back(static_cast<double>(v));
    // Swapping with an empty vector frees the memory, which clear() would keep.
    std::vector<std::int64_t>().swap(integers_);
    reals_mode_ = true;
}

void SampleBuffer::append(SampleBuffer&& other) {
    // Converting first keeps the order and one type: integers 1, 2 followed by a real 0.5 become
    // 1.0, 2.0, 0.5.
    if (other.reals_mode_ && !reals_mode_) to_reals();
    if (reals_mode_) {
        if (other.reals_mode_) reals_.insert(reals_.end(), other.reals_.begin(), other.reals_.end());
        else for (std::int64_t v : other.integers_) reals_.push_back(static_cast<double>(v));
    } else {
        integers_.insert(integers_.end(), other.integers_.begin(), other.integers_.end());
    }
    other = SampleBuffer();
}

PyObject* SampleBuffer::item(std::size_t k) const {
    return reals_mode_ ? PyFloat_FromDouble(reals_[k]) : PyLong_FromLongLong(integers_[k]);
}

Ref SampleBuffer::to_array(PyObject* np, Py_ssize_t rows, Py_ssize_t cols) {
    // Checked before the copy, whose length comes from size() and not from the array's shape.
    if (static_cast<std::size_t>(rows * cols) != size()) {
        PyErr_SetString(PyExc_SystemError, "sample buffer and matrix shape disagree");
        raise();
    }
    NewArray made = new_array(np, rows, cols, reals_mode_ ? Element::Float64 : Element::Int64);
    // Both element types take 8 bytes, so one length serves either vector.
    std::memcpy(made.data, reals_mode_ ? static_cast<const void*>(reals_.data()) : integers_.data(), size() * 8);
    std::vector<std::int64_t>().swap(integers_);
    std::vector<double>().swap(reals_);
    return made.array;
}

}  // namespace quav
