// The STUN and TURN servers of a peer connection: the list the settings give (in the W3C
// RTCIceServer form), and that list turned into the URLs the WebRTC stack takes.
//
// The stack takes ONE STUN server as "stun://IP:PORT" (a host name is not resolved for it,
// and the browser form "stun:host:port" is accepted but never used), and each TURN server as
// "turn://USER:PASS@HOST:PORT[?transport=udp|tcp]" or "turns://…", with the user and the
// password percent-encoded. Those TURN URLs carry the credential: they are handed to the
// stack and never logged.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace pagora::remote {

// One RTCIceServer.
struct IceServer {
    std::vector<std::string> urls;
    std::string username, credential;
};

// The servers for a new session: first one entry with the `stun_servers` list unchanged,
// then, only when the TURN `url` is not empty, one entry with that url and its user name
// and credential.
std::vector<IceServer> ice_server_list(const IceSettings& settings);

// One server URL of the W3C form "scheme:host[:port][?query]" (RFC 7064 and 7065;
// "scheme://host…" is read too). `host` without brackets; `port` the scheme's default when
// not given; `transport` "udp", "tcp" or "".
struct IceUrl {
    std::string scheme;  // "stun", "stuns", "turn" or "turns", lower case
    std::string host;
    int port = 0;
    std::string transport;
};
std::optional<IceUrl> parse_ice_url(std::string_view url);

// Letters, digits and "-._~" as they are, every other byte as %XX.
std::string percent_encode_userinfo(std::string_view text);

// A host name or address literal turned into an address literal; nothing when it cannot be
// resolved. Blocking (the system resolver): never on an event loop's thread.
using HostResolver = std::function<std::optional<std::string>(const std::string& host)>;
std::optional<std::string> resolve_host(const std::string& host);

// Names looked up once and kept for a while, each lookup waited for at most a bound: a
// resolver that hangs costs a session at most that wait (the name then counts as not
// resolved), while its answer, when it comes, serves the sessions after it. One per
// signaling run. Safe for use from several threads.
class CachedResolver {
public:
    explicit CachedResolver(HostResolver resolve = resolve_host, std::chrono::milliseconds wait = std::chrono::seconds(2),
                            std::chrono::seconds keep = std::chrono::seconds(300));
    std::optional<std::string> operator()(const std::string& host);

private:
    struct Lookup;
    HostResolver resolve_;
    std::chrono::milliseconds wait_;
    std::chrono::seconds keep_;
    std::mutex m_;
    std::map<std::string, std::shared_ptr<Lookup>> lookups_;
};

// What the stack is given.
struct StackIceConfig {
    std::string stun_server;                // "" for none
    std::vector<std::string> turn_servers;  // with credentials: never log these
    std::vector<std::string> notes;         // lines for the log (no credential in them)
};

// The stack's form of `servers`: the first STUN URL that can be used, host names resolved
// through `resolve`; every TURN URL with its entry's user name and credential. URLs that
// cannot be read, STUN over TLS and names that do not resolve are left out with a note.
StackIceConfig stack_ice_config(const std::vector<IceServer>& servers, const HostResolver& resolve);

}  // namespace pagora::remote
