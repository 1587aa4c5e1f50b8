#include "readers/exact_real.hpp"

// std::from_chars on doubles came late to the standard libraries (GCC 11;
// LLVM's libc++ 14 still lacks it), and the older ones are what the plants'
// own hosts carry. Those get the C library's strtod, which rounds just as
// exactly, bound to the "C" locale so that a host that sets another one (a
// decimal comma) cannot change a sample. The build decides which
// (CMakeLists.txt).
#if QUAV_FROM_CHARS_DOUBLE
#include <charconv>
#include <system_error>
#else
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <locale.h>
#include <stdlib.h>  // strtod_l
#endif

namespace quav {

#if QUAV_FROM_CHARS_DOUBLE

bool read_exact_real(const char* begin, const char* end, double& out) {
    const auto parsed = std::from_chars(begin, end, out, std::chars_format::general);
    return parsed.ec == std::errc() && parsed.ptr == end;
}

#else

namespace {

// Made once, on the first number that needs it, and kept for the process
// (the initialisation of a local static is thread-safe); it is never
// changed, only read. Null if the C library could not make it.
locale_t c_numeric_locale() {
    static const locale_t made = newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
    return made;
}

}  // namespace

bool read_exact_real(const char* begin, const char* end, double& out) {
    // strtod wants a terminated text. A sample's text is a few dozen bytes
    // at most; a longer one is rare enough to leave to the straightforward
    // route rather than allocate here.
    char text[128];
    const std::size_t length = static_cast<std::size_t>(end - begin);
    const locale_t c = c_numeric_locale();
    if (length >= sizeof text || c == locale_t(0)) return false;
    std::memcpy(text, begin, length);
    text[length] = '\0';
    char* stop = nullptr;
    const int saved = errno;
    errno = 0;
    const double value = strtod_l(text, &stop, c);
    // ERANGE comes with an overflow (a huge value), a value too small for
    // any double (zero) and a subnormal one. The subnormal is rounded
    // exactly and is taken, as from_chars takes it; the other two are the
    // straightforward route's.
    const bool in_range = errno == 0 || (errno == ERANGE && value != 0 && std::isfinite(value));
    const bool taken = in_range && stop == text + length;
    errno = saved;
    if (!taken) return false;
    out = value;
    return true;
}

#endif

}  // namespace quav
