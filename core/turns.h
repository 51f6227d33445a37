// One caller at a time through a piece of work, in the order the callers came: a caller that
// finds the work taken waits (on a condition of its own, so that a hand-over wakes only the
// next one). For work that outside parties can ask for at any rate, such as reading a
// registration body: however many ask at once, it takes one thread's time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace pagora {

class Turns {
public:
    Turns() = default;
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    // The turn a caller holds until it goes.
    class Turn {
    public:
        explicit Turn(Turns& turns) : turns_(turns) { turns_.enter(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { turns_.leave(); }

    private:
        Turns& turns_;
    };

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

    void enter() {
        std::unique_lock lk(m_);
        if (!taken_) {
            taken_ = true;
            return;
        }
        Waiter me;
        queue_.push_back(&me);
        me.woken.wait(lk, [&] { return me.go; });
    }

    void leave() {
        std::lock_guard lk(m_);
        if (queue_.empty()) {
            taken_ = false;
            return;
        }
        // Handed over while holding the lock: the waiter cannot return (and take its
        // condition with it) before the notification is done.
        Waiter* next = queue_.front();
        queue_.pop_front();
        next->go = true;
        next->woken.notify_one();
    }

    std::mutex m_;
    bool taken_ = false;
    std::deque<Waiter*> queue_;
};

}  // namespace pagora
