// Cutting KVDT text into lines and fields, on the raw character buffer of a
// str. Plain C++: no interpreter needed, so it can be tested and fuzzed alone.
//
// Line boundaries are exactly those of str.splitlines(): \n, \r, \r\n (one
// boundary), \v, \f, \x1c, \x1d, \x1e, \x85, and for wider characters also
// U+2028 and U+2029. A boundary at the very end adds no empty line.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvdt::scan {

// A KVDT line: three characters of length, four of field identifier, then
// the content.
inline constexpr std::size_t id_begin = 3;
inline constexpr std::size_t content_begin = 7;

template <class Char>
constexpr bool is_line_break(Char c) noexcept {
    const std::uint32_t u = c;
    switch (u) {
        case 0x0a: case 0x0b: case 0x0c: case 0x0d:
        case 0x1c: case 0x1d: case 0x1e:
        case 0x85:
        case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

// The field identifier at p[0..4) as a number 0..9999 when it is four ASCII
// digits, else -1.
template <class Char>
constexpr int digit_identifier(const Char* p) noexcept {
    const std::uint32_t d0 = static_cast<std::uint32_t>(p[0]) - '0';
    const std::uint32_t d1 = static_cast<std::uint32_t>(p[1]) - '0';
    const std::uint32_t d2 = static_cast<std::uint32_t>(p[2]) - '0';
    const std::uint32_t d3 = static_cast<std::uint32_t>(p[3]) - '0';
    if (d0 > 9 || d1 > 9 || d2 > 9 || d3 > 9) return -1;
    return static_cast<int>(d0 * 1000 + d1 * 100 + d2 * 10 + d3);
}

inline constexpr int record_type_identifier = 8000;

template <class Char>
bool all_ascii(const Char* begin, const Char* end) noexcept {
    for (; begin < end; ++begin) {
        if (static_cast<std::uint32_t>(*begin) >= 0x80) return false;
    }
    return true;
}

namespace detail {

// Finds the next line break in [p, end). `ascii` is cleared when a character
// of 0x80 or above is passed on the way.
inline const unsigned char* next_break(const unsigned char* p, const unsigned char* end, bool& ascii) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        // Flags the bytes below 0x20 or above 0x7f, the only ones that can end
        // a line or make it non-ASCII. The borrow of the subtraction can flag
        // a byte above a flagged one, never one below it, so the lowest flag
        // is exact.
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        const std::uint64_t special = ((w - 0x20 * ones) | w) & highs;
        if (special == 0) {
            p += 8;
            continue;
        }
        if constexpr (std::endian::native == std::endian::little) {
            p += std::countr_zero(special) / 8;
        } else {
            while (*p >= 0x20 && *p < 0x80) ++p;
        }
        const unsigned char c = *p;
        if (is_line_break(c)) return p;
        if (c >= 0x80) ascii = false;
        ++p;
    }
    for (; p < end; ++p) {
        const unsigned char c = *p;
        if (c >= 0x20 && c < 0x80) continue;
        if (is_line_break(c)) return p;
        if (c >= 0x80) ascii = false;
    }
    return p;
}

template <class Char>
const Char* next_break(const Char* p, const Char* end, bool& ascii) noexcept {
    for (; p < end; ++p) {
        const std::uint32_t c = *p;
        if (c < 0x80) {
            if (c < 0x20 && is_line_break(c)) return p;
            continue;
        }
        if (is_line_break(c)) return p;
        ascii = false;
    }
    return p;
}

}  // namespace detail

// Calls on_line(begin, end, ascii) for each line of text[0..length), in
// order, without its line end; `ascii` tells whether the line holds only
// characters below 0x80. Stops early when on_line returns false, and
// returns false then.
template <class Char, class F>
bool for_each_line(const Char* text, std::size_t length, F&& on_line) {
    const Char* p = text;
    const Char* const end = text + length;
    while (p < end) {
        bool ascii = true;
        const Char* line_end = detail::next_break(p, end, ascii);
        const Char* next = line_end;
        if (next < end) {
            ++next;
            if (*line_end == '\r' && next < end && *next == '\n') ++next;
        }
        if (!on_line(p, line_end, ascii)) return false;
        p = next;
    }
    return true;
}

}  // namespace kvdt::scan
