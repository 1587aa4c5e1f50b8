#include "readers/readers.hpp"
#include "readers/json_scan.hpp"

namespace quav {

namespace {

// One row: two or more numbers; the one at index 1 goes to `out`. The
// others are only checked, never converted: nothing reads them.
bool read_row(JsonScanner& s, SampleBuffer& out) {
    if (!s.eat('[')) return false;
    // Zeroed only so that GCC 11, which cannot see that the field read is
    // the one written, does not warn.
    JsonNumber n{};
    for (int index = 0;; ++index) {
        if (!s.skip_blank() || !s.number(n, index == 1)) return false;
        if (index == 1) {
            if (n.is_integer) out.push_integer(n.integer);
            else out.push_real(n.real);
        }
        if (!s.skip_blank()) return false;
        const char c = s.peek();
        s.advance();
        if (c == ']') return index >= 1;
        if (c != ',') return false;
    }
}

}  // namespace

bool read_history_rows(const char* begin, const char* end, SampleBuffer& out, std::size_t& count) {
    // Read apart first: a declined answer must leave the earlier samples
    // untouched, element type included.
    SampleBuffer answer;
    std::size_t rows = 0;
    JsonScanner s(begin, end, true);
    if (!s.eat('[') || !s.skip_blank()) return false;
    if (s.peek() == ']') {
        s.advance();
    } else {
        for (;;) {
            if (!read_row(s, answer)) return false;
            ++rows;
            if (!s.skip_blank()) return false;
            const char c = s.peek();
            s.advance();
            if (c == ']') break;
            if (c != ',') return false;
        }
    }
    if (!s.skip_blank() || !s.at_end()) return false;
    out.append(std::move(answer));
    count += rows;
    return true;
}

}  // namespace quav
