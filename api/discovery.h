// The connection info that tells a device how to reach the host, the registration
// nonces it carries, and the LAN discovery responder on UDP.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <list>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/auth.h"
#include "core/config.h"

namespace pagora {

inline constexpr int DISCOVERY_PORT = 8770;
inline constexpr double NONCE_VALID_SECONDS = 300;
inline constexpr double NONCE_REUSE_SECONDS = 60;
inline constexpr std::size_t DISCOVERY_MAX_DATAGRAM = 1024;
// Most nonces held at once, and most requester addresses remembered for reuse; past either,
// the oldest entry goes first. Every data-channel and web connection info issues a nonce, so
// without a cap an approved device could grow the table at will.
inline constexpr std::size_t NONCE_TABLE_MAX = 1024;

// The two nonce tables under one lock (_nonce_lock).
class NonceTables {
public:
    explicit NonceTables(WallClock clock = wall_now) : clock_(std::move(clock)) {}

    // The nonce for a requester: the one issued to the same address less than a minute
    // ago while still unused, else a new one (which prunes expired nonces, and the oldest
    // ones beyond NONCE_TABLE_MAX).
    std::string nonce_for(const std::string& requester_ip);
    // Registration: true when the nonce is known and not past its expiry; it is removed
    // in every case (single use; an expired one is dropped).
    bool consume(const std::string& nonce);
    // The same test without using the nonce: true when it is known and not past its expiry
    // (it stays); an expired one is dropped.
    bool usable(const std::string& nonce);

    std::size_t nonce_count();
    std::size_t recent_count();

private:
    // Entries in the order they were made, each found by its key; the oldest is the first.
    template <class Value>
    struct Ordered {
        using Entry = std::pair<std::string, Value>;
        std::list<Entry> order;
        std::unordered_map<std::string, typename std::list<Entry>::iterator> index;

        Value* find(const std::string& key);
        void put(const std::string& key, Value value);
        void erase(const std::string& key);
        // Drops entries from the oldest on while `expired` says so or there are more than `most`.
        template <class Expired>
        void prune(std::size_t most, Expired expired);
    };
    void prune(double now);

    WallClock clock_;
    std::mutex lock_;
    Ordered<double> reg_nonces_;                             // _reg_nonces: nonce -> expiry
    Ordered<std::pair<std::string, double>> recent_nonces_;  // _recent_nonces: address -> (nonce, until)
};

extern NonceTables& _nonce_tables;

// The computer's host name.
std::string host_name();

// The ConnectionInfo object; every call without a requester issues a fresh nonce. Throws
// when the LAN address cannot be found.
Json _connection_info(const std::string& requester_ip = "");

// Whether a datagram is the discovery probe once ASCII white space around it is removed.
bool is_discovery_probe(std::string_view datagram);

// Starts the responder thread the first time it is called in the process; later calls do
// nothing. `port` is DISCOVERY_PORT in the program; tests give another (0: any free one).
void start_discovery_responder(int port = DISCOVERY_PORT);

// The UDP port the responder listens on, 0 until it is bound (or when binding failed).
int discovery_bound_port();

}  // namespace pagora
