// Text helpers: UTF-8 checks and the escaping of outside text for log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/text.h"

using namespace pagora;

namespace {

// UTF-8 of one code point.
std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// Whether the bytes hold anything that ends a line or reorders text in a viewer: C0, DEL,
// C1 (U+0080-U+009F is C2 80-C2 9F), U+2028/U+2029 and the bidirectional controls.
bool has_line_breaker(const std::string& s) {
    static const char* sequences[] = {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xD8\x9C", "\xE2\x80\x8E", "\xE2\x80\x8F",
                                      "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",
                                      "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9"};
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    }
    for (const char* seq : sequences)
        if (s.find(seq) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(Text, Utf8LeadBytes) {
    // Every code point's shortest form is valid; what the lead-byte table refuses is not.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        ASSERT_TRUE(is_valid_utf8(utf8(cp))) << std::hex << static_cast<std::uint32_t>(cp);
    }
    const char* invalid[] = {
        "\x80", "\xBF", "\xC0\x80", "\xC1\xBF",                   // no lead byte; overlong
        "\xE0\x80\x80", "\xE0\x9F\xBF",                           // overlong
        "\xED\xA0\x80", "\xED\xBF\xBF",                           // surrogates
        "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF",                 // overlong
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",        // past U+10FFFF
        "\xC2", "\xE2\x82", "\xF0\x9F\x98", "\xE2\x28\xA1",    // cut short; not continued
    };
    for (const char* s : invalid) EXPECT_FALSE(is_valid_utf8(s)) << s;
    for (unsigned c = 0; c < 256; ++c) {
        const Utf8Lead& lead = UTF8_LEAD[c];
        EXPECT_EQ(lead.valid, c < 0x80 || (c >= 0xC2 && c <= 0xF4)) << c;
        EXPECT_EQ(lead.more, !lead.valid || c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3) << c;
    }
}

TEST(EscapeForLog, Table) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Pixel 8 / 私の電話 😀", "Pixel 8 / 私の電話 😀"},
        {"C:\\books\\x41", "C:\\books\\x41"},  // backslashes stay as they are
        {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
        {std::string("nul\0!", 5), "nul\\x00!"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"\xC2\x80 \xC2\x85 \xC2\x9F \xC2\xA0", "\\x80 \\x85 \\x9f \xC2\xA0"},  // C1; NBSP is not a control
        {"/x\xE2\x80\xA8[認証] 端末を承認しました: evil", "/x\\u2028[認証] 端末を承認しました: evil"},
        {"para\xE2\x80\xA9", "para\\u2029"},
        {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", "\\u061c\\u200e\\u200f"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
        {"\xE2\x80\x8D\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\x8D\xE2\x81\xA5\xE2\x81\xAA"},  // ZWJ, U+2065, U+206A stay
        {"bad\xFF", "bad" + fffd},
        {"\xE2\x80", fffd + fffd},              // cut off
        {"\xC0\xAF", fffd + fffd},              // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},   // surrogate
        {"\xE2\x80\xA8\xE2", "\\u2028" + fffd},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.in), c.out) << c.in;
}

TEST(EscapeForLog, EveryCodePoint) {
    // Exactly the 65 controls, the two separators and the 12 bidirectional controls are
    // escaped; every other code point comes out as it went in, and nothing that comes out
    // can break or reorder a line.
    std::size_t escaped = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string in = utf8(cp);
        const std::string out = escape_for_log(in);
        ASSERT_FALSE(has_line_breaker(out)) << std::hex << static_cast<std::uint32_t>(cp);
        if (out != in) {
            ++escaped;
            ASSERT_EQ(out.front(), '\\') << std::hex << static_cast<std::uint32_t>(cp);
        }
    }
    EXPECT_EQ(escaped, 65u + 2u + 12u);
}

TEST(Text, SpaceStrippedAsPythonStrips) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" null \r\n", "null"},      {"\t\x1c\x1f" "null", "null"}, {"\xc2\xa0null\xe3\x80\x80", "null"},
        {"\xe2\x80\x8bnull", "\xe2\x80\x8bnull"},  // zero-width space is no white space
        {"", ""},                    {" \xc2\x85 ", ""},            {"a b", "a b"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(strip_text_space(in), want) << in;
}
