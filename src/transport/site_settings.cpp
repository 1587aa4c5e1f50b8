#include "transport/site_settings.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "capi/names.hpp"
#include "state/constants.hpp"

namespace quav {

Ref site_config(PyObject* module) { return lookup(module, constants().config); }

std::string setting_text(PyObject* config, PyObject* name) {
    Ref value = getattr(config, name);
    Ref text = check(PyObject_Format(value.get(), constants().empty_text));
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!utf8) raise();
    return std::string(utf8, static_cast<std::size_t>(size));
}

// The fallback stands in only for an empty Ref.
Ref optional_setting(PyObject* config, PyObject* name, PyObject* fallback) {
    Ref value = attr_if_any(config, name);
    return value ? value : Ref::borrow(fallback);
}

}  // namespace quav
