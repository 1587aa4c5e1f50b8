#pragma once

#include "capi/ref.hpp"

namespace quav {

// The request's texts as the cleaning query uses them, read and split in
// the order the host's requests were always read in.
struct CleaningFields {
    Ref condition;  // with "=" made "==", ">=" and "<=" kept
    Ref times, points, dead, limit, uplower;
};

CleaningFields read_cleaning_fields(PyObject* info);

// Builds the GetCleaningData query from the fields, sends it and returns the
// answer's ClearData as an array: one row per point, one column per sample.
Ref cleaned_samples(PyObject* module, const CleaningFields& fields);

}  // namespace quav
