#include "model/float_cache.hpp"

namespace quav {

namespace {

// 2^12 slots (64 KiB): the table and the floats it holds stay in the
// processor's second-level cache, so a hit costs less than making a float.
// Larger tables (2^14, 2^16) found a few more values again on the coarser
// walks, but on values that seldom repeat each probe then missed the
// processor's caches twice and cost more than the float it saved (at
// 100,000 x 50 of uniform noise, 2^16 slots made the call 1.4x slower).
constexpr unsigned table_bits = 12;

}  // namespace

FloatCache::FloatCache() : slots_(new Slot[std::size_t{1} << table_bits]()), shift_(64 - table_bits) {}

}  // namespace quav
