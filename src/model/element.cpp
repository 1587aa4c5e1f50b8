/*
 * Accepts a one-letter format after an optional '=' or '@', so '<d' is refused even on a
 * little-endian host.
 */
#include "model/element.hpp"

namespace quav {

bool holds(const Py_buffer& view, Element type) {
    if (view.itemsize != 8 || !view.format) return false;
    const char* f = view.format;
    if (*f == '=' || *f == '@') ++f;
    const bool one_code = f[0] != '\0' && f[1] == '\0';
    if (!one_code) return false;
    return type == Element::Float64 ? f[0] == 'd' : (f[0] == 'l' || f[0] == 'q');
}

}  // namespace quav
