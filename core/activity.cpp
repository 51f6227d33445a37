/*
 * Holds background work back until viewing has been quiet for a while. note() stores the time of a
 * request in one atomic, and wait_while_active() polls it from the waiting thread, with no lock or
 * wake-up between them.
 */
#include "core/activity.h"

#include <thread>

namespace pagora {

namespace {

class SteadyGateClock final : public GateClock {
public:
    std::chrono::nanoseconds now() override {
        // Offset by one so that a real reading is never the "none yet" value 0.
        return std::chrono::steady_clock::now().time_since_epoch() + std::chrono::nanoseconds(1);
    }
    void sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

GateClock& steady_gate_clock() {
    // Never destroyed, so threads still running at exit can use it.
    static GateClock& clock = *new SteadyGateClock;
    return clock;
}

ActivityGate& _activity_gate = *new ActivityGate(steady_gate_clock());

void ActivityGate::note() { last_activity_ns_.store(clock_.now().count(), std::memory_order_relaxed); }

void ActivityGate::wait_while_active() {
    const auto quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(BG_QUIET_SECONDS));
    for (;;) {
        // Read again on each pass, so a request made during the wait extends it.
        const std::int64_t last = last_activity_ns_.load(std::memory_order_relaxed);
        if (last == 0) return;
        const auto elapsed = clock_.now() - std::chrono::nanoseconds(last);
        if (elapsed >= quiet) return;
        clock_.sleep(BG_POLL_STEP);
    }
}

}  // namespace pagora
