// Traceback frames for code that has no Python frame of its own, so the
// host's tracebacks still say which exported function failed.
#pragma once

namespace quav {

// Adds a frame named `function` in the file "QUAV_fit" to the exception
// being raised. Keeps the current exception as it is if the frame cannot be
// made.
void add_frame(const char* function, int line);

}  // namespace quav
