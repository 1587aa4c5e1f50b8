#include "services/history_samples.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "capi/names.hpp"
#include "readers/readers.hpp"
#include "state/constants.hpp"
#include "state/originals.hpp"
#include "transport/http.hpp"

#include <map>
#include <new>

namespace quav {

void HistorySamples::begin_point() {
    if (value_array_) current_ = check(PyList_New(0));
    else counts_.push_back(0);
}

bool HistorySamples::take_direct(PyObject* module, PyObject* response) {
    if (value_array_ || !json_is_original(module)) return false;
    Ref body = utf8_body(response);
    if (!body) return false;
    const char* bytes = PyBytes_AS_STRING(body.get());
    try {
        return read_history_rows(bytes, bytes + PyBytes_GET_SIZE(body.get()), buffer_, counts_.back());
    } catch (const std::bad_alloc&) {
        // Memory this reader wanted for itself; the earlier samples are as
        // they were, and the straightforward route decides this answer.
        return false;
    }
}

void HistorySamples::to_objects(bool point_open) {
    // Each value becomes the int or float json.loads would have made of it.
    value_array_ = check(PyList_New(0));
    std::size_t k = 0;
    for (std::size_t p = 0; p < counts_.size(); ++p) {
        Ref group = check(PyList_New(static_cast<Py_ssize_t>(counts_[p])));
        for (std::size_t i = 0; i < counts_[p]; ++i, ++k) {
            PyObject* item = buffer_.item(k);
            if (!item) raise();
            PyList_SET_ITEM(group.get(), static_cast<Py_ssize_t>(i), item);
        }
        if (point_open && p + 1 == counts_.size()) current_ = group;
        else check_int(PyList_Append(value_array_.get(), group.get()));
    }
    buffer_ = SampleBuffer();
    counts_.clear();
}

PyObject* HistorySamples::current_group() {
    if (!value_array_) to_objects(true);
    return current_.get();
}

void HistorySamples::end_point() {
    if (value_array_) {
        check_int(PyList_Append(value_array_.get(), current_.get()));
        current_ = Ref();
    }
}

namespace {

Ref count_text(PyObject* point_array, std::size_t p, Py_ssize_t count) {
    Ref name = item_at(point_array, static_cast<Py_ssize_t>(p));
    return check(PyUnicode_FromFormat("%R: %zd", name.get(), count));
}

// A few points: every count, point by point.
[[noreturn]] void raise_every_count(PyObject* point_array, const std::vector<Py_ssize_t>& counts,
                                    PyObject* separator) {
    Ref listed = check(PyList_New(0));
    for (std::size_t p = 0; p < counts.size(); ++p)
        check_int(PyList_Append(listed.get(), count_text(point_array, p, counts[p]).get()));
    Ref joined = check(PyUnicode_Join(separator, listed.get()));
    raise_format(PyExc_ValueError, "the points gave different numbers of values: %U", joined.get());
}

// Many points: the few that differ from the count most of them share (ten
// at most, then how many more), and that count.
[[noreturn]] void raise_differing_counts(PyObject* point_array, const std::vector<Py_ssize_t>& counts,
                                         PyObject* separator) {
    std::map<Py_ssize_t, std::size_t> tally;
    for (Py_ssize_t c : counts) ++tally[c];
    Py_ssize_t common = counts.front();
    for (Py_ssize_t c : counts)
        if (tally[c] > tally[common]) common = c;
    constexpr std::size_t shown = 10;
    Ref listed = check(PyList_New(0));
    std::size_t differing = 0;
    for (std::size_t p = 0; p < counts.size(); ++p) {
        if (counts[p] == common) continue;
        if (++differing > shown) continue;
        check_int(PyList_Append(listed.get(), count_text(point_array, p, counts[p]).get()));
    }
    if (differing > shown) {
        Ref more = check(PyUnicode_FromFormat("and %zu more", differing - shown));
        check_int(PyList_Append(listed.get(), more.get()));
    }
    Ref joined = check(PyUnicode_Join(separator, listed.get()));
    const std::size_t others = tally[common];
    raise_format(PyExc_ValueError, "the points gave different numbers of values: %U; the other %zu points gave %zd",
                 joined.get(), others, common);
}

}  // namespace

std::vector<Py_ssize_t> HistorySamples::point_counts() const {
    std::vector<Py_ssize_t> counts;
    if (value_array_) {
        for (Py_ssize_t p = 0; p < PyList_GET_SIZE(value_array_.get()); ++p)
            counts.push_back(PyList_GET_SIZE(PyList_GET_ITEM(value_array_.get(), p)));
    } else {
        for (std::size_t c : counts_) counts.push_back(static_cast<Py_ssize_t>(c));
    }
    return counts;
}

void HistorySamples::check_equal_counts(PyObject* point_array) const {
    const std::vector<Py_ssize_t> counts = point_counts();
    bool equal = true;
    for (Py_ssize_t c : counts) equal = equal && c == counts.front();
    if (equal) return;
    // With tens of points one short of a sample, the message names the few
    // that differ and the count the others share, not every count.
    Ref separator = check(PyUnicode_FromString(", "));
    if (counts.size() <= 5) raise_every_count(point_array, counts, separator.get());
    raise_differing_counts(point_array, counts, separator.get());
}

Ref HistorySamples::matrix(PyObject* module) {
    Ref np = lookup(module, constants().np);
    Ref array;
    const std::size_t points = counts_.size();
    if (!value_array_ && numpy_is_original(module) && points != 0 && counts_.front() != 0) {
        array = buffer_.to_array(np.get(), static_cast<Py_ssize_t>(points),
                                 static_cast<Py_ssize_t>(counts_.front()));
    } else {
        // Empty answers give numpy's own empty array; a rebound np gets
        // the lists it was always given.
        if (!value_array_) to_objects(false);
        array = call(getattr(np.get(), constants().array).get(), {value_array_.get()});
    }
    return call(getattr(np.get(), constants().transpose).get(), {array.get()});
}

}  // namespace quav
