// Float objects shared between the slots of one result. Plant data repeats:
// sensors report at a fixed resolution, a stuck sensor repeats one value, and
// rounded reconstructions and residuals of a fitted model fall on a few
// thousand values per point. A small direct-mapped table keyed by the bits of
// the double hands out the float it made last for those bits instead of a new
// one, which saves most of the allocation and the memory of the result.
// Floats are immutable, so a shared one is indistinguishable from a copy.
#pragma once

#include "capi/ref.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

namespace quav {

class FloatCache {
public:
    // For a result of `values` floats (one size serves all today).
    explicit FloatCache(Py_ssize_t values);
    ~FloatCache();
    FloatCache(const FloatCache&) = delete;
    FloatCache& operator=(const FloatCache&) = delete;

    // A new reference to a float equal to `value` bit for bit, or NULL with
    // the error set.
    PyObject* get(double value) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        Slot& slot = slots_[(bits * 0x9E3779B97F4A7C15ull) >> shift_];
        if (slot.object && slot.bits == bits) {
            ++hits_;
            Py_INCREF(slot.object);
            return slot.object;
        }
        PyObject* made = PyFloat_FromDouble(value);
        if (!made) return nullptr;
        Py_XDECREF(slot.object);
        Py_INCREF(made);
        slot.object = made;
        slot.bits = bits;
        return made;
    }

    // Lookups that found their float so far; the caller uses it to stop
    // probing where values do not repeat.
    std::uint64_t hits() const { return hits_; }

private:
    struct Slot {
        std::uint64_t bits;
        PyObject* object;  // owned, or NULL
    };
    std::unique_ptr<Slot[]> slots_;
    std::size_t size_;
    unsigned shift_;
    std::uint64_t hits_ = 0;
};

}  // namespace quav
