// The releases of the HTTP library and of its connection pool whose private
// attributes the exchange reads (http_names.hpp): `Response._content` and
// `_content_consumed`, the pool's `HTTPResponse._fp` and `_error_catcher`,
// the socket under `fp.raw._sock`. No release promises them, so they are
// known to hold only in the releases the suite runs against, named here and
// nowhere else, as capi/compat.hpp names CPython's. When the project moves
// to another release, check those names against it and change the figures:
// a test holds them to the bundles' pins (scripts/constraints) and fails on
// a release outside them.
#pragma once

namespace quav {
namespace known_versions {

// CPython 3.6 runs with requests 2.27 (the last release for it) over
// urllib3 1.26; the newer interpreters with requests 2.32 and later over
// urllib3 2.x, up to the releases below.
constexpr const char* requests_oldest = "2.27.1";
constexpr const char* requests_newest = "2.34.2";
constexpr const char* urllib3_oldest = "1.26.20";
constexpr const char* urllib3_newest = "2.8.1";

}  // namespace known_versions
}  // namespace quav
