#include <gtest/gtest.h>

#include <functional>

#include "core/activity.h"

namespace pagora {
namespace {

using namespace std::chrono_literals;

// A clock that only moves when someone sleeps; `on_sleep` may record requests meanwhile.
class FakeClock final : public GateClock {
public:
    std::chrono::nanoseconds now() override { return t; }
    void sleep(std::chrono::nanoseconds d) override {
        t += d;
        ++sleeps;
        if (on_sleep) on_sleep();
    }
    std::chrono::nanoseconds t = 1000s;
    int sleeps = 0;
    std::function<void()> on_sleep;
};

TEST(ActivityGate, OpenWithoutAnyRequest) {
    FakeClock clock;
    ActivityGate gate(clock);
    gate.wait_while_active();
    EXPECT_EQ(clock.sleeps, 0);
}

TEST(ActivityGate, WaitsUntilTheQuietTimeAtTheNextPoll) {
    struct Case { std::chrono::milliseconds ago; std::chrono::milliseconds waited; };
    for (const Case& c : std::vector<Case>{{0ms, 2000ms}, {500ms, 1600ms}, {1999ms, 200ms},
                                           {2000ms, 0ms}, {5000ms, 0ms}}) {
        SCOPED_TRACE(c.ago.count());
        FakeClock clock;
        ActivityGate gate(clock);
        gate.note();
        clock.t += c.ago;
        const auto start = clock.t;
        gate.wait_while_active();
        EXPECT_EQ(clock.t - start, c.waited);
    }
}

TEST(ActivityGate, RequestsEverySecondHoldWorkBackUntilTwoSecondsAfterTheLast) {
    FakeClock clock;
    ActivityGate gate(clock);
    const auto first = clock.t;
    const auto last = first + 60s;
    auto next_request = first;
    gate.note();
    clock.on_sleep = [&] {
        while (next_request + 1s <= clock.t && next_request + 1s <= last) {
            next_request += 1s;
            gate.note();  // recorded late by < 0.2 s: the fake clock moves in poll steps
        }
    };
    gate.wait_while_active();
    EXPECT_GE(clock.t - last, 2s);
    EXPECT_LE(clock.t - last, 2400ms);
}

}  // namespace
}  // namespace pagora
