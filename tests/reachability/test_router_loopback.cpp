// The router searches end to end on loopback: an SSDP responder (unicast, aimed at by the
// search) pointing at a description server and SOAP endpoint that answer with a real router
// daemon's replies.
#include <gtest/gtest.h>

#include <memory>

#include "fixtures.h"
#include "reachability/pinhole.h"
#include "reachability/upnp.h"
#include "router_fakes.h"

using namespace pagora;
using namespace pagora::reachability;
using pagora::testing::drain_log;
using pagora::testing::HttpReply;
using pagora::testing::HttpRequestSeen;
using pagora::testing::LoopbackHttp;
using pagora::testing::LoopbackUdp;
using pagora::testing::router_data;

namespace {

// A router: a description at /rootDesc.xml (the recorded one unless replaced) and SOAP
// answers from `soap`; its SSDP responder answers the search targets in `answers_for`.
struct LoopbackRouter {
    std::string description = router_data("rootDesc.xml");
    std::function<HttpReply(const HttpRequestSeen&)> soap = [](const HttpRequestSeen&) {
        return HttpReply{200, router_data("soap-AddPinhole-ok.xml")};
    };
    std::vector<std::string> answers_for;
    // Another LAN host answering first, pointing the search at a service of its choice.
    bool forged_first = false;
    LoopbackHttp http{[this](const HttpRequestSeen& r) {
        if (r.head.rfind("GET /rootDesc.xml ", 0) == 0) return HttpReply{200, description};
        return soap(r);
    }};
    LoopbackUdp ssdp{[this](const std::string& req) {
        std::vector<std::string> out;
        for (const auto& st : answers_for)
            if (req.find("\r\nST: " + st + "\r\n") != std::string::npos) {
                if (forged_first)
                    out.push_back("HTTP/1.1 200 OK\r\nST: " + st + "\r\nLOCATION: http://127.0.0.2:" +
                                  std::to_string(http.port()) + "/rootDesc.xml\r\n\r\n");
                out.push_back("HTTP/1.1 200 OK\r\nST: " + st + "\r\nLOCATION: " + http.url("/rootDesc.xml") + "\r\n\r\n");
            }
        return out;
    }};
    SsdpTarget target() { return {"127.0.0.1", ssdp.port(), [] { return std::string("127.0.0.1"); }}; }
};

}  // namespace

TEST(WanSearch, StepsInOrderAndTheDescriptionsType) {
    LoopbackRouter r;
    r.answers_for = {ST_WANIP};
    const WanService s = discover_wan_ipv4_at(r.target(), 0.2);
    EXPECT_EQ(s.url, r.http.base() + "/ctl/IPConn");
    EXPECT_EQ(s.service_type, "urn:schemas-upnp-org:service:WANIPConnection:2");
    ASSERT_EQ(r.ssdp.seen().size(), 2u);
    EXPECT_EQ(r.ssdp.seen()[0], ssdp_request(ST_WANPPP));
    EXPECT_EQ(r.ssdp.seen()[1], ssdp_request(ST_WANIP));
}

TEST(WanSearch, GatewayDeviceSearchedOncePerStep) {
    LoopbackRouter r;
    r.answers_for = {ST_IGD};
    const WanService s = discover_wan_ipv4_at(r.target(), 0.2);
    EXPECT_EQ(s.url, r.http.base() + "/ctl/IPConn");
    const auto seen = r.ssdp.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2], ssdp_request(ST_IGD));
    EXPECT_EQ(seen[3], ssdp_request(ST_IGD));

    LoopbackRouter none;
    EXPECT_TRUE(discover_wan_ipv4_at(none.target(), 0.1).url.empty());
}

TEST(OpenIpv6, OneLinePerOutcome) {
    struct Case {
        const char* what;
        bool answers;
        std::string description;
        HttpReply reply;
        bool ok;
        std::string line;
    };
    std::string no_firewall = router_data("rootDesc.xml");
    no_firewall.replace(no_firewall.find("WANIPv6FirewallControl:1</serviceType>"), 22, "Layer3Forwarding");
    const std::vector<Case> cases = {
        {"no answer", false, "", {}, false, "[IPv6] UPnP: IPv6ファイアウォール制御対応ルーターが見つかりません"},
        {"no firewall service", true, no_firewall, {}, false, "[IPv6] UPnP: ルーターがIPv6ピンホールに非対応です"},
        {"606 over IPv4", true, "", HttpReply{500, router_data("soap-AddPinhole-ipv4-606.xml")}, false,
         "[IPv6] UPnP: 失敗 (HTTP Error 500: UPnP 606 Action not authorized)"},
        {"500 without a body", true, "", HttpReply{500, ""}, false, "[IPv6] UPnP: 失敗 (HTTP Error 500)"},
        {"accepted", true, "", HttpReply{200, router_data("soap-AddPinhole-ok.xml")}, true,
         "[IPv6] UPnP: TCPポート 8765 を自動開放しました"},
    };
    for (const auto& c : cases) {
        LoopbackRouter r;
        if (c.answers) r.answers_for = {ST_WANIPV6_FIREWALL};
        if (!c.description.empty()) r.description = c.description;
        r.soap = [&](const HttpRequestSeen&) { return c.reply; };
        drain_log();
        EXPECT_EQ(open_ipv6_at("2001:db8::5", 8765, r.target(), 0.2), c.ok) << c.what;
        EXPECT_EQ(drain_log(), std::vector<std::string>{c.line}) << c.what;
    }
}

TEST(OpenIpv6, EachCallSendsTheSameRequestAgain) {
    LoopbackRouter r;
    r.answers_for = {ST_WANIPV6_FIREWALL};
    EXPECT_TRUE(open_ipv6_at("2001:db8::5", 8765, r.target(), 0.2));
    EXPECT_TRUE(open_ipv6_at("2001:db8::5", 8765, r.target(), 0.2));
    drain_log();
    std::vector<std::string> posts;
    for (const auto& s : r.http.seen())
        if (s.head.rfind("POST ", 0) == 0) posts.push_back(s.head.substr(0, s.head.find("\r\n")) + s.body);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0], posts[1]);
    EXPECT_EQ(posts[0].rfind("POST /ctl/IP6FCtl HTTP/1.1", 0), 0u);
}

// Both users of the search pass over an answer that names another host, and the router's own
// answer that follows still opens it.
TEST(ForgedAnswers, TheRoutersOwnAnswerStillCounts) {
    LoopbackRouter r;
    r.forged_first = true;
    r.answers_for = {ST_WANIP, ST_WANIPV6_FIREWALL};
    EXPECT_EQ(discover_wan_ipv4_at(r.target(), 0.5).url, r.http.base() + "/ctl/IPConn");
    drain_log();
    EXPECT_TRUE(open_ipv6_at("2001:db8::5", 8765, r.target(), 0.5));
    EXPECT_EQ(drain_log(), std::vector<std::string>{"[IPv6] UPnP: TCPポート 8765 を自動開放しました"});
}
