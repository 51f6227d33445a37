#include "core/log_queue.h"

namespace pagora {

LogQueue& _log_queue = *new LogQueue;

void LogQueue::put(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::optional<std::string> LogQueue::try_take() {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

bool LogQueue::empty() const {
    std::lock_guard lock(mutex_);
    return lines_.empty();
}

}  // namespace pagora
