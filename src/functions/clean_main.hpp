#pragma once

#include "capi/ref.hpp"

namespace quav {

// clean_main(info): the evaluation from cleaned samples, or from raw history
// when anything on the cleaned path fails.
Ref clean_main_impl(PyObject* module, PyObject* info);

}  // namespace quav
