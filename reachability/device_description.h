// The device description: the XML document an SSDP answer's LOCATION names, read over HTTP
// (router_http.h) for a service's control URL and type. The document is bounded in size; no
// DTD is read and no entity other than XML's five is expanded.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pagora::reachability {

// Longest device description read.
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 256 * 1024;

// (control URL, base URL, service type); all empty when nothing matched.
struct ServiceTriple {
    std::string control_url;
    std::string base_url;
    std::string service_type;
    bool empty() const { return control_url.empty(); }
};

// Scheme, host and port of a location: its first three "/"-separated pieces joined again.
std::string base_url_of(std::string_view location);
// The base URL followed by the control URL, with one "/" between them unless the control
// URL begins with one.
std::string join_control_url(std::string_view base_url, std::string_view control_url);

// The control URL and service type of the first `service` element, in document order, whose
// type contains `match` and whose control URL is not empty; nothing when the document is not
// well-formed XML or no service matches. Tags compare by local name.
std::optional<std::pair<std::string, std::string>> find_service(std::string_view xml, std::string_view match);

// Fetches the description at `location` and finds the service; empty for every failure.
// Never throws.
ServiceTriple _upnp_get_control_url(const std::string& location, const std::string& service_match = "WANIPv6FirewallControl");

}  // namespace pagora::reachability
