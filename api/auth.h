// Token check and blocking after repeated authentication failures.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/server/http.h"
#include "core/config.h"

namespace pagora {

inline constexpr int AUTH_FAIL_LIMIT = 10;       // failures within the window that block
inline constexpr int AUTH_FAIL_WINDOW = 300;     // seconds
inline constexpr int AUTH_BLOCK_SECONDS = 600;   // seconds

// Seconds since the Unix epoch, fractional. Tests inject their own.
using WallClock = std::function<double()>;
double wall_now();

// The per-address failure and block tables. One program-wide instance; tests make their
// own with a fake clock.
class AuthTables {
public:
    explicit AuthTables(WallClock clock = wall_now) : clock_(std::move(clock)) {}

    // Remaining seconds of the address's block (at least 1), or 0.
    int is_blocked(const std::string& ip);
    // Counts one failure; the AUTH_FAIL_LIMIT-th within the window blocks the address.
    void record_failure(const std::string& ip);
    // Forgets the address's failures and lifts its block.
    void clear(const std::string& ip);

    // Number of addresses held in either table (for tests of the sweep).
    std::size_t tracked();
    double now() const { return clock_(); }

private:
    void sweep_locked(double now);

    WallClock clock_;
    std::mutex lock_;  // _auth_lock
    std::unordered_map<std::string, std::vector<double>> failures_;  // _auth_failures
    std::unordered_map<std::string, double> blocked_;                // _auth_blocked
    unsigned calls_since_sweep_ = 0;
};

// The program's tables.
extern AuthTables& _auth_tables;

int _is_blocked(const std::string& ip);
void _record_auth_failure(const std::string& ip);
void _clear_auth_failures(const std::string& ip);

// The token an Authorization header value carries ("Bearer t" or "Basic base64(user:t)"),
// or "".
std::string _extract_token(const std::optional<std::string>& authorization);

// Python-compatible lenient standard Base64: characters outside the alphabet are skipped,
// decoding stops after a complete padded quantum; nothing on wrong length or padding, or
// non-ASCII input.
std::optional<std::string> b64decode_lenient(std::string_view text);

// Equal-length strings compared in time that depends on the length only.
bool constant_time_equals(std::string_view a, std::string_view b);

// (device id, a copy of its record) of the first approved device with this token.
std::optional<std::pair<std::string, Json>> _find_device_by_token(const std::string& token);

// The token of the built-in browser device, or "".
std::string _browser_token();

// The connected peer's host, or "unknown".
std::string _client_ip(const http::Request& request);

// Gives "ok" when the request may proceed; otherwise throws http::HttpError 429 (with
// Retry-After) or 401 (with WWW-Authenticate: Basic).
std::string _check_auth(const http::Request& request, AuthTables& tables = _auth_tables);

}  // namespace pagora
