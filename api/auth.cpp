/*
 * Decides whether a request may proceed and holds back addresses that keep failing. _check_auth
 * takes one token from the request, compares it with the approved devices' tokens, and turns to
 * AuthTables only for the outcome: a match clears the address, a wrong token is counted against
 * it. AuthTables keeps two tables by address, recent failure times and the end of a block, both
 * guarded by one mutex. The free functions with the same duties work on the program-wide instance.
 */
#include "api/auth.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <openssl/crypto.h>

#include "core/log_queue.h"
#include "core/text.h"

namespace pagora {

namespace {
// Counted in recorded failures, not in time: a sweep walks both tables under the lock, so its cost
// is spread over this many calls.
constexpr unsigned SWEEP_EVERY = 64;
}

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Allocated and never deleted, so no destructor runs at exit while another thread may still use
// the tables.
AuthTables& _auth_tables = *new AuthTables();

int AuthTables::is_blocked(const std::string& ip) {
    std::lock_guard lk(lock_);
    auto it = blocked_.find(ip);
    // The table holds when a block ends, so an unknown address reads as a block that ended at 0.
    double until = it == blocked_.end() ? 0.0 : it->second;
    if (until <= clock_()) {
        if (it != blocked_.end()) blocked_.erase(it);
        return 0;
    }
    // Rounded up past the end: with 12.3 seconds left the answer is 13, so a client that waits
    // that long comes back after the block.
    return static_cast<int>(std::floor(until - clock_())) + 1;
}

void AuthTables::record_failure(const std::string& ip) {
    double now = clock_();
    std::lock_guard lk(lock_);
    std::vector<double> fails;
    // Only failures still in the window are carried over, so old ones expire here without a timer.
    if (auto it = failures_.find(ip); it != failures_.end())
        for (double t : it->second)
            if (now - t < AUTH_FAIL_WINDOW) fails.push_back(t);
    fails.push_back(now);
    // The tenth failure within 300 seconds blocks until now + 600. The list goes at the same time,
    // so counting starts from nothing after the block.
    if (static_cast<int>(fails.size()) >= AUTH_FAIL_LIMIT) {
        blocked_[ip] = now + AUTH_BLOCK_SECONDS;
        failures_.erase(ip);
        _log_queue.put("[認証] " + ip + " を" + std::to_string(AUTH_BLOCK_SECONDS / 60) +
                       "分間ブロックしました（" + std::to_string(AUTH_FAIL_WINDOW / 60) +
                       "分以内に認証失敗" + std::to_string(AUTH_FAIL_LIMIT) + "回）");
    } else {
        failures_[ip] = std::move(fails);
    }
    if (++calls_since_sweep_ >= SWEEP_EVERY) sweep_locked(now);
}

// Drops failure lists whose newest failure has left the window and blocks that are over:
// such entries change no answer, and without the sweep every address that ever failed
// would stay in memory.
void AuthTables::sweep_locked(double now) {
    calls_since_sweep_ = 0;
    for (auto it = failures_.begin(); it != failures_.end();) {
        // New times are appended at the back, so once the last one is out of the window the list
        // no longer counts. The bound mirrors the one in record_failure.
        if (it->second.empty() || now - it->second.back() >= AUTH_FAIL_WINDOW)
            it = failures_.erase(it);
        else
            ++it;
    }
    for (auto it = blocked_.begin(); it != blocked_.end();) {
        if (it->second <= now)
            it = blocked_.erase(it);
        else
            ++it;
    }
}

void AuthTables::clear(const std::string& ip) {
    std::lock_guard lk(lock_);
    failures_.erase(ip);
    blocked_.erase(ip);
}

std::size_t AuthTables::tracked() {
    std::lock_guard lk(lock_);
    return failures_.size() + blocked_.size();
}

int _is_blocked(const std::string& ip) { return _auth_tables.is_blocked(ip); }
void _record_auth_failure(const std::string& ip) { _auth_tables.record_failure(ip); }
void _clear_auth_failures(const std::string& ip) { _auth_tables.clear(ip); }

// Gathers 6-bit values into bytes, with leftchar carrying the bits not yet written. "QUI=" gives
// 16, 20, 8: 16<<2 | 20>>4 is 65, then 4<<4 | 8>>2 is 66, and the pad ends the quantum with "AB".
// Empty text gives an empty string, not nothing.
std::optional<std::string> b64decode_lenient(std::string_view text) {
    auto value = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (unsigned char c : text)
        if (c >= 0x80) return std::nullopt;
    std::string out;
    int quad_pos = 0, pads = 0;
    unsigned leftchar = 0;
    for (unsigned char c : text) {
        if (c == '=') {
            // Pads count only after two characters of a quantum: "QQ==" reaches 2 + 2 and ends,
            // while a '=' at position 0 or 1 is skipped.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;  // complete padded quantum
            continue;
        }
        int v = value(c);
        if (v < 0) continue;
        // A data character after a lone pad cancels it, so only pads with no data between them
        // complete a quantum.
        pads = 0;
        switch (quad_pos) {
            case 0: quad_pos = 1; leftchar = v; break;
            case 1: quad_pos = 2; out.push_back(char((leftchar << 2) | (v >> 4))); leftchar = v & 0x0f; break;
            case 2: quad_pos = 3; out.push_back(char((leftchar << 4) | (v >> 2))); leftchar = v & 0x03; break;
            default: quad_pos = 0; out.push_back(char((leftchar << 6) | v)); leftchar = 0; break;
        }
    }
    // Input that ends inside a quantum, such as "QUI" without its pad, is refused even though
    // bytes were already produced.
    if (quad_pos != 0) return std::nullopt;
    return out;
}

std::string _extract_token(const std::optional<std::string>& authorization) {
    if (!authorization || authorization->empty()) return "";
    std::string_view a = *authorization;
    std::size_t sp = a.find(' ');
    // Without a space the whole value becomes the scheme and the token stays empty.
    std::string scheme(a.substr(0, sp));
    std::string_view value = sp == std::string_view::npos ? std::string_view() : a.substr(sp + 1);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (scheme == "bearer") return std::string(trim_ascii(value));
    if (scheme == "basic") {
        auto decoded = b64decode_lenient(trim_ascii(value));
        if (!decoded) return "";
        std::string text = to_valid_utf8(*decoded);
        std::size_t colon = text.find(':');
        if (colon == std::string::npos) return "";
        // The user name is ignored and only the first colon splits, so "u:ab:cd" gives "ab:cd".
        return text.substr(colon + 1);
    }
    return "";
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}
}  // namespace

