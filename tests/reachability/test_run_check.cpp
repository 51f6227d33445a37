// The run check: router work that is no longer wanted sends nothing more and cuts a request
// under way short (SSDP, SOAP and PCP alike).
#include <gtest/gtest.h>

#include "reachability/pcp.h"
#include "reachability/run_check.h"
#include "reachability/soap.h"
#include "reachability/ssdp.h"
#include "router_fakes.h"

using namespace pagora;
using namespace pagora::reachability;
using pagora::testing::HttpReply;
using pagora::testing::HttpRequestSeen;
using pagora::testing::LoopbackHttp;
using pagora::testing::LoopbackUdp;
using pagora::testing::router_data;

// A RunCheck that says the run is no longer wanted: nothing more is sent, and a request under
// way is cut short (not waited out to its time-out).
TEST(RunCheck, WorkNoLongerWantedEndsEarly) {
    {
        LoopbackUdp responder([](const std::string&) { return std::vector<std::string>{}; });
        SsdpTarget target{"127.0.0.1", responder.port(), [] { return std::string("127.0.0.1"); }};
        LoopbackHttp router([](const HttpRequestSeen&) { return HttpReply{200, router_data("soap-AddPortMapping-ok.xml")}; });
        RunCheck stopped([] { return false; });
        EXPECT_FALSE(router_work_wanted());
        EXPECT_EQ(ssdp_search(ST_WANIP, 0.5, target), "");
        EXPECT_THROW(_upnp_soap(router.url("/ctl"), "urn:x:1", "AddPortMapping"), RouterWorkStopped);
        EXPECT_EQ(pcp_map_at("127.0.0.1", responder.port(), "127.0.0.1", 8765, 7200, 0.5),
                  std::make_pair(std::string(), 0));
        EXPECT_TRUE(responder.seen().empty());
        EXPECT_TRUE(router.seen().empty());
    }
    EXPECT_TRUE(router_work_wanted());  // the check ends with its scope

    // A request whose answer is slow: the check says no while it waits.
    LoopbackHttp slow([](const HttpRequestSeen&) {
        HttpReply r{200, router_data("soap-AddPortMapping-ok.xml")};
        r.delay_ms = 1000;
        return r;
    });
    RunCheck check([&] { return slow.seen().empty(); });  // stopped once the router has the request
    EXPECT_THROW(_upnp_soap(slow.url("/ctl"), "urn:x:1", "AddPortMapping"), RouterWorkStopped);
    EXPECT_EQ(slow.seen().size(), 1u);
}
