#include "core/log_queue.h"

namespace pagora {

LogQueue& _log_queue = *new LogQueue;

std::string dropped_lines_line(std::size_t n) {
    return "[WARN] ログが多すぎるため古い行を " + std::to_string(n) + " 行破棄しました";
}

void LogQueue::put(std::string line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() >= max_lines_) {
        lines_.pop_front();
        ++dropped_;
    }
    lines_.push_back(std::move(line));
}

std::optional<std::string> LogQueue::try_take() {
    std::lock_guard lock(mutex_);
    if (dropped_ > 0) {
        const std::size_t n = dropped_;
        dropped_ = 0;
        return dropped_lines_line(n);
    }
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

bool LogQueue::empty() const {
    std::lock_guard lock(mutex_);
    return lines_.empty() && dropped_ == 0;
}

}  // namespace pagora
