// The device description: base and control URLs, the service found in a description, and
// the description fetched from a loopback stand-in serving a real router daemon's document.
#include <gtest/gtest.h>

#include "reachability/device_description.h"
#include "reachability/ssdp.h"
#include "router_fakes.h"

using namespace pagora;
using namespace pagora::reachability;
using pagora::testing::HttpReply;
using pagora::testing::HttpRequestSeen;
using pagora::testing::LoopbackHttp;
using pagora::testing::router_data;

// Checks how a UPnP description is turned into a control URL, from the string helpers up to a
// fetch over HTTP. The helpers and find_service run directly on literals and on the recorded
// document, while _upnp_get_control_url runs against LoopbackHttp servers whose handlers choose
// the reply. A lookup that finds nothing gives an empty optional and a failed fetch an empty
// triple, so successful lookups are asserted before they are dereferenced. The tests share no
// state and need no order.
TEST(Description, BaseAndJoinedUrls) {
    EXPECT_EQ(base_url_of("http://192.168.77.1:5000/rootDesc.xml"), "http://192.168.77.1:5000");
    EXPECT_EQ(base_url_of("http://192.168.77.1:5000"), "http://192.168.77.1:5000");
    // Without a scheme there is nothing to cut, so the input comes back unchanged.
    EXPECT_EQ(base_url_of("nohost"), "nohost");
    EXPECT_EQ(join_control_url("http://h:1", "/ctl/IPConn"), "http://h:1/ctl/IPConn");
    EXPECT_EQ(join_control_url("http://h:1", "ctl/IPConn"), "http://h:1/ctl/IPConn");
    EXPECT_EQ(join_control_url("http://h:1", "http://other/ctl"), "http://h:1/http://other/ctl");
}

TEST(Description, ServiceOfTheRecordedRouter) {
    const std::string desc = router_data("rootDesc.xml");
    // The short name is matched inside the full service type; the result holds the control URL
    // first and the type second.
    auto fw = find_service(desc, "WANIPv6FirewallControl");
    ASSERT_TRUE(fw);
    EXPECT_EQ(fw->first, "/ctl/IP6FCtl");
    EXPECT_EQ(fw->second, "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1");
    // Listed as version 2: the version-2 type is what the actions name.
    auto ip = find_service(desc, "WANIPConnection");
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->first, "/ctl/IPConn");
    EXPECT_EQ(ip->second, "urn:schemas-upnp-org:service:WANIPConnection:2");
    EXPECT_FALSE(find_service(desc, "WANPPPConnection"));
}

TEST(Description, Cases) {
    // The first service has an empty controlURL and the second has none, so both are passed over.
    // The third has two, and the last one wins: "/later", not "/first". URLBase does not affect
    // the result.
    const std::string plain =
        "<root><URLBase>http://10.9.9.9:1/</URLBase><device><serviceList>"
        "<service><serviceType>urn:x:WANIPConnection:1</serviceType><controlURL></controlURL></service>"
        "<service><serviceType>urn:x:WANIPConnection:1</serviceType></service>"
        "<service><serviceType>urn:x:WANIPConnection:1</serviceType><controlURL>/first</controlURL>"
        "<controlURL>/later</controlURL></service></serviceList></device></root>";
    // The same service with a namespace prefix on each element; the prefix must not count as part
    // of the name, or this would find nothing.
    const std::string spaced =
        "<?xml version=\"1.0\"?><d:root xmlns:d=\"urn:schemas-upnp-org:device-1-0\"><d:device><d:serviceList>"
        "<d:service><d:serviceType>urn:x:WANIPConnection:1</d:serviceType><d:controlURL>/later</d:controlURL>"
        "</d:service></d:serviceList></d:device></d:root>";
    auto a = find_service(plain, "WANIPConnection");
    auto b = find_service(spaced, "WANIPConnection");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->first, "/later");
    // Case-sensitive names and match text; entities beyond XML's own are not expanded.
    EXPECT_FALSE(find_service("<root><Service><serviceType>WANIPConnection</serviceType><controlURL>/c</controlURL>"
                              "</Service></root>",
                              "WANIPConnection"));
    EXPECT_FALSE(find_service(plain, "wanipconnection"));
    // Truncated XML gives an empty result, as does empty input below.
    EXPECT_FALSE(find_service("<root><service>", "WANIPConnection"));
    EXPECT_FALSE(find_service("", "WANIPConnection"));
    // The type matches only as a substring, after &amp;amp; has become &. CDATA keeps its bare &
    // as it is.
    auto escaped = find_service("<root><service><serviceType>A&amp;WANIPConnection</serviceType>"
                                "<controlURL><![CDATA[/c?a=1&b=2]]></controlURL></service></root>",
                                "WANIPConnection");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->second, "A&WANIPConnection");
    EXPECT_EQ(escaped->first, "/c?a=1&b=2");
    // If &e; were expanded, the type would match and a result would come back.
    auto dtd = find_service("<!DOCTYPE r [<!ENTITY e \"WANIPConnection\">]><root><service><serviceType>&e;"
                            "</serviceType><controlURL>/c</controlURL></service></root>",
                            "WANIPConnection");
    EXPECT_FALSE(dtd);
}

TEST(Description, FetchedOverHttp) {
    LoopbackHttp router([](const HttpRequestSeen& r) {
        // rfind at position 0 is a prefix test, and the trailing space makes the path match whole.
        if (r.head.rfind("GET /rootDesc.xml ", 0) == 0) return HttpReply{200, router_data("rootDesc.xml")};
        return HttpReply{404, ""};
    });
    const ServiceTriple t = _upnp_get_control_url(router.url("/rootDesc.xml"));
    // The recorded router also lists WANIPConnection, but the firewall service is the one chosen.
    EXPECT_EQ(t.control_url, "/ctl/IP6FCtl");
    EXPECT_EQ(t.base_url, router.base());
    EXPECT_EQ(t.service_type, ST_WANIPV6_FIREWALL);
    EXPECT_TRUE(_upnp_get_control_url(router.url("/missing.xml")).empty());
    // Only plain HTTP is fetched; redirects are not followed.
    EXPECT_TRUE(_upnp_get_control_url("file:///etc/passwd").empty());
    // The target is the document fetched successfully above, so following the redirect would give
    // a non-empty triple. The handler holds router by reference, so router must outlive this
    // server.
    LoopbackHttp redirect([&](const HttpRequestSeen&) {
        return HttpReply{302, "", "Location: " + router.url("/rootDesc.xml") + "\r\n"};
    });
    EXPECT_TRUE(_upnp_get_control_url(redirect.url("/d.xml")).empty());
    // A description beyond the bound is not read.
    LoopbackHttp huge([](const HttpRequestSeen&) {
        // The spaces alone fill the bound; the two tags add 6 + 7 = 13 bytes beyond it.
        return HttpReply{200, "<root>" + std::string(MAX_DESCRIPTION_BYTES, ' ') + "</root>"};
    });
    EXPECT_TRUE(_upnp_get_control_url(huge.url("/d.xml")).empty());
}
