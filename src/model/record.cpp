#include "model/record.hpp"

#include "capi/call.hpp"
#include "state/constants.hpp"

namespace quav {

namespace {

Ref float_array(PyObject* np, PyObject* model, PyObject* key) {
    Ref value = getitem(model, key);
    Ref array = getattr(np, K().array);
    return call(array.get(), {value.get()}, {{K().dtype, reinterpret_cast<PyObject*>(&PyFloat_Type)}});
}

}  // namespace

ModelArrays read_record(PyObject* np, PyObject* model) {
    ModelArrays m;
    m.v1 = float_array(np, model, K().v1);
    m.v2 = float_array(np, model, K().v2);
    m.w1 = float_array(np, model, K().w1);
    m.w2 = float_array(np, model, K().w2);
    m.maxdata = float_array(np, model, K().maxdata);
    m.mindata = float_array(np, model, K().mindata);
    return m;
}

}  // namespace quav
