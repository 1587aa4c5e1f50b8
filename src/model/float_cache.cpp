#include "model/float_cache.hpp"

namespace quav {

namespace {

// 2^12 slots (64 KiB): the table and the floats it holds stay in the
// processor's second-level cache, so a hit costs less than making a float.
// Larger tables (2^14, 2^16) found a few more values again on the coarser
// walks, but on values that seldom repeat each probe then missed the
// processor's caches twice and cost more than the float it saved (the
// figures are in docs/performance.md).
constexpr unsigned table_bits = 12;

// Values repeat within a point, seldom across points, so a table of at
// least twice the values of one point finds nearly as many again as the
// full one: a day of 5-minute samples (288 a point) gets 1,024 slots, and
// its three tables are cleared in a fraction of the time and fit in the
// first-level cache together (docs/performance.md has the figures).
constexpr unsigned least_bits = 8;

unsigned bits_for(std::size_t values) {
    unsigned bits = least_bits;
    while (bits < table_bits && (std::size_t{1} << bits) < 2 * values) ++bits;
    return bits;
}

}  // namespace

FloatCache::FloatCache(std::size_t values)
    : slots_(new Slot[std::size_t{1} << bits_for(values)]()), shift_(64 - bits_for(values)) {}

}  // namespace quav
