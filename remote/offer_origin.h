// Where a device's offer comes from, for the log: the candidate addresses its SDP names,
// sorted into the user's own network and the outside.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pagora::remote {

// The longest offer text read for the summary; the rest is not looked at.
inline constexpr std::size_t OFFER_ORIGIN_MAX = 1024 * 1024;

// Whether an address literal (IPv4 dotted quad or IPv6, with an optional "%zone") lies in
// a range that is not globally reachable: private, link-local, loopback and the other
// special-purpose ranges. Nothing for text that is not an address.
enum class AddressScope { invalid, lan, global };
AddressScope address_scope(std::string_view text);

// "外部 a,b / LAN c,d", "LAN(mDNS秘匿)" or "不明": the connection addresses of every
// "candidate:F C T P ADDR PORT typ TYPE" in the text, each list sorted by character codes
// without repeats; ".local" names only set the mDNS mark; other names are skipped.
std::string _offer_origin(std::string_view offer_sdp);

}  // namespace pagora::remote
