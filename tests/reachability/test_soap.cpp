// SOAP: the request on the wire, error answers and failures against a loopback stand-in fed
// with replies recorded from a real router daemon, and the fault reader.
#include <gtest/gtest.h>

#include "reachability/device_description.h"
#include "reachability/soap.h"
#include "router_fakes.h"

using namespace pagora;
using namespace pagora::reachability;
using pagora::testing::HttpReply;
using pagora::testing::HttpRequestSeen;
using pagora::testing::LoopbackHttp;
using pagora::testing::router_data;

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
