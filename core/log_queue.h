// The program-wide queue of finished log lines: many producers, one consumer (the window).
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace pagora {

// Most lines the queue holds. Outside input can make lines faster than the window takes
// them; past this, the oldest lines give way.
inline constexpr std::size_t LOG_QUEUE_MAX = 20000;

class LogQueue {
public:
    explicit LogQueue(std::size_t max_lines = LOG_QUEUE_MAX) : max_lines_(max_lines == 0 ? 1 : max_lines) {}
    // Appends one finished line; never waits on a consumer and never fails. When the queue is
    // full the oldest line is dropped to make room.
    void put(std::string line);
    // Takes the oldest line, or nothing when the queue is empty. After lines were dropped,
    // the first take gives one line saying how many.
    std::optional<std::string> try_take();
    bool empty() const;

private:
    const std::size_t max_lines_;
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;
};

// The line that stands for `n` dropped lines.
std::string dropped_lines_line(std::size_t n);

// Created before anything can log; never replaced or destroyed.
extern LogQueue& _log_queue;

// One finished line into the program's log queue.
inline void log_line(std::string line) { _log_queue.put(std::move(line)); }

}  // namespace pagora
