// The activity gate: background work stands still while someone reads.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <atomic>
#include <chrono>

namespace pagora {

inline constexpr double BG_QUIET_SECONDS = 2.0;
inline constexpr std::chrono::milliseconds BG_POLL_STEP{200};

// The monotonic clock and the sleep the gate uses; tests give it a fake one.
class GateClock {
public:
    virtual ~GateClock() = default;
    virtual std::chrono::nanoseconds now() = 0;  // monotonic
    virtual void sleep(std::chrono::nanoseconds d) = 0;
};

class ActivityGate {
public:
    explicit ActivityGate(GateClock& clock) : clock_(clock) {}

    // Records a viewing request now: one clock read and one atomic store.
    void note();
    // Returns once BG_QUIET_SECONDS have passed since the latest request, polling every
    // BG_POLL_STEP. With no request recorded the gate is open.
    void wait_while_active();

private:
    GateClock& clock_;
    // Time of the latest request, in ns of the clock; 0 means none yet.
    std::atomic<std::int64_t> last_activity_ns_{0};
};

GateClock& steady_gate_clock();

// The program's gate.
extern ActivityGate& _activity_gate;

inline void _note_user_activity() { _activity_gate.note(); }
inline void _bg_wait_while_active() { _activity_gate.wait_while_active(); }

}  // namespace pagora
