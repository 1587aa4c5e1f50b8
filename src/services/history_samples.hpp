// The samples of one history fetch, point by point. They go straight from
// the answers' bytes into one buffer while every answer allows it; from the
// first answer that does not, they are kept as the host objects json.loads
// gives, exactly as the straightforward route keeps them.
#pragma once

#include "capi/ref.hpp"
#include "readers/sample_buffer.hpp"

#include <vector>

namespace quav {

class HistorySamples {
public:
    void begin_point();

    // Takes the answer's samples from its bytes when the namespace's json
    // is the imported one and the bytes are plainly an array of number
    // rows; false when the caller must parse the answer's text itself.
    bool take_direct(PyObject* module, PyObject* response);

    // The current point's list of values, for the samples of an answer
    // parsed by the caller.
    PyObject* current_group();

    void end_point();

    // Points of different lengths would give no sample matrix at all, so
    // they raise a ValueError: up to five points, it gives every point's
    // count; beyond that, the points whose count differs from the most
    // common one, with their counts, and that common count once. (A point
    // named twice is fetched twice and may answer differently the second
    // time.)
    void check_equal_counts(PyObject* point_array) const;

    // np.transpose(np.array(value_array)), one row per sample.
    Ref matrix(PyObject* module);

private:
    // Each point's number of values so far.
    std::vector<Py_ssize_t> point_counts() const;
    // `point_open`: the last count is the point being fetched.
    void to_objects(bool point_open);

    SampleBuffer buffer_;
    std::vector<std::size_t> counts_;  // per point, while in the buffer
    Ref value_array_;                  // the points' lists, once objects
    Ref current_;                      // the current point's list
};

}  // namespace quav
