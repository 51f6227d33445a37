#include "remote/offer_origin.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>

namespace pagora::remote {

namespace {

// --- addresses ---------------------------------------------------------------------------

struct Net6 {
    std::array<std::uint8_t, 16> base;
    int bits;
};

bool in_net(const std::uint8_t* a, const std::uint8_t* base, int bits) {
    for (int i = 0; i < bits / 8; ++i)
        if (a[i] != base[i]) return false;
    if (bits % 8) {
        const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
        if ((a[bits / 8] & mask) != (base[bits / 8] & mask)) return false;
    }
    return true;
}

std::array<std::uint8_t, 16> v6(const char* text) {
    std::array<std::uint8_t, 16> a{};
    ::inet_pton(AF_INET6, text, a.data());
    return a;
}

bool v4_not_global(const std::uint8_t* a) {
    struct Net4 {
        std::uint8_t b0, b1, b2, b3;
        int bits;
    };
    static constexpr Net4 NETS[] = {
        {0, 0, 0, 0, 8},       {10, 0, 0, 0, 8},       {127, 0, 0, 0, 8},    {169, 254, 0, 0, 16},
        {172, 16, 0, 0, 12},   {192, 0, 2, 0, 24},     {192, 168, 0, 0, 16}, {198, 18, 0, 0, 15},
        {198, 51, 100, 0, 24}, {203, 0, 113, 0, 24},   {240, 0, 0, 0, 4},    {255, 255, 255, 255, 32},
    };
    for (const auto& n : NETS) {
        const std::uint8_t base[4] = {n.b0, n.b1, n.b2, n.b3};
        if (in_net(a, base, n.bits)) return true;
    }
    // 192.0.0.0/24, except the two globally reachable anycast addresses in it.
    if (a[0] == 192 && a[1] == 0 && a[2] == 0) return a[3] != 9 && a[3] != 10;
    return false;
}

bool v6_not_global(const std::uint8_t* a) {
    static const Net6 NETS[] = {
        {v6("::1"), 128},        {v6("::"), 128},        {v6("::ffff:0:0"), 96}, {v6("64:ff9b:1::"), 48},
        {v6("100::"), 64},       {v6("2001:db8::"), 32}, {v6("2002::"), 16},     {v6("3fff::"), 20},
        {v6("fc00::"), 7},       {v6("fe80::"), 10},
    };
    for (const auto& n : NETS)
        if (in_net(a, n.base.data(), n.bits)) return true;
    static const Net6 iana = {v6("2001::"), 23};
    if (!in_net(a, iana.base.data(), iana.bits)) return false;
    // Inside 2001::/23, these are globally reachable.
    static const Net6 global[] = {
        {v6("2001:1::1"), 128}, {v6("2001:1::2"), 128}, {v6("2001:3::"), 32},
        {v6("2001:4:112::"), 48}, {v6("2001:20::"), 28}, {v6("2001:30::"), 28},
    };
    for (const auto& n : global)
        if (in_net(a, n.base.data(), n.bits)) return false;
    return true;
}

// --- the candidate pattern ---------------------------------------------------------------

// One code point of valid or invalid UTF-8 (an invalid byte reads as itself, U+FFFD-like).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) {
            len = 1;
            return 0xFFFD;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    len = static_cast<std::size_t>(n);
    return n == 1 && b >= 0x80 ? 0xFFFD : c;
}

// The white space of the pattern language (str.isspace).
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}
bool is_digit(char32_t c) { return c < 0x80 ? (c >= '0' && c <= '9') : u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
bool is_word(char32_t c) {
    if (c < 0x80) return std::isalnum(static_cast<int>(c)) || c == '_';
    const auto t = u_charType(static_cast<UChar32>(c));
    return (t >= U_UPPERCASE_LETTER && t <= U_OTHER_LETTER) || (t >= U_DECIMAL_DIGIT_NUMBER && t <= U_OTHER_NUMBER);
}

// The longest run from `i` whose code points pass `pred`; its end.
template <class Pred>
std::size_t run(std::string_view s, std::size_t i, Pred pred) {
    while (i < s.size()) {
        std::size_t len = 1;
        if (!pred(decode(s, i, len))) break;
        i += len;
    }
    return i;
}

// Matches the candidate pattern at `i` (just after "candidate:"); the end of the match and
// the address, or nothing. Each run is the longest one, as the pattern's runs are all
// followed by a character they cannot hold. `first_end` is where the first run ended: a
// start inside that run gives the same outcome, so a failed search goes on from there.
bool match_at(std::string_view s, std::size_t i, std::size_t& end, std::string_view& addr, std::size_t& first_end) {
    first_end = run(s, i, [](char32_t c) { return !is_space(c); });
    auto nonspace = [](char32_t c) { return !is_space(c); };
    auto token = [&](auto pred) {
        const std::size_t e = run(s, i, pred);
        if (e == i) return false;
        i = e;
        return true;
    };
    auto lit = [&](std::string_view l) {
        if (s.substr(i, l.size()) != l) return false;
        i += l.size();
        return true;
    };
    if (!token(nonspace) || !lit(" ") || !token(is_digit) || !lit(" ") || !token(nonspace) || !lit(" ") ||
        !token(is_digit) || !lit(" "))
        return false;
    const std::size_t a = i;
    if (!token(nonspace)) return false;
    addr = s.substr(a, i - a);
    if (!lit(" ") || !token(is_digit) || !lit(" typ ") || !token(is_word)) return false;
    end = i;
    return true;
}

std::string joined(const std::set<std::string>& items) {
    std::string out;
    for (const auto& a : items) {
        if (!out.empty()) out += ",";
        out += a;
    }
    return out;
}

}  // namespace

