// SSDP, the device description, SOAP and the fault reader, against loopback stand-ins fed
// with replies recorded from a real router daemon.
#include <gtest/gtest.h>

#include <chrono>

#include "reachability/pcp.h"
#include "reachability/pinhole.h"
#include "reachability/upnp.h"
#include "router_fakes.h"

using namespace pagora;
using namespace pagora::reachability;
using pagora::testing::HttpReply;
using pagora::testing::HttpRequestSeen;
using pagora::testing::LoopbackHttp;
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

// A recorded answer as the router at 127.0.0.1 would send it.
std::string answer_from_loopback(const std::string& file) {
    std::string a = router_data(file);
    a.replace(a.find("192.168.77.1"), 12, "127.0.0.1");
    return a;
}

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

TEST(Description, BaseAndJoinedUrls) {
    EXPECT_EQ(base_url_of("http://192.168.77.1:5000/rootDesc.xml"), "http://192.168.77.1:5000");
    EXPECT_EQ(base_url_of("http://192.168.77.1:5000"), "http://192.168.77.1:5000");
    EXPECT_EQ(base_url_of("nohost"), "nohost");
    EXPECT_EQ(join_control_url("http://h:1", "/ctl/IPConn"), "http://h:1/ctl/IPConn");
    EXPECT_EQ(join_control_url("http://h:1", "ctl/IPConn"), "http://h:1/ctl/IPConn");
    EXPECT_EQ(join_control_url("http://h:1", "http://other/ctl"), "http://h:1/http://other/ctl");
}

TEST(Description, ServiceOfTheRecordedRouter) {
    const std::string desc = router_data("rootDesc.xml");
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
    const std::string plain =
        "<root><URLBase>http://10.9.9.9:1/</URLBase><device><serviceList>"
        "<service><serviceType>urn:x:WANIPConnection:1</serviceType><controlURL></controlURL></service>"
        "<service><serviceType>urn:x:WANIPConnection:1</serviceType></service>"
        "<service><serviceType>urn:x:WANIPConnection:1</serviceType><controlURL>/first</controlURL>"
        "<controlURL>/later</controlURL></service></serviceList></device></root>";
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
    EXPECT_FALSE(find_service("<root><service>", "WANIPConnection"));
    EXPECT_FALSE(find_service("", "WANIPConnection"));
    auto escaped = find_service("<root><service><serviceType>A&amp;WANIPConnection</serviceType>"
                                "<controlURL><![CDATA[/c?a=1&b=2]]></controlURL></service></root>",
                                "WANIPConnection");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->second, "A&WANIPConnection");
    EXPECT_EQ(escaped->first, "/c?a=1&b=2");
    auto dtd = find_service("<!DOCTYPE r [<!ENTITY e \"WANIPConnection\">]><root><service><serviceType>&e;"
                            "</serviceType><controlURL>/c</controlURL></service></root>",
                            "WANIPConnection");
    EXPECT_FALSE(dtd);
}

TEST(Description, FetchedOverHttp) {
    LoopbackHttp router([](const HttpRequestSeen& r) {
        if (r.head.rfind("GET /rootDesc.xml ", 0) == 0) return HttpReply{200, router_data("rootDesc.xml")};
        return HttpReply{404, ""};
    });
    const ServiceTriple t = _upnp_get_control_url(router.url("/rootDesc.xml"));
    EXPECT_EQ(t.control_url, "/ctl/IP6FCtl");
    EXPECT_EQ(t.base_url, router.base());
    EXPECT_EQ(t.service_type, ST_WANIPV6_FIREWALL);
    EXPECT_TRUE(_upnp_get_control_url(router.url("/missing.xml")).empty());
    // Only plain HTTP is fetched; redirects are not followed.
    EXPECT_TRUE(_upnp_get_control_url("file:///etc/passwd").empty());
    LoopbackHttp redirect([&](const HttpRequestSeen&) {
        return HttpReply{302, "", "Location: " + router.url("/rootDesc.xml") + "\r\n"};
    });
    EXPECT_TRUE(_upnp_get_control_url(redirect.url("/d.xml")).empty());
    // A description beyond the bound is not read.
    LoopbackHttp huge([](const HttpRequestSeen&) {
        return HttpReply{200, "<root>" + std::string(MAX_DESCRIPTION_BYTES, ' ') + "</root>"};
    });
    EXPECT_TRUE(_upnp_get_control_url(huge.url("/d.xml")).empty());
}

TEST(Soap, RequestOnTheWire) {
    LoopbackHttp router([](const HttpRequestSeen&) { return HttpReply{200, router_data("soap-GetExternalIPAddress.xml")}; });
    const std::string stype = "urn:schemas-upnp-org:service:WANIPConnection:2";
    const std::string resp = _upnp_soap(router.url("/ctl/IPConn"), stype, "GetExternalIPAddress");
    EXPECT_EQ(element_text(resp, "NewExternalIPAddress"), "11.77.0.2");
    const auto seen = router.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].head.substr(0, seen[0].head.find("\r\n")), "POST /ctl/IPConn HTTP/1.1");
    EXPECT_NE(seen[0].head.find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos);
    EXPECT_NE(seen[0].head.find("\r\nSOAPAction: \"" + stype + "#GetExternalIPAddress\"\r\n"), std::string::npos);
    EXPECT_EQ(seen[0].head.find("Accept:"), std::string::npos);
    EXPECT_EQ(seen[0].head.find("Expect:"), std::string::npos);
    EXPECT_EQ(seen[0].body,
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
              "xmlns:u=\"" + stype + "\"></u:GetExternalIPAddress></s:Body></s:Envelope>");
}

