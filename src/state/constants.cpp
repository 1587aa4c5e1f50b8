#include "state/constants.hpp"

namespace quav {

namespace {

// Made on first use and never destroyed, as all of the module's
// process-lifetime state (see the README's Layout); complete once the load
// has made every entry.
struct Kept {
    Constants constants{};
    bool complete = false;
};

Kept& kept() {
    static Kept* made = new Kept;
    return *made;
}

bool make_all(Constants& constants) {
#define QUAV_MAKE(field, text) \
    if (!(constants.field = PyUnicode_InternFromString(text))) return false;
    QUAV_TEXTS(QUAV_MAKE)
#undef QUAV_MAKE
    return (constants.zero_int = PyLong_FromLong(0)) &&
           (constants.zero_float = PyFloat_FromDouble(0.0)) &&
           (constants.cleaning_period = PyLong_FromLong(300000)) &&
           // A stuck service must not hold the host forever: 5 s to connect,
           // then a read limit that leaves room for long windows.
           (constants.history_timeout = Py_BuildValue("(ii)", 5, 60)) &&
           (constants.cleaning_timeout = Py_BuildValue("(ii)", 5, 120)) &&
           // A compressed answer can decode to far more than it took to
           // send; 256 MiB is five times the text of a window of 100,000
           // samples of 50 points, whose result lists alone take gigabytes.
           (constants.answer_bytes_default = PyLong_FromLong(256L << 20)) &&
           (constants.no_names = PyList_New(0)) &&
           (constants.jit_names = Py_BuildValue("[O]", constants.jit));
}

}  // namespace

bool make_constants() {
    // A load that failed part-way may run again; keep what it made.
    Kept& state = kept();
    if (state.complete) return true;
    state.complete = make_all(state.constants);
    return state.complete;
}

const Constants& K() { return kept().constants; }

}  // namespace quav
