#include "capi/frames.hpp"

#include "capi/errors.hpp"

namespace quav {

void add_frame(const char* function, int line) {
    FetchedError raised;

    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("QUAV_fit", function, line)));
    Ref globals = Ref::steal(code ? PyDict_New() : nullptr);
    Ref frame = Ref::steal(globals ? reinterpret_cast<PyObject*>(PyFrame_New(
                                         PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                                         globals.get(), nullptr))
                                   : nullptr);
    // A frame we could not build must not hide the exception it was for.
    if (!frame) PyErr_Clear();

    raised.restore();
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace quav
