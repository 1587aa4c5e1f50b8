// Memory the result is about to fill, faulted in in bulk. A large result is
// hundreds of megabytes of fresh pages (the object allocator maps new arenas
// for its floats and returns them when they empty, so every call meets fresh
// pages again), and taking them one fault at a time was a fifth of the call.
// The kernel populates a range in one request far faster.
#pragma once

#include "capi/ref.hpp"

#include <cstddef>

namespace quav {

// Populates the whole pages inside [start, start + size) for writing; a
// kernel without the request (before Linux 5.14) leaves them to fault.
void populate(void* start, std::size_t size);

// While alive, the arenas that the object allocator maps are populated as
// they are mapped. The allocator's arena functions are process-wide: this
// puts a wrapper of the host's own in place (so arenas still come from, and
// go back to, whatever the host set) and puts the host's back when the last
// of overlapping builds ends, on every path. An arena mapped meanwhile is
// returned later through the host's functions, which made it.
class PopulatedArenas {
public:
    PopulatedArenas();
    ~PopulatedArenas();
    PopulatedArenas(const PopulatedArenas&) = delete;
    PopulatedArenas& operator=(const PopulatedArenas&) = delete;
};

}  // namespace quav
