#include "functions/workflow.hpp"

#include "capi/call.hpp"
#include "capi/frames.hpp"
#include "capi/host_log.hpp"
#include "capi/names.hpp"
#include "model/matrix.hpp"
#include "services/cleaning.hpp"
#include "state/constants.hpp"
#include "state/published.hpp"

#include <new>

namespace quav {

namespace {

// The document must name its type even though only the record is used:
// stored requests without it have always been refused.
Ref model_record(PyObject* module, PyObject* info) {
    Ref text = getitem(info, K().model);
    Ref json = lookup(module, K().json);
    Ref res = call(getattr(json.get(), K().loads).get(), {text.get()});
    getitem(res.get(), K().Model_type);
    return res;
}

struct Evaluation {
    Ref result;
    bool own_test;  // made by this module's QUAV_Test
};

Evaluation evaluate(PyObject* module, PyObject* res, PyObject* samples) {
    Ref record = getitem(res, K().Model_info);
    Ref test = lookup(module, K().QUAV_Test);
    Ref result = call(test.get(), {record.get(), samples});
    return {result, is_own_model_test(module, test.get())};
}

Ref transposed(PyObject* module, PyObject* array) {
    Ref np = lookup(module, K().np);
    return call(getattr(np.get(), K().transpose).get(), {array});
}

// sampleData is set again to the per-point lists of the samples. The
// module's own model test has just put equal lists there when it was given
// these very values; building millions of numbers a second time would only
// cost time and memory.
Ref finish(const Evaluation& done, PyObject* samples, PyObject* per_point, PyObject* cleaned) {
    PyObject* result = done.result.get();
    if (!(done.own_test && transposed_views(samples, per_point))) {
        Ref lists = call_method(per_point, K().tolist, {});
        check_int(PyObject_SetItem(result, K().sampleData, lists.get()));
    }
    check_int(PyObject_SetItem(result, K().CleanOrNot, cleaned));
    return done.result;
}

Ref cleaned_path(PyObject* module, PyObject* info) {
    CleaningFields fields = read_cleaning_fields(info);
    Ref res = model_record(module, info);
    Ref origndata = cleaned_samples(module, fields);
    Ref samples = transposed(module, origndata.get());
    Evaluation done = evaluate(module, res.get(), samples.get());
    return finish(done, samples.get(), origndata.get(), Py_True);
}

// One record per fallback, so that a host that turns on its logging learns
// why the raw history served: the cleaned path's exception (the one being
// handled) and the request's points and periods, as the fallback read them
// (null: not read, the request lacking them). An error being raised stays
// as it is.
void log_fallback(PyObject* points, PyObject* periods) {
    Ref raised = Ref::steal(PyErr_Occurred() ? compat::fetch_exception() : nullptr);
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    Ref held_type = Ref::steal(type), held_value = Ref::steal(value), held_tb = Ref::steal(tb);
    try {
        if (value) {
            Ref name = check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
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
        // unless an interrupt came.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
    }
    if (raised) compat::restore_exception(raised.release());
}

Ref history_path(PyObject* module, PyObject* info) {
    Ref point, time;
    try {
        point = getitem(info, K().point);
        time = getitem(info, K().time);
    } catch (const PyErrOccurred&) {
        log_fallback(point.get(), nullptr);
        throw;
    }
    log_fallback(point.get(), time.get());
    Ref interval = getitem(info, K().interval);
    Ref fetch = lookup(module, K().get_history_value);
    Ref history = call(fetch.get(), {point.get(), time.get(), interval.get()});
    // Parsed only after the fetch, as the host has always seen it happen.
    Ref res = model_record(module, info);
    Evaluation done = evaluate(module, res.get(), history.get());
    return finish(done, history.get(), transposed(module, history.get()).get(), Py_False);
}

// While the fallback runs, the cleaned path's exception is the one being
// handled, so an exception of the fallback carries it as its context, as an
// except block in the host's own code would.
class Handling {
public:
    Handling() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (tb && value) PyException_SetTraceback(value, tb);
        PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
        PyErr_SetExcInfo(type, value, tb);
    }
    ~Handling() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject *saved_type_, *saved_value_, *saved_tb_;
};

}  // namespace

Ref evaluate_request(PyObject* module, PyObject* info) {
    try {
        return cleaned_path(module, info);
    } catch (const PyErrOccurred&) {
        // Keyboard interrupts and exit requests end the call at once.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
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
    Handling cleaned_failure;
    return history_path(module, info);
}

}  // namespace quav
