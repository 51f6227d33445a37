/*
 * Issues the short-lived nonces that registration spends, and answers UDP probes with a JSON
 * connection info carrying one. A datagram passes from the receive loop through is_discovery_probe
 * to _connection_info, which draws a nonce from the shared _nonce_tables, and the text goes back
 * to the sender. The tables are also reached by other threads, so their public methods each take
 * the one lock. The responder thread is started at most once, and publishes its port through an
 * atomic that others may poll.
 */
#include "api/discovery.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/addresses.h"
#include "core/background.h"
#include "core/log_queue.h"
#include "core/settings.h"
#include "core/identifiers.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/tls_cert.h"

namespace pagora {

// Allocated and not deleted, so that a thread still running while the process exits does not meet
// a destroyed table.
NonceTables& _nonce_tables = *new NonceTables();

namespace {
std::atomic<bool> _discovery_started{false};
std::atomic<int> bound_port{0};
}  // namespace

// The pointer leads into the list entry itself and dies with that entry, so callers use it under
// the lock and before any erase of the same key.
template <class Value>
Value* NonceTables::Ordered<Value>::find(const std::string& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second->second;
}

template <class Value>
void NonceTables::Ordered<Value>::put(const std::string& key, Value value) {
    // Removing the key first makes a renewed entry the youngest. Without it the old list entry
    // would stay behind with no index entry of its own, and the list would no longer run from
    // oldest to youngest, which prune relies on.
    erase(key);
    order.emplace_back(key, std::move(value));
    index[key] = std::prev(order.end());
}

template <class Value>
void NonceTables::Ordered<Value>::erase(const std::string& key) {
    auto it = index.find(key);
    if (it == index.end()) return;
    // The list entry goes first because its iterator is stored in the index entry.
    order.erase(it->second);
    index.erase(it);
}

template <class Value>
template <class Expired>
void NonceTables::Ordered<Value>::prune(std::size_t most, Expired expired) {
    while (!order.empty() && (order.size() > most || expired(order.front().second))) {
        // The index is cleared before pop_front because the key being looked up lives in the front
        // entry. With 1025 entries and a limit of 1024, one goes even if still alive; after that
        // only expired ones at the front do.
        index.erase(order.front().first);
        order.pop_front();
    }
}

// Runs with lock_ already held by nonce_for; the mutex is not recursive, so locking here again
// would hang.
void NonceTables::prune(double now) {
    // Every nonce lives as long as the others, so the oldest expires first; the same holds
    // for the reuse entries. Pruning stops at the first entry still alive.
    reg_nonces_.prune(NONCE_TABLE_MAX, [now](double expiry) { return expiry < now; });
    // Reuse entries whose minute has passed change no answer: drop them so that probes
    // from ever new addresses cannot grow the table without bound.
    recent_nonces_.prune(NONCE_TABLE_MAX, [now](const std::pair<std::string, double>& e) { return e.second <= now; });
}

std::string NonceTables::nonce_for(const std::string& requester_ip) {
    std::lock_guard lk(lock_);
    double now = clock_();
    if (!requester_ip.empty()) {
        const auto* recent = recent_nonces_.find(requester_ip);
        // Both tests matter: the minute must not be over, and the nonce must still be in
        // reg_nonces_, which a consumed one is not. A nonce issued at 0 is given again at 59 but
        // not at 60. Reuse does not extend the minute, so a repeated nonce still has over 240 of
        // its 300 seconds left.
        if (recent && now < recent->second && reg_nonces_.find(recent->first)) return recent->first;
    }
    std::string nonce = random_urlsafe(16);
    reg_nonces_.put(nonce, now + NONCE_VALID_SECONDS);
    if (!requester_ip.empty()) recent_nonces_.put(requester_ip, {nonce, now + NONCE_REUSE_SECONDS});
    // Pruning after the insertions means the tables are back within the limit when the lock is
    // released.
    prune(clock_());
    return nonce;
}

bool NonceTables::consume(const std::string& nonce) {
    std::lock_guard lk(lock_);
    const double* expiry = reg_nonces_.find(nonce);
    if (!expiry) return false;
    // Read before the erase, since expiry points into the entry being removed. A nonce is still
    // good at the exact moment of its expiry, which agrees with the strict comparison in prune.
    bool valid = !(clock_() > *expiry);
    reg_nonces_.erase(nonce);
    return valid;
}

// A true answer reserves nothing: the lock is released on return, so a later consume of the same
// nonce can still fail.
bool NonceTables::usable(const std::string& nonce) {
    std::lock_guard lk(lock_);
    const double* expiry = reg_nonces_.find(nonce);
    if (!expiry) return false;
    if (!(clock_() > *expiry)) return true;
    reg_nonces_.erase(nonce);
    return false;
}

std::size_t NonceTables::nonce_count() {
    std::lock_guard lk(lock_);
    return reg_nonces_.order.size();
}

std::size_t NonceTables::recent_count() {
    std::lock_guard lk(lock_);
    return recent_nonces_.order.size();
}

std::string host_name() {
    char buf[256] = {};
    // One byte is held back so that the zeroed buffer stays terminated even if the name is cut.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return to_valid_utf8(buf);
}

Json _connection_info(const std::string& requester_ip) {
    std::string nonce = _nonce_tables.nonce_for(requester_ip);
    Json info = Json::object();
    info["service"] = SERVICE_NAME;
    info["name"] = host_name();
    info["room_id"] = setting_room_id();
    info["host"] = get_local_ip();
    info["port"] = setting_port();
    info["ipv6"] = get_global_ipv6();
    ExternalIpv4 ext = _external_ipv4();
    info["ipv4_global"] = ext.ip;
    info["ipv4_port"] = ext.port;
    info["reg_nonce"] = nonce;
    info["cert_fingerprint"] = _cert_fingerprint();
    return info;
}

bool is_discovery_probe(std::string_view datagram) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (!datagram.empty() && ws(datagram.front())) datagram.remove_prefix(1);
    while (!datagram.empty() && ws(datagram.back())) datagram.remove_suffix(1);
    return datagram == DISCOVERY_PROBE;
}

