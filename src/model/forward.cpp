#include "model/forward.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "model/forward_source.hpp"
#include "state/constants.hpp"

namespace quav {

namespace {

// The docstring QUAV_Fit has always had, character for character: it names
// a `model` parameter the function does not take (it takes v1, v2, w1, w2),
// and that is on purpose. Hosts and their tools read __doc__ as it is;
// leave it wrong rather than "fix" it.
constexpr const char forward_doc[] =
    "\n\n    :param testdata:\n    :param model:\n    :return:\n    ";

Ref function_code(PyObject* module_code) {
    Ref consts = check(PyObject_GetAttr(module_code, constants().co_consts));
    Py_ssize_t n = check_size(PySequence_Size(consts.get()));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = item_at(consts.get(), i);
        if (PyCode_Check(item.get())) return item;
    }
    raise_format(PyExc_SystemError, "forward pass source holds no function");
}

// The frame of a failing call of the undecorated function reads
// "QUAV_fit.QUAV_Fit", like every other function of the module.
Ref renamed(PyObject* code) {
    Ref name = check(PyUnicode_FromString("QUAV_fit.QUAV_Fit"));
    return check(compat::code_with_name(code, name.get()));
}

}  // namespace

Ref make_forward_pass(PyObject* module, PyObject* file) {
    Ref module_code = check(Py_CompileStringObject(forward_source, file, Py_file_input, nullptr, -1));
    Ref code = renamed(function_code(module_code.get()).get());
    Ref func = check(PyFunction_NewWithQualName(code.get(), PyModule_GetDict(module), constants().QUAV_Fit));
    check_int(PyObject_SetAttr(func.get(), constants().dunder_name, constants().QUAV_Fit));
    Ref doc = check(PyUnicode_FromString(forward_doc));
    check_int(PyObject_SetAttr(func.get(), constants().dunder_doc, doc.get()));
    return func;
}

}  // namespace quav
