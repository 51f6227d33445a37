// Text helpers shared by every subsystem.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pagora {

// What a byte says as the first of a UTF-8 sequence: how many continuation bytes follow it
// (0 for ASCII) and the range the first of them must lie in (the others lie in 0x80-0xBF),
// which leaves out overlong forms, surrogates and code points past U+10FFFF. `valid` is
// false for a byte that begins no sequence (a continuation byte, 0xC0, 0xC1, 0xF5-0xFF).
struct Utf8Lead {
    bool valid = false;
    unsigned char more = 0;
    unsigned char lo = 0x80, hi = 0xBF;
};
// The table of every byte's Utf8Lead, shared by every UTF-8 check of the program.
inline constexpr std::array<Utf8Lead, 256> UTF8_LEAD = [] {
    std::array<Utf8Lead, 256> table{};
    for (unsigned c = 0; c < 0x80; ++c) table[c] = {true, 0, 0x80, 0xBF};
    for (unsigned c = 0xC2; c <= 0xDF; ++c) table[c] = {true, 1, 0x80, 0xBF};
    for (unsigned c = 0xE0; c <= 0xEF; ++c) table[c] = {true, 2, 0x80, 0xBF};
    table[0xE0].lo = 0xA0;  // no overlong forms
    table[0xED].hi = 0x9F;  // no surrogates
    for (unsigned c = 0xF0; c <= 0xF4; ++c) table[c] = {true, 3, 0x80, 0xBF};
    table[0xF0].lo = 0x90;  // no overlong forms
    table[0xF4].hi = 0x8F;  // nothing past U+10FFFF
    return table;
}();

// Returns `s` with every invalid UTF-8 sequence replaced by U+FFFD. File names on Linux
// are bytes; wherever one becomes text (JSON, log lines, titles) it goes through this.
std::string to_valid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// The local time now in a strftime form.
std::string local_time_text(const char* format);
// Local time in the form "%Y-%m-%dT%H:%M:%S".
std::string local_timestamp();

// The code point starting at `s[i]` (i < s.size()) in valid UTF-8, and its length in `len`;
// U+FFFD with length 1 for a sequence cut short by the end of `s`.
char32_t utf8_code_point_at(std::string_view s, std::size_t i, std::size_t& len);

// The first `n` code points of UTF-8 text.
std::string utf8_prefix(const std::string& text, std::size_t n);

// Text from outside (request targets, device names and ids, messages that may quote them)
// made safe for one log line: C0 and C1 controls and DEL become \xHH, the line and
// paragraph separators U+2028/U+2029 and the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069) become \uHHHH, and every byte that is not part of
// valid UTF-8 becomes U+FFFD. Everything else, backslashes included, stays as it is.
std::string escape_for_log(std::string_view text);

// Lowercase hexadecimal of the bytes.
std::string hex_lower(const unsigned char* data, std::size_t len);

// Removes ASCII white space at both ends.
std::string_view trim_ascii(std::string_view s);
// The text without the white space that Python's str.strip() removes at both ends (ASCII
// blanks and controls 0x1C-0x1F, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). The text must be valid UTF-8.
std::string_view strip_text_space(std::string_view text);

// A whole number written as text: ASCII white space around an optional sign and ASCII
// digits, within the range of a 32-bit int. Nothing otherwise.
std::optional<int> parse_whole_number(std::string_view text);

}  // namespace pagora