namespace {

void discovery_responder(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        ::close(fd);
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        _log_queue.put("[発見] UDP " + std::to_string(port) + " を確保できません: " + std::strerror(errno));
        ::close(fd);
        return;
    }
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    // With port 0 the system chooses, so the real number has to be asked for; it is the one
    // discovery_bound_port reports.
    int actual = ntohs(bound.sin_port);
    _log_queue.put("[発見] LAN自動発見を待機中（UDP " + std::to_string(port == 0 ? actual : port) + "）");
    bound_port.store(actual);

    std::set<std::string> logged;  // each distinct answering failure is logged once
    char buf[DISCOVERY_MAX_DATAGRAM];
    while (true) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        // MSG_TRUNC returns the datagram's full length even when only the first 1024 bytes fit,
        // which is how the size test below can tell a long one.
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A receive error ends nothing: wait a moment so that a lasting error cannot spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (static_cast<std::size_t>(n) > sizeof buf) continue;  // longer than a probe
        if (!is_discovery_probe(std::string_view(buf, static_cast<std::size_t>(n)))) continue;
        // One failed answer must not end the loop, or discovery would stop for the rest of the
        // run.
        try {
            char ipbuf[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ipbuf, sizeof ipbuf);
            // The sender's address is the reuse key, so a device probing repeatedly within a
            // minute gets the same nonce and does not fill the table.
            std::string text = json_ascii_spaced(_connection_info(ipbuf));
            ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        } catch (const std::exception& e) {
            std::string what = escape_for_log(e.what());
            // The limit of 100 texts bounds the set; once it is reached, further new failures are
            // dropped silently.
            if (logged.size() < 100 && logged.insert(what).second)
                _log_queue.put("[発見] 応答できませんでした: " + what);
        } catch (...) {
        }
    }
}

}  // namespace

void start_discovery_responder(int port) {
    bool expected = false;
    // The flag is not reset, even when binding fails, so the port of the first call is the one
    // that counts.
    if (!_discovery_started.compare_exchange_strong(expected, true)) return;
    start_background("発見応答スレッド", [port] { discovery_responder(port); });
}

int discovery_bound_port() { return bound_port.load(); }

}  // namespace pagora
