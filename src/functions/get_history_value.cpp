#include "functions/get_history_value.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "capi/names.hpp"
#include "services/history_samples.hpp"
#include "services/refusal.hpp"
#include "state/constants.hpp"
#include "state/site_settings.hpp"
#include "transport/http.hpp"

#include <string>

namespace quav {

namespace {

struct Period {
    Ref start, end;
};

// The historian answers a JSON string holding the array text; taking the
// quotes off its ends turns it into the array itself.
// A refusal (an error status and a body that is no JSON) names what was
// asked and what the historian said.
Ref parse_answer(PyObject* module, PyObject* response, PyObject* text, PyObject* point, const Period& period) {
    Ref step = call_method(text, constants().replace, {constants().quoted_array_start, constants().array_start});
    Ref content = call_method(step.get(), constants().replace, {constants().quoted_array_end, constants().array_end});
    Ref loads = lookup_attr(module, constants().json, constants().loads);
    try {
        return call(loads.get(), {content.get()});
    } catch (const PyErrOccurred&) {
        pass_interrupt();
        raise_refusal(module, response, text, "the historian", [&] {
            return check(PyUnicode_FromFormat("for point %R from %R to %R", point, period.start.get(), period.end.get()));
        });
    }
}

[[noreturn]] void not_an_array(PyObject* module, PyObject* response, PyObject* text, PyObject* point,
                               const Period& period) {
    // The host's operators look for this line when the historian misbehaves.
    call_name(module, constants().print, {constants().historian_fault_line});
    if (const long status = error_status(response)) {
        Ref line = first_line(text);
        raise_format(PyExc_ValueError,
                     "the historian's answer for point %R from %R to %R is not a JSON array: HTTP %ld: %U", point,
                     period.start.get(), period.end.get(), status, line.get());
    }
    raise_format(PyExc_ValueError, "the historian's answer for point %R from %R to %R is not a JSON array", point,
                 period.start.get(), period.end.get());
}

// Appends the value at index 1 of every row to `values`.
void collect_rows(PyObject* answer, PyObject* point, const Period& period, PyObject* values) {
    Ref rows = check(PyObject_GetIter(answer));
    while (PyObject* next = PyIter_Next(rows.get())) {
        Ref row = Ref::steal(next);
        Ref value = item_at(row.get(), 1);
        const bool number = (PyLong_Check(value.get()) && !PyBool_Check(value.get())) || PyFloat_Check(value.get());
        if (!number) {
            raise_format(PyExc_ValueError,
                         "the historian's row %R for point %R from %R to %R has no number at index 1",
                         row.get(), point, period.start.get(), period.end.get());
        }
        check_int(PyList_Append(values, value.get()));
    }
    if (PyErr_Occurred()) raise();
}

}  // namespace

Ref get_history_value_impl(PyObject* module, PyObject* points, PyObject* time, PyObject* interval) {
    Ref config = site_config(module);
    std::string address = "http://" + setting_text(config.get(), constants().ZOR_IP) +
                          ":9000/zorwebapi/zortime/GetSamplingValueArrayFloat";
    Ref url = check(PyUnicode_DecodeUTF8(address.data(), static_cast<Py_ssize_t>(address.size()), nullptr));
    Ref timeout = optional_setting(config.get(), constants().ZOR_TIMEOUT, constants().history_timeout);
    Ref headers = check(PyDict_New());
    check_int(PyDict_SetItem(headers.get(), constants().Content_Type, constants().json_utf8));

    Ref point_array = check(PySequence_Fast(call_method(points, constants().split, {constants().point_separator}).get(),
                                            "points must split into a sequence"));
    Ref periods = check(PySequence_Fast(call_method(time, constants().split, {constants().period_separator}).get(),
                                        "time must split into a sequence"));

    HistorySamples samples;
    for (Py_ssize_t p = 0; p < PySequence_Fast_GET_SIZE(point_array.get()); ++p) {
        // Held, not borrowed: the split lists may be the caller's own (a
        // text subclass's split can return a list it keeps), and Python
        // code runs before the name is last used (the periods' split, the
        // row lookups, a rebound print), code that may empty that list.
        Ref point = Ref::borrow(PySequence_Fast_GET_ITEM(point_array.get(), p));
        samples.begin_point();
        for (Py_ssize_t t = 0; t < PySequence_Fast_GET_SIZE(periods.get()); ++t) {
            Ref span = Ref::borrow(PySequence_Fast_GET_ITEM(periods.get(), t));
            Ref ends = call_method(span.get(), constants().split, {constants().period_ends_separator});
            Period period{item_at(ends.get(), 0), item_at(ends.get(), 1)};

            Ref params = check(PyDict_New());
            check_int(PyDict_SetItem(params.get(), constants().ItemName, point.get()));
            check_int(PyDict_SetItem(params.get(), constants().StartingTime, period.start.get()));
            check_int(PyDict_SetItem(params.get(), constants().TerminalTime, period.end.get()));
            check_int(PyDict_SetItem(params.get(), constants().SamplingPeriod, interval));

            Ref response = get_response(module, url.get(),
                                        {{constants().headers, headers.get()},
                                         {constants().params, params.get()},
                                         {constants().timeout, timeout.get()},
                                         {constants().stream, Py_True}},
                                        timeout.get());
            if (samples.take_direct(module, response.get())) continue;
            Ref text = response_text(response.get());
            Ref answer = parse_answer(module, response.get(), text.get(), point.get(), period);
            if (!PyList_Check(answer.get())) not_an_array(module, response.get(), text.get(), point.get(), period);
            collect_rows(answer.get(), point.get(), period, samples.current_group());
        }
        samples.end_point();
    }
    samples.check_equal_counts(point_array.get());
    return samples.matrix(module);
}

}  // namespace quav
