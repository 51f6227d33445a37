// One run at a time of a background service (signaling, the address monitor, the host's
// start sequence). Each run takes a number; a run is current while the gate's flag is set and
// no later run has begun, and a run that is no longer current stops at its next look. A
// run's end clears the flag only when no later run has taken it: an old run finishing late
// never switches a new one off.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace pagora {

class RunGate {
public:
    // A gate with a flag of its own, or over a program-wide flag that others may clear to
    // stop the current run (the flag's name is fixed by the product's documents).
    RunGate() : flag_(own_) {}
    explicit RunGate(std::atomic<bool>& flag) : flag_(flag) {}
    RunGate(const RunGate&) = delete;
    RunGate& operator=(const RunGate&) = delete;

    // The run a thread owns: ended once, when it goes (or by end()).
    class Run {
    public:
        Run(RunGate& gate, unsigned number) : gate_(&gate), number_(number) {}
        Run(Run&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), number_(o.number_) {}
        Run& operator=(Run&&) = delete;
        ~Run() { end(); }
        unsigned number() const { return number_; }
        bool current() const { return gate_ && gate_->current(number_); }
        void end() {
            if (auto* g = std::exchange(gate_, nullptr)) g->end(number_);
        }

    private:
        RunGate* gate_;
        unsigned number_;
    };

    // A new run unless one is running (the test and the setting of the flag are one step).
    std::optional<unsigned> start_if_idle() {
        std::lock_guard lk(m_);
        if (flag_) return std::nullopt;
        flag_ = true;
        return ++current_;
    }
    // A new run whatever runs: every earlier run is no longer current.
    unsigned start() {
        std::lock_guard lk(m_);
        flag_ = true;
        return ++current_;
    }
    // Asks the current run to stop; no run is current until the next start.
    void stop() {
        std::lock_guard lk(m_);
        flag_ = false;
    }
    // The end of run `n`: the flag is cleared unless a later run owns it.
    void end(unsigned n) {
        std::lock_guard lk(m_);
        if (current_ == n) flag_ = false;
    }
    bool current(unsigned n) const {
        std::lock_guard lk(m_);
        return flag_ && current_ == n;
    }
    bool running() const { return flag_.load(); }
    // Runs `fn` while run `n` is current, under the gate's lock, so that no stop or start
    // comes between the check and `fn`: whether it ran.
    template <class F>
    bool while_current(unsigned n, F&& fn) {
        std::lock_guard lk(m_);
        if (!flag_ || current_ != n) return false;
        std::forward<F>(fn)();
        return true;
    }

private:
    std::atomic<bool> own_{false};
    std::atomic<bool>& flag_;
    mutable std::mutex m_;
    unsigned current_ = 0;
};

}  // namespace pagora
