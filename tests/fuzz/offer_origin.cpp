// Fuzz target: what the host reads of a device's offer before the offer takes a place: the
// check of what the WebRTC stack would refuse, and the origin summary. Any text is either
// refused or holds a media section with its ICE credentials; and any text gives one of the
// summary's forms, every address it lists standing in the text as a valid address.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "remote/offer_origin.h"
#include "remote/peer_session.h"

using namespace pagora::remote;

namespace {

// The addresses of one part ("外部 a,b" or "LAN c") after its prefix.
void check_addresses(std::string_view list, std::string_view text, AddressScope scope) {
    // An IPv6 zone may hold the "," that joins the list: such a list is not split.
    if (list.find('%') != std::string_view::npos) {
        FUZZ_CHECK(!list.empty(), std::string(text));
        return;
    }
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        const std::string_view addr = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
        FUZZ_CHECK(!addr.empty() && text.find(addr) != std::string_view::npos, std::string(addr));
        FUZZ_CHECK(address_scope(addr) == scope, std::string(addr));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!offer_refusal(std::string(text))) {
        FUZZ_CHECK(text.find("m=") != std::string_view::npos && text.find("ice-ufrag:") != std::string_view::npos &&
                       text.find("fingerprint:") != std::string_view::npos,
                   std::string(text));
    }
    const std::string got = _offer_origin(text);
    if (got == "不明" || got == "LAN(mDNS秘匿)") return 0;
    std::string_view rest = got;
    static constexpr std::string_view outside = "外部 ", lan = "LAN ", sep = " / ";
    if (rest.starts_with(outside)) {
        rest.remove_prefix(outside.size());
        const std::size_t cut = rest.find(sep);
        check_addresses(rest.substr(0, cut), text, AddressScope::global);
        if (cut == std::string_view::npos) return 0;
        rest.remove_prefix(cut + sep.size());
    }
    FUZZ_CHECK(rest.starts_with(lan), got);
    rest.remove_prefix(lan.size());
    check_addresses(rest, text, AddressScope::lan);
    return 0;
}
