// The program-wide queue of finished log lines: many producers, one consumer (the window).
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace pagora {

class LogQueue {
public:
    // Appends one finished line; never waits on a consumer and never fails.
    void put(std::string line);
    // Takes the oldest line, or nothing when the queue is empty.
    std::optional<std::string> try_take();
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};

// Created before anything can log; never replaced or destroyed.
extern LogQueue& _log_queue;

}  // namespace pagora
