// Fuzz target: a datagram on the discovery port. The responder answers a datagram only
// when it fits its buffer and is the probe once ASCII white space around it is removed.
//
// Properties: is_discovery_probe agrees with that rule, also for the input wrapped in
// white space taken from the input; and the answer's writer (json_ascii_spaced) turns any
// JSON value the datagram holds into one ASCII line that reads back as the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/discovery.h"
#include "core/json_text.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace pagora;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool probe_by_rule(std::string_view d) {
    std::size_t b = 0, e = d.size();
    while (b < e && blank(d[b])) ++b;
    while (e > b && blank(d[e - 1])) --e;
    return d.substr(b, e - b) == DISCOVERY_PROBE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const bool probe = is_discovery_probe(datagram);
    FUZZ_CHECK(probe == probe_by_rule(datagram));

    // The input's own blanks around the probe.
    std::string around;
    for (char c : datagram)
        if (blank(c)) around.push_back(c);
    const std::string wrapped = around + std::string(DISCOVERY_PROBE) + around;
    FUZZ_CHECK(is_discovery_probe(wrapped), wrapped);
    FUZZ_CHECK(!is_discovery_probe(around + "x" + std::string(DISCOVERY_PROBE)), around);

    const Json value = Json::parse(datagram, nullptr, false);
    if (!value.is_discarded()) {
        const std::string line = json_ascii_spaced(value);
        for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c < 0x7f, line);
        FUZZ_CHECK(Json::parse(line) == value, line);
    }
    return 0;
}
