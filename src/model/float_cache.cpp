#include "model/float_cache.hpp"

namespace quav {

namespace {

// 2^12 slots (64 KiB) keep a small result's table in the first-level caches;
// 2^16 (1 MiB) hold the few thousand values per point of a large one with
// few collisions. Both were the fastest of the sizes tried on plant-like data.
constexpr unsigned small_bits = 12, large_bits = 16;
constexpr Py_ssize_t large_from = 1 << 18;

}  // namespace

FloatCache::FloatCache(Py_ssize_t values) {
    const unsigned bits = values >= large_from ? large_bits : small_bits;
    size_ = std::size_t{1} << bits;
    shift_ = 64 - bits;
    slots_.reset(new Slot[size_]());
}

FloatCache::~FloatCache() {
    for (std::size_t k = 0; k < size_; ++k) Py_XDECREF(slots_[k].object);
}

}  // namespace quav
