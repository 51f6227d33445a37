// One caller at a time through a piece of work, in the order the callers came: a caller that
// finds the work taken waits (on a condition of its own, so that a hand-over wakes only the
// next one). For work that outside parties can ask for at any rate, such as reading a
// registration body: however many ask at once, it takes one thread's time. The waiting can be
// bounded, in callers and in time, so that waiting callers never hold more than a few threads:
// a caller past either bound is turned away and holds nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

namespace pagora {

class Turns {
public:
    // At most `most_waiting` callers wait at once; one more is turned away at once.
    explicit Turns(std::size_t most_waiting = std::numeric_limits<std::size_t>::max()) : most_waiting_(most_waiting) {}
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    // The turn a caller holds until it goes.
    class Turn {
    public:
        // Waits for the turn as long as it takes (turned away only when too many wait).
        explicit Turn(Turns& turns) : turns_(turns), held_(turns_.enter(std::nullopt)) {}
        // Waits for the turn at most `most`.
        Turn(Turns& turns, std::chrono::steady_clock::duration most) : turns_(turns), held_(turns_.enter(most)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() {
            if (held_) turns_.leave();
        }
        // False when the caller was turned away: too many waited, or its wait ran out.
        bool held() const { return held_; }

    private:
        Turns& turns_;
        bool held_;
    };

    // True when a caller now would be turned away at once: the work is taken and as many
    // callers wait as may. Takes no lock (for a thread that must not wait on the callers).
    bool full() const { return full_.load(std::memory_order_relaxed); }

    // How many callers wait for their turn now.
    std::size_t waiting() {
        std::lock_guard lk(m_);
        return queue_.size();
    }

private:
    struct Waiter {
        std::condition_variable woken;
        bool go = false;
    };

    bool enter(std::optional<std::chrono::steady_clock::duration> most) {
        std::unique_lock lk(m_);
        if (!taken_) {
            taken_ = true;
            changed();
            return true;
        }
        if (queue_.size() >= most_waiting_) return false;
        Waiter me;
        queue_.push_back(&me);
        changed();
        if (!most) {
            me.woken.wait(lk, [&] { return me.go; });
            return true;
        }
        if (me.woken.wait_for(lk, *most, [&] { return me.go; })) return true;
        // Not handed the turn (that happens under the lock): still in the queue.
        queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
        changed();
        return false;
    }

    void leave() {
        std::lock_guard lk(m_);
        if (queue_.empty()) {
            taken_ = false;
            changed();
            return;
        }
        // Handed over while holding the lock: the waiter cannot return (and take its
        // condition with it) before the notification is done.
        Waiter* next = queue_.front();
        queue_.pop_front();
        changed();
        next->go = true;
        next->woken.notify_one();
    }

    // Under the lock, after taken_ or the queue changed.
    void changed() { full_.store(taken_ && queue_.size() >= most_waiting_, std::memory_order_relaxed); }

    const std::size_t most_waiting_;
    std::mutex m_;
    bool taken_ = false;
    std::deque<Waiter*> queue_;
    std::atomic<bool> full_{false};
};

}  // namespace pagora
