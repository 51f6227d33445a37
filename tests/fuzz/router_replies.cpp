// Fuzz target: what a router sends back. The same bytes are read as an SSDP answer, as a
// SOAP answer (fault, answer values), as a device description and as a PCP MAP answer (whose
// nonce is taken from the input itself, so that answers passing every test are reached), and
// as a control URL for the PCP router address.
//
// Properties: nothing throws; a location is one trimmed line, and one accepted for a sender
// names that sender as its host (for the base URL and the PCP router address alike); a fault
// code is a non-empty word and its description one line; a matching service has a control URL
// and a type that contains the match text; a PCP answer gives a port other than 0 and an
// address text that reads back as an address; a router address is one that inet_aton accepts.
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/text.h"
#include "fuzz/fuzz_support.h"
#include "reachability/device_description.h"
#include "reachability/pcp.h"
#include "reachability/soap.h"
#include "reachability/ssdp.h"

using namespace pagora;
using namespace pagora::reachability;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto loc = ssdp_location(input)) {
        FUZZ_CHECK(is_valid_utf8(*loc), *loc);
        FUZZ_CHECK(loc->find("\r\n") == std::string::npos, *loc);
        FUZZ_CHECK(loc->empty() || (loc->front() != ' ' && loc->back() != ' '), *loc);
        // A location accepted for the answer of 192.168.77.1 leads there and nowhere else:
        // its base URL and the router address taken from it name that host.
        if (location_names_sender(*loc, "192.168.77.1")) {
            FUZZ_CHECK(_pcp_gateway_ip(*loc) == "192.168.77.1", *loc);
            const std::string base = base_url_of(*loc);
            FUZZ_CHECK(base.size() >= 19 && base.compare(7, 12, "192.168.77.1") == 0, base);
            FUZZ_CHECK(base.size() == 19 || base[19] == ':' || base[19] == '?' || base[19] == '#', base);
        }
        FUZZ_CHECK(!location_names_sender(*loc, ""), *loc);
    }

    if (auto f = _upnp_fault(input)) {
        FUZZ_CHECK(!f->code.empty(), input);
        FUZZ_CHECK(f->code.find_first_of("<>/ \n") == std::string::npos, f->code);
        FUZZ_CHECK(f->description.find('\n') == std::string::npos, f->description);
        FUZZ_CHECK(is_valid_utf8(f->code) && is_valid_utf8(f->description), input);
    }
    const std::string ext = element_text(input, "NewExternalIPAddress");
    FUZZ_CHECK(is_valid_utf8(ext) && ext.find('\n') == std::string::npos, ext);

    for (const char* match : {"WANIPv6FirewallControl", "WANIPConnection"}) {
        if (auto s = find_service(input, match)) {
            FUZZ_CHECK(!s->first.empty(), input);
            FUZZ_CHECK(s->second.find(match) != std::string::npos, s->second);
        }
    }

    PcpNonce nonce{};
    if (size >= 36) std::memcpy(nonce.data(), data + 24, nonce.size());
    if (auto a = pcp_parse_answer(input, nonce)) {
        FUZZ_CHECK(size >= PCP_MAP_SIZE && a->second > 0 && a->second <= 65535, input);
        unsigned char buf[16];
        FUZZ_CHECK(inet_pton(AF_INET, a->first.c_str(), buf) == 1 || inet_pton(AF_INET6, a->first.c_str(), buf) == 1,
                   a->first);
    }

    const std::string url(input.substr(0, 512));
    const std::string gw = _pcp_gateway_ip(url);
    if (!gw.empty()) {
        in_addr a{};
        FUZZ_CHECK(inet_aton(gw.c_str(), &a) != 0, gw);
    }
    return 0;
}
