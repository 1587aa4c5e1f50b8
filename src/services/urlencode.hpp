#pragma once

#include "capi/ref.hpp"

#include <string>

namespace quav {

// Appends `text` percent-encoded as a URL query component: every byte of its
// UTF-8 form other than ASCII letters, digits and -._~ becomes %XX, so the
// service decodes exactly the text that was meant.
void append_query_component(std::string& url, PyObject* text);

}  // namespace quav
