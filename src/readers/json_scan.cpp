#include "readers/json_scan.hpp"

#include "readers/exact_real.hpp"

namespace quav {

namespace {

inline bool hex_digit(char c) {
    return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool JsonScanner::skip_blank_slowly() {
    while (p_ != end_) {
        const char c = *p_;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++p_;
        } else if (c == '"' && quotes_) {
            // The replace passes take out exactly the quotes that touch a
            // bracket on the right side; every other quote stays, and a
            // text that still holds one is not an array of numbers.
            const bool before_bracket = p_ + 1 != end_ && p_[1] == '[';
            const bool after_bracket = p_ != begin_ && p_[-1] == ']';
            if (!before_bracket && !after_bracket) return false;
            ++p_;
        } else {
            break;
        }
    }
    return true;
}

bool JsonScanner::eat(char c) {
    if (!skip_blank() || p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
}

namespace {

constexpr std::uint64_t two_to_53 = std::uint64_t(1) << 53;

}  // namespace

ReadNumber slow_number_at(const char* at, const char* end, bool convert) {
    ReadNumber r{nullptr, {}};
    JsonNumber& out = r.number;
    // The grammar json.loads accepts: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
    // Whatever follows the token is the caller's to judge: in every place a
    // number may stand, only a blank, a comma or a closing bracket is valid.
    const char* start = at;
    const char* q = at;
    const bool negative = q != end && *q == '-';
    if (negative) ++q;
    if (q == end || !ascii_digit(*q)) return r;
    // The significant digits, as long as 19 of them fit an unsigned 64-bit.
    std::uint64_t mantissa = 0;
    int significant = 0;
    long exponent = 0;
    auto take = [&](char c) {
        if (significant < 19) {
            mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
            if (mantissa != 0) ++significant;
        } else {
            significant = 20;  // too many for the quick conversions
        }
    };
    if (*q == '0') {
        ++q;
    } else {
        while (q != end && ascii_digit(*q)) take(*q++);
    }
    bool integer = true;
    if (q != end && *q == '.') {
        ++q;
        if (q == end || !ascii_digit(*q)) return r;
        while (q != end && ascii_digit(*q)) {
            take(*q++);
            --exponent;
        }
        integer = false;
    }
    if (q != end && (*q == 'e' || *q == 'E')) {
        ++q;
        const bool down = q != end && *q == '-';
        if (q != end && (*q == '+' || *q == '-')) ++q;
        if (q == end || !ascii_digit(*q)) return r;
        long written = 0;
        while (q != end && ascii_digit(*q)) {
            if (written < 1000000) written = written * 10 + (*q - '0');
            ++q;
        }
        exponent += down ? -written : written;
        integer = false;
    }
    out.is_integer = integer;
    if (integer) {
        // Integers beyond int64 give numpy other element types (or none);
        // the straightforward route decides those.
        const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
        if (significant > 19 || mantissa > limit) return r;
        out.integer = negative ? static_cast<std::int64_t>(0 - mantissa) : static_cast<std::int64_t>(mantissa);
    } else if (convert) {
        if (significant <= 19 && mantissa <= two_to_53 && exponent >= -22 && exponent <= 22) {
            // Both operands are exact doubles, so the one IEEE operation
            // rounds the decimal value correctly (Clinger's quick case).
            double v = static_cast<double>(mantissa);
            v = exponent < 0 ? v / exact_powers_of_ten[-exponent] : v * exact_powers_of_ten[exponent];
            out.real = negative ? -v : v;
        } else {
            // Correctly rounded and independent of the locale, like the
            // host's float(). Results out of the double range (1e309,
            // 1e-400) are left to the straightforward route.
            if (!read_exact_real(start, q, out.real)) return r;
        }
    }
    r.next = q;
    return r;
}

bool JsonScanner::plain_string(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = p_ + 1;
    for (const char* q = start; q != end_; ++q) {
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"') {
            out = std::string_view(start, static_cast<std::size_t>(q - start));
            p_ = q + 1;
            return true;
        }
        // An escape might spell any key at all, "ClearData" included.
        if (c == '\\' || c < 0x20) return false;
    }
    return false;
}

bool JsonScanner::skip_string() {
    // Bytes of 0x80 and above are fine whatever they hold: the body is
    // decoded with errors replaced, and json.loads takes any character
    // from U+0020 up inside a string. An invalid sequence never swallows
    // the ASCII byte after it, so the quotes seen here are the decoded
    // text's quotes.
    if (p_ == end_ || *p_ != '"') return false;
    const char* q = p_ + 1;
    while (q != end_) {
        const unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"') {
            p_ = q + 1;
            return true;
        }
        if (c < 0x20) return false;
        if (c == '\\') {
            if (end_ - q < 2) return false;
            const char e = q[1];
            if (e == 'u') {
                if (end_ - q < 6) return false;
                for (int k = 2; k < 6; ++k)
                    if (!hex_digit(q[k])) return false;
                q += 6;
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                       e == 't') {
                q += 2;
            } else {
                return false;
            }
        } else {
            ++q;
        }
    }
    return false;
}

bool JsonScanner::skip_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
        return false;
    p_ += word.size();
    return true;
}

bool JsonScanner::skip_value(int depth) {
    if (!skip_blank() || p_ == end_ || depth <= 0) return false;
    const char c = *p_;
    if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        ++p_;
        if (!skip_blank()) return false;
        if (peek() == close) {
            ++p_;
            return true;
        }
        for (;;) {
            if (c == '{') {
                if (!skip_blank() || !skip_string() || !eat(':')) return false;
            }
            if (!skip_value(depth - 1) || !skip_blank()) return false;
            if (peek() == ',') {
                ++p_;
            } else if (peek() == close) {
                ++p_;
                return true;
            } else {
                return false;
            }
        }
    }
    if (c == '"') return skip_string();
    if (c == '-' || ascii_digit(c)) {
        JsonNumber ignored;
        return number(ignored, false) || skip_literal("-Infinity");
    }
    return skip_literal("true") || skip_literal("false") || skip_literal("null") || skip_literal("NaN") ||
           skip_literal("Infinity");
}

}  // namespace quav
