// Float objects shared between the slots of one result. Plant data repeats:
// sensors report at a fixed resolution, a stuck sensor repeats one value, and
// rounded reconstructions and residuals of a fitted model fall on a few
// thousand values per point. A small direct-mapped table keyed by the bits of
// the double hands out the float it made last for those bits instead of a new
// one, which saves most of the allocation and the memory of the result.
// Floats are immutable and equal to themselves, so a shared one is
// indistinguishable from a copy; NaN, equal to nothing, is never shared.
#pragma once

#include "capi/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quav {

class FloatCache {
public:
    // A table sized for `values` lookups that may find one another (the
    // values of one point): small results get a small table, which is
    // quicker to clear and stays in the processor's first-level cache.
    explicit FloatCache(std::size_t values);
    FloatCache(const FloatCache&) = delete;
    FloatCache& operator=(const FloatCache&) = delete;

    // A new reference to a float equal to `value` bit for bit, or NULL with
    // the error set. The table keeps no reference of its own: every float it
    // hands out must stay alive, held by the caller, for as long as the table
    // is used (the result's lists hold them until the result is complete).
    PyObject* get(double value) {
        // NaN is not equal to itself, so a shared NaN is not invisible: a
        // host counting distinct samples (a stuck-sensor check) would see one
        // where tolist() gives one per sample.
        if (value != value) return PyFloat_FromDouble(value);
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        Slot& slot = slots_[(bits * 0x9E3779B97F4A7C15ull) >> shift_];
        if (slot.object && slot.bits == bits) {
            ++hits_;
            Py_INCREF(slot.object);  // counted by hand: once per value, a Ref would add a test per value
            return slot.object;
        }
        // Replacing a slot does not touch the float it held: that float was
        // made thousands of values ago and has left the processor's caches,
        // and releasing a reference of the table's own to it cost a cache
        // miss on every value that does not repeat.
        PyObject* made = PyFloat_FromDouble(value);
        if (!made) return nullptr;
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
        PyObject* object;  // borrowed from the caller, or NULL
    };
    std::unique_ptr<Slot[]> slots_;
    unsigned shift_;
    std::uint64_t hits_ = 0;
};

}  // namespace quav
