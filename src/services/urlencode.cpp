/*
 * Percent-encodes a text's UTF-8 bytes onto the end of a URL; a value that is not text, or has no
 * UTF-8 form, raises before the URL is touched.
 */
#include "services/urlencode.hpp"

#include "capi/errors.hpp"

namespace quav {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

void append_query_component(std::string& url, PyObject* text) {
    if (!PyUnicode_Check(text)) {
        raise_format(PyExc_TypeError, "query values must be text, not %.200s", Py_TYPE(text)->tp_name);
    }
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) raise();
    static const char hex[] = "0123456789ABCDEF";
    // Worst case: each byte becomes three characters.
    url.reserve(url.size() + static_cast<std::size_t>(size) * 3);
    for (Py_ssize_t k = 0; k < size; ++k) {
        // Unsigned, so that bytes from 0x80 up give valid digit indexes: 0xC3 becomes %C3, from 12
        // and 3.
        const unsigned char c = static_cast<unsigned char>(utf8[k]);
        if (unreserved(c)) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(hex[c >> 4]);
            url.push_back(hex[c & 15]);
        }
    }
}

}  // namespace quav
