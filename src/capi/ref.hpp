// Rules of use:
// - A function that hands out a new reference returns a Ref.
// - A function that only looks at an object takes a PyObject* it does not own.
// - Ref::steal() takes over a new reference; Ref::borrow() adds one.
// - release() hands the reference back to Python (a return value, a slot that
//   steals such as PyList_SET_ITEM).
// - check() turns the C API's "NULL means an error is set" into a throw.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <utility>

namespace quav {

// Thrown only while a Python exception is set; caught at the boundary of each
// exported function, which turns it back into the NULL return.
struct PyErrOccurred {};

// Throws PyErrOccurred. A throw with no error set would surface far away,
// as the boundary's "result without an error"; debug and sanitized builds
// stop here instead, at the bad throw.
[[noreturn]] inline void raise() {
    assert(PyErr_Occurred());
    throw PyErrOccurred{};
}

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

// A new reference from the C API, or a throw when it reports an error.
inline Ref check(PyObject* o) {
    if (!o) raise();
    return Ref::steal(o);
}

// For C API calls that report failure with -1.
inline int check_int(int r) {
    if (r == -1 && PyErr_Occurred()) raise();
    return r;
}

inline Py_ssize_t check_size(Py_ssize_t r) {
    if (r == -1 && PyErr_Occurred()) raise();
    return r;
}

}  // namespace quav
