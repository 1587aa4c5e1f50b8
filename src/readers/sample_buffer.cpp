#include "readers/sample_buffer.hpp"

#include "capi/errors.hpp"
#include "model/new_array.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quav {

namespace {

double real_of(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace

void SampleBuffer::release() {
    std::free(slots_);
    slots_ = nullptr;
    size_ = capacity_ = 0;
    kind_ = Kind::none;
    std::vector<bool>().swap(is_real_);
}

void SampleBuffer::take(SampleBuffer& other) noexcept {
    slots_ = other.slots_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    kind_ = other.kind_;
    is_real_.swap(other.is_real_);
    other.slots_ = nullptr;
    other.size_ = other.capacity_ = 0;
    other.kind_ = Kind::none;
}

void SampleBuffer::make_room(std::size_t total) {
    if (total <= capacity_) return;
    // At least half again, so that answer after answer costs amortised
    // constant time per value; realloc keeps the values when it succeeds
    // and the buffer as it was when it fails.
    std::size_t wanted = std::max<std::size_t>({total, capacity_ + capacity_ / 2, 1024});
    if (wanted > SIZE_MAX / sizeof(std::uint64_t)) throw std::bad_alloc();
    void* grown = std::realloc(slots_, wanted * sizeof(std::uint64_t));
    if (!grown) throw std::bad_alloc();
    slots_ = static_cast<std::uint64_t*>(grown);
    capacity_ = wanted;
}

void SampleBuffer::push_slowly(std::uint64_t slot, bool real) {
    make_room(size_ + 1);
    const Kind kind = real ? Kind::reals : Kind::integers;
    if (kind_ == Kind::none) {
        kind_ = kind;
    } else if (kind_ != kind && kind_ != Kind::mixed) {
        // The first value of the other kind: from here on each value says
        // which it is.
        std::vector<bool> kinds;
        kinds.reserve(capacity_);
        kinds.assign(size_, kind_ == Kind::reals);
        is_real_.swap(kinds);
        kind_ = Kind::mixed;
    }
    if (kind_ == Kind::mixed) is_real_.push_back(real);
    slots_[size_++] = slot;
}

void SampleBuffer::append(SampleBuffer&& other) {
    if (other.size_ == 0) {
        other = SampleBuffer();
        return;
    }
    const std::size_t total = size_ + other.size_;
    Kind joined = kind_ == Kind::none ? other.kind_ : kind_;
    if (other.kind_ != joined) joined = Kind::mixed;
    // All the memory first; nothing below allocates, so nothing can fail
    // half-way through.
    make_room(total);
    std::vector<bool> kinds;
    if (joined == Kind::mixed) {
        kinds.reserve(std::max(total, capacity_));
        if (kind_ == Kind::mixed) kinds = is_real_;
        else kinds.assign(size_, kind_ == Kind::reals);
        if (other.kind_ == Kind::mixed) kinds.insert(kinds.end(), other.is_real_.begin(), other.is_real_.end());
        else kinds.resize(total, other.kind_ == Kind::reals);
    }
    std::memcpy(slots_ + size_, other.slots_, other.size_ * sizeof(std::uint64_t));
    size_ = total;
    kind_ = joined;
    is_real_.swap(kinds);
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
    const bool reals = kind_ == Kind::reals || kind_ == Kind::mixed;
    NewArray made = new_array(np, rows, cols, reals ? Element::Float64 : Element::Int64);
    if (kind_ == Kind::mixed) {
        // A C conversion rounds to nearest, ties to even, as numpy's cast of
        // an int64 to float64 does when a list mixes integers and reals.
        for (std::size_t k = 0; k < size_; ++k) {
            if (is_real_[k]) continue;
            const double d = static_cast<double>(static_cast<std::int64_t>(slots_[k]));
            std::memcpy(&slots_[k], &d, sizeof d);
        }
    }
    if (size_ != 0) std::memcpy(made.data, slots_, size_ * sizeof(std::uint64_t));
    *this = SampleBuffer();
    return made.array;
}

}  // namespace quav
