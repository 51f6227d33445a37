/*
 * Finds this host's own addresses, tells global IPv4 addresses from others and keeps the external
 * one. The local lookups connect a datagram socket to a target from AddressEnv and read back the
 * source address the system chose. For IPv6 that result goes on to choose_global_ipv6(), which may
 * swap it for a public address listed beside it in a text table, by default built from the
 * kernel's list. The settings and the external address each sit behind their own mutex and are
 * handed out as copies.
 */
#include "core/addresses.h"

#include "core/settings.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "core/text.h"
#include "core/unique_fd.h"

namespace pagora {

namespace {

std::mutex env_lock;
AddressEnv& env_value() {
    static AddressEnv* env = new AddressEnv();
    return *env;
}

std::mutex external_lock;
ExternalIpv4& external_value() {
    static ExternalIpv4* v = new ExternalIpv4();
    return *v;
}

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::vector<std::string> split_colon(const std::string& s, std::size_t max_items) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    // The rest is dropped once max_items pieces exist: a:b:c:d:e with 4 gives a, b, c, d. An empty
    // piece between two colons counts as one.
    while (out.size() < max_items) {
        std::size_t c = s.find(':', pos);
        out.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
        if (c == std::string::npos) break;
        pos = c + 1;
    }
    return out;
}

std::vector<std::string> split_ws(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

std::string cut_zone(const std::string& s) { return s.substr(0, s.find('%')); }

}  // namespace

void set_address_env(AddressEnv env) {
    std::lock_guard lk(env_lock);
    env_value() = std::move(env);
}

// Hands out a copy, so the caller can run env.address_table without holding env_lock.
AddressEnv address_env() {
    std::lock_guard lk(env_lock);
    return env_value();
}

std::string get_local_ip() {
    AddressEnv env = address_env();
    // Connecting a datagram socket sends nothing; it makes the system pick a route, and with it
    // the local address that getsockname() reads.
    const UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) throw_errno("socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(env.target_port));
    // inet_pton() gives 0 for bad text without setting errno, so throw_errno() would report a
    // stale code.
    if (::inet_pton(AF_INET, env.ipv4_target.c_str(), &to.sin_addr) != 1)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "routing target");
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw_errno("connect");
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) throw_errno("getsockname");
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf);
    return buf;
}

// Returns the public address listed in the same block as ip and sharing its first four written
// groups, or else ip without its zone. If ip is the temporary a:b:c:d::9 and its block also lists
// Public a:b:c:d::5, the result is a:b:c:d::5.
std::string choose_global_ipv6(std::string ip, const std::optional<std::string>& table) {
    ip = cut_zone(ip);
    if (!table) return ip;
    std::vector<std::string> prefix = split_colon(ip, 4);
    std::string text = to_valid_utf8(*table);
    std::string norm;
    norm.reserve(text.size());
    // CR and CRLF become LF, so that a blank line is found as two LFs whatever line ends the table
    // uses.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            norm.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            norm.push_back(text[i]);
        }
    }
    std::size_t pos = 0;
    // pos equals norm.size() when the table ends in a blank line; substr() then gives an empty
    // block and the loop ends.
    while (pos <= norm.size()) {
        std::size_t end = norm.find("\n\n", pos);
        std::string block = norm.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        bool contains_ip = false;
        std::string public_addr;
        std::istringstream lines(block);
        std::string line;
        while (std::getline(lines, line)) {
            auto fields = split_ws(line);
            // Address rows have five fields with the address last; headings and rows of other
            // kinds fall out here.
            if (fields.size() != 5 || (fields[0] != "Public" && fields[0] != "Temporary")) continue;
            std::string addr = cut_zone(fields[4]);
            if (fields[0] == "Public" && split_colon(addr, 4) == prefix) public_addr = addr;
            if (addr == ip) contains_ip = true;
        }
        // Both must come from one block: a public address listed under another interface is not
        // taken.
        if (contains_ip && !public_addr.empty()) return public_addr;
        if (end == std::string::npos) break;
        pos = end + 2;
    }
    return ip;
}

std::string _detect_global_ipv6() {
    AddressEnv env = address_env();
    std::string ip;
    try {
        const UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Unlike in get_local_ip(), a failure here gives an empty string, not an exception.
        if (!s) return "";
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(static_cast<uint16_t>(env.target_port));
        if (::inet_pton(AF_INET6, env.ipv6_target.c_str(), &to.sin6_addr) != 1) return "";
        if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "";
        sockaddr_in6 local{};
        socklen_t len = sizeof local;
        if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
        char buf[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &local.sin6_addr, buf, sizeof buf);
        ip = buf;
    } catch (...) {
        return "";
    }
    if (ip.empty() || ip.rfind("fe80", 0) == 0 || ip == "::1") return "";
    std::optional<std::string> table;
    try {
        table = env.address_table ? env.address_table() : linux_ipv6_address_table();
    } catch (...) {
        table.reset();
    }
    return choose_global_ipv6(ip, table);
}

