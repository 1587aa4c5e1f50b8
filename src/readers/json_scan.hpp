// A cursor over the bytes of a service's answer that reads the few shapes
// the fast routes serve: arrays of JSON numbers, an object's plain keys, and
// any other value checked and stepped over. It never raises: every method
// answers false when the text is not what it can read for certain, and the
// caller then hands the whole answer to the namespace's json.loads, which
// gives the exact value or the exact error.
#pragma once

#include <cassert>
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

inline bool ascii_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The general reading of one number at `at`, before `end`: where it ends
// (null when there is none to read) and its value. Returned whole, so that
// the quick reading's cursor and number stay in registers.
struct ReadNumber {
    const char* next;
    JsonNumber number;
};
ReadNumber slow_number_at(const char* at, const char* end, bool convert);

// One number at `at`, before `end`, as JsonScanner::number reads it; `at`
// is moved past it on success.
inline bool read_number_slowly(const char*& at, const char* end, JsonNumber& out, bool convert) {
    const ReadNumber r = slow_number_at(at, end, convert);
    if (!r.next) return false;
    at = r.next;
    out = r.number;
    return true;
}

inline bool read_number(const char*& at, const char* end, JsonNumber& out, bool convert) {
    // The form nearly every sample has, -?(0|[1-9][0-9]*)(\.[0-9]+)?
    // with at most 19 digits and no exponent, read in one pass; the
    // value is the one the general reading gives, by the same steps.
    const char* q = at;
    const bool negative = q != end && *q == '-';
    if (negative) ++q;
    if (q == end || !ascii_digit(*q)) return false;
    const char* first = q;
    std::uint64_t mantissa = 0;
    if (*q == '0') {
        ++q;
    } else {
        do mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
        while (q != end && ascii_digit(*q));
    }
    int places = 0;
    if (q != end && *q == '.') {
        const char* point = ++q;
        while (q != end && ascii_digit(*q)) mantissa = mantissa * 10 + static_cast<unsigned>(*q++ - '0');
        places = static_cast<int>(q - point);
        if (places == 0) return false;
    }
    // 19 digits always fit 64 bits; longer ones (the count includes the
    // point), exponents and large mantissas take the general reading.
    if (q - first > 20 || (q != end && (*q == 'e' || *q == 'E'))) return read_number_slowly(at, end, out, convert);
    out.is_integer = places == 0;
    if (places == 0) {
        if (q - first > 19) return read_number_slowly(at, end, out, convert);
        const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
        if (mantissa > limit) return false;
        out.integer = negative ? static_cast<std::int64_t>(0 - mantissa) : static_cast<std::int64_t>(mantissa);
    } else if (convert) {
        if (mantissa > (std::uint64_t(1) << 53)) return read_number_slowly(at, end, out, convert);
        // Both operands are exact doubles, so the one IEEE operation
        // rounds the decimal value correctly (Clinger's quick case).
        const double v = static_cast<double>(mantissa) / exact_powers_of_ten[places];
        out.real = negative ? -v : v;
    }
    at = q;
    return true;
}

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
    bool number(JsonNumber& out, bool convert = true) { return read_number(p_, end_, out, convert); }

    // The rest of an array of numbers, up to its closing bracket: `take`
    // is given each number in turn. For a scanner without the quotes
    // around brackets. The cursor is kept apart from what `take` writes,
    // so that a store of a value is never taken for a change of it.
    template <typename Take>
    bool numbers_to_close(Take&& take) {
        assert(!quotes_);
        const char* q = p_;
        // Every field that is read is written first (the integer when the
        // number is one, the real otherwise), but GCC 11 cannot follow that
        // through the inlined reading and warns; set once, not per number.
        JsonNumber n{};
        for (;;) {
            if (!read_number(q, end_, n, true)) return false;
            take(n);
            q = after_blanks(q);
            if (q == end_) return false;
            const char c = *q++;
            if (c == ']') {
                p_ = q;
                return true;
            }
            if (c != ',') return false;
            q = after_blanks(q);
        }
    }

    // A key written without escapes; the view points into the body.
    bool plain_string(std::string_view& out);

    // Checks and steps over any one value, nesting up to `depth` levels.
    bool skip_value(int depth = 64);

private:
    const char* after_blanks(const char* q) const {
        while (q != end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
        return q;
    }
    bool skip_blank_slowly();
    bool skip_string();
    bool skip_literal(std::string_view word);

    const char* p_;
    const char* begin_;
    const char* end_;
    bool quotes_;
};

}  // namespace quav
