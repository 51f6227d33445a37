/*
 * Obtains an external TCP port from the router with a single UDP request and a check of its reply.
 * The exchange draws a fresh nonce, builds the request around it, sends it once, and waits for a
 * datagram in short slices, asking between them whether the run is still wanted. The parser then
 * accepts the bytes only if they carry the same nonce. A separate helper takes the router's
 * address out of a control URL and hands back text that the exchange parses again.
 */
#include "reachability/pcp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "core/unique_fd.h"
#include "reachability/run_check.h"

namespace pagora::reachability {

namespace {

// Writes the high byte first, as the protocol's network order requires on every host: 8080 is
// 0x1F90 and becomes 1F 90. The string must already reach past `at + 1`; nothing here grows it.
void put16(std::string& out, std::size_t at, unsigned v) {
    out[at] = static_cast<char>((v >> 8) & 0xFF);
    out[at + 1] = static_cast<char>(v & 0xFF);
}

// The shifts run 24, 16, 8, 0, so a lifetime of 7200 (0x1C20) is written as 00 00 1C 20.
void put32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// The cast keeps bytes of 0x80 and above positive; where char is signed, an answer's 0x81 would
// otherwise never equal 129.
unsigned byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from `got` until all twelve are filled. Any other error throws, and no request goes
// out with a partly filled nonce.
PcpNonce draw_nonce() {
    PcpNonce n{};
    std::size_t got = 0;
    while (got < n.size()) {
        const ssize_t r = ::getrandom(n.data() + got, n.size() - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "random source");
        }
        got += static_cast<std::size_t>(r);
    }
    return n;
}

}  // namespace

std::string pcp_map_request(const PcpNonce& nonce, std::uint32_t internal_ip_be, int internal_port,
                            std::uint32_t lifetime) {
    // Starting from zeros settles every reserved field, so only the bytes that differ are written
    // below. Bytes 0 to 23 are the common header, the MAP part follows.
    std::string r(PCP_MAP_SIZE, '\0');
    r[0] = static_cast<char>(PCP_VERSION);
    r[1] = static_cast<char>(OPCODE_MAP);
    put32(r, 4, lifetime);
    // The client's address in IPv4-mapped form.
    r[18] = r[19] = static_cast<char>(0xFF);
    // The address is already in network order and is copied as it stands; put32 would swap its
    // bytes on a little-endian machine.
    std::memcpy(&r[20], &internal_ip_be, 4);
    std::memcpy(&r[24], nonce.data(), nonce.size());
    r[36] = static_cast<char>(PROTO_TCP);
    put16(r, 40, static_cast<unsigned>(internal_port) & 0xFFFF);
    // Suggested external port 0 and sixteen zero bytes of suggested address: the router chooses.
    return r;
}

std::optional<std::pair<std::string, int>> pcp_parse_answer(std::string_view a, const PcpNonce& nonce) {
    // Must come first: the reads below go up to byte 59 without a further length test. A longer
    // answer is accepted and its tail ignored.
    if (a.size() < PCP_MAP_SIZE) return std::nullopt;
    if (byte_at(a, 0) != PCP_VERSION) return std::nullopt;
    if (byte_at(a, 1) != (0x80 | OPCODE_MAP)) return std::nullopt;
    if (byte_at(a, 3) != 0) return std::nullopt;
    // The nonce ties the answer to this request, so a late reply to an earlier one is refused.
    if (std::memcmp(a.data() + 24, nonce.data(), nonce.size()) != 0) return std::nullopt;
    // High byte first: 1F 90 gives 31 * 256 + 144 = 8080.
    const int port = static_cast<int>((byte_at(a, 42) << 8) | byte_at(a, 43));
    if (port == 0) return std::nullopt;
    const auto* addr = reinterpret_cast<const unsigned char*>(a.data() + 44);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char text[INET6_ADDRSTRLEN] = {0};
    // An IPv4-mapped address is given as plain dotted text, without the ::ffff: prefix; anything
    // else is written as IPv6.
    if (std::memcmp(addr, mapped, 12) == 0)
        ::inet_ntop(AF_INET, addr + 12, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, addr, text, sizeof text);
    return std::make_pair(std::string(text), port);
}

