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
        // Most numbers are followed straight by a comma or a bracket.
        if (p_ != end_ && *p_ > ' ' && *p_ != '"') return true;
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
    bool number(JsonNumber& out, bool convert = true);

    // A key written without escapes; the view points into the body.
    bool plain_string(std::string_view& out);

    // Checks and steps over any one value, nesting up to `depth` levels.
    bool skip_value(int depth = 64);

private:
    bool skip_blank_slowly();
    bool skip_string();
    bool skip_literal(std::string_view word);

    const char* p_;
    const char* begin_;
    const char* end_;
    bool quotes_;
};

}  // namespace quav
