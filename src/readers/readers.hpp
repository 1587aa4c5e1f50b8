// Readers that take the samples straight from an answer's bytes into a
// SampleBuffer, for the shapes the services send in practice. Each answers
// false, having changed nothing a caller relies on, for anything it cannot
// read for certain; the caller then takes the straightforward route (text,
// json.loads, np.array), which gives the exact value or the exact error.
#pragma once

#include "readers/sample_buffer.hpp"

#include <cstddef>

namespace quav {

// {"ClearData": [[n, n, ...], [n, ...], ...], other members...}: one inner
// array per point, all of one length, at least one point and one sample.
// On success `points` and `samples` give the shape; the buffer holds the
// values point by point.
bool read_clear_data(const char* begin, const char* end, SampleBuffer& out, std::size_t& points,
                     std::size_t& samples);

// A historian answer, after its two replace passes: an array of rows, each
// an array of two or more numbers, the one at index 1 a sample. Appends the
// samples to `out` and adds their number to `count`; on false, `out` and
// `count` are as they were.
bool read_history_rows(const char* begin, const char* end, SampleBuffer& out, std::size_t& count);

}  // namespace quav
