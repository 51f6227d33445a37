// SSDP: the search for a router service by UDP multicast. One M-SEARCH datagram, then the
// answers read one datagram each, the whole search bounded by a few time-outs. An answer is
// believed only for the machine that sent it: its LOCATION must name the sender.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pagora::reachability {

inline constexpr const char* SSDP_ADDRESS = "239.255.255.250";
inline constexpr int SSDP_PORT = 1900;
inline constexpr int SSDP_TTL = 2;
inline constexpr std::size_t SSDP_MAX_DATAGRAM = 65507;
// A search ends at the latest after this many datagrams without a usable location...
inline constexpr int SSDP_MAX_DATAGRAMS = 64;
// ...or after this many time-outs' worth of time in all.
inline constexpr int SSDP_TOTAL_TIMEOUTS = 3;

inline constexpr const char* ST_WANIPV6_FIREWALL = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";
inline constexpr const char* ST_WANPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";
inline constexpr const char* ST_WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* ST_IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// The M-SEARCH datagram for a search target: six CR LF-ended lines.
std::string ssdp_request(std::string_view search_target);

// The LOCATION of one answer datagram: the value (trimmed, possibly empty) of the first line
// whose upper-case form begins with "LOCATION:", or nothing when no line does. The datagram
// is read as UTF-8 with undecodable bytes replaced and split at CR LF.
std::optional<std::string> ssdp_location(std::string_view datagram);

// Whether `location` may be fetched for an answer that came from `sender` (the IPv4 address
// in dotted form): a plain http:// URL (scheme in any case) whose host is written exactly as
// `sender`, followed by nothing but an optional port of digits and the path. Anything else
// (another host, a name, user information, an IPv6 literal, another spelling of the address)
// is refused, so that no LAN host can point the program at another machine or at this one.
bool location_names_sender(std::string_view location, std::string_view sender);

// Where a search goes and which LAN address it leaves from (tests aim it at loopback).
struct SsdpTarget {
    std::string address = SSDP_ADDRESS;
    int port = SSDP_PORT;
    // The LAN address to send from; may throw (no route). Empty: the host's get_local_ip.
    std::function<std::string()> local_ip;
};

// One search: the location of the first answer whose LOCATION names its sender, or "" (none in
// time, any failure, the run no longer wanted). Answers whose LOCATION names another host, or
// that have none, are passed over and the search goes on within its bounds. Never throws.
std::string ssdp_search(std::string_view search_target, double timeout, const SsdpTarget& target);

std::string _upnp_ssdp_discover(const std::string& service_type = ST_WANIPV6_FIREWALL, double timeout = 2.0);

}  // namespace pagora::reachability
