#include "transport/http.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "capi/names.hpp"
#include "transport/body.hpp"
#include "transport/exchange_bound.hpp"
#include "state/constants.hpp"
#include "state/originals.hpp"
#include "state/site_settings.hpp"

#include <algorithm>
#include <cctype>

namespace quav {

namespace {

// A header's text in ASCII lower case; header values are case-insensitive.
std::string lowered(PyObject* text) {
    const char* utf8 = PyUnicode_AsUTF8(text);
    if (!utf8) raise();
    std::string lower(utf8);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The answer names its character set, or has no headers at all (a stand-in
// that offers only its text, which the straightforward route reads as it is).
bool names_charset(PyObject* response) {
    Ref headers = attr_if_any(response, constants().headers);
    if (!headers) return true;
    Ref type = call_method(headers.get(), constants().get, {constants().content_type});
    return PyUnicode_Check(type.get()) && lowered(type.get()).find("charset") != std::string::npos;
}

[[noreturn]] void too_large(KeywordList kwargs, Py_ssize_t most) {
    // The historian's request names its point and period.
    for (const auto& [name, value] : kwargs) {
        if (name != constants().params || !PyDict_Check(value)) continue;
        PyObject* point = PyDict_GetItemWithError(value, constants().ItemName);
        PyObject* start = point ? PyDict_GetItemWithError(value, constants().StartingTime) : nullptr;
        PyObject* end = start ? PyDict_GetItemWithError(value, constants().TerminalTime) : nullptr;
        if (end) {
            raise_format(PyExc_ValueError,
                         "the historian's answer for point %R from %R to %R decodes to more than %zd bytes "
                         "(the site's _MAX_ANSWER_BYTES)",
                         point, start, end, most);
        }
        if (PyErr_Occurred()) raise();
    }
    raise_format(PyExc_ValueError, "the service's answer decodes to more than %zd bytes (the site's _MAX_ANSWER_BYTES)",
                 most);
}

}  // namespace

Ref get_response(PyObject* module, PyObject* url, KeywordList kwargs, PyObject* timeout) {
    Ref get = lookup_attr(module, constants().requests, constants().get);
    const auto most = answer_size_bound(module);
    const auto limits = exchange_limits(timeout, Clock::now());
    std::optional<Clock::time_point> deadline;
    if (limits) deadline = limits->deadline;
    // From the connection to the last byte of the body: the status line,
    // headers, interim answers, redirects and their bodies included.
    ExchangeBound bound(limits);
    Ref response = call(get.get(), {url}, kwargs);
    // Whatever else a rebound `requests` hands back reads its own body, and
    // so does an answer whose body someone already read.
    PyObject* type = originals().response_type.get();
    if (type && reinterpret_cast<PyObject*>(Py_TYPE(response.get())) == type && !body_read(response.get()) &&
        !read_body(response.get(), deadline, most))
        too_large(kwargs, *most);
    bound.end();
    if (!names_charset(response.get()))
        check_int(PyObject_SetAttr(response.get(), constants().encoding, constants().utf_8));
    return response;
}

Ref utf8_body(PyObject* response) {
    PyObject* type = originals().response_type.get();
    if (!type || reinterpret_cast<PyObject*>(Py_TYPE(response)) != type) return Ref();
    Ref encoding = getattr(response, constants().encoding);
    if (!PyUnicode_Check(encoding.get())) return Ref();
    const std::string name = lowered(encoding.get());
    if (name != "utf-8" && name != "utf8") return Ref();
    Ref body = getattr(response, constants().content);
    if (!PyBytes_CheckExact(body.get())) return Ref();
    return body;
}

}  // namespace quav
