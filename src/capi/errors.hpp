// Telling one failure of a package from its others by what it says, where
// the package gives it no type of its own.
#pragma once

#include "capi/ref.hpp"

namespace quav {

// The exception being raised is a `type` whose text starts with `prefix`.
// It stays raised either way, unless an interrupt comes while its text is
// read: then that is raised (and thrown).
bool raised_with_text(PyObject* type, const char* prefix);

// Drops the exception being raised where a failure only means "not
// available" or "give up quietly"; a keyboard interrupt or an exit request
// (anything outside the Exception family) is the host's, never ours to
// drop, and is thrown on.
void drop_failure();

}  // namespace quav
