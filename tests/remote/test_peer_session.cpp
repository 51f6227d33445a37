// The places of a signaling run's sessions: who gives a place up when every place is taken,
// and who is never displaced. Sessions here are stand-ins; the idle deadline and a phone served
// beside idle strangers are in the end-to-end suite (tests/integration/test_remote_e2e.py).
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <string>
#include <vector>

#include "remote/peer_session.h"

using namespace pagora::remote;

namespace {

struct StandInSession : SessionPlace {
    explicit StandInSession(std::string name, bool proven = false) : name(std::move(name)), approved(proven) {}
    bool proven() const override { return approved; }
    void displace() override { displaced = true; }
    void abandon() override { abandoned = true; }
    asio::awaitable<void> close() override {
        closed = true;
        co_return;
    }
    std::string name;
    bool approved;
    bool displaced = false, abandoned = false, closed = false;
};

using Sessions = std::vector<std::shared_ptr<StandInSession>>;

// `pattern`: one session per letter, oldest first; 'a' for an approved device's, 's' for one
// not proven yet.
Sessions fill(SessionRegistry& r, const std::string& pattern) {
    Sessions out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        out.push_back(std::make_shared<StandInSession>(std::string(1, pattern[i]) + std::to_string(i), pattern[i] == 'a'));
        EXPECT_TRUE(r.add(out.back()));
    }
    return out;
}

TEST(SessionPlaces, ANewOfferTakesTheOldestStrangersPlaceNeverAnApprovedDevicesOne) {
    struct Case {
        std::string held;  // the four places, oldest first
        bool taken;        // the new offer gets a place
        int displaced;     // which session gave its place up (-1: none)
    };
    const std::vector<Case> cases = {
        {"ss", true, -1},     // places free: nobody goes
        {"ssss", true, 0},    // the oldest stranger
        {"asss", true, 1},    // approved devices are passed over
        {"aaas", true, 3},
        {"saaa", true, 0},
        {"aaaa", false, -1},  // every place an approved device's: refused as before
    };
    for (const auto& c : cases) {
        SessionRegistry r(4);
        const Sessions held = fill(r, c.held);
        auto fresh = std::make_shared<StandInSession>("new");
        EXPECT_EQ(r.add(fresh), c.taken) << c.held;
        for (std::size_t i = 0; i < held.size(); ++i)
            EXPECT_EQ(held[i]->displaced, static_cast<int>(i) == c.displaced) << c.held << " session " << i;
        EXPECT_EQ(r.size(), std::min<std::size_t>(4, c.held.size() + (c.taken ? 1 : 0))) << c.held;
    }
}

TEST(SessionPlaces, StrangersOfferingOverAndOverNeverReachAPhonesPlaceOnceItIsProven) {
    SessionRegistry r(4);
    Sessions held = fill(r, "ssss");
    auto phone = std::make_shared<StandInSession>("phone");
    ASSERT_TRUE(r.add(phone));
    phone->approved = true;  // its first request
    for (int i = 0; i < 20; ++i) {
        auto stranger = std::make_shared<StandInSession>("stranger");
        ASSERT_TRUE(r.add(stranger));
        held.push_back(stranger);
    }
    EXPECT_FALSE(phone->displaced);
    std::size_t displaced = 0;
    for (const auto& s : held) displaced += s->displaced;
    EXPECT_EQ(displaced, held.size() - 3);
}

TEST(SessionPlaces, TheRunsCloseClosesSessionsThatGaveTheirPlaceUpToo) {
    asio::io_context io;
    SessionRegistry r(2);
    const Sessions held = fill(r, "sa");
    auto fresh = std::make_shared<StandInSession>("new");
    ASSERT_TRUE(r.add(fresh));
    ASSERT_TRUE(held[0]->displaced);
    asio::co_spawn(io, r.close_all(), asio::detached);
    io.run();
    for (const auto& s : {held[0], held[1], fresh}) {
        EXPECT_TRUE(s->closed) << s->name;
        EXPECT_TRUE(s->abandoned) << s->name;
    }
    EXPECT_FALSE(r.add(std::make_shared<StandInSession>("late")));
}

}  // namespace
