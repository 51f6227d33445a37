// PCP MAP: the request's bytes, the answer's tests, the router address, one exchange with a
// loopback responder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

#include "reachability/pcp.h"
#include "router_fakes.h"

using namespace pagora::reachability;
using pagora::testing::LoopbackUdp;
using pagora::testing::router_data;

namespace {

PcpNonce nonce_of(const std::string& msg) {
    PcpNonce n{};
    std::memcpy(n.data(), msg.data() + 24, n.size());
    return n;
}

std::uint32_t ip_be(const char* text) {
    in_addr a{};
    inet_aton(text, &a);
    return a.s_addr;
}

// A valid answer to `request` assigning `port` at the IPv4-mapped `ip`.
std::string answer_to(const std::string& request, int port, const char* ip) {
    std::string a(PCP_MAP_SIZE, '\0');
    a[0] = 2;
    a[1] = static_cast<char>(129);
    std::memcpy(&a[24], request.data() + 24, 12);
    a[36] = 6;
    a[42] = static_cast<char>(port >> 8);
    a[43] = static_cast<char>(port & 0xFF);
    a[54] = a[55] = static_cast<char>(0xFF);
    const auto be = ip_be(ip);
    std::memcpy(&a[56], &be, 4);
    return a;
}

}  // namespace

TEST(Pcp, RequestMatchesTheRecordedOne) {
    const std::string recorded = router_data("pcp-map-request.bin");
    ASSERT_EQ(recorded.size(), 60u);
    EXPECT_EQ(pcp_map_request(nonce_of(recorded), ip_be("192.168.77.2"), 48000, 7200), recorded);
}

TEST(Pcp, RecordedAnswers) {
    const std::string request = router_data("pcp-map-request.bin");
    const auto a = pcp_parse_answer(router_data("pcp-map-response.bin"), nonce_of(request));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, std::make_pair(std::string("11.77.0.2"), 48000));
    // The answer to another request (its nonce) is not this one's.
    const std::string taken = router_data("pcp-map-response-taken.bin");
    EXPECT_FALSE(pcp_parse_answer(taken, nonce_of(request)));
    EXPECT_EQ(pcp_parse_answer(taken, nonce_of(taken))->second, 48101);
}

TEST(Pcp, AnswerTests) {
    const std::string request = router_data("pcp-map-request.bin");
    const PcpNonce nonce = nonce_of(request);
    const std::string good = answer_to(request, 50000, "203.0.113.9");
    struct Case {
        const char* what;
        std::string answer;
        std::optional<std::pair<std::string, int>> want;
    };
    auto with = [&](std::size_t at, char v) {
        std::string a = good;
        a[at] = v;
        return a;
    };
    std::string zero_addr = good;
    std::memset(&zero_addr[44], 0, 16);
    std::string v6 = good;
    const unsigned char addr6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    std::memcpy(&v6[44], addr6, 16);
    const std::vector<Case> cases = {
        {"exactly 60 bytes", good, std::make_pair(std::string("203.0.113.9"), 50000)},
        {"options after 60 bytes", good + std::string(40, '\x01'), std::make_pair(std::string("203.0.113.9"), 50000)},
        {"59 bytes", good.substr(0, 59), std::nullopt},
        {"the request reflected", with(1, 1), std::nullopt},
        {"result code 2", with(3, 2), std::nullopt},
        {"version 1", with(0, 1), std::nullopt},
        {"nonce off in its last byte", with(35, static_cast<char>(good[35] ^ 1)), std::nullopt},
        {"port 0", with(43, 0).replace(42, 1, 1, '\0'), std::nullopt},
        {"sixteen zero bytes", zero_addr, std::make_pair(std::string("::"), 50000)},
        {"an IPv6 address", v6, std::make_pair(std::string("2001:db8::5"), 50000)},
    };
    for (const auto& c : cases) EXPECT_EQ(pcp_parse_answer(c.answer, nonce), c.want) << c.what;
}

TEST(Pcp, GatewayFromControlUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://192.168.77.1:5000/ctl/IPConn", "192.168.77.1"},
        {"http://198.18.0.1/ctl", "198.18.0.1"},
        {"http://user:pw@198.18.0.1:80/ctl", "198.18.0.1"},
        {"http://router.lan:5000/ctl", ""},
        {"http://[fe80::1]:5000/ctl", ""},
        {"http:///ctl", ""},
        {"/ctl/IPConn", ""},
        {"", ""},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(_pcp_gateway_ip(url), want) << url;
}

TEST(Pcp, ExchangeWithALoopbackResponder) {
    LoopbackUdp router([](const std::string& req) {
        return std::vector<std::string>{answer_to(req, 50321, "203.0.113.9")};
    });
    EXPECT_EQ(pcp_map_at("127.0.0.1", router.port(), "192.168.77.2", 8765, 7200, 3.0),
              std::make_pair(std::string("203.0.113.9"), 50321));
    ASSERT_EQ(router.seen().size(), 1u);
    const std::string req = router.seen()[0];
    ASSERT_EQ(req.size(), 60u);
    EXPECT_EQ(req.substr(0, 24), pcp_map_request(nonce_of(req), ip_be("192.168.77.2"), 8765, 7200).substr(0, 24));
    EXPECT_EQ(static_cast<unsigned char>(req[40]) * 256 + static_cast<unsigned char>(req[41]), 8765);

    // A fresh nonce per request.
    pcp_map_at("127.0.0.1", router.port(), "192.168.77.2", 8765, 7200, 3.0);
    ASSERT_EQ(router.seen().size(), 2u);
    EXPECT_NE(router.seen()[0].substr(24, 12), router.seen()[1].substr(24, 12));
}

TEST(Pcp, NoAnswerOrNoUsableAddress) {
    LoopbackUdp silent([](const std::string&) { return std::vector<std::string>{}; });
    EXPECT_EQ(pcp_map_at("127.0.0.1", silent.port(), "192.168.77.2", 8765, 7200, 0.2), std::make_pair(std::string(), 0));
    EXPECT_EQ(silent.seen().size(), 1u);
    EXPECT_EQ(pcp_map_at("127.0.0.1", silent.port(), "fe80::1", 8765, 7200, 0.2), std::make_pair(std::string(), 0));
    EXPECT_EQ(silent.seen().size(), 1u);  // nothing sent
    LoopbackUdp wrong([](const std::string& req) {
        std::string a = answer_to(req, 50321, "203.0.113.9");
        a[3] = 1;
        return std::vector<std::string>{a, answer_to(req, 50321, "203.0.113.9")};
    });
    // The first datagram decides.
    EXPECT_EQ(pcp_map_at("127.0.0.1", wrong.port(), "192.168.77.2", 8765, 7200, 1.0), std::make_pair(std::string(), 0));
}