AddressScope address_scope(std::string_view text) {
    // The parser reads up to a NUL: text holding one is no address.
    if (text.find('\0') != std::string_view::npos || text.size() > 100) return AddressScope::invalid;
    std::string s(text);
    if (s.find(':') != std::string::npos) {
        if (auto pct = s.find('%'); pct != std::string::npos) {
            if (pct + 1 == s.size() || s.find('%', pct + 1) != std::string::npos) return AddressScope::invalid;
            s.resize(pct);
        }
        std::uint8_t a[16];
        if (::inet_pton(AF_INET6, s.c_str(), a) != 1) return AddressScope::invalid;
        return v6_not_global(a) ? AddressScope::lan : AddressScope::global;
    }
    std::uint8_t a[4];
    if (::inet_pton(AF_INET, s.c_str(), a) != 1) return AddressScope::invalid;
    return v4_not_global(a) ? AddressScope::lan : AddressScope::global;
}

std::string _offer_origin(std::string_view offer_sdp) {
    const std::string_view text = offer_sdp.substr(0, OFFER_ORIGIN_MAX);
    static constexpr std::string_view KEY = "candidate:";
    std::set<std::string> outside, lan;
    bool mdns = false;
    std::size_t pos = 0;
    while ((pos = text.find(KEY, pos)) != std::string_view::npos) {
        std::size_t end = 0, first_end = 0;
        std::string_view addr;
        if (!match_at(text, pos + KEY.size(), end, addr, first_end)) {
            pos = std::max(pos + 1, first_end);
            continue;
        }
        pos = end;
        if (addr.ends_with(".local")) {
            mdns = true;
            continue;
        }
        switch (address_scope(addr)) {
            case AddressScope::lan: lan.emplace(addr); break;
            case AddressScope::global: outside.emplace(addr); break;
            case AddressScope::invalid: break;
        }
    }
    std::string out;
    if (!outside.empty()) out = "外部 " + joined(outside);
    if (!lan.empty()) out += (out.empty() ? "" : " / ") + std::string("LAN ") + joined(lan);
    if (out.empty() && mdns) out = "LAN(mDNS秘匿)";
    return out.empty() ? "不明" : out;
}

}  // namespace pagora::remote
