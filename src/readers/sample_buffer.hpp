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
    SampleBuffer() = default;
    SampleBuffer(SampleBuffer&& other) noexcept { take(other); }
    SampleBuffer& operator=(SampleBuffer&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;
    ~SampleBuffer() { release(); }

    // A window holds millions of values of one kind, so a value of the kind
    // seen so far, with room for it, is one store; the rest is the slow way.
    void push_integer(std::int64_t v) {
        if (kind_ != Kind::integers || size_ == capacity_) return push_slowly(static_cast<std::uint64_t>(v), false);
        slots_[size_++] = static_cast<std::uint64_t>(v);
    }
    void push_real(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        if (kind_ != Kind::reals || size_ == capacity_) return push_slowly(bits, true);
        slots_[size_++] = bits;
    }
    // For a reader's loop over many reals: room for `n` more values, written
    // in place from the pointer returned, while the buffer holds reals only
    // or nothing (`takes_reals_in_place`); `end_reals` says where the loop
    // stopped, and the values before it count as pushed.
    bool takes_reals_in_place() const { return kind_ == Kind::none || kind_ == Kind::reals; }
    std::uint64_t* reals_in_place(std::size_t n) {
        make_room(size_ + n);
        return slots_ + size_;
    }
    void end_reals(const std::uint64_t* at) {
        if (at == slots_ + size_) return;
        kind_ = Kind::reals;
        size_ = static_cast<std::size_t>(at - slots_);
    }

    // Appends every value of `other`, which is left empty. A failure to
    // find the memory leaves this buffer as it was.
    void append(SampleBuffer&& other);
    std::size_t size() const { return size_; }

    // The value at `k` as the host number json.loads gave for it.
    PyObject* item(std::size_t k) const;

    // A new C-contiguous rows x cols array of the set's element type, made
    // by `np.empty` and filled row by row from the buffer (rows * cols
    // values). The buffer's memory is given back as soon as it is copied.
    Ref to_array(PyObject* np, Py_ssize_t rows, Py_ssize_t cols);

private:
    // Which values are real is only kept once both kinds have been seen.
    enum class Kind : unsigned char { none, integers, reals, mixed };

    void push_slowly(std::uint64_t slot, bool real);
    // Room for `total` values at least; throws std::bad_alloc, changing
    // nothing, when there is none.
    void make_room(std::size_t total);
    bool real_at(std::size_t k) const { return kind_ == Kind::mixed ? bool(is_real_[k]) : kind_ == Kind::reals; }
    void release();
    void take(SampleBuffer& other) noexcept;

    // An int64 or the bits of a double per value. Held by malloc, so that
    // growing a large buffer moves its pages rather than copying them.
    std::uint64_t* slots_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    Kind kind_ = Kind::none;
    std::vector<bool> is_real_;  // per slot, while kind_ is mixed
};

}  // namespace quav
