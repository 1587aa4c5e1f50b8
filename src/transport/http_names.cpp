/*
 * Fills the name table, which must succeed before http_names is read.
 */
#include "transport/http_names.hpp"

namespace quav {

namespace {

bool fill(HttpNames& table) {
    // The same list declares the fields, so both stay matched.
    QUAV_HTTP_TEXTS(QUAV_TABLE_INTERN)
    return true;
}

}  // namespace

bool make_http_names() { return LoadTable<HttpNames>::make(fill); }

const HttpNames& http_names() { return LoadTable<HttpNames>::entries(); }

}  // namespace quav
