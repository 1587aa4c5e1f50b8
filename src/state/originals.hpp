// The objects the load imported, kept so that a fast route can tell whether
// the namespace still holds them: a caller who rebinds `json`, `np` or their
// functions gets exactly what the bound objects do, never a shortcut.
#pragma once

#include "capi/ref.hpp"

namespace quav {

struct Originals {
    Ref json;           // the module `json` as imported
    Ref json_loads;     // its loads
    Ref numpy;          // the module bound as `np`
    Ref numpy_array;    // its array
    Ref ndarray;        // its array type
    Ref response_type;  // requests' Response class
};

// Taken by the load right after the imports. A missing attribute leaves its
// entry empty, which only keeps the fast routes from serving.
void keep_originals(PyObject* module);
const Originals& originals();

// The namespace's `json` and its `loads` are still the imported ones.
bool json_is_original(PyObject* module);
// The namespace's `np` and its `array` are still the imported ones.
bool numpy_is_original(PyObject* module);

}  // namespace quav
