#pragma once

#include "capi/ref.hpp"

namespace quav {

// clean_main(info): the evaluation from cleaned samples, or from raw history
// when anything on the cleaned path fails.
Ref evaluate_request(PyObject* module, PyObject* info);

}  // namespace quav
