// Version gates in one place: the host runs an older CPython than the one
// this is developed on, so everything newer than 3.6 goes through here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

namespace quav::compat {

// Half-precision floats: public since 3.11, private before.
inline double unpack_half(const char* p, bool little_endian) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyFloat_Unpack2(p, little_endian ? 1 : 0);
#else
    return _PyFloat_Unpack2(reinterpret_cast<const unsigned char*>(p), little_endian ? 1 : 0);
#endif
}

// code.replace() exists from 3.8 on.
#if PY_VERSION_HEX >= 0x03080000
inline constexpr bool has_code_replace = true;
#else
inline constexpr bool has_code_replace = false;
#endif

}  // namespace quav::compat
