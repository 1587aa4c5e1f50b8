// A read-only two-dimensional view of any object that exports a buffer of
// real numbers: numpy arrays of every numeric type, strided or not, in
// either byte order. No numpy headers are needed to build against it.
#pragma once

#include "capi/buffer.hpp"

#include <cstdint>
#include <cstring>

namespace quav {

class NumberMatrix {
public:
    // `obj` must export a buffer of at most two dimensions; fewer are
    // padded with leading dimensions of 1, as broadcasting does.
    // Elements that are not real numbers raise a TypeError naming their type.
    explicit NumberMatrix(PyObject* obj);

    Py_ssize_t rows() const { return rows_; }
    Py_ssize_t cols() const { return cols_; }
    int ndim() const { return view_->ndim; }

    // Repeats dimensions of 1 to fill rows x cols, or raises the ValueError
    // of broadcasting with the shape of `rows` x `cols`.
    void broadcast_to(Py_ssize_t rows, Py_ssize_t cols);

    double value(Py_ssize_t i, Py_ssize_t j) const {
        const char* p = static_cast<const char*>(view_->buf) + i * row_stride_ + j * col_stride_;
        if (kind_ == Kind::Double && !swap_) {
            double d;
            std::memcpy(&d, p, sizeof d);
            return d;
        }
        return slow_value(p);
    }

    // element() gives a float, equal to value().
    bool holds_floats() const { return kind_ >= Kind::Half; }

    // Every row holds the same values: there is one, or broadcasting
    // repeats it.
    bool same_in_every_row() const { return rows_ == 1 || row_stride_ == 0; }

    // The element as the host number that numpy's tolist() would give:
    // int for integer types, bool for booleans, float otherwise.
    PyObject* element(Py_ssize_t i, Py_ssize_t j) const;

    // 2 * element in the element's own type, as numpy computes `2 * Data`
    // before any float64 operand joins: half and single precision overflow
    // to infinity in their own range.
    double doubled(Py_ssize_t i, Py_ssize_t j) const {
        if (kind_ == Kind::Double && !swap_) return 2.0 * value(i, j);
        return slow_doubled(i, j);
    }

private:
    enum class Kind { Bool, Signed, Unsigned, Half, Single, Double, LongDouble };

    double slow_value(const char* p) const;
    double slow_doubled(Py_ssize_t i, Py_ssize_t j) const;
    std::int64_t signed_at(const char* p) const;
    std::uint64_t unsigned_at(const char* p) const;
    void load(const char* p, char* out) const;  // copies one element, native byte order

    BufferView view_;
    Kind kind_ = Kind::Double;
    bool swap_ = false;
    Py_ssize_t rows_ = 1, cols_ = 1, row_stride_ = 0, col_stride_ = 0;
};

}  // namespace quav