std::string get_global_ipv6() {
    return setting_report_ipv6() ? _detect_global_ipv6() : "";
}

std::string ipv6_table_from_if_inet6(const std::string& if_inet6) {
    // Per interface, in the order first seen: its address lines.
    std::vector<std::pair<std::string, std::vector<std::string>>> blocks;
    std::istringstream in(if_inet6);
    std::string line;
    while (std::getline(in, line)) {
        auto f = split_ws(line);
        // The columns are address, index, prefix length, scope, flags and interface name, the
        // numbers in hex.
        if (f.size() < 6 || f[0].size() != 32) continue;
        in6_addr a{};
        bool ok = true;
        for (int i = 0; i < 16 && ok; ++i) {
            unsigned v = 0;
            try {
                v = std::stoul(f[0].substr(i * 2, 2), nullptr, 16);
            } catch (...) {
                ok = false;
            }
            a.s6_addr[i] = static_cast<unsigned char>(v);
        }
        if (!ok) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
        unsigned long scope = 0, flags = 0;
        try {
            scope = std::stoul(f[3], nullptr, 16);
            flags = std::stoul(f[4], nullptr, 16);
        } catch (...) {
            continue;
        }
        // The temporary bit is tested before the scope. Flags 21 (hex) with scope 0 give
        // "Temporary Deprecated".
        std::string kind = (flags & 0x01) ? "Temporary" : (scope == 0 ? "Public" : "Other");
        std::string state = (flags & 0x20) ? "Deprecated" : "Preferred";
        // The two infinite columns fill places, so that the address lands in the fifth field,
        // where choose_global_ipv6() reads it.
        std::string entry = kind + " " + state + " infinite infinite " + buf;
        auto it = std::find_if(blocks.begin(), blocks.end(), [&](auto& b) { return b.first == f[5]; });
        if (it == blocks.end()) {
            blocks.push_back({f[5], {}});
            // push_back() may move the vector's storage, so the iterator is set anew.
            it = blocks.end() - 1;
        }
        it->second.push_back(entry);
    }
    std::string out;
    for (auto& [name, lines] : blocks) {
        // The blank line is what choose_global_ipv6() splits on.
        if (!out.empty()) out += "\n\n";
        out += "Interface " + name + "\n";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            out += lines[i];
            if (i + 1 < lines.size()) out += "\n";
        }
    }
    return out;
}

std::optional<std::string> linux_ipv6_address_table() {
    std::ifstream f("/proc/net/if_inet6");
    if (!f) return std::nullopt;
    std::stringstream ss;
    ss << f.rdbuf();
    return ipv6_table_from_if_inet6(ss.str());
}

bool _is_global_ipv4(const std::string& ip) {
    in_addr a{};
    if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    uint32_t v = ntohl(a.s_addr);
    struct Net {
        uint32_t base;
        int bits;
    };
    // The blocks that are not globally reachable, and two more on purpose: multicast
    // (224.0.0.0/4) and the retired 6to4 relay anycast block (192.88.99.0/24). An external
    // address in either can never lead back to this host, so publishing it would send phones
    // nowhere; the router is then left alone as for any other non-global address.
    static const Net special[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},
        {0xA9FE0000, 16}, {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24},
        {0xC0586300, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24},
        {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},  {0xFFFFFFFF, 32},
    };
    // Globally reachable exceptions inside 192.0.0.0/24.
    if (v == 0xC0000009 || v == 0xC000000A) return true;
    for (const Net& n : special) {
        // For base 0xAC100000 with 12 bits the mask is 0xFFF00000, so 0xAC140101 masks to the base
        // and is not global. A shift by 32 would be undefined, hence the case for 0 bits.
        uint32_t mask = n.bits == 0 ? 0 : (0xFFFFFFFFu << (32 - n.bits));
        if ((v & mask) == n.base) return false;
    }
    return true;
}

ExternalIpv4 _external_ipv4() {
    std::lock_guard lk(external_lock);
    return external_value();
}

void set_external_ipv4(const std::string& ip, int port) {
    std::lock_guard lk(external_lock);
    // Address and port change under one lock, so a reader never sees a pair mixed from two calls;
    // an empty address carries port 0.
    external_value() = ExternalIpv4{ip, ip.empty() ? 0 : port};
}

bool port_available(int port) {
    // Checked before the cast to 16 bits, which would turn 65536 into 0. Port 0 itself passes, and
    // the system binds some free port for it.
    if (port < 0 || port > 65535) return false;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The socket closes on return, so the port is tested, not reserved.
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace pagora
