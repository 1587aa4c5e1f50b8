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

// Values repeat within a point, seldom across points, so a table of at
// least twice the values of one point finds as many again as the full one:
// a day of 5-minute samples (288 a point, 20 or 50 points of walk data and a
// fitted model) gets 1,024 slots and makes 0 to 2 per cent more floats,
// and its three tables are cleared in a quarter of the time and fit in the
// first-level cache together.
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