TEST(Soap, ErrorAnswers) {
    struct Case {
        HttpReply reply;
        std::optional<UpnpFault> want;
    };
    const std::vector<Case> cases = {
        {{500, router_data("soap-AddPortMapping-718.xml")}, UpnpFault{"718", "ConflictInMappingEntry"}},
        {{500, router_data("soap-AddPortMapping-606.xml")}, UpnpFault{"606", "Action not authorized"}},
        {{500, router_data("soap-GetSpecificPortMappingEntry-714.xml")}, UpnpFault{"714", "NoSuchEntryInArray"}},
        // An error answer without a fault is a refusal, never a success.
        {{500, ""}, UpnpFault{"HTTP500", ""}},
        {{503, "<html>busy</html>"}, UpnpFault{"HTTP503", ""}},
        {{302, "", "Location: http://127.0.0.1:1/\r\n"}, UpnpFault{"HTTP302", ""}},
        {{200, router_data("soap-AddPortMapping-ok.xml")}, std::nullopt},
    };
    for (const auto& c : cases) {
        LoopbackHttp router([&](const HttpRequestSeen&) { return c.reply; });
        EXPECT_EQ(_upnp_fault(_upnp_soap(router.url("/ctl"), "urn:x:1", "AddPortMapping", "")), c.want)
            << c.reply.status << " " << c.reply.body;
    }
}

TEST(Soap, FailuresThrow) {
    LoopbackHttp closing([](const HttpRequestSeen&) {
        HttpReply r;
        r.close_without_answer = true;
        return r;
    });
    EXPECT_THROW(_upnp_soap(closing.url("/ctl"), "urn:x:1", "A"), RouterHttpError);
    EXPECT_THROW(_upnp_soap("https://127.0.0.1:1/ctl", "urn:x:1", "A"), RouterHttpError);
    EXPECT_THROW(_upnp_soap("ftp://127.0.0.1/ctl", "urn:x:1", "A"), RouterHttpError);
    // A service type or control URL that would split the request is refused before sending.
    auto injected = find_service("<root><service><serviceType>urn:x:WANIPConnection:1&#13;&#10;X-Injected: 1"
                                 "</serviceType><controlURL>/c</controlURL></service></root>",
                                 "WANIPConnection");
    ASSERT_TRUE(injected);
    EXPECT_THROW(_upnp_soap(closing.url("/ctl"), injected->second, "A"), RouterHttpError);
    EXPECT_THROW(_upnp_soap(closing.url("/ctl HTTP/1.0\r\nX: y"), "urn:x:1", "A"), RouterHttpError);
    EXPECT_TRUE(closing.seen().size() == 1u);
    LoopbackHttp huge([](const HttpRequestSeen&) { return HttpReply{200, std::string(MAX_SOAP_BYTES + 1, 'x')}; });
    EXPECT_THROW(_upnp_soap(huge.url("/ctl"), "urn:x:1", "A"), RouterHttpError);
    // An error answer too large to read gives the status as the fault.
    LoopbackHttp huge_error([](const HttpRequestSeen&) { return HttpReply{500, std::string(MAX_SOAP_BYTES + 1, 'x')}; });
    EXPECT_EQ(_upnp_soap(huge_error.url("/ctl"), "urn:x:1", "A"), "<errorCode>HTTP500</errorCode>");
}

TEST(Fault, Reading) {
    struct Case {
        std::string text;
        std::optional<UpnpFault> want;
    };
    const std::vector<Case> cases = {
        {"<errorCode>HTTP500</errorCode>", UpnpFault{"HTTP500", ""}},
        {"<errorCode a=\"1\">718</errorCode><errorDescription x='y'>  Conflict  </errorDescription>",
         UpnpFault{"718", "Conflict"}},
        {"<u:errorCode>718</u:errorCode>", std::nullopt},
        {"<ErrorCode>718</ErrorCode>", std::nullopt},
        {"<errorCode>7 18</errorCode>", std::nullopt},
        {"<errorCode></errorCode><errorCode>606</errorCode>", UpnpFault{"606", ""}},
        {"<errorCode>718</errorCode><errorDescription>two\nlines</errorDescription>", UpnpFault{"718", ""}},
        {"<errorCode>718</errorCode><errorDescription>a\nb</errorDescription><errorDescription>c</errorDescription>",
         UpnpFault{"718", "c"}},
        {"<errorCode>\xE7\x95\xAA\xE5\x8F\xB7_1</errorCode>", UpnpFault{"\xE7\x95\xAA\xE5\x8F\xB7_1", ""}},
        {"<errorCode>\xE3\x80\x80</errorCode>", std::nullopt},  // an ideographic space is no word
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(_upnp_fault(c.text), c.want) << c.text;
    EXPECT_EQ(element_text("<NewExternalIPAddress> 1.2.3.4 </NewExternalIPAddress>", "NewExternalIPAddress"), "1.2.3.4");
    EXPECT_EQ(element_text("<NewExternalIPAddress x=\"1\">1.2.3.4</NewExternalIPAddress>", "NewExternalIPAddress"), "");
    EXPECT_EQ(element_text("<NewExternalIPAddress></NewExternalIPAddress>", "NewExternalIPAddress"), "");
}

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
