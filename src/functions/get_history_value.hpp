#pragma once

#include "capi/ref.hpp"

namespace quav {

// get_history_value(points, time, interval): the historian's raw samples,
// one row per sample and one column per point.
Ref get_history_value_impl(PyObject* module, PyObject* points, PyObject* time, PyObject* interval);

}  // namespace quav
