// The host's addresses as devices should see them: the LAN IPv4 address and the global
// IPv6 address; plus the router's external IPv4 address pair and the IPv4 classification
// that the router-reachability service owns.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace pagora {

// Where the routing lookups aim (nothing is ever sent) and where the IPv6 address table
// comes from. The table has one block per interface, blocks separated by a blank line,
// address lines of five white-space-separated fields: kind ("Public", "Temporary", ...)
// first, the address (optionally "%zone") fifth. Nothing means the table failed.
struct AddressEnv {
    std::string ipv4_target = "8.8.8.8";
    std::string ipv6_target = "2001:4860:4860::8888";
    int target_port = 80;
    std::function<std::optional<std::string>()> address_table;  // empty: the kernel's table
};

// Replaces the environment (tests and the test harness point it at loopback).
void set_address_env(AddressEnv env);
AddressEnv address_env();

// The host's outgoing IPv4 address; throws std::system_error when there is no route.
std::string get_local_ip();

// The host's global IPv6 address (a stable address preferred over the temporary one that
// the host uses outgoing), or "". Never throws.
std::string _detect_global_ipv6();

// _detect_global_ipv6() when the configuration's report_ipv6 is on (missing: on), else "".
std::string get_global_ipv6();

// The choice among the table's addresses for the outgoing address `ip` (already checked
// to be non-empty, not link-local and not loopback; zone cut here).
std::string choose_global_ipv6(std::string ip, const std::optional<std::string>& table);

// The kernel's IPv6 address table (/proc/net/if_inet6) in the table form above: kinds
// "Public" (global scope, not temporary), "Temporary" (privacy address) and "Other".
std::optional<std::string> linux_ipv6_address_table();
// The same from the text of an if_inet6 file (for tests).
std::string ipv6_table_from_if_inet6(const std::string& if_inet6);

// Whether `ip` is the dotted text of a globally reachable IPv4 address.
bool _is_global_ipv4(const std::string& ip);

// The router's global IPv4 address and the external port mapped to the server, as the
// router service last learned them: ("", 0) when none. Safe from any thread.
struct ExternalIpv4 {
    std::string ip;
    int port = 0;
};
ExternalIpv4 _external_ipv4();
void set_external_ipv4(const std::string& ip, int port);

// Whether a server could listen on TCP `port` on all IPv4 addresses now: binds a test socket
// and closes it. SO_REUSEADDR is set so that a port whose previous server has just closed
// (connections left in TIME_WAIT) counts as free, while a port with a live listener (on any
// IPv4 address, or dual-stack) does not; so does a port that cannot be bound for another reason.
bool port_available(int port);

}  // namespace pagora
