/*
 * Asks the given numpy namespace for an uninitialised array, then checks the memory it got through
 * the buffer protocol before handing out a raw pointer to it.
 */
#include "model/new_array.hpp"

#include "capi/buffer.hpp"
#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "state/constants.hpp"

#include <utility>

namespace quav {

NewArray new_array(PyObject* np, Py_ssize_t rows, Py_ssize_t cols, Element type) {
    Ref empty = getattr(np, constants().empty);
    Ref shape = check(Py_BuildValue("(nn)", rows, cols));
    Ref array = call(empty.get(), {shape.get(), type == Element::Float64 ? constants().float64 : constants().int64});
    BufferView view;
    if (!view.acquire(array.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE)) raise();
    // The length test catches a result of another size: 3 rows of 4 columns must span 3 * 4 * 8 =
    // 96 bytes.
    const bool fits = holds(*view, type) && view->len == rows * cols * 8;
    // The array owns the memory; the view only served to check its layout.
    void* data = view->buf;
    if (!fits) {
        raise_format(PyExc_TypeError, "np.empty did not give a C-contiguous %s array",
                     type == Element::Float64 ? "float64" : "int64");
    }
    return {std::move(array), data};
}

}  // namespace quav
