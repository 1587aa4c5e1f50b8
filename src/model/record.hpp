#pragma once

#include "capi/ref.hpp"

namespace quav {

// The six values of a model record that an evaluation reads, each copied
// into a new float array; the record itself is never changed.
struct ModelArrays {
    Ref v1, v2, w1, w2, maxdata, mindata;
};

// Reads the keys in the order v1, v2, w1, w2, maxdata, mindata, so a
// record missing several reports the first of them.
ModelArrays read_record(PyObject* np, PyObject* model);

}  // namespace quav
