// Fuzz target: what a router sends back. The same bytes are read as an SSDP answer, as a
// SOAP answer (fault, answer values, a mapping entry), as a device description and as a PCP
// MAP answer (whose nonce is taken from the input itself, so that answers passing every test
// are reached), and as a control URL for the PCP router address.
//
// Properties: nothing throws; a location is one trimmed line, and one accepted for a sender
// names that sender as its host (for the base URL and the PCP router address alike); a fault
// code is a non-empty word and its description one line; a mapping entry is found or absent,
// never both, and ours only naming a port of ours; a matching service has a control URL and a
// type that contains the match text; a PCP answer gives a port other than 0 and an address
// text that reads back as an address; a router address is one that inet_aton accepts.
//
// Seeds: the replies recorded from a real router (tests/data/router, listed by its index.json)
// are read from there, and tests/fuzz/corpus/router_replies keeps only inputs of our own (edge
// cases and inputs that once failed).
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "fuzz/fuzz_support.h"
#include "reachability/device_description.h"
#include "reachability/ipv4_strategy.h"
#include "reachability/pcp.h"
#include "reachability/soap.h"
#include "reachability/ssdp.h"

using namespace pagora;
using namespace pagora::reachability;

namespace {

// The recorded replies as one comma-separated list of paths; empty when the index is missing.
std::string recorded_replies() {
    const std::filesystem::path dir = PAGORA_ROUTER_DATA;
    std::ifstream in(dir / "index.json");
    const auto index = nlohmann::json::parse(in, nullptr, false);
    std::string list;
    if (!index.is_object()) return list;
    for (const auto& [name, about] : index.items()) {
        if (name.empty() || name[0] == '_') continue;  // notes about the recording
        if (!list.empty()) list += ',';
        list += (dir / name).string();
    }
    return list;
}

}  // namespace

// Runs before libFuzzer reads its flags: the recorded replies join the seeds as -seed_inputs
// (added to a list given on the command line; a list read from a file is left as it is).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::deque<std::string> texts;
    static std::vector<char*> args;
    const std::string seeds = recorded_replies();
    if (seeds.empty()) {
        std::fprintf(stderr, "no recorded router replies in %s\n", PAGORA_ROUTER_DATA);
        return 0;
    }
    constexpr std::string_view flag = "-seed_inputs=";
    args.assign(*argv, *argv + *argc);
    bool given = false;
    for (char*& a : args) {
        const std::string_view arg(a);
        if (arg.substr(0, flag.size()) != flag) continue;
        given = true;
        if (arg.size() == flag.size())
            a = texts.emplace_back(std::string(flag) + seeds).data();
        else if (arg[flag.size()] != '@')
            a = texts.emplace_back(std::string(arg) + "," + seeds).data();
    }
    if (!given) args.push_back(texts.emplace_back(std::string(flag) + seeds).data());
    *argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    *argv = args.data();
    return 0;
}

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
    // A lookup's answer for this host's server port 8765, with 45001 served before.
    const MappingEntry entry = read_mapping_entry(std::string(input), "192.168.77.2", 8765, {45001});
    FUZZ_CHECK(!(entry.found && entry.absent), input);
    FUZZ_CHECK(entry.found || !(entry.named || entry.mine || entry.ours), input);
    FUZZ_CHECK(entry.internal_port >= 0 && entry.internal_port <= 65535, input);
    FUZZ_CHECK(!entry.ours || (entry.named && (entry.internal_port == 8765 || entry.internal_port == 45001)), input);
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
