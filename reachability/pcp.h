// PCP MAP (RFC 6887, version 2): one request that lets the router choose an external TCP
// port for the server, and the validation of its one answer. Keeps no state and logs
// nothing; the IPv4 strategy logs the attempt and its outcome.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pagora::reachability {

inline constexpr int PCP_VERSION = 2;
inline constexpr int OPCODE_MAP = 1;
inline constexpr int PROTO_TCP = 6;
inline constexpr int PCP_PORT = 5351;
inline constexpr int PCP_DEFAULT_LIFETIME = 7200;
inline constexpr double PCP_TIMEOUT_SECONDS = 3.0;
inline constexpr std::size_t PCP_MAP_SIZE = 60;
inline constexpr std::size_t PCP_MAX_MESSAGE = 1100;

using PcpNonce = std::array<unsigned char, 12>;

// The 60-byte MAP request; `internal_ip` must already have passed inet_aton.
std::string pcp_map_request(const PcpNonce& nonce, std::uint32_t internal_ip_be, int internal_port,
                            std::uint32_t lifetime);

// The assigned (address text, port) of an answer to the request with `nonce`, or nothing
// when it fails any test: at least 60 bytes, version 2, byte 1 = 129, result 0, the same
// nonce, an assigned port other than 0.
std::optional<std::pair<std::string, int>> pcp_parse_answer(std::string_view answer, const PcpNonce& nonce);

// The router's IPv4 address from a control URL: the URL's host when inet_aton accepts it,
// else "". Never throws.
std::string _pcp_gateway_ip(const std::string& control_url);

// One MAP exchange with `gateway_ip` at `pcp_port`: ("", 0) for every failure of the
// exchange, and when this thread's run is no longer wanted (RunCheck, run_check.h); only a socket
// that cannot be opened or given its time-out throws.
std::pair<std::string, int> pcp_map_at(const std::string& gateway_ip, int pcp_port, const std::string& internal_ip,
                                       int internal_port, int lifetime, double timeout);

std::pair<std::string, int> _pcp_map(const std::string& gateway_ip, const std::string& internal_ip, int internal_port,
                                     int lifetime = PCP_DEFAULT_LIFETIME);

}  // namespace pagora::reachability
