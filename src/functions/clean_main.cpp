#include "functions/clean_main.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "capi/frames.hpp"
#include "capi/host_log.hpp"
#include "capi/names.hpp"
#include "model/transposed_views.hpp"
#include "services/cleaning.hpp"
#include "state/constants.hpp"
#include "state/published.hpp"

#include <new>

namespace quav {

namespace {

// The request's model document, decoded. It must name its type even though
// only its record is used: stored requests without it have always been
// refused.
Ref model_document(PyObject* module, PyObject* info) {
    Ref text = getitem(info, constants().model);
    Ref document = call_name_attr(module, constants().json, constants().loads, {text.get()});
    getitem(document.get(), constants().Model_type);
    return document;
}

struct Evaluation {
    Ref result;
    bool own_test;  // made by this module's QUAV_Test
};

Evaluation evaluate(PyObject* module, PyObject* document, PyObject* samples) {
    Ref record = getitem(document, constants().Model_info);
    Ref test = lookup(module, constants().QUAV_Test);
    Ref result = call(test.get(), {record.get(), samples});
    return {result, is_own_QUAV_Test(module, test.get())};
}

Ref transposed(PyObject* module, PyObject* array) {
    return call_name_attr(module, constants().np, constants().transpose, {array});
}

// sampleData is set again to the per-point lists of the samples. The
// module's own model test has just put equal lists there when it was given
// these very values; building millions of numbers a second time would only
// cost time and memory.
Ref finish(const Evaluation& done, PyObject* samples, PyObject* per_point, PyObject* cleaned) {
    PyObject* result = done.result.get();
    if (!(done.own_test && transposed_views(samples, per_point))) {
        Ref lists = call_method(per_point, constants().tolist, {});
        check_int(PyObject_SetItem(result, constants().sampleData, lists.get()));
    }
    check_int(PyObject_SetItem(result, constants().CleanOrNot, cleaned));
    return done.result;
}

Ref cleaned_path(PyObject* module, PyObject* info) {
    CleaningFields fields = read_cleaning_fields(info);
    Ref document = model_document(module, info);
    Ref per_point = cleaned_samples(module, fields);
    Ref samples = transposed(module, per_point.get());
    Evaluation done = evaluate(module, document.get(), samples.get());
    return finish(done, samples.get(), per_point.get(), Py_True);
}

// One record per fallback, so that a host that turns on its logging learns
// why the raw history served: the cleaned path's exception (the one being
// handled) and the request's points and periods, as the fallback read them
// (null: not read, the request lacking them). An error being raised stays
// as it is.
void log_fallback(PyObject* points, PyObject* periods) {
    FetchedError raised;
    Ref handled = handled_exception();
    try {
        if (PyObject* value = handled.get()) {
            Ref name = check(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)), constants().dunder_name));
            Ref text = check(PyObject_Str(value));
            Ref message = brief(text.get(), 300);
            Ref unread = check(PyUnicode_FromString("(not read)"));
            Ref p = points ? brief(points, 120, ",", "points") : unread;
            Ref t = periods ? brief(periods, 120, ";", "periods") : unread;
            log_info("cleaned path failed, raw history serves: %s: %s (points %s; periods %s)",
                     {name.get(), message.get(), p.get(), t.get()});
        }
    } catch (const PyErrOccurred&) {
        // The record is for the operators; the call goes on without it,
        // unless an interrupt came or the stack ran out.
        drop_failure_unless_out_of_stack();
    }
    if (raised) raised.restore();
}

Ref history_path(PyObject* module, PyObject* info) {
    Ref point, time;
    try {
        point = getitem(info, constants().point);
        time = getitem(info, constants().time);
    } catch (const PyErrOccurred&) {
        log_fallback(point.get(), nullptr);
        throw;
    }
    log_fallback(point.get(), time.get());
    Ref interval = getitem(info, constants().interval);
    Ref history = call_name(module, constants().get_history_value, {point.get(), time.get(), interval.get()});
    // Parsed only after the fetch, as the host has always seen it happen.
    Ref document = model_document(module, info);
    Evaluation done = evaluate(module, document.get(), history.get());
    return finish(done, history.get(), transposed(module, history.get()).get(), Py_False);
}

}  // namespace

Ref clean_main_impl(PyObject* module, PyObject* info) {
    try {
        return cleaned_path(module, info);
    } catch (const PyErrOccurred&) {
        // Keyboard interrupts and exit requests end the call at once.
        pass_interrupt();
    } catch (const std::bad_alloc&) {
        // Memory this module's own code could not get is the host's
        // MemoryError, which on this path leads to the raw history as the
        // host's own MemoryError there would.
        PyErr_NoMemory();
    }
    // The dropped exception travels on as the context of any fallback
    // failure; like a handled exception in the host's own code it shows
    // the function that handled it, or its traceback would be empty.
    add_frame("QUAV_fit.clean_main", __LINE__);
    ExceptBlock cleaned_failure;
    return history_path(module, info);
}

}  // namespace quav
