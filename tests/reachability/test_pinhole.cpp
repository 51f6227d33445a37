// The IPv6 pinhole's AddPinhole request and its refusals, against a loopback stand-in fed
// with replies recorded from a real router daemon.
#include <gtest/gtest.h>

#include "reachability/pinhole.h"
#include "reachability/router_http.h"
#include "router_fakes.h"

using namespace pagora;
using namespace pagora::reachability;
using pagora::testing::HttpReply;
using pagora::testing::HttpRequestSeen;
using pagora::testing::LoopbackHttp;
using pagora::testing::router_data;

TEST(Pinhole, RequestUsesTheServiceArgumentNames) {
    LoopbackHttp router([](const HttpRequestSeen&) { return HttpReply{200, router_data("soap-AddPinhole-ok.xml")}; });
    const std::string base = router.base();
    EXPECT_NO_THROW(_upnp_add_pinhole(base, "ctl/IP6FCtl", "2001:db8::5", 8765));
    const auto seen = router.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")), "POST /ctl/IP6FCtl HTTP/1.1");
    EXPECT_NE(seen[0].head.find("SOAPAction: \"urn:schemas-upnp-org:service:WANIPv6FirewallControl:1#AddPinhole\""),
              std::string::npos);
    EXPECT_NE(seen[0].body.find("<u:AddPinhole xmlns:u=\"urn:schemas-upnp-org:service:WANIPv6FirewallControl:1\">"
                                "<RemoteHost></RemoteHost><RemotePort>0</RemotePort><InternalClient>2001:db8::5"
                                "</InternalClient><InternalPort>8765</InternalPort><Protocol>6</Protocol>"
                                "<LeaseTime>3600</LeaseTime></u:AddPinhole>"),
              std::string::npos);
}

TEST(Pinhole, RefusalsThrowWithTheirFault) {
    for (const auto& c : std::vector<std::pair<std::string, std::string>>{
             {"soap-AddPinhole-ipv4-606.xml", "UPnP 606 Action not authorized"},
             {"soap-AddPinhole-new-prefixed-names-402.xml", "UPnP 402 Invalid Args"}}) {
        const std::string file = c.first, code = c.second;
        LoopbackHttp router([&](const HttpRequestSeen&) { return HttpReply{500, router_data(file)}; });
        try {
            _upnp_add_pinhole(router.base(), "/ctl", "2001:db8::5", 1);
            ADD_FAILURE() << "accepted";
        } catch (const RouterHttpError& e) {
            EXPECT_EQ(std::string(e.what()), "HTTP Error 500: " + code);
        }
    }
    LoopbackHttp empty([](const HttpRequestSeen&) { return HttpReply{500, ""}; });
    EXPECT_THROW(_upnp_add_pinhole(empty.base(), "/c", "2001:db8::5", 1),
                 RouterHttpError);
}
