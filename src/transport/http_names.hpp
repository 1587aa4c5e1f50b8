// The names of the HTTP library's and the connection pool's own attributes
// that the exchange reads, many of them private (see known_versions.hpp for
// the releases they are known in). Made once at load and shared by every
// call, as the interned texts of state/constants.hpp are.
#pragma once

#include "capi/load_table.hpp"

namespace quav {

// Interned texts: field name, then the text itself.
#define QUAV_HTTP_TEXTS(X)                                                     \
    /* reading an answer's body, bounding its waits */                        \
    X(close, "close") X(content_consumed, "_content_consumed")                 \
    X(decode_content, "decode_content") X(read, "read")                        \
    X(enforce_content_length, "enforce_content_length") X(private_fp, "_fp")           \
    X(peek, "peek") X(error_catcher, "_error_catcher") X(closed, "closed")     \
    X(dunder_enter, "__enter__") X(dunder_exit, "__exit__") X(raw, "raw")      \
    X(read1, "read1") X(join, "join") X(private_content, "_content") X(owner, "owner")           \
    X(gettimeout, "gettimeout") X(settimeout, "settimeout")                    \
    X(socket, "socket") X(SSLSocket, "_SSLSocket")                             \
    X(chunked, "chunked") X(fp, "fp") X(sock, "_sock")           \
    X(fileno, "fileno") X(content_encoding, "content-encoding")                \
    /* the connection pool's errors and what the HTTP library makes of them */ \
    X(ProtocolError, "ProtocolError") X(ChunkedEncodingError, "ChunkedEncodingError") \
    X(DecodeError, "DecodeError") X(ContentDecodingError, "ContentDecodingError") \
    X(ReadTimeoutError, "ReadTimeoutError") X(ConnectionError, "ConnectionError") \
    X(SSLError, "SSLError") X(ReadTimeout, "ReadTimeout")

struct HttpNames {
    QUAV_HTTP_TEXTS(QUAV_TABLE_FIELD)
};

// Made by the load (true on success, false with the error set); every
// later call only reads them.
bool make_http_names();
const HttpNames& http_names();

}  // namespace quav
