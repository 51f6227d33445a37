/*
 * Validates, repairs, decodes, trims and formats text. utf8_seq_len, built on the shared lead-byte
 * table, is the one strict UTF-8 check: is_valid_utf8 stops where it returns 0, while
 * to_valid_utf8 and escape_for_log put a replacement there and go on. utf8_code_point_at and
 * utf8_prefix instead take the length from the lead byte without checking the bytes after it, and
 * strip_text_space relies on the former, so these expect text that has already been validated.
 */
#include "core/text.h"

#include <algorithm>
#include <ctime>

namespace pagora {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const Utf8Lead& lead = UTF8_LEAD[b(i)];
    if (!lead.valid) return 0;
    const std::size_t n = 1 + lead.more;
    if (n == 1) return 1;
    // Must precede the reads below, which would otherwise run past the end on a sequence cut
    // short.
    if (i + n > s.size()) return 0;
    // The lead narrows the range of this byte alone: E0 80 80 fails here because E0 demands at
    // least A0.
    if (b(i + 1) < lead.lo || b(i + 1) > lead.hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_seq_len(s, i);
        if (n == 0) {
            // One U+FFFD stands for one bad byte, so E2 82 without its third byte becomes two of
            // them and the text may grow.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Fills the caller's struct rather than a shared static one, so threads can format times at
    // once.
    localtime_r(&now, &tm);
    char buf[64];
    // strftime returns 0 when the result does not fit the buffer, which gives an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string local_timestamp() { return local_time_text("%Y-%m-%dT%H:%M:%S"); }

char32_t utf8_code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (i + len > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead, and each further byte adds six: for E2 82 AC it
    // is 0x0F, giving 0x2, then 0x82, then 0x20AC.
    char32_t cp = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

std::string utf8_prefix(const std::string& text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A byte that matches no lead pattern counts as one code point, so the loop still
        // advances.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // Clamped so that a sequence cut short at the end cannot carry `i` past the text.
        i = std::min(text.size(), i + len);
        ++count;
    }
    return text.substr(0, i);
}

namespace {

// Code points that end a line in some viewer or reorder what follows them.
bool breaks_log_line(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)   // Cc: C0, DEL, C1
           || cp == 0x2028 || cp == 0x2029            // Zl, Zp
           || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);  // bidirectional controls
}

// `n` must come from utf8_seq_len for the same position, as neither bounds nor byte ranges are
// checked here; the default case is length 4.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

}  // namespace

std::string escape_for_log(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_seq_len(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const char32_t cp = decode_utf8(text, i, n);
        if (!breaks_log_line(cp)) {
            out.append(text.substr(i, n));
        } else if (cp < 0x100) {
            out += "\\x";
            out.push_back(digits[cp >> 4]);
            out.push_back(digits[cp & 0xF]);
        } else {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(cp >> shift) & 0xF]);
        }
        i += n;
    }
    return out;
}

std::string hex_lower(const unsigned char* data, std::size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (std::size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return out;
}

// The result is a view into the caller's bytes and must not outlive them.
std::string_view trim_ascii(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::optional<int> parse_whole_number(std::string_view text) {
    std::string_view t = trim_ascii(text);
    std::size_t i = 0;
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        ++i;
    }
    // Empty text and a lone sign end here, having no digits.
    if (i == t.size()) return std::nullopt;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        v = v * 10 + (t[i] - '0');
        // The bound is one above the largest int so that "-2147483648" gets through; testing after
        // each digit also keeps `v` from overflowing on long input.
        if (v > 2147483648LL) return std::nullopt;
    }
    if (negative) v = -v;
    // Refuses 2147483648 without a minus sign, which the bound in the loop lets pass.
    if (v > 2147483647LL) return std::nullopt;
    return static_cast<int>(v);
}

namespace {

bool is_text_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view strip_text_space(std::string_view text) {
    std::size_t len = 0;
    while (!text.empty() && is_text_space(utf8_code_point_at(text, 0, len))) text.remove_prefix(len);
    while (!text.empty()) {
        // Steps back over continuation bytes to the lead of the last code point: for a trailing C2
        // A0 (U+00A0) it stops at C2, and both bytes are removed together.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_text_space(utf8_code_point_at(text, start, len))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

}  // namespace pagora
