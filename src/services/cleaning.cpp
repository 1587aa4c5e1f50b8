#include "services/cleaning.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "capi/host_log.hpp"
#include "capi/names.hpp"
#include "readers/readers.hpp"
#include "services/refusal.hpp"
#include "services/urlencode.hpp"
#include "state/constants.hpp"
#include "state/originals.hpp"
#include "state/site_settings.hpp"
#include "transport/http.hpp"

#include <new>
#include <string>

namespace quav {

namespace {

Ref split(PyObject* info, PyObject* key, PyObject* separator) {
    Ref field = getitem(info, key);
    return call_method(field.get(), constants().split, {separator});
}

Ref record(PyObject* key1, PyObject* value1, PyObject* key2, PyObject* value2) {
    Ref r = check(PyDict_New());
    check_int(PyDict_SetItem(r.get(), key1, value1));
    check_int(PyDict_SetItem(r.get(), key2, value2));
    return r;
}

Ref concat(PyObject* a, PyObject* b) { return check(PyUnicode_Concat(a, b)); }

void append_clause(PyObject* pieces, PyObject* name, PyObject* limits) {
    Ref lower = item_at(limits, 0);
    Ref upper = item_at(limits, 1);
    const Constants& texts = constants();
    for (PyObject* piece : {texts.clause_name_start, name, texts.clause_above, lower.get(), texts.clause_and,
                            texts.clause_name_start, name, texts.clause_below, upper.get(), texts.clause_and})
        check_int(PyList_Append(pieces, piece));
}

// The clauses, or "1==1" when no point has a usable pair, then the caller's
// condition in its own parentheses.
Ref finish_constraint(PyObject* pieces, Py_ssize_t count, PyObject* condition) {
    Ref text;
    if (count != 0) {
        Ref joined = check(PyUnicode_Join(constants().empty_text, pieces));
        // Four characters, not the five of the closing " and ": the service
        // has always been sent the blank that began it.
        text = check(PyUnicode_Substring(joined.get(), 0, PyUnicode_GET_LENGTH(joined.get()) - 4));
    } else {
        text = Ref::borrow(constants().no_range_clause);
    }
    text = concat(text.get(), constants().condition_open);
    text = concat(text.get(), condition);
    return concat(text.get(), constants().condition_close);
}

// The array np.array would build from ClearData, read straight from the
// body's bytes, when the namespace still holds the imported json and numpy
// and the body is plainly one equal-length array of numbers per point.
// Empty otherwise.
Ref samples_from_bytes(PyObject* module, PyObject* response) {
    if (!json_is_original(module) || !numpy_is_original(module)) return Ref();
    Ref body = utf8_body(response);
    if (!body) return Ref();
    const char* bytes = PyBytes_AS_STRING(body.get());
    SampleBuffer buffer;
    std::size_t points = 0, samples = 0;
    try {
        if (!read_clear_data(bytes, bytes + PyBytes_GET_SIZE(body.get()), buffer, points, samples)) return Ref();
    } catch (const std::bad_alloc&) {
        // Memory this reader wanted for itself: the straightforward route
        // decides, and gives what it would have given without this reader.
        return Ref();
    }
    Ref np = lookup(module, constants().np);
    return buffer.to_array(np.get(), static_cast<Py_ssize_t>(points), static_cast<Py_ssize_t>(samples));
}

// ClearData as an array: one row per point, one column per sample.
// A refusal names the request's points and periods, shortened, and what the
// service said.
Ref answer_samples(PyObject* module, PyObject* response, const CleaningFields& f) {
    if (Ref direct = samples_from_bytes(module, response)) return direct;
    Ref text = response_text(response);
    Ref loads = lookup_attr(module, constants().json, constants().loads);
    Ref content;
    try {
        content = call(loads.get(), {text.get()});
    } catch (const PyErrOccurred&) {
        pass_interrupt();
        raise_refusal(module, response, text.get(), "the cleaning service", [&] {
            Ref points = check(PyUnicode_Join(constants().point_separator, f.points.get()));
            Ref times = check(PyUnicode_Join(constants().period_separator, f.times.get()));
            return check(PyUnicode_FromFormat("for points %U over %U", brief(points.get(), 120, ",", "points").get(),
                                              brief(times.get(), 120, ";", "periods").get()));
        });
    }
    Ref clear_data = getitem(content.get(), constants().ClearData);
    Ref members = check(PySequence_List(clear_data.get()));
    return call_name_attr(module, constants().np, constants().array, {members.get()});
}

}  // namespace

CleaningFields read_cleaning_fields(PyObject* info) {
    CleaningFields f;
    Ref condition = getitem(info, constants().condition);
    // The service reads "==" for equality: every "=" is doubled, and the
    // ">==" and "<==" that doubling made of ">=" and "<=" are turned back.
    const Constants& texts = constants();
    Ref doubled = call_method(condition.get(), texts.replace, {texts.host_equality, texts.service_equality});
    Ref at_least_mended = call_method(doubled.get(), texts.replace, {texts.at_least_doubled_head, texts.at_least_head});
    f.condition = call_method(at_least_mended.get(), texts.replace, {texts.at_most_doubled_head, texts.at_most_head});
    f.times = split(info, constants().time, constants().period_separator);
    f.points = split(info, constants().point, constants().point_separator);
    f.dead = split(info, constants().dead, constants().point_separator);
    f.limit = split(info, constants().limit, constants().point_separator);
    f.limit_pairs = split(info, constants().uplow, constants().limit_pair_separator);
    return f;
}

namespace {

// The request's items, one per point with its dead-zone choice, and the
// constraint: a range clause for each point whose limits the site asked to
// be checked and that are a pair of whole numbers, then the condition.
struct ItemsAndConstraint {
    Ref items;
    Ref constraint;
};

ItemsAndConstraint items_and_constraint(PyObject* module, const CleaningFields& f, Py_ssize_t npoints) {
    Ref items = check(PyList_New(0));
    Ref pieces = check(PyList_New(0));
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < npoints; ++i) {
        Ref name = item_at(f.points.get(), i);
        Ref dead = item_at(f.dead.get(), i);
        PyObject* clear =
            truthy_equal(dead.get(), constants().flag_on) ? constants().dead_zone_cleared : constants().dead_zone_kept;
        Ref item = record(constants().ItemName, name.get(), constants().ClearDeadZone, clear);
        Ref flag = item_at(f.limit.get(), i);
        if (truthy_equal(flag.get(), constants().flag_on)) {
            Ref pair = item_at(f.limit_pairs.get(), i);
            Ref limits = call_method(pair.get(), constants().split, {constants().limit_ends_separator});
            Ref ok = call_name(module, constants().isnumber, {limits.get()});
            if (truthy_equal(ok.get(), Py_True)) {
                ++count;
                append_clause(pieces.get(), name.get(), limits.get());
            } else {
                // The service takes whole numbers only; a pair such as
                // 0.2,0.3 is left out, and the host's operators should hear
                // that the point went unchecked.
                log_info("limit %s of point %s is not a pair of whole numbers; the point is sent without its range "
                         "clause",
                         {brief(pair.get(), 80).get(), brief(name.get(), 80).get()});
            }
        }
        check_int(PyList_Append(items.get(), item.get()));
    }
    return {items, finish_constraint(pieces.get(), count, f.condition.get())};
}

// One record of its start and end per period of the request.
Ref sampling_periods(const CleaningFields& f) {
    Ref periods = check(PyList_New(0));
    Ref times = check(PySequence_Fast(f.times.get(), "time must split into a sequence"));
    for (Py_ssize_t t = 0; t < PySequence_Fast_GET_SIZE(times.get()); ++t) {
        Ref period = Ref::borrow(PySequence_Fast_GET_ITEM(times.get(), t));
        Ref bounds = call_method(period.get(), constants().split, {constants().period_ends_separator});
        Ref start = item_at(bounds.get(), 0);
        Ref end = item_at(bounds.get(), 1);
        Ref one = record(constants().StartingTime, start.get(), constants().TerminalTime, end.get());
        check_int(PyList_Append(periods.get(), one.get()));
    }
    return periods;
}

}  // namespace

