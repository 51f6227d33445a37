// A count of repeated events written to the log summed, for events that outside parties can
// cause at any rate (refusals, drops): the first is told at once, then at most one line per
// interval tells what came since. The caller keeps the clock and the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

namespace pagora {

class SummedCount {
public:
    using Clock = std::chrono::steady_clock;
    explicit SummedCount(Clock::duration interval) : interval_(interval) {}
    // Counts `n` more at `now`: how many the line to write now tells (all since the last
    // line), or 0 while the last line's interval runs.
    std::size_t count(std::size_t n, Clock::time_point now) {
        total_ += n;
        unlogged_ += n;
        if (logged_ && now - logged_at_ < interval_) return 0;
        return flush(now);
    }
    // How many the line to write now tells (0: no line).
    std::size_t flush(Clock::time_point now) {
        const std::size_t n = std::exchange(unlogged_, 0);
        if (n) {
            logged_ = true;
            logged_at_ = now;
        }
        return n;
    }
    std::size_t total() const { return total_; }
    std::size_t unlogged() const { return unlogged_; }
    // When what is counted now may be written.
    Clock::time_point due() const { return logged_at_ + interval_; }

private:
    Clock::duration interval_;
    std::size_t total_ = 0;
    std::size_t unlogged_ = 0;
    bool logged_ = false;
    Clock::time_point logged_at_{};
};

}  // namespace pagora
