// The correctly rounded double of a decimal text, as the host's float()
// gives it, whatever the process's locale. The number reader needs it for
// the texts its quick conversions cannot round exactly.
#pragma once

namespace quav {

// [begin, end) is a JSON number with a fraction or an exponent, already
// checked against the grammar. False when its value overflows (1e309) or
// would round to zero (1e-400), or when it cannot be converted here; the
// caller then leaves the text to the straightforward route, which decides
// those.
bool read_exact_real(const char* begin, const char* end, double& out);

}  // namespace quav
