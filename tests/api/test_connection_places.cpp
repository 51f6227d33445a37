#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/server/connection_places.h"

using namespace pagora::net;

namespace {

// One step: a new connection from `address` (numbered in order from 1), or with `leave` set
// the end or proof of connection `leave`; `cut` is the connection that gives way for it.
struct Step {
    std::string address;
    std::optional<UnprovenPlaces::Id> cut = std::nullopt;
    UnprovenPlaces::Id leave = 0;
};

struct Case {
    const char* name;
    std::size_t total, per_address;
    std::vector<Step> steps;
};

}  // namespace

TEST(UnprovenPlaces, WhoGivesWay) {
    const Case cases[] = {
        {"room for all", 4, 4, {{"a"}, {"b"}, {"a"}, {"c"}}},
        {"an address over its share loses its own oldest, though places are free", 10, 2,
         {{"a"}, {"b"}, {"a"}, {"a", 1}, {"a", 3}, {"b"}}},
        {"all places taken: the oldest of the address holding the most", 4, 4,
         {{"a"}, {"b"}, {"b"}, {"b"}, {"c", 2}, {"a", 3}}},
        {"all taken by the newcomer's own address: its own oldest", 3, 3, {{"b"}, {"a"}, {"a"}, {"a", 2}}},
        {"equal holders: the one holding the oldest connection", 4, 2,
         {{"a"}, {"b"}, {"b"}, {"a"}, {"c", 1}, {"d", 2}}},
        {"a proved or ended connection frees its place", 2, 2,
         {{"a"}, {"a"}, {"", std::nullopt, 1}, {"b"}, {"b", 2}}},
        {"leaving twice or unknown changes nothing", 2, 2,
         {{"a"}, {"", std::nullopt, 1}, {"", std::nullopt, 1}, {"", std::nullopt, 9}, {"a"}, {"a"}, {"a", 2}}},
    };
    for (const auto& c : cases) {
        UnprovenPlaces places({c.total, c.per_address, 0});
        UnprovenPlaces::Id next = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            if (s.leave) {
                places.leave(s.leave);
                continue;
            }
            EXPECT_EQ(places.enter(++next, s.address), s.cut) << c.name << ", step " << i;
            EXPECT_LE(places.held(), c.total) << c.name;
            EXPECT_LE(places.held_by(s.address), c.per_address) << c.name;
        }
    }
}

TEST(UnprovenPlaces, OutOfDescriptorsTheLargestHolderGivesWayFirst) {
    UnprovenPlaces places({100, 100, 0});
    EXPECT_EQ(places.give_way(), std::nullopt);
    places.enter(1, "phone");
    places.enter(2, "lan-host");
    places.enter(3, "lan-host");
    places.enter(4, "phone");
    places.enter(5, "lan-host");
    EXPECT_EQ(places.give_way(), 2u);  // the most
    EXPECT_EQ(places.give_way(), 1u);  // two each: the one holding the oldest
    EXPECT_EQ(places.give_way(), 3u);  // the most again
    EXPECT_EQ(places.held(), 2u);
    EXPECT_EQ(places.held_by("lan-host"), 1u);
    EXPECT_EQ(places.held_by("phone"), 1u);
}

TEST(UnprovenPlaces, BoundsFollowTheDescriptorLimit) {
    struct Bounds {
        std::uint64_t open_files;
        std::size_t total, per_address, reserve;
    };
    const Bounds table[] = {
        {1024, 768, 96, 256},            // a desktop's usual soft limit, when it cannot be raised
        {2048, 1536, 192, 512},
        {20000, 2048, 256, 5000},        // places in all stop at UNPROVEN_PLACES_MAX
        {524288, 2048, 256, 131072},     // a desktop's usual hard limit
        {256, 32, 16, 256},              // tiny limits keep a few places
    };
    for (const auto& b : table) {
        const PlaceBounds got = place_bounds(b.open_files);
        EXPECT_EQ(got.total, b.total) << b.open_files;
        EXPECT_EQ(got.per_address, b.per_address) << b.open_files;
        EXPECT_EQ(got.reserve, b.reserve) << b.open_files;
    }
}

TEST(UnprovenPlaces, MappedIpv4CountsAsIpv4) {
    EXPECT_EQ(place_address("::ffff:192.168.1.20"), "192.168.1.20");
    EXPECT_EQ(place_address("192.168.1.20"), "192.168.1.20");
    EXPECT_EQ(place_address("2001:db8::1"), "2001:db8::1");
    EXPECT_EQ(place_address("::ffff:1"), "::ffff:1");
}
