// The one way a file holds a Py_buffer: a view of an object's memory that
// is released on every path, a throw included.
#pragma once

#include "capi/ref.hpp"

namespace quav {

class BufferView {
public:
    BufferView() = default;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // Asks `obj` for a view with `flags` (PyBUF_...); false, with the
    // exporter's error set, when it gives none. At most once per BufferView.
    bool acquire(PyObject* obj, int flags) {
        held_ = PyObject_GetBuffer(obj, &view_, flags) == 0;
        if (!held_) view_.obj = nullptr;
        return held_;
    }

    const Py_buffer& operator*() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace quav
