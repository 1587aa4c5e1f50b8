#include "readers/readers.hpp"
#include "readers/json_scan.hpp"

#include <cstring>
#include <string_view>

namespace quav {

namespace {

void push(SampleBuffer& out, const JsonNumber& n) {
    if (n.is_integer) out.push_integer(n.integer);
    else out.push_real(n.real);
}

// One point's samples; false on anything but a non-empty array of numbers.
bool read_point(JsonScanner& s, SampleBuffer& out, std::size_t& count) {
    if (!s.eat('[') || !s.skip_blank() || s.peek() == ']') return false;
    // The reals of a window go straight into the buffer's memory, a stretch
    // at a time; anything else is pushed the ordinary way.
    constexpr std::size_t stretch = 1 << 14;
    std::uint64_t* at = nullptr;
    std::uint64_t* stop = nullptr;
    std::size_t taken = 0;
    auto take = [&](const JsonNumber& n) {
        ++taken;
        if (!n.is_integer && at != stop) {
            std::memcpy(at++, &n.real, sizeof n.real);
            return;
        }
        if (at) out.end_reals(at);
        at = stop = nullptr;
        if (!n.is_integer && out.takes_reals_in_place()) {
            at = out.reals_in_place(stretch);
            stop = at + stretch;
            std::memcpy(at++, &n.real, sizeof n.real);
        } else {
            push(out, n);
        }
    };
    const bool read = s.numbers_to_close(take);
    if (at) out.end_reals(at);
    count += taken;
    return read;
}

bool read_points(JsonScanner& s, SampleBuffer& out, std::size_t& points, std::size_t& samples) {
    // An empty ClearData gives numpy a one-dimensional array; that and
    // every other odd shape are the straightforward route's.
    if (!s.eat('[') || !s.skip_blank() || s.peek() == ']') return false;
    for (;;) {
        std::size_t count = 0;
        if (!read_point(s, out, count)) return false;
        if (points != 0 && count != samples) return false;
        samples = count;
        ++points;
        if (!s.skip_blank()) return false;
        const char c = s.peek();
        s.advance();
        if (c == ']') return true;
        if (c != ',') return false;
    }
}

}  // namespace

bool read_clear_data(const char* begin, const char* end, SampleBuffer& out, std::size_t& points,
                     std::size_t& samples) {
    // The buffer grows with what is read, never with what the rest of the
    // body merely looks like: commas inside texts count for nothing.
    JsonScanner s(begin, end);
    if (!s.eat('{')) return false;
    bool found = false;
    points = samples = 0;
    for (;;) {
        std::string_view key;
        if (!s.skip_blank() || !s.plain_string(key) || !s.eat(':')) return false;
        if (key == "ClearData") {
            // json.loads keeps the last of repeated keys; not worth copying.
            if (found) return false;
            found = true;
            if (!read_points(s, out, points, samples)) return false;
        } else if (!s.skip_value()) {
            return false;
        }
        if (!s.skip_blank()) return false;
        const char c = s.peek();
        s.advance();
        if (c == '}') break;
        if (c != ',') return false;
    }
    return found && s.skip_blank() && s.at_end();
}

}  // namespace quav
