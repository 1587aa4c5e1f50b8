#include "transport/http_names.hpp"

namespace quav {

namespace {

HttpNames names;
bool made = false;

bool make_all() {
#define QUAV_MAKE(field, text) \
    if (!(names.field = PyUnicode_InternFromString(text))) return false;
    QUAV_HTTP_TEXTS(QUAV_MAKE)
#undef QUAV_MAKE
    return true;
}

}  // namespace

bool make_http_names() {
    // A load that failed part-way may run again; keep what it made.
    if (made) return true;
    made = make_all();
    return made;
}

const HttpNames& H() { return names; }

}  // namespace quav
