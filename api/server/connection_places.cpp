/*
 * Keeps three indexes in step: id to address, address to its set of ids, and a ranking of
 * addresses. A change takes the address out of the ranking, edits its set and ranks it again,
 * because the ranking key comes from the set's size and smallest id. This is bookkeeping only:
 * closing the connection whose id is returned is up to the caller. There is no lock, so calls must
 * not overlap.
 */
#include "api/server/connection_places.h"

#include <algorithm>
#include <string_view>

namespace pagora::net {

PlaceBounds place_bounds(std::uint64_t open_files) {
    // With 1024 descriptors: reserve 256, total 768, per address 96. With 100, nothing is left
    // after the reserve, yet total is still 32 and per address 16.
    PlaceBounds b;
    b.reserve = static_cast<std::size_t>(std::max<std::uint64_t>(DESCRIPTOR_RESERVE_MIN, open_files / 4));
    const std::uint64_t rest = open_files > b.reserve ? open_files - b.reserve : 0;
    b.total = static_cast<std::size_t>(std::clamp<std::uint64_t>(rest, 32, UNPROVEN_PLACES_MAX));
    b.per_address = std::max<std::size_t>(16, b.total / 8);
    return b;
}

std::string place_address(const std::string& host) {
    constexpr std::string_view mapped = "::ffff:";
    if (host.size() > mapped.size() && host.compare(0, mapped.size(), mapped) == 0 &&
        host.find('.') != std::string::npos)
        return host.substr(mapped.size());
    return host;
}

UnprovenPlaces::UnprovenPlaces(PlaceBounds bounds) : bounds_(bounds) {
    // The total is settled first, because it is the upper limit of the clamp below and must not be
    // under 1.
    bounds_.total = std::max<std::size_t>(1, bounds_.total);
    bounds_.per_address = std::clamp<std::size_t>(bounds_.per_address, 1, bounds_.total);
}

std::size_t UnprovenPlaces::held_by(const std::string& address) const {
    auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second.size();
}

void UnprovenPlaces::unrank(const Held& held) {
    if (!held.empty()) ranks_.erase(Rank{held.size(), *held.begin()});
}

void UnprovenPlaces::rank(const std::string& address, const Held& held) {
    if (!held.empty()) ranks_.emplace(Rank{held.size(), *held.begin()}, address);
}

UnprovenPlaces::Id UnprovenPlaces::take_oldest(const std::string& address) {
    // The address must hold a place; a missing entry is not checked for.
    auto it = by_address_.find(address);
    Held& held = it->second;
    unrank(held);
    const Id oldest = *held.begin();
    held.erase(held.begin());
    ids_.erase(oldest);
    if (held.empty())
        by_address_.erase(it);
    else
        rank(address, held);
    return oldest;
}

std::optional<UnprovenPlaces::Id> UnprovenPlaces::enter(Id id, const std::string& address) {
    std::optional<Id> gone;
    if (held_by(address) >= bounds_.per_address)
        gone = take_oldest(address);  // over its share: its own oldest, never another's
    else if (ids_.size() >= bounds_.total)
        gone = give_way();
    // Looked up only now, since take_oldest() may have erased this address's entry.
    Held& held = by_address_[address];
    unrank(held);
    held.insert(id);
    ids_.emplace(id, address);
    rank(address, held);
    return gone;
}

void UnprovenPlaces::leave(Id id) {
    auto found = ids_.find(id);
    // Normal for a connection that already gave way and now ends.
    if (found == ids_.end()) return;
    auto it = by_address_.find(found->second);
    Held& held = it->second;
    unrank(held);
    held.erase(id);
    if (held.empty())
        by_address_.erase(it);
    else
        rank(found->second, held);
    ids_.erase(found);
}

std::optional<UnprovenPlaces::Id> UnprovenPlaces::give_way() {
    if (ranks_.empty()) return std::nullopt;
    // Copied, because take_oldest() erases the ranking entry that owns this string. If one address
    // holds 7 and 9 and another holds 3, connection 7 goes, though 3 is older.
    const std::string address = ranks_.begin()->second;
    return take_oldest(address);
}

}  // namespace pagora::net