Ref cleaned_samples(PyObject* module, const CleaningFields& f) {
    const Py_ssize_t npoints = check_size(PyObject_Length(f.points.get()));
    ItemsAndConstraint asked = items_and_constraint(module, f, npoints);
    Ref periods = sampling_periods(f);
    Ref constraint_text = call_method(asked.constraint.get(), constants().replace,
                                      {constants().constraint_line_break, constants().line_break_sent_as});

    // The service reads both lists as the host's own text form of a list of
    // records; repr gives exactly its quoting rules.
    Ref items_text = check(PyObject_Repr(asked.items.get()));
    Ref periods_text = check(PyObject_Repr(periods.get()));
    Ref period_text = check(PyObject_Str(constants().cleaning_period));

    Ref config = site_config(module);
    std::string url = "http://" + setting_text(config.get(), constants().CLEAN_IP) +
                      "/zorwebapi/zortime/GetCleaningData?ItemsInfo=";
    append_query_component(url, items_text.get());
    url += "&SamplingTimePeriods=";
    append_query_component(url, periods_text.get());
    url += "&Constraint=";
    append_query_component(url, constraint_text.get());
    url += "&SamplingPeriod=";
    append_query_component(url, period_text.get());
    url += "&DCount=6";
    Ref url_text = check(PyUnicode_DecodeUTF8(url.data(), static_cast<Py_ssize_t>(url.size()), nullptr));

    Ref timeout = optional_setting(config.get(), constants().CLEAN_TIMEOUT, constants().cleaning_timeout);
    Ref response = get_response(module, url_text.get(),
                                {{constants().timeout, timeout.get()}, {constants().stream, Py_True}}, timeout.get());
    Ref cleaned = answer_samples(module, response.get(), f);
    // An answer for another number of points than were asked for would be
    // evaluated as if its rows were the request's points.
    const Py_ssize_t rows = check_size(PyObject_Length(cleaned.get()));
    if (rows != npoints) {
        raise_format(PyExc_ValueError, "the cleaning service answered for %zd points, %zd were asked for", rows,
                     npoints);
    }
    return cleaned;
}

}  // namespace quav
