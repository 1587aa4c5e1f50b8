#include "transport/http_names.hpp"

namespace quav {

namespace {

// Made on first use and never destroyed, as all of the module's
// process-lifetime state (see the README's Layout); complete once the load
// has made every entry.
struct Kept {
    HttpNames names{};
    bool complete = false;
};

Kept& kept() {
    static Kept* made = new Kept;
    return *made;
}

bool make_all(HttpNames& names) {
#define QUAV_MAKE(field, text) \
    if (!(names.field = PyUnicode_InternFromString(text))) return false;
    QUAV_HTTP_TEXTS(QUAV_MAKE)
#undef QUAV_MAKE
    return true;
}

}  // namespace

bool make_http_names() {
    // A load that failed part-way may run again; keep what it made.
    Kept& state = kept();
    if (state.complete) return true;
    state.complete = make_all(state.names);
    return state.complete;
}

const HttpNames& H() { return kept().names; }

}  // namespace quav
