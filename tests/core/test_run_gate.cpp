// The run gate shared by signaling, the address monitor and the host's starts.
#include <gtest/gtest.h>

#include <atomic>

#include "core/run_gate.h"

namespace pagora {
namespace {

TEST(RunGate, OneRunAtATimeAndALateEndLeavesTheNextRunAlone) {
    std::atomic<bool> flag{false};
    RunGate gate(flag);
    const auto first = gate.start_if_idle();
    ASSERT_TRUE(first);
    EXPECT_TRUE(flag);
    EXPECT_FALSE(gate.start_if_idle());  // one at a time
    EXPECT_TRUE(gate.current(*first));

    flag = false;  // asked to stop from outside (quit clears the program's flag)
    EXPECT_FALSE(gate.current(*first));
    const auto second = gate.start_if_idle();  // the first may still be finishing
    ASSERT_TRUE(second);
    EXPECT_FALSE(gate.current(*first));  // set again, but not the first run's any more
    {
        RunGate::Run late(gate, *first);
    }  // the first run ends late: the second keeps its flag
    EXPECT_TRUE(gate.current(*second));
    RunGate::Run owner(gate, *second);
    owner.end();
    owner.end();  // once
    EXPECT_FALSE(flag);
}

TEST(RunGate, ANewStartSilencesEarlierOnesAndAStopSilencesAll) {
    RunGate gate;
    const unsigned a = gate.start();
    const unsigned b = gate.start();
    EXPECT_FALSE(gate.current(a));
    EXPECT_TRUE(gate.current(b));
    int ran = 0;
    EXPECT_FALSE(gate.while_current(a, [&] { ++ran; }));
    EXPECT_TRUE(gate.while_current(b, [&] { ++ran; }));
    EXPECT_EQ(ran, 1);
    gate.stop();
    EXPECT_FALSE(gate.current(b));
    EXPECT_FALSE(gate.while_current(b, [&] { ++ran; }));
    EXPECT_FALSE(gate.running());
}

}  // namespace
}  // namespace pagora
