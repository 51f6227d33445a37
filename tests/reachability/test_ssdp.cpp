// SSDP: the search datagram, the LOCATION of an answer, the sender check and the search
// against a loopback responder fed with answers recorded from a real router daemon.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "reachability/ssdp.h"
#include "router_fakes.h"

using namespace pagora;
using namespace pagora::reachability;
using pagora::testing::LoopbackUdp;
using pagora::testing::router_data;

TEST(Ssdp, RequestIsSixCrlfLines) {
    EXPECT_EQ(ssdp_request("urn:schemas-upnp-org:service:WANIPConnection:1"),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
              "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n");
}

TEST(Ssdp, LocationOfAnAnswer) {
    struct Case {
        std::string datagram;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {router_data("ssdp-wanipv6fc1.txt"), "http://192.168.77.1:5000/rootDesc.xml"},
        {router_data("ssdp-igd1.txt"), "http://192.168.77.1:5000/rootDesc.xml"},
        {"HTTP/1.1 200 OK\r\nLocation: http://198.18.0.1:5000/d.xml \r\n\r\n", "http://198.18.0.1:5000/d.xml"},
        {"HTTP/1.1 200 OK\r\nlOcAtIoN:http://198.18.0.1:80/x\r\n", "http://198.18.0.1:80/x"},
        {"HTTP/1.1 200 OK\r\nLOCATION : http://198.18.0.1/x\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLOCATION:\r\nLOCATION: http://198.18.0.1/x\r\n", ""},
        {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", std::nullopt},
        // Split at CR LF only: a bare line feed does not start a line.
        {"HTTP/1.1 200 OK\nLOCATION: http://198.18.0.1/x\r\n", std::nullopt},
        {std::string("LOCATION: http://198.18.0.1/\xff\xfe") + "\r\n", "http://198.18.0.1/\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ssdp_location(c.datagram), c.want) << c.datagram;
}

namespace {

// A recorded answer as the router at 127.0.0.1 would send it.
std::string answer_from_loopback(const std::string& file) {
    std::string a = router_data(file);
    a.replace(a.find("192.168.77.1"), 12, "127.0.0.1");
    return a;
}

}  // namespace

TEST(Ssdp, SearchTakesTheFirstAnswerWithALocation) {
    LoopbackUdp responder([](const std::string&) {
        return std::vector<std::string>{"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", answer_from_loopback("ssdp-wanip1.txt")};
    });
    SsdpTarget target{"127.0.0.1", responder.port(), [] { return std::string("127.0.0.1"); }};
    EXPECT_EQ(ssdp_search(ST_WANIP, 2.0, target), "http://127.0.0.1:5000/rootDesc.xml");
    ASSERT_EQ(responder.seen().size(), 1u);
    EXPECT_EQ(responder.seen()[0], ssdp_request(ST_WANIP));
}

TEST(Ssdp, LocationMustNameTheSender) {
    struct Case {
        std::string location;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"http://192.168.77.1:5000/rootDesc.xml", true},
        {"HTTP://192.168.77.1/rootDesc.xml", true},
        {"http://192.168.77.1", true},
        {"http://192.168.77.1:5000", true},
        {"http://192.168.77.1?desc", true},
        {"http://192.168.77.1#x", true},
        {"http://192.168.77.2:5000/rootDesc.xml", false},
        {"http://192.168.77.10:5000/", false},
        {"http://127.0.0.1:8765/api", false},
        {"http://192.168.77.1@127.0.0.1/", false},
        {"http://user@192.168.77.1/", false},
        {"http://192.168.77.1:5000@127.0.0.1/", false},
        {"http://192.168.77.1\\@127.0.0.1/", false},
        {"http://router.lan:5000/", false},
        {"http://192.168.077.1/", false},
        {"http://192.168.77.1./", false},
        {"http://[::ffff:192.168.77.1]/", false},
        {"http://192.168.77.1:/", false},
        {"http://192.168.77.1:99999/", false},
        {"http://192.168.77.1:5000x/", false},
        {"https://192.168.77.1/", false},
        {"//192.168.77.1/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(location_names_sender(c.location, "192.168.77.1"), c.ok) << c.location;
    EXPECT_FALSE(location_names_sender("http:///", ""));
}

// Answers whose LOCATION names another host (or none) are passed over: the search goes on and
// takes the sender's own answer that follows them.
TEST(Ssdp, AnswersNamingAnotherHostArePassedOver) {
    const std::string forged = "HTTP/1.1 200 OK\r\nST: " + std::string(ST_WANIP) + "\r\nLOCATION: http://127.0.0.2:8765/\r\n\r\n";
    const std::string empty = "HTTP/1.1 200 OK\r\nLOCATION:  \r\n\r\n";
    const std::string genuine = answer_from_loopback("ssdp-wanip1.txt");
    struct Case {
        std::vector<std::string> answers;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{forged, empty, genuine}, "http://127.0.0.1:5000/rootDesc.xml"},
        {{forged, forged}, ""},
        {{empty}, ""},
    };
    for (const auto& c : cases) {
        LoopbackUdp responder([&](const std::string&) { return c.answers; });
        SsdpTarget target{"127.0.0.1", responder.port(), [] { return std::string("127.0.0.1"); }};
        EXPECT_EQ(ssdp_search(ST_WANIP, 0.5, target), c.want) << c.answers.size();
    }
}

TEST(Ssdp, SilenceOrNoUsableLanAddressStillSearches) {
    // The LAN address lookup failing, or a link-local one: the search goes out unbound.
    for (auto local : std::vector<std::function<std::string()>>{
             [] () -> std::string { throw std::runtime_error("no route"); },
             [] { return std::string("169.254.3.4"); }}) {
        LoopbackUdp silent([](const std::string&) { return std::vector<std::string>{}; });
        SsdpTarget target{"127.0.0.1", silent.port(), local};
        EXPECT_EQ(ssdp_search(ST_WANIP, 0.2, target), "");
        EXPECT_EQ(silent.seen().size(), 1u);
    }
}

TEST(Ssdp, EndlessAnswersWithoutLocationAreBounded) {
    LoopbackUdp chatty([](const std::string&) { return std::vector<std::string>(200, "HTTP/1.1 200 OK\r\n\r\n"); });
    SsdpTarget target{"127.0.0.1", chatty.port(), [] { return std::string("127.0.0.1"); }};
    EXPECT_EQ(ssdp_search(ST_WANIP, 0.5, target), "");
}
