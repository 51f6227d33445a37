/*
 * Sends one M-SEARCH datagram over IPv4 UDP and listens until an answer gives a location on the
 * very machine that sent it. ssdp_search drives the rest: it builds the request, takes the
 * location out of each datagram, and compares that location with the address recvfrom reported.
 * Failures, exceptions and a run that is no longer wanted all end as an empty string, so a caller
 * can't tell them from a search that found nothing. The socket lives for one search, and nothing
 * is kept between searches.
 */
#include "reachability/ssdp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/addresses.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "reachability/run_check.h"

namespace pagora::reachability {

namespace {

// Upper-cases ASCII letters by hand, so the result does not depend on the locale. "Location:" and
// "location:" both match; "LOCATION :" with a blank before the colon does not.
bool starts_with_icase_location(std::string_view line) {
    static constexpr std::string_view KEY = "LOCATION:";
    if (line.size() < KEY.size()) return false;
    for (std::size_t i = 0; i < KEY.size(); ++i) {
        char c = line[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != KEY[i]) return false;
    }
    return true;
}

}  // namespace

bool location_names_sender(std::string_view location, std::string_view sender) {
    static constexpr std::string_view SCHEME = "http://";
    if (sender.empty() || location.size() < SCHEME.size()) return false;
    for (std::size_t i = 0; i < SCHEME.size(); ++i) {
        char c = location[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != SCHEME[i]) return false;
    }
    std::string_view rest = location.substr(SCHEME.size());
    if (rest.substr(0, sender.size()) != sender) return false;
    rest.remove_prefix(sender.size());
    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
        std::size_t digits = 0;
        long value = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 5) {
            value = value * 10 + (rest[digits] - '0');
            ++digits;
        }
        // At most five digits are read, so value cannot overflow. 65536 is refused here; in 655350
        // the first five digits pass as 65535 and the left-over "0" fails the final check.
        if (digits == 0 || value > 65535) return false;
        rest.remove_prefix(digits);
    }
    // The host (and port) end here: at the end, or where the path, query or fragment begins.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string ssdp_request(std::string_view search_target) {
    std::string r;
    r += "M-SEARCH * HTTP/1.1\r\n";
    r += "HOST: 239.255.255.250:1900\r\n";
    r += "MAN: \"ssdp:discover\"\r\n";
    r += "MX: 2\r\n";
    r += "ST: ";
    r += search_target;
    r += "\r\n\r\n";
    return r;
}

std::optional<std::string> ssdp_location(std::string_view datagram) {
    const std::string text = to_valid_utf8(datagram);
    std::size_t pos = 0;
    // A last line without CR LF sets end to text.size(), and pos then moves past the size and ends
    // the loop. An empty datagram is looked at as one empty line.
    while (pos <= text.size()) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        if (starts_with_icase_location(line)) {
            const std::size_t colon = line.find(':');
            return std::string(strip_text_space(line.substr(colon + 1)));
        }
        pos = end + 2;
    }
    return std::nullopt;
}

std::string ssdp_search(std::string_view search_target, double timeout, const SsdpTarget& target) {
    try {
        if (!router_work_wanted()) return "";
        const std::string request = ssdp_request(search_target);
        const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!s) return "";
        // Written as a negation so that NaN is caught along with zero and negative values. A zero
        // SO_SNDTIMEO would mean no send time-out at all, so the wait is never left at zero.
        if (!(timeout > 0)) timeout = 0.001;
        const auto wait = std::chrono::duration<double>(timeout);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout);
        tv.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(tv.tv_sec)) * 1e6);
        ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        unsigned char ttl = SSDP_TTL;
        if (::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return "";

        // Leave from the LAN address when there is a usable one; any failure here leaves the
        // choice to the system.
        try {
            const std::string lan = target.local_ip ? target.local_ip() : get_local_ip();
            in_addr a{};
            // An address beginning with 169.254 is link-local, the kind a host gives itself when
            // it got no other, so it is not used as the source.
            if (!lan.empty() && lan.rfind("169.254", 0) != 0 && ::inet_pton(AF_INET, lan.c_str(), &a) == 1) {
                if (::setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0) {
                    sockaddr_in local{};
                    local.sin_family = AF_INET;
                    local.sin_addr = a;
                    local.sin_port = 0;
                    ::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
                }
            }
        } catch (...) {
        }

        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(static_cast<uint16_t>(target.port));
        if (::inet_pton(AF_INET, target.address.c_str(), &dest.sin_addr) != 1) return "";
        if (::sendto(s.get(), request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dest),
                     sizeof dest) < 0)
            return "";

        // Each wait for a datagram lasts `timeout`, all of them together at most
        // SSDP_TOTAL_TIMEOUTS times that; the waits are cut into slices so that a run that is
        // no longer wanted is noticed.
        using clock = std::chrono::steady_clock;
        const auto per_wait = std::chrono::duration_cast<clock::duration>(wait);
        const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(wait * SSDP_TOTAL_TIMEOUTS);
        // With a timeout of 2 s the deadline is 6 s after the start. Datagrams at 1.5 s, 3 s and 5
        // s move wait_end to 3.5 s, 5 s and then 6 s, where the deadline caps it.
        auto wait_end = std::min(clock::now() + per_wait, deadline);
        std::vector<char> buf(SSDP_MAX_DATAGRAM);
        for (int n = 0; n < SSDP_MAX_DATAGRAMS;) {
            if (!router_work_wanted()) return "";
            const auto now = clock::now();
            if (now >= wait_end) return "";
            // Rounding up keeps a remainder under a millisecond from becoming a zero wait and a
            // busy loop. With 1500 ms left the slice is 200 ms, with 0.3 ms left it is 1 ms.
            const int ms = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(wait_end - now).count(), 1, STOP_LOOK_MS));
            pollfd p{s.get(), POLLIN, 0};
            const int r = ::poll(&p, 1, ms);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return "";
            if (r == 0) continue;
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            // MSG_DONTWAIT matters even after poll: the system may drop a datagram it had reported
            // as readable, and a blocking read would then ignore both the deadline and the run
            // check.
            const ssize_t got = ::recvfrom(s.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &from_len);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return "";
            }
            // Counts received datagrams, not passes through the loop, so empty slices and
            // interrupted calls do not use up the limit.
            ++n;
            wait_end = std::min(clock::now() + per_wait, deadline);
            auto loc = ssdp_location(std::string_view(buf.data(), static_cast<std::size_t>(got)));
            if (!loc || from.sin_family != AF_INET) continue;
            char sender[INET_ADDRSTRLEN] = {0};
            if (!::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender)) continue;
            // Another host named (or none): not this sender's to give; keep listening.
            if (location_names_sender(*loc, sender)) return *loc;
        }
        return "";
    } catch (...) {
        return "";
    }
}

std::string _upnp_ssdp_discover(const std::string& service_type, double timeout) {
    return ssdp_search(service_type, timeout, SsdpTarget{});
}

}  // namespace pagora::reachability
