// Places for connections that have not yet shown an approved device's token. Anyone who can
// reach the port can open connections and leave them unfinished (in the TLS handshake, in a
// request head, in a body); each holds a descriptor, and descriptors are shared with
// everything else of the program. So such connections hold places, in all and per address,
// and a new connection always gets one: when its address holds its share already, that
// address's oldest connection gives way; when all places are taken, the oldest connection of
// the address holding the most gives way. A connection leaves its place the moment a request
// on it carries a good token (it then counts no more, however long it lives) or when it ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace pagora::net {

struct PlaceBounds {
    std::size_t total = 0;        // places in all
    std::size_t per_address = 0;  // places one address may hold
    std::size_t reserve = 0;      // descriptors left for everything else
};

// Descriptors kept for everything but unproven connections: the approved devices'
// connections, discovery, the database clients, the library's files, the server's own.
inline constexpr std::size_t DESCRIPTOR_RESERVE_MIN = 256;
// Places in all at most, whatever the descriptor limit: what held connections may cost in
// memory (a connection stalled in its body holds up to a TLS record and its read buffer).
inline constexpr std::size_t UNPROVEN_PLACES_MAX = 2048;

// The bounds for a process that may open `open_files` descriptors: a quarter of them (at
// least DESCRIPTOR_RESERVE_MIN) kept in reserve, the rest for unproven connections up to
// UNPROVEN_PLACES_MAX, an eighth of those for one address (at least 16).
PlaceBounds place_bounds(std::uint64_t open_files);

// The address whose places a connection from `host` counts in: an IPv4 client of the
// dual-stack socket (seen as ::ffff:a.b.c.d) counts as a.b.c.d.
std::string place_address(const std::string& host);

class UnprovenPlaces {
public:
    using Id = std::uint64_t;  // given in increasing order: a smaller one is older

    explicit UnprovenPlaces(PlaceBounds bounds);

    // Connection `id` from `address` takes a place; the connection that gives way for it,
    // if one must (its place is free already).
    std::optional<Id> enter(Id id, const std::string& address);
    // The connection proved itself or ended: its place is free. Nothing when it holds none.
    void leave(Id id);
    // When descriptors run out: the connection that gives way first (the oldest of the
    // address holding the most), its place freed; nothing when no place is held.
    std::optional<Id> give_way();

    std::size_t held() const { return ids_.size(); }
    std::size_t held_by(const std::string& address) const;
    const PlaceBounds& bounds() const { return bounds_; }

private:
    // An address's standing, unique to it (no two addresses share their oldest connection):
    // the most places first, then the oldest connection.
    struct Rank {
        std::size_t count;
        Id oldest;
        bool operator<(const Rank& o) const { return count != o.count ? count > o.count : oldest < o.oldest; }
    };
    using Held = std::set<Id>;

    void unrank(const Held& held);
    void rank(const std::string& address, const Held& held);
    Id take_oldest(const std::string& address);

    PlaceBounds bounds_;
    std::unordered_map<Id, std::string> ids_;        // id → its address
    std::unordered_map<std::string, Held> by_address_;
    std::map<Rank, std::string> ranks_;              // addresses, the one that gives way first
};

}  // namespace pagora::net
