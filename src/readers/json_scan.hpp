// A cursor over the bytes of a service's answer that reads the few shapes
// the fast routes serve: arrays of JSON numbers, an object's plain keys, and
// any other value checked and stepped over. It never raises: every method
// answers false when the text is not what it can read for certain, and the
// caller then hands the whole answer to the namespace's json.loads, which
// gives the exact value or the exact error.
#pragma once

#include <cstdint>
#include <string_view>

namespace quav {

// Every power of ten that a double holds exactly.
inline constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// One JSON number as json.loads would decode it: an int when written
// without fraction or exponent, a float otherwise.
struct JsonNumber {
    bool is_integer;
    std::int64_t integer;
    double real;
};

class JsonScanner {
public:
    // `quotes_around_brackets`: treat a double quote directly before "[" or
    // directly after "]" as absent, which is what the historian client's
    // two replace passes do to an answer before it is parsed.
    JsonScanner(const char* begin, const char* end, bool quotes_around_brackets = false)
        : p_(begin), begin_(begin), end_(end), quotes_(quotes_around_brackets) {}

    // Steps over JSON whitespace (and the quotes above, when asked to).
    // False when a double quote that the replace passes would keep is next.
    bool skip_blank() {
        // Most numbers are followed straight by a comma or a bracket, and
        // the next one by nothing or one blank (the host's own encoder
        // writes ", ").
        if (p_ != end_ && *p_ > ' ' && *p_ != '"') return true;
        if (end_ - p_ > 1 && *p_ == ' ' && p_[1] > ' ' && p_[1] != '"') {
            ++p_;
            return true;
        }
        return skip_blank_slowly();
    }
    bool at_end() const { return p_ == end_; }
    char peek() const { return p_ == end_ ? '\0' : *p_; }
    void advance() {
        if (p_ != end_) ++p_;
    }
    // Steps over `c` after any blank; false (and nothing consumed) if absent.
    bool eat(char c);

    // A number whose integer fits int64; NaN, Infinity and anything else
    // answer false. `convert` false only checks the syntax.
    bool number(JsonNumber& out, bool convert = true) {
        // The form nearly every sample has, -?(0|[1-9][0-9]*)(\.[0-9]+)?
        // with at most 19 digits and no exponent, read in one pass; the
        // value is the one the general reading gives, by the same steps.
        const char* q = p_;
        const bool negative = q != end_ && *q == '-';
        if (negative) ++q;
        if (q == end_ || !digit(*q)) return false;
        const char* first = q;
        std::uint64_t mantissa = 0;
        if (*q == '0') {
            ++q;
        } else {
            do mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
            while (q != end_ && digit(*q));
        }
        int places = 0;
        if (q != end_ && *q == '.') {
            const char* point = ++q;
            while (q != end_ && digit(*q)) mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
            places = static_cast<int>(q - point);
            if (places == 0) return false;
        }
        // 19 digits always fit 64 bits; longer ones (the count includes the
        // point), exponents and large mantissas take the general reading.
        if (q - first > 20 || (q != end_ && (*q == 'e' || *q == 'E'))) return number_slowly(out, convert);
        out.is_integer = places == 0;
        if (places == 0) {
            if (q - first > 19) return number_slowly(out, convert);
            const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
            if (mantissa > limit) return false;
            out.integer = negative ? static_cast<std::int64_t>(0 - mantissa) : static_cast<std::int64_t>(mantissa);
        } else if (convert) {
            if (mantissa > (std::uint64_t(1) << 53)) return number_slowly(out, convert);
            // Both operands are exact doubles, so the one IEEE operation
            // rounds the decimal value correctly (Clinger's quick case).
            const double v = static_cast<double>(mantissa) / exact_powers_of_ten[places];
            out.real = negative ? -v : v;
        }
        p_ = q;
        return true;
    }

    // A key written without escapes; the view points into the body.
    bool plain_string(std::string_view& out);

    // Checks and steps over any one value, nesting up to `depth` levels.
    bool skip_value(int depth = 64);

private:
    static bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
    bool number_slowly(JsonNumber& out, bool convert);
    bool skip_blank_slowly();
    bool skip_string();
    bool skip_literal(std::string_view word);

    const char* p_;
    const char* begin_;
    const char* end_;
    bool quotes_;
};

}  // namespace quav
