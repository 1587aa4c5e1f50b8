#include "services/sample_buffer.hpp"

#include "capi/call.hpp"
#include "shell/constants.hpp"

#include <cstring>

namespace quav {

void SampleBuffer::reserve(std::size_t n) {
    if (reals_mode_) reals_.reserve(n);
    else integers_.reserve(n);
}

void SampleBuffer::to_reals() {
    // A C conversion rounds to nearest, ties to even, as numpy's cast of an
    // int64 to float64 does when a list mixes integers and reals.
    reals_.reserve(integers_.capacity());
    for (std::int64_t v : integers_) reals_.push_back(static_cast<double>(v));
    std::vector<std::int64_t>().swap(integers_);
    reals_mode_ = true;
}

void SampleBuffer::append(SampleBuffer&& other) {
    if (other.reals_mode_ && !reals_mode_) to_reals();
    if (reals_mode_) {
        if (other.reals_mode_) reals_.insert(reals_.end(), other.reals_.begin(), other.reals_.end());
        else for (std::int64_t v : other.integers_) reals_.push_back(static_cast<double>(v));
    } else {
        integers_.insert(integers_.end(), other.integers_.begin(), other.integers_.end());
    }
    other = SampleBuffer();
}

PyObject* SampleBuffer::item(std::size_t k) const {
    return reals_mode_ ? PyFloat_FromDouble(reals_[k]) : PyLong_FromLongLong(integers_[k]);
}

namespace {

bool format_is(const Py_buffer& view, const char* const* formats) {
    if (view.itemsize != 8 || !view.format) return false;
    for (; *formats; ++formats)
        if (std::strcmp(view.format, *formats) == 0) return true;
    return false;
}

}  // namespace

Ref SampleBuffer::to_array(PyObject* np, Py_ssize_t rows, Py_ssize_t cols) {
    Ref empty = getattr(np, K().empty);
    Ref shape = check(Py_BuildValue("(nn)", rows, cols));
    Ref array = call(empty.get(), {shape.get(), reals_mode_ ? K().float64 : K().int64});
    Py_buffer view;
    check_int(PyObject_GetBuffer(array.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE));
    static const char* const real_formats[] = {"d", "=d", "@d", nullptr};
    static const char* const integer_formats[] = {"l", "=l", "@l", "q", "=q", "@q", nullptr};
    const bool fits = format_is(view, reals_mode_ ? real_formats : integer_formats) &&
                      view.len == static_cast<Py_ssize_t>(size() * 8);
    if (fits) std::memcpy(view.buf, reals_mode_ ? static_cast<const void*>(reals_.data()) : integers_.data(),
                          size() * 8);
    PyBuffer_Release(&view);
    if (!fits) {
        PyErr_SetString(PyExc_SystemError, "np.empty did not give the array asked for");
        raise();
    }
    std::vector<std::int64_t>().swap(integers_);
    std::vector<double>().swap(reals_);
    return array;
}

}  // namespace quav
