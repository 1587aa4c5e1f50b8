#include "model/number_matrix.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "state/constants.hpp"
#include "state/originals.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace quav {

namespace {

bool host_is_little_endian() {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

[[noreturn]] void not_real_numbers(PyObject* obj, const char* format) {
    // numpy names its element type best; a plain buffer has only its format.
    Ref dtype = Ref::steal(PyObject_GetAttr(obj, K().dtype));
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
    const char* f = view_->format ? view_->format : "B";
    if (*f == '<' || *f == '>' || *f == '!' || *f == '=' || *f == '@') {
        const bool little = host_is_little_endian();
        swap_ = (*f == '<' && !little) || ((*f == '>' || *f == '!') && little);
        ++f;
    }
    const Py_ssize_t size = view_->itemsize;
    bool known = f[0] != '\0' && f[1] == '\0';
    if (known) {
        switch (f[0]) {
        case '?': kind_ = Kind::Bool; known = size == 1; break;
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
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
        cols_ = view_->shape[0];
        col_stride_ = view_->strides[0];
    }
}

void NumberMatrix::broadcast_to(Py_ssize_t rows, Py_ssize_t cols) {
    bool rows_fit = rows_ == rows || rows_ == 1;
    bool cols_fit = cols_ == cols || cols_ == 1;
    if (!rows_fit || !cols_fit) {
        raise_format(PyExc_ValueError,
                     "operands could not be broadcast together with shapes (%zd,%zd) (%zd,%zd)",
                     rows, cols, rows_, cols_);
    }
    if (rows_ != rows) row_stride_ = 0;
    if (cols_ != cols) col_stride_ = 0;
    rows_ = rows;
    cols_ = cols;
}

void NumberMatrix::load(const char* p, char* out) const {
    const Py_ssize_t n = view_->itemsize;
    if (swap_) {
        for (Py_ssize_t k = 0; k < n; ++k) out[k] = p[n - 1 - k];
    } else {
        std::memcpy(out, p, static_cast<std::size_t>(n));
    }
}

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
    case Kind::Signed: return static_cast<double>(signed_at(p));
    case Kind::Unsigned: return static_cast<double>(unsigned_at(p));
    default: break;
    }
    alignas(16) char raw[16] = {};
    load(p, raw);
    switch (kind_) {
    case Kind::Half: return compat::unpack_half(raw, host_is_little_endian());
    case Kind::Single: { float v; std::memcpy(&v, raw, 4); return v; }
    case Kind::LongDouble: { long double v; std::memcpy(&v, raw, sizeof v); return static_cast<double>(v); }
    default: { double v; std::memcpy(&v, raw, 8); return v; }
    }
}

PyObject* NumberMatrix::element(Py_ssize_t i, Py_ssize_t j) const {
    const char* p = static_cast<const char*>(view_->buf) + i * row_stride_ + j * col_stride_;
    switch (kind_) {
    case Kind::Bool: return PyBool_FromLong(*p != 0);
    case Kind::Signed: return PyLong_FromLongLong(signed_at(p));
    case Kind::Unsigned: return PyLong_FromUnsignedLongLong(unsigned_at(p));
    default: return PyFloat_FromDouble(value(i, j));
    }
}

double NumberMatrix::doubled(Py_ssize_t i, Py_ssize_t j) const {
    double v = value(i, j);
    double twice = 2.0 * v;
    if (kind_ == Kind::Half && std::fabs(twice) > 65504.0 && std::isfinite(twice)) return std::copysign(HUGE_VAL, v);
    if (kind_ == Kind::Single) return static_cast<double>(2.0f * static_cast<float>(v));
    return twice;
}

bool transposed_views(PyObject* a, PyObject* b) {
    PyObject* ndarray = originals().ndarray.get();
    if (!ndarray || reinterpret_cast<PyObject*>(Py_TYPE(a)) != ndarray ||
        reinterpret_cast<PyObject*>(Py_TYPE(b)) != ndarray)
        return false;
    // A view refused only means the lists are made anew.
    BufferView va, vb;
    if (!va.acquire(a, PyBUF_RECORDS_RO) || !vb.acquire(b, PyBUF_RECORDS_RO)) {
        drop_failure();
        return false;
    }
    if (va->ndim != 2 || vb->ndim != 2) return false;
    const bool plain = (holds(*va, Element::Float64) && holds(*vb, Element::Float64)) ||
                       (holds(*va, Element::Int64) && holds(*vb, Element::Int64));
    return plain && std::strcmp(va->format, vb->format) == 0 &&
           va->buf == vb->buf && va->shape[0] == vb->shape[1] && va->shape[1] == vb->shape[0] &&
           va->strides[0] == vb->strides[1] && va->strides[1] == vb->strides[0];
}

bool holds(const Py_buffer& view, Element type) {
    if (view.itemsize != 8 || !view.format) return false;
    const char* f = view.format;
    if (*f == '=' || *f == '@') ++f;
    const bool one_code = f[0] != '\0' && f[1] == '\0';
    if (!one_code) return false;
    return type == Element::Float64 ? f[0] == 'd' : (f[0] == 'l' || f[0] == 'q');
}

NewArray new_array(PyObject* np, Py_ssize_t rows, Py_ssize_t cols, Element type) {
    Ref empty = getattr(np, K().empty);
    Ref shape = check(Py_BuildValue("(nn)", rows, cols));
    Ref array = call(empty.get(), {shape.get(), type == Element::Float64 ? K().float64 : K().int64});
    BufferView view;
    if (!view.acquire(array.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE)) raise();
    const bool fits = holds(*view, type) && view->len == rows * cols * 8;
    // The array owns the memory; the view only served to check its layout.
    void* data = view->buf;
    if (!fits) {
        raise_format(PyExc_TypeError, "np.empty did not give a C-contiguous %s array",
                     type == Element::Float64 ? "float64" : "int64");
    }
    return {std::move(array), data};
}

}  // namespace quav
