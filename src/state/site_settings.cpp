#include "state/site_settings.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "capi/names.hpp"
#include "state/constants.hpp"

namespace quav {

namespace {

// Few threads are enough for products of N x 50 by 50 x 30 matrices, and
// with one the forward pass costs the host exactly one core.
constexpr int default_blas_threads = 1;

// A setting that counts bytes or threads takes a whole number alone: a
// float or a text would be a setting misread, and true/false are no counts.
bool is_count(PyObject* value) { return PyLong_Check(value) && !PyBool_Check(value); }

[[noreturn]] void most_out_of_range(PyObject* value) {
    raise_format(PyExc_ValueError, "config._MAX_ANSWER_BYTES must be between 0 and %zd bytes, not %R", PY_SSIZE_T_MAX,
                 value);
}

}  // namespace

Ref site_config(PyObject* module) { return lookup(module, constants().config); }

std::string setting_text(PyObject* config, PyObject* name) {
    Ref value = getattr(config, name);
    Ref text = check(PyObject_Format(value.get(), constants().empty_text));
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!utf8) raise();
    return std::string(utf8, static_cast<std::size_t>(size));
}

Ref optional_setting(PyObject* config, PyObject* name, PyObject* fallback) {
    Ref value = attr_if_any(config, name);
    return value ? value : Ref::borrow(fallback);
}

std::optional<Py_ssize_t> answer_size_bound(PyObject* module) {
    Ref config = site_config(module);
    Ref setting = optional_setting(config.get(), constants().MAX_ANSWER_BYTES, constants().answer_bytes_default);
    PyObject* value = setting.get();
    if (value == Py_None) return std::nullopt;
    if (!is_count(value))
        raise_format(PyExc_TypeError, "config._MAX_ANSWER_BYTES must be a whole number of bytes or None, not %.100s",
                     Py_TYPE(value)->tp_name);
    const Py_ssize_t most = PyLong_AsSsize_t(value);
    if (most == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise();
        PyErr_Clear();
        most_out_of_range(value);
    }
    if (most < 0) most_out_of_range(value);
    return most;
}

int blas_thread_setting(PyObject* module) {
    // Held, not borrowed: reading the attribute may run Python code that
    // rebinds the namespace's config.
    Ref config = Ref::borrow(PyDict_GetItemWithError(PyModule_GetDict(module), constants().config));
    if (!config) {
        if (PyErr_Occurred()) raise();
        return default_blas_threads;
    }
    Ref setting = attr_if_any(config.get(), constants().BLAS_THREADS);
    if (!setting) return default_blas_threads;
    PyObject* value = setting.get();
    if (value == Py_None) return 0;
    if (!is_count(value))
        raise_format(PyExc_TypeError, "config._BLAS_THREADS must be a whole number or None, not %.100s",
                     Py_TYPE(value)->tp_name);
    long n = PyLong_AsLong(value);
    if (n == -1 && PyErr_Occurred()) raise();
    if (n < 0 || n > 4096)
        raise_format(PyExc_ValueError, "config._BLAS_THREADS must be between 0 and 4096, not %ld", n);
    return static_cast<int>(n);
}

}  // namespace quav
