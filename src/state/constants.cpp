#include "state/constants.hpp"

namespace quav {

namespace {

bool fill(Constants& table) {
    QUAV_TEXTS(QUAV_TABLE_INTERN)
    return make_once(table.zero_int, [] { return PyLong_FromLong(0); }) &&
           make_once(table.zero_float, [] { return PyFloat_FromDouble(0.0); }) &&
           make_once(table.cleaning_period, [] { return PyLong_FromLong(300000); }) &&
           // A stuck service must not hold the host forever: 5 s to connect,
           // then a read limit that leaves room for long windows.
           make_once(table.history_timeout, [] { return Py_BuildValue("(ii)", 5, 60); }) &&
           make_once(table.cleaning_timeout, [] { return Py_BuildValue("(ii)", 5, 120); }) &&
           // A compressed answer can decode to far more than it took to
           // send; 256 MiB is five times the text of a window of 100,000
           // samples of 50 points, whose result lists alone take gigabytes.
           make_once(table.answer_bytes_default, [] { return PyLong_FromLong(256L << 20); }) &&
           make_once(table.no_names, [] { return PyList_New(0); }) &&
           make_once(table.jit_names, [&table] { return Py_BuildValue("[O]", table.jit); });
}

}  // namespace

bool make_constants() { return LoadTable<Constants>::make(fill); }

const Constants& constants() { return LoadTable<Constants>::entries(); }

}  // namespace quav