std::string _pcp_gateway_ip(const std::string& control_url) {
    try {
        // The host as a URL parser gives it: after "scheme://", before the path, query or
        // fragment; without user information and port; lower case.
        const std::size_t colon = control_url.find(':');
        if (colon == std::string::npos || colon == 0) return "";
        for (std::size_t i = 0; i < colon; ++i) {
            const char c = control_url[i];
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
        }
        if (control_url.compare(colon + 1, 2, "//") != 0) return "";
        const std::size_t start = colon + 3;
        std::size_t end = control_url.find_first_of("/?#", start);
        if (end == std::string::npos) end = control_url.size();
        std::string netloc = control_url.substr(start, end - start);
        // The last '@' ends the user information, so an '@' inside a password doesn't cut the host
        // short.
        if (const std::size_t at = netloc.rfind('@'); at != std::string::npos) netloc.erase(0, at + 1);
        if (netloc.empty() || netloc.front() == '[') return "";  // IPv6 literal
        std::string host = netloc.substr(0, netloc.find(':'));
        if (host.empty()) return "";
        for (char& c : host)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        in_addr a{};
        // inet_aton looks up no names, so a URL that names its router by host name yields "".
        if (::inet_aton(host.c_str(), &a) == 0) return "";
        return host;
    } catch (...) {
        return "";
    }
}

std::pair<std::string, int> pcp_map_at(const std::string& gateway_ip, int pcp_port, const std::string& internal_ip,
                                       int internal_port, int lifetime, double timeout) {
    if (!router_work_wanted()) return {"", 0};
    in_addr client{};
    if (::inet_aton(internal_ip.c_str(), &client) == 0) return {"", 0};
    const PcpNonce nonce = draw_nonce();
    const std::string request =
        pcp_map_request(nonce, client.s_addr, internal_port, static_cast<std::uint32_t>(lifetime));

    std::string answer;
    {
        const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s) throw std::system_error(errno, std::generic_category(), "PCP socket");
        // Splits the fraction off the seconds: 2.5 becomes 2 s and 500000 µs.
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout);
        tv.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(tv.tv_sec)) * 1e6);
        if (::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
            ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            throw std::system_error(errno, std::generic_category(), "PCP socket time-out");

        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(static_cast<uint16_t>(pcp_port));
        if (::inet_aton(gateway_ip.c_str(), &dest.sin_addr) == 0) return {"", 0};
        if (::sendto(s.get(), request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dest),
                     sizeof dest) < 0)
            return {"", 0};
        // One answer within `timeout`, waited for in slices so that a run that is no longer
        // wanted is noticed.
        using clock = std::chrono::steady_clock;
        // A fixed end on the steady clock keeps repeated slices and interrupted polls from
        // stretching the wait, and a change of wall time doesn't move it. A time-out of zero or
        // less still gets one millisecond.
        const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(
                                            std::chrono::duration<double>(timeout > 0 ? timeout : 0.001));
        char buf[PCP_MAX_MESSAGE];
        for (;;) {
            if (!router_work_wanted()) return {"", 0};
            const auto now = clock::now();
            if (now >= end) return {"", 0};
            // Rounded up, so that a remainder below a millisecond doesn't become a zero wait and a
            // busy loop; capped at STOP_LOOK_MS, so a stop is noticed within about one slice.
            const int ms = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(end - now).count(), 1, STOP_LOOK_MS));
            pollfd p{s.get(), POLLIN, 0};
            const int r = ::poll(&p, 1, ms);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return {"", 0};
            if (r == 0) continue;
            // Linux can report a socket readable and then drop the datagram, for instance on a bad
            // checksum. Without MSG_DONTWAIT the read could block past the slice; with it the loop
            // simply waits again.
            const ssize_t got = ::recv(s.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return {"", 0};
            }
            // The first datagram ends the wait whatever it holds; if the parser refuses it, the
            // result is ("", 0).
            answer.assign(buf, static_cast<std::size_t>(got));
            break;
        }
    }  // closed before the answer is examined
    if (auto r = pcp_parse_answer(answer, nonce)) return *r;
    return {"", 0};
}

std::pair<std::string, int> _pcp_map(const std::string& gateway_ip, const std::string& internal_ip, int internal_port,
                                     int lifetime) {
    return pcp_map_at(gateway_ip, PCP_PORT, internal_ip, internal_port, lifetime, PCP_TIMEOUT_SECONDS);
}

}  // namespace pagora::reachability
