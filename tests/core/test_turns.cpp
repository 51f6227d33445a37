// One caller at a time, in the order the callers came, with the waiting bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "core/turns.h"

using namespace pagora;

namespace {

// Waits (bounded) until `turns` has `n` callers waiting.
bool wait_for_waiting(Turns& turns, std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
        if (turns.waiting() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

TEST(Turns, OneAtATimeInTheOrderTheyCame) {
    Turns turns;
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> inside = 0, most_inside = 0;
    std::vector<std::thread> callers;
    {
        Turns::Turn first(turns);
        EXPECT_EQ(turns.waiting(), 0u);
        for (int i = 0; i < 5; ++i) {
            callers.emplace_back([&, i] {
                Turns::Turn mine(turns);
                const int now = ++inside;
                if (now > most_inside) most_inside = now;
                {
                    std::lock_guard lk(m);
                    order.push_back(i);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                --inside;
            });
            // The next caller comes only once this one waits.
            if (!wait_for_waiting(turns, static_cast<std::size_t>(i + 1))) {
                ADD_FAILURE() << "caller " << i << " never waited";
                break;
            }
        }
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(most_inside, 1);
    EXPECT_EQ(turns.waiting(), 0u);
    // Free again: a later caller goes straight in.
    Turns::Turn later(turns);
    EXPECT_EQ(turns.waiting(), 0u);
}

// Bounded waiting: a caller beyond the most that may wait is turned away at once, one whose
// wait runs out leaves the queue, and neither holds anything; a caller that finds the work
// free, or is handed it within its wait, holds it.
TEST(Turns, WaitingIsBoundedInCallersAndTime) {
    Turns turns(1);
    EXPECT_FALSE(turns.full());
    {
        Turns::Turn free(turns, std::chrono::seconds(0));
        EXPECT_TRUE(free.held());
    }
    auto first = std::make_unique<Turns::Turn>(turns, std::chrono::seconds(0));
    ASSERT_TRUE(first->held());

    std::atomic<int> handed = -1;
    std::thread waiter([&] {
        Turns::Turn mine(turns, std::chrono::minutes(5));
        handed = mine.held() ? 1 : 0;
    });
    ASSERT_TRUE(wait_for_waiting(turns, 1));
    EXPECT_TRUE(turns.full());
    {
        // The waiting place is taken: turned away at once, however long it would wait.
        Turns::Turn beyond(turns, std::chrono::minutes(5));
        EXPECT_FALSE(beyond.held());
        EXPECT_EQ(turns.waiting(), 1u);
    }
    first.reset();
    waiter.join();
    EXPECT_EQ(handed, 1);
    EXPECT_FALSE(turns.full());

    first = std::make_unique<Turns::Turn>(turns, std::chrono::seconds(0));
    ASSERT_TRUE(first->held());
    {
        Turns::Turn late(turns, std::chrono::milliseconds(20));
        EXPECT_FALSE(late.held());
    }
    EXPECT_EQ(turns.waiting(), 0u);
    first.reset();
    // Turned-away callers gave nothing back: the work is free again.
    Turns::Turn again(turns, std::chrono::seconds(0));
    EXPECT_TRUE(again.held());
}
