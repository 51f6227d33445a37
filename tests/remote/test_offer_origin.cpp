// Where an offer comes from: the candidate addresses of its SDP, sorted into the user's own
// network and the outside.
#include <gtest/gtest.h>

#include "remote/offer_origin.h"

using namespace pagora::remote;

namespace {

std::string cand(const std::string& addr, const std::string& type = "host") {
    return "a=candidate:1 1 udp 2130706431 " + addr + " 50000 typ " + type + "\r\n";
}

}  // namespace

TEST(OfferOrigin, Summaries) {
    struct Case {
        std::string sdp, want;
    };
    const std::vector<Case> cases = {
        {"", "不明"},
        {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "不明"},
        {cand("9b2f1c1e-aaaa.local"), "LAN(mDNS秘匿)"},
        {cand("9b2f1c1e-aaaa.local") + cand("8.8.8.8", "srflx"), "外部 8.8.8.8"},
        {cand("192.168.1.5") + cand("8.8.4.4") + cand("192.168.1.5") + cand("1.1.1.1"),
         "外部 1.1.1.1,8.8.4.4 / LAN 192.168.1.5"},
        {cand("10.0.0.2") + cand("10.0.0.10"), "LAN 10.0.0.10,10.0.0.2"},
        {cand("203.0.113.7") + cand("100.64.0.1"), "外部 100.64.0.1 / LAN 203.0.113.7"},
        {cand("HOST.LOCAL") + cand("example.org"), "不明"},
        {cand("2001:db8::1") + cand("2001:DB8::1") + cand("fe80::1%eth0"), "LAN 2001:DB8::1,2001:db8::1,fe80::1%eth0"},
        {cand("2606:4700::1111"), "外部 2606:4700::1111"},
        {cand("::ffff:8.8.8.8") + cand("2001:1::1") + cand("2001:2::1"), "外部 2001:1::1 / LAN 2001:2::1,::ffff:8.8.8.8"},
        {cand("192.0.0.9") + cand("192.0.0.8") + cand("198.19.255.1") + cand("198.20.0.1"),
         "外部 192.0.0.9,198.20.0.1 / LAN 192.0.0.8,198.19.255.1"},
        // Anywhere in the text, "typ" needed, fields in their places.
        {"xxcandidate:a 1 tcp 5 9.9.9.9 9 typ host", "外部 9.9.9.9"},
        {"candidate:a 1 udp 5 9.9.9.9 9 host", "不明"},
        {"candidate:a x udp 5 9.9.9.9 9 typ host", "不明"},
        {"candidate:a 1 udp 5 9.9.9.9 9 typ ", "不明"},
        {"candidate:a 1 udp 5 01.2.3.4 9 typ host", "不明"},
        {"candidate:candidate:a 1 udp 5 9.9.9.9 9 typ host", "外部 9.9.9.9"},
    };
    for (const auto& c : cases) EXPECT_EQ(_offer_origin(c.sdp), c.want) << c.sdp;
}

TEST(OfferOrigin, LongTextsStayLinear) {
    // Many starts of a candidate inside one long word, and a long line without a match.
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "candidate:";
    EXPECT_EQ(_offer_origin(text + " x udp 5 9.9.9.9 9 typ host"), "不明");
    // The first start takes the whole word as its foundation.
    EXPECT_EQ(_offer_origin(text + " 1 udp 5 9.9.9.9 9 typ host"), "外部 9.9.9.9");
    EXPECT_EQ(_offer_origin(std::string(OFFER_ORIGIN_MAX * 2, 'a') + cand("8.8.8.8")), "不明");
}

TEST(OfferOrigin, AddressScopes) {
    EXPECT_EQ(address_scope("127.0.0.1"), AddressScope::lan);
    EXPECT_EQ(address_scope("255.255.255.255"), AddressScope::lan);
    EXPECT_EQ(address_scope("240.0.0.1"), AddressScope::lan);
    EXPECT_EQ(address_scope("224.0.0.1"), AddressScope::global);
    EXPECT_EQ(address_scope("::1"), AddressScope::lan);
    EXPECT_EQ(address_scope("fd00::1"), AddressScope::lan);
    EXPECT_EQ(address_scope("2002::1"), AddressScope::lan);
    EXPECT_EQ(address_scope("3fff::1"), AddressScope::lan);
    EXPECT_EQ(address_scope("2001:20::1"), AddressScope::global);
    EXPECT_EQ(address_scope("1.2.3"), AddressScope::invalid);
    EXPECT_EQ(address_scope("fe80::1%"), AddressScope::invalid);
    EXPECT_EQ(address_scope(std::string("2001::1\0,", 9)), AddressScope::invalid);
    EXPECT_EQ(address_scope(std::string("8.8.8.8\0", 8)), AddressScope::invalid);
}
