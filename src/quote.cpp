#include "quote.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace pcmflux {

namespace {

struct Range {
    uint32_t lo, hi;
};

constexpr Range kEscaped[] = {
#include "unicode_ranges.inc"
};

// upper_bound finds the first range starting above cp, so only the range before it can contain cp.
// This needs kEscaped sorted by lo and disjoint.
bool needs_escape(uint32_t cp) {
    auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                               [](uint32_t value, const Range& r) { return value < r.lo; });
    return it != std::begin(kEscaped) && cp <= std::prev(it)->hi;
}

// Decodes one UTF-8 sequence at text[i], advancing i. Malformed bytes (which
// the interpreter never hands over) decode as U+FFFD, one byte at a time.
uint32_t next_code_point(std::string_view text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t b0 = byte(i);
    size_t extra = 0;
    uint32_t cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    } else if ((b0 & 0xE0) == 0xC0) {
        // For C3 A9, cp starts as 0x03 and the loop gives (0x03 << 6) | 0x29 = 0xE9.
        extra = 1, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, cp = b0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + extra >= text.size()) {  // truncated sequence
        ++i;
        return 0xFFFD;
    }
    for (size_t k = 1; k <= extra; ++k) {
        const uint8_t b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += extra + 1;
    return cp;
}

}  // namespace

std::string quote_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        const uint32_t cp = next_code_point(text, i);
        switch (cp) {
            // continue here resumes the while loop, so these characters skip the range check
            // below.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (needs_escape(cp)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        } else {
            // Copies the bytes from start to i as given rather than re-encoding cp.
            out.append(text.substr(start, i - start));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace pcmflux
