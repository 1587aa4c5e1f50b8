#pragma once

#include "capi/ref.hpp"

namespace quav {

// The request's texts as the cleaning query uses them, read and split in
// the order the host's requests were always read in.
struct CleaningFields {
    Ref condition;    // with "=" made "==", ">=" and "<=" kept
    Ref times;        // "start,end" per period
    Ref points;       // the points' names
    Ref dead;         // per point, "1": the service clears its dead zone
    Ref limit;        // per point, "1": its limits bound the constraint
    Ref limit_pairs;  // per point, "lower,upper" (the request's uplow)
};

CleaningFields read_cleaning_fields(PyObject* info);

// Builds the GetCleaningData query from the fields, sends it and returns the
// answer's ClearData as an array: one row per point, one column per sample.
Ref cleaned_samples(PyObject* module, const CleaningFields& fields);

}  // namespace quav
