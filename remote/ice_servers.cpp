#include "remote/ice_servers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <condition_variable>

#include "core/background.h"
#include "core/text.h"

namespace pagora::remote {

std::vector<IceServer> ice_server_list(const IceSettings& settings) {
    std::vector<IceServer> list;
    list.push_back(IceServer{settings.stun_servers, "", ""});
    if (!settings.turn.url.empty())
        list.push_back(IceServer{{settings.turn.url}, settings.turn.username, settings.turn.credential});
    return list;
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_ipv6_literal(const std::string& host) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

bool is_ipv4_literal(const std::string& host) {
    in_addr a{};
    return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

std::string host_port(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::optional<IceUrl> parse_ice_url(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    IceUrl out;
    out.scheme = lower(url.substr(0, colon));
    if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" && out.scheme != "turns")
        return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) rest.remove_prefix(2);
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // No user part here: the credentials come separately.
    if (rest.find('@') != std::string_view::npos || rest.find('/') != std::string_view::npos) return std::nullopt;
    std::string_view port_text;
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(rest.substr(1, close - 1));
        if (!is_ipv6_literal(out.host)) return std::nullopt;
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port_text = rest.substr(1);
        }
    } else {
        const auto pc = rest.rfind(':');
        out.host = std::string(rest.substr(0, pc));
        if (pc != std::string_view::npos) port_text = rest.substr(pc + 1);
        if (out.host.find(':') != std::string::npos) return std::nullopt;
    }
    if (out.host.empty()) return std::nullopt;
    for (char c : out.host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':'))
            return std::nullopt;
    const bool tls = out.scheme == "stuns" || out.scheme == "turns";
    out.port = tls ? 5349 : 3478;
    if (!port_text.empty() || (rest.size() && rest.back() == ':')) {
        int p = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
        if (ec != std::errc() || end != port_text.data() + port_text.size() || p < 1 || p > 65535) return std::nullopt;
        out.port = p;
    }
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view kv = query.substr(0, amp);
        if (kv.starts_with("transport=")) {
            out.transport = lower(kv.substr(10));
            if (out.transport != "udp" && out.transport != "tcp") return std::nullopt;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string percent_encode_userinfo(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> resolve_host(const std::string& host) {
    if (is_ipv4_literal(host) || is_ipv6_literal(host)) return host;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    std::optional<std::string> v4, v6;
    for (auto* p = res; p; p = p->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (p->ai_family == AF_INET && !v4) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
            v4 = buf;
        } else if (p->ai_family == AF_INET6 && !v6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
            v6 = buf;
        }
    }
    ::freeaddrinfo(res);
    return v4 ? v4 : v6;
}

struct CachedResolver::Lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> address;
    std::chrono::steady_clock::time_point at;
};

CachedResolver::CachedResolver(HostResolver resolve, std::chrono::milliseconds wait, std::chrono::seconds keep)
    : resolve_(std::move(resolve)), wait_(wait), keep_(keep) {}

std::optional<std::string> CachedResolver::operator()(const std::string& host) {
    if (is_ipv4_literal(host) || is_ipv6_literal(host)) return host;
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<Lookup> lookup;
    {
        std::lock_guard lk(m_);
        auto& slot = lookups_[host];
        bool stale = false;
        if (slot) {
            std::lock_guard l2(slot->m);
            stale = slot->done && now - slot->at >= keep_;
        }
        if (!slot || stale) {
            // A new lookup on a thread of its own: only this one waits on the resolver.
            slot = std::make_shared<Lookup>();
            try {
                start_background("", [lookup = slot, resolve = resolve_, host] {
                    std::optional<std::string> address;
                    try {
                        address = resolve(host);
                    } catch (...) {
                    }
                    std::lock_guard l(lookup->m);
                    lookup->address = std::move(address);
                    lookup->at = std::chrono::steady_clock::now();
                    lookup->done = true;
                    lookup->cv.notify_all();
                });
            } catch (...) {
                slot.reset();
                return std::nullopt;
            }
        }
        lookup = slot;
    }
    std::unique_lock l(lookup->m);
    if (!lookup->cv.wait_for(l, wait_, [&] { return lookup->done; })) return std::nullopt;
    return lookup->address;
}

StackIceConfig stack_ice_config(const std::vector<IceServer>& servers, const HostResolver& resolve) {
    StackIceConfig out;
    bool stun_seen = false;
    for (const auto& server : servers) {
        for (const auto& text : server.urls) {
            const auto url = parse_ice_url(text);
            if (!url) {
                // Whatever stands before an "@" could be a credential written into the URL:
                // only the part after it is shown.
                out.notes.push_back("[WebRTC] ICEサーバーのURLを読めないため使いません: " +
                                    escape_for_log(std::string_view(text).substr(text.rfind('@') + 1)));
                continue;
            }
            const bool stun = url->scheme == "stun" || url->scheme == "stuns";
            if (stun && stun_seen) {
                out.notes.push_back("[WebRTC] STUNサーバーは1つだけ使います。使わないもの: " + escape_for_log(text));
                continue;
            }
            if (url->scheme == "stuns") {
                out.notes.push_back("[WebRTC] TLS上のSTUNは使えません: " + escape_for_log(text));
                continue;
            }
            const auto addr = resolve(url->host);
            if (!addr) {
                out.notes.push_back("[WebRTC] ICEサーバーの名前を解決できません: " + escape_for_log(url->host));
                continue;
            }
            if (stun) {
                stun_seen = true;
                out.stun_server = "stun://" + host_port(*addr, url->port);
            } else {
                std::string turn = url->scheme + "://" + percent_encode_userinfo(server.username) + ":" +
                                   percent_encode_userinfo(server.credential) + "@" + host_port(*addr, url->port);
                if (!url->transport.empty()) turn += "?transport=" + url->transport;
                out.turn_servers.push_back(std::move(turn));
            }
        }
    }
    return out;
}

}  // namespace pagora::remote
