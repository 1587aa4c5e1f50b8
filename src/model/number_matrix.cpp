/*
 * Reads real numbers in place from a Python buffer of at most two dimensions. The constructor
 * turns the buffer's format into a kind, a byte-swap flag and strides, and broadcast_to may then
 * stretch a dimension of length one. Element reads compute an address from the strides, bring the
 * bytes into native order through load, and convert them by kind.
 */
#include "model/number_matrix.hpp"

#include "capi/compat.hpp"
#include "capi/errors.hpp"
#include "state/constants.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace quav {

namespace {

// A little-endian host stores the 16-bit value 1 as the bytes 01 00, so its first byte is 1.
bool host_is_little_endian() {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// The failed dtype lookup is dropped first, so that the TypeError naming the format takes its
// place.
[[noreturn]] void not_real_numbers(PyObject* obj, const char* format) {
    // numpy names its element type best; a plain buffer has only its format.
    Ref dtype = Ref::steal(PyObject_GetAttr(obj, constants().dtype));
    if (dtype) raise_format(PyExc_TypeError, "samples must be real numbers, not elements of type %S", dtype.get());
    drop_failure();
    raise_format(PyExc_TypeError, "samples must be real numbers, not elements of format '%s'", format ? format : "B");
}

}  // namespace

NumberMatrix::NumberMatrix(PyObject* obj) {
    if (!view_.acquire(obj, PyBUF_RECORDS_RO)) raise();
    if (view_->ndim > 2) {
        raise_format(PyExc_ValueError, "expected at most 2 dimensions, got %d", view_->ndim);
    }
    // In the buffer protocol a null format means unsigned bytes.
    const char* f = view_->format ? view_->format : "B";
    if (*f == '<' || *f == '>' || *f == '!' || *f == '=' || *f == '@') {
        const bool little = host_is_little_endian();
        // '!' is network order, which is big-endian; '=' and '@' never swap. On a little-endian
        // host ">i" sets the flag and leaves "i" to be matched below.
        swap_ = (*f == '<' && !little) || ((*f == '>' || *f == '!') && little);
        ++f;
    }
    const Py_ssize_t size = view_->itemsize;
    // Just one type letter may remain, so complex "Zd" and record formats are refused.
    bool known = f[0] != '\0' && f[1] == '\0';
    if (known) {
        switch (f[0]) {
        case '?': kind_ = Kind::Bool; known = size == 1; break;
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            // The width is taken from itemsize, not the letter: 'l' is 4 or 8 bytes depending on
            // platform and prefix.
            kind_ = Kind::Signed; known = size == 1 || size == 2 || size == 4 || size == 8; break;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
            kind_ = Kind::Unsigned; known = size == 1 || size == 2 || size == 4 || size == 8; break;
        case 'e': kind_ = Kind::Half; known = size == 2; break;
        case 'f': kind_ = Kind::Single; known = size == 4; break;
        case 'd': kind_ = Kind::Double; known = size == 8; break;
        case 'g': kind_ = Kind::LongDouble; known = size == sizeof(long double) && !swap_; break;
        default: known = false;
        }
    }
    if (!known) {
        std::string format = view_->format ? view_->format : "B";
        not_real_numbers(obj, format.c_str());
    }
    if (view_->ndim == 2) {
        rows_ = view_->shape[0];
        cols_ = view_->shape[1];
        row_stride_ = view_->strides[0];
        col_stride_ = view_->strides[1];
    } else if (view_->ndim == 1) {
        // One dimension is read as columns; the row members keep their initial values.
        cols_ = view_->shape[0];
        col_stride_ = view_->strides[0];
    }
}

// Only this matrix stretches: 4 rows against a target of 1 raise ValueError.
void NumberMatrix::broadcast_to(Py_ssize_t rows, Py_ssize_t cols) {
    bool rows_fit = rows_ == rows || rows_ == 1;
    bool cols_fit = cols_ == cols || cols_ == 1;
    if (!rows_fit || !cols_fit) {
        raise_format(PyExc_ValueError,
                     "operands could not be broadcast together with shapes (%zd,%zd) (%zd,%zd)",
                     rows, cols, rows_, cols_);
    }
    // A zero stride makes every index reach the same memory: a 1x3 matrix stretched to 4x3 reads
    // its one row four times.
    if (rows_ != rows) row_stride_ = 0;
    if (cols_ != cols) col_stride_ = 0;
    rows_ = rows;
    cols_ = cols;
}

// `out` must have room for itemsize bytes. Copying bytewise also lets `p` be unaligned.
void NumberMatrix::load(const char* p, char* out) const {
    const Py_ssize_t n = view_->itemsize;
    if (swap_) {
        for (Py_ssize_t k = 0; k < n; ++k) out[k] = p[n - 1 - k];
    } else {
        std::memcpy(out, p, static_cast<std::size_t>(n));
    }
}

// Reading through the exact width keeps the sign: a native 16-bit 0xFFFE gives -2, not 65534.
std::int64_t NumberMatrix::signed_at(const char* p) const {
    alignas(16) char raw[16] = {};
    load(p, raw);
    switch (view_->itemsize) {
    case 1: { std::int8_t v; std::memcpy(&v, raw, 1); return v; }
    case 2: { std::int16_t v; std::memcpy(&v, raw, 2); return v; }
    case 4: { std::int32_t v; std::memcpy(&v, raw, 4); return v; }
    default: { std::int64_t v; std::memcpy(&v, raw, 8); return v; }
    }
}

std::uint64_t NumberMatrix::unsigned_at(const char* p) const {
    alignas(16) char raw[16] = {};
    load(p, raw);
    switch (view_->itemsize) {
    case 1: { std::uint8_t v; std::memcpy(&v, raw, 1); return v; }
    case 2: { std::uint16_t v; std::memcpy(&v, raw, 2); return v; }
    case 4: { std::uint32_t v; std::memcpy(&v, raw, 4); return v; }
    default: { std::uint64_t v; std::memcpy(&v, raw, 8); return v; }
    }
}

double NumberMatrix::slow_value(const char* p) const {
    switch (kind_) {
    case Kind::Bool: return *p ? 1.0 : 0.0;
    // 64-bit integers beyond 2^53 may be rounded here.
    case Kind::Signed: return static_cast<double>(signed_at(p));
    case Kind::Unsigned: return static_cast<double>(unsigned_at(p));
    default: break;
    }
    alignas(16) char raw[16] = {};
    load(p, raw);
    switch (kind_) {
    // The flag names native order, because load has already swapped the bytes.
    case Kind::Half: return PyFloat_Unpack2(raw, host_is_little_endian() ? 1 : 0);
    case Kind::Single: { float v; std::memcpy(&v, raw, 4); return v; }
    case Kind::LongDouble: { long double v; std::memcpy(&v, raw, sizeof v); return static_cast<double>(v); }
    default: { double v; std::memcpy(&v, raw, 8); return v; }
    }
}

PyObject* NumberMatrix::element(Py_ssize_t i, Py_ssize_t j) const {
    const char* p = static_cast<const char*>(view_->buf) + i * row_stride_ + j * col_stride_;
    switch (kind_) {
    case Kind::Bool: return PyBool_FromLong(*p != 0);
    // Integers bypass the double conversion, so 2^53 + 1 stays exact.
    case Kind::Signed: return PyLong_FromLongLong(signed_at(p));
    case Kind::Unsigned: return PyLong_FromUnsignedLongLong(unsigned_at(p));
    default: return PyFloat_FromDouble(value(i, j));
    }
}

double NumberMatrix::slow_doubled(Py_ssize_t i, Py_ssize_t j) const {
    double v = value(i, j);
    double twice = 2.0 * v;
    // Doubling overflows as it would in the element's own type: a half of 40000 gives 80000, above
    // the largest half 65504, so the result is infinity with the sign of v.
    if (kind_ == Kind::Half && std::fabs(twice) > 65504.0 && std::isfinite(twice)) return std::copysign(HUGE_VAL, v);
    // Multiplying as float makes 2e38 overflow to infinity, where a double would hold 4e38.
    if (kind_ == Kind::Single) return static_cast<double>(2.0f * static_cast<float>(v));
    return twice;
}

}  // namespace quav
