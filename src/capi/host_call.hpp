// Calls into the host's code that may wait (for a socket, a log handler's
// file) go through here.
//
// A host thread that comes back for the GIL while the interpreter ends (a
// daemon thread whose service answered just then) is ended on the spot by
// CPython with pthread_exit, up to 3.13. That unwinds the thread's stack,
// and the module's frames have no business being unwound then: their
// destructors would touch Python objects without the GIL, the boundary lets
// nothing through, and a personality routine of the C++ runtime linked into
// the portable wheels cannot read the system unwinder's state at all. The
// process aborted or crashed on its way out. This one frame carries no
// unwind information on purpose: the unwinding stops here, as at the
// bottom of a thread's stack, and the thread ends there, with nothing of the
// module's run.
#pragma once

#include <Python.h>

namespace quav {

// callable(*args, **kwargs): a new reference, or null with an error set.
PyObject* host_call(PyObject* callable, PyObject* args, PyObject* kwargs);

}  // namespace quav
