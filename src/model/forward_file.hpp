// The file that the forward pass's code names. The JIT compiler keys its
// cache to that file (its time and size) and quotes it in its messages, so
// it must hold exactly the source that is compiled.
#pragma once

#include "capi/ref.hpp"

namespace quav {

// The copy installed beside the extension, or an empty Ref when it is
// missing or holds other text (one file of an install replaced without the
// other): a cache keyed to a stale copy would hand back code compiled from
// other source.
Ref installed_forward_file();

// A copy in a new private temporary directory, for a process that can keep
// the compiled code nowhere else; the directory is removed at exit. A new
// reference, or null (no error set) when no temporary directory can be made
// or written.
PyObject* private_forward_file_if_writable();

// One WARNING record on the "QUAV_fit" logger when the site's
// NUMBA_CACHE_DIR is set but is no directory this process can write: the
// compiler then passes it over in silence and every start compiles the
// forward pass again.
void warn_if_site_cache_unusable();

}  // namespace quav
