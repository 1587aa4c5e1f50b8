#include "model/forward.hpp"

#include "capi/call.hpp"
#include "shell/constants.hpp"

#include <dlfcn.h>

namespace quav {

namespace {

// Compiled in nopython mode: whole-array products, exponentials and
// elementwise arithmetic only. The layers take the matrices in the order
// v1, w1, v2, w2 although the parameters list them v1, v2, w1, w2; stored
// models rely on that parameter order.
constexpr const char forward_source[] =
    "def QUAV_Fit(testdata, v1, v2, w1, w2):\n"
    "    y1 = 1 / (1 + np.exp(-np.dot(testdata, v1)))\n"
    "    out1 = np.dot(y1, w1)\n"
    "    y2 = 1 / (1 + np.exp(-np.dot(out1, v2)))\n"
    "    output = np.dot(y2, w2)\n"
    "    return output\n";

constexpr const char forward_doc[] =
    "\n\n    :param testdata:\n    :param model:\n    :return:\n    ";

// The importer sets __file__ only after the entry point returns, so ask the
// dynamic loader which file holds this code.
Ref extension_path() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&extension_path), &info) || !info.dli_fname) {
        PyErr_SetString(PyExc_ImportError, "cannot locate the QUAV_fit extension file");
        raise();
    }
    return check(PyUnicode_DecodeFSDefault(info.dli_fname));
}

Ref function_code(PyObject* module_code) {
    Ref consts = check(PyObject_GetAttrString(module_code, "co_consts"));
    Py_ssize_t n = check_size(PySequence_Size(consts.get()));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = item_at(consts.get(), i);
        if (PyCode_Check(item.get())) return item;
    }
    PyErr_SetString(PyExc_SystemError, "forward pass source holds no function");
    raise();
}

// The frame of a failing call of the undecorated function reads
// "QUAV_fit.QUAV_Fit", like every other function of the module.
Ref renamed(PyObject* code) {
    Ref name = check(PyUnicode_FromString("QUAV_fit.QUAV_Fit"));
    return check(compat::code_with_name(code, name.get()));
}

}  // namespace

Ref make_forward_pass(PyObject* module) {
    Ref path = extension_path();
    Ref module_code = check(Py_CompileStringObject(forward_source, path.get(), Py_file_input, nullptr, -1));
    Ref code = renamed(function_code(module_code.get()).get());
    Ref func = check(PyFunction_NewWithQualName(code.get(), PyModule_GetDict(module), K().QUAV_Fit));
    check_int(PyObject_SetAttrString(func.get(), "__name__", K().QUAV_Fit));
    Ref doc = check(PyUnicode_FromString(forward_doc));
    check_int(PyObject_SetAttrString(func.get(), "__doc__", doc.get()));
    return func;
}

}  // namespace quav
