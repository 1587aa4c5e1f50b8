// The function table: binding rules and the names the host sees. Each entry
// parses its arguments and runs its body inside the one boundary that adds
// the function's traceback frame.
#include "module/function_table.hpp"

#include "capi/boundary.hpp"
#include "functions/QUAV_Test.hpp"
#include "functions/clean_main.hpp"
#include "functions/get_history_value.hpp"
#include "functions/isnumber.hpp"
#include "state/published.hpp"

namespace quav {

namespace {

// Keyword lists as the older C API declares them.
template <std::size_t N>
char** keywords(const char* (&names)[N]) {
    return const_cast<char**>(names);
}

PyObject* get_history_value_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary("QUAV_fit.get_history_value", __LINE__, [&] {
        static const char* names[] = {"points", "time", "interval", nullptr};
        PyObject *points, *time, *interval;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:get_history_value", keywords(names), &points, &time,
                                         &interval))
            raise();
        // Arguments bound by keyword are borrowed from the keyword
        // dictionary, and `f(**d)` hands over the caller's own `d`, which
        // Python code run during the call may empty: they are held.
        const Ref held[] = {Ref::borrow(points), Ref::borrow(time), Ref::borrow(interval)};
        return get_history_value_impl(self, points, time, interval);
    });
}

PyObject* isnumber_entry(PyObject*, PyObject* limits) {
    return boundary("QUAV_fit.isnumber", __LINE__, [&] { return isnumber_impl(limits); });
}

PyObject* QUAV_Test_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary("QUAV_fit.QUAV_Test", __LINE__, [&] {
        static const char* names[] = {"model", "Data", nullptr};
        PyObject *model, *data;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:QUAV_Test", keywords(names), &model, &data)) raise();
        const Ref held[] = {Ref::borrow(model), Ref::borrow(data)};  // as above
        return QUAV_Test_impl(self, model, data);
    });
}

PyObject* clean_main_entry(PyObject* self, PyObject* info) {
    return boundary("QUAV_fit.clean_main", __LINE__, [&] { return clean_main_impl(self, info); });
}

// A signature followed by an empty body: inspect.signature reads the
// parameters, and __doc__ stays None.
PyMethodDef definitions[] = {
    {"get_history_value", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_history_value_entry)),
     METH_VARARGS | METH_KEYWORDS, "get_history_value($module, /, points, time, interval)\n--\n\n"},
    {"isnumber", isnumber_entry, METH_O, "isnumber($module, limits, /)\n--\n\n"},
    {"QUAV_Test", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(QUAV_Test_entry)),
     METH_VARARGS | METH_KEYWORDS, "QUAV_Test($module, /, model, Data)\n--\n\n"},
    {"clean_main", clean_main_entry, METH_O, "clean_main($module, info, /)\n--\n\n"},
};

}  // namespace

void publish_functions(PyObject* module) {
    PyObject* globals = PyModule_GetDict(module);
    Ref module_name = check(PyUnicode_FromString("QUAV_fit"));
    for (PyMethodDef& def : definitions) {
        Ref function = check(PyCFunction_NewEx(&def, module, module_name.get()));
        check_int(PyDict_SetItemString(globals, def.ml_name, function.get()));
        if (def.ml_meth == reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(QUAV_Test_entry)))
            keep_published_QUAV_Test(function.get());
    }
}

}  // namespace quav