// Both read the device snapshot: a token check never waits for a registration, an approval
// or the configuration's save.
std::optional<std::pair<std::string, Json>> _find_device_by_token(const std::string& token) {
    if (token.empty() || !is_ascii(token)) return std::nullopt;
    // Holding the pointer keeps the snapshot alive while references into its records are in use.
    const std::shared_ptr<const Json> devs = device_records();
    for (const auto& [id, rec] : devs->items()) {
        if (!rec.is_object()) continue;
        auto st = rec.find("status");
        if (st == rec.end() || !st->is_string() || st->get_ref<const std::string&>() != "approved") continue;
        auto tk = rec.find("token");
        if (tk == rec.end() || !tk->is_string()) continue;
        const std::string& stored = tk->get_ref<const std::string&>();
        if (stored.empty()) continue;
        // The record is copied out, so the result outlives the snapshot.
        if (constant_time_equals(token, stored)) return std::make_pair(id, rec);
    }
    return std::nullopt;
}

std::string _browser_token() {
    const std::shared_ptr<const Json> devs = device_records();
    auto rec = devs->find(BROWSER_DEVICE_ID);
    if (rec == devs->end() || !rec->is_object()) return "";
    auto tk = rec->find("token");
    if (tk == rec->end() || !tk->is_string()) return "";
    return tk->get<std::string>();
}

std::string _client_ip(const http::Request& request) {
    // Requests without a host share one entry in the tables.
    return request.client_host.empty() ? "unknown" : request.client_host;
}

std::string _check_auth(const http::Request& request, AuthTables& tables) {
    std::string ip = _client_ip(request);
    std::string supplied = _extract_token(request.header("authorization"));
    // The first source that yields a token is the only one tried: a wrong header token is not
    // rescued by a good cookie.
    if (supplied.empty()) supplied = request.query("token").value_or("");
    if (supplied.empty()) supplied = request.cookie(TOKEN_COOKIE).value_or("");
    // Looked up before the block is checked, so a device with a good token gets in from a blocked
    // address and lifts the block.
    if (!supplied.empty() && _find_device_by_token(supplied)) {
        tables.clear(ip);
        return "ok";
    }
    // Thrown before anything is recorded, so attempts during a block do not prolong it. The tenth
    // failure itself still gets 401; the next one gets 429.
    if (int blocked_for = tables.is_blocked(ip); blocked_for > 0)
        throw http::HttpError(429, "Too many failed attempts",
                              {{"Retry-After", std::to_string(blocked_for)}});
    // A request without a token is turned away but not counted, as a browser sends one before it
    // asks for the password.
    if (!supplied.empty()) tables.record_failure(ip);
    throw http::HttpError(401, "Unauthorized", {{"WWW-Authenticate", "Basic"}});
}

}  // namespace pagora
