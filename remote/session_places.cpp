#include "remote/session_places.h"

#include <algorithm>
#include <utility>

#include "core/log_queue.h"

namespace pagora::remote {

// --- the proof -------------------------------------------------------------------------------

void SessionPlace::prove() {
    if (proven_) return;
    proven_ = true;
    proved();
}

void SessionPlace::start_deadline(Clock::time_point now, Clock::duration limit) {
    if (started_) return;
    started_ = now;
    limit_ = limit;
}

std::optional<SessionPlace::Clock::time_point> SessionPlace::deadline() const {
    if (proven_ || !started_) return std::nullopt;
    return *started_ + limit_;
}

asio::awaitable<DcHandled> handle_proving(asio::thread_pool& pool, std::shared_ptr<LoopGate> gate,
                                          std::weak_ptr<SessionPlace> place, std::string message,
                                          RequestHandler handle) {
    // (A named job: g++ 12 mishandles lambdas with captures made inside a co_await
    // expression.)
    auto job = [gate = std::move(gate), place = std::move(place), m = std::move(message), handle = std::move(handle)] {
        const auto approved = [&] {
            if (gate) gate->post([place] {
                if (auto p = place.lock()) p->prove();
            });
        };
        return handle(m, approved);
    };
    co_return co_await on_pool(pool, std::move(job));
}

// --- the registry ----------------------------------------------------------------------------

SessionRegistry::SessionRegistry(std::size_t most) : SessionRegistry([most] {
    Options o;
    o.most = most;
    return o;
}()) {}

SessionRegistry::SessionRegistry(Options options)
    : options_(std::move(options)), displaced_(options_.line_interval) {
    if (options_.io) {
        flush_timer_.emplace(*options_.io);
        hold_timer_.emplace(*options_.io);
    }
}

void SessionRegistry::log(const std::string& line) const {
    if (options_.log)
        options_.log(line);
    else
        log_line(line);
}

SessionPlace::Clock::time_point SessionRegistry::now() const {
    return options_.now ? options_.now() : SessionPlace::Clock::now();
}

std::string SessionRegistry::displaced_line(std::size_t n, const std::string& tag) const {
    const std::string head = "[WebRTC] 未承認のセッションを切断 (新しいセッションのため): ";
    return n == 1 ? head + tag : head + std::to_string(n) + "件";
}

bool SessionRegistry::add(const std::shared_ptr<SessionPlace>& s) {
    if (closing_) return false;
    if (sessions_.size() >= options_.most) {
        // The oldest session whose device has not proved itself gives its place up.
        const auto it = std::find_if(sessions_.begin(), sessions_.end(), [](const auto& o) { return !o->proven(); });
        if (it == sessions_.end()) return false;
        const auto displaced = *it;
        sessions_.erase(it);
        leaving_.push_back(displaced);
        displaced->displace();
        // A flood of offers costs a line or two per interval, not one per offer.
        last_displaced_ = displaced->tag();
        if (const std::size_t n = displaced_.count(1, now())) {
            log(displaced_line(n, last_displaced_));
        } else if (flush_timer_ && !flush_armed_) {
            flush_armed_ = true;
            flush_timer_->expires_after(displaced_.due() - now());
            flush_timer_->async_wait([this](const boost::system::error_code& ec) {
                if (ec == asio::error::operation_aborted) return;
                flush_armed_ = false;
                flush_displaced();
            });
        }
    }
    sessions_.push_back(s);
    return true;
}

void SessionRegistry::flush_displaced() {
    if (const std::size_t n = displaced_.flush(now())) log(displaced_line(n, last_displaced_));
}

void SessionRegistry::remove(const SessionPlace* s) {
    for (auto* list : {&sessions_, &leaving_}) {
        const auto it = std::find_if(list->begin(), list->end(), [s](const auto& o) { return o.get() == s; });
        if (it != list->end()) list->erase(it);
    }
}

bool SessionRegistry::holds(const SessionPlace* s) const {
    return std::any_of(sessions_.begin(), sessions_.end(), [s](const auto& o) { return o.get() == s; });
}

asio::awaitable<void> SessionRegistry::close_all() {
    closing_ = true;
    if (flush_timer_) flush_timer_->cancel();
    if (hold_timer_) hold_timer_->cancel();
    flush_displaced();
    for (auto* list : {&sessions_, &leaving_}) {
        while (!list->empty()) {
            auto s = list->front();
            list->erase(list->begin());
            s->abandon();
            co_await s->close();
        }
    }
}

void SessionRegistry::hold_builds() {
    if (!hold_timer_ || closing_) return;
    if (held_ && !release_due_) return;  // the write under way goes on
    // A new write: a release still on its way belongs to the one before, whose sessions go
    // on now (setting the timer wakes them, after the starts posted before this).
    held_ = true;
    release_due_ = false;
    ++hold_number_;
    hold_until_ = SessionPlace::Clock::now() + options_.longest_hold;
    hold_timer_->expires_at(hold_until_);
}

void SessionRegistry::release_builds() {
    if (!held_ || release_due_) return;
    release_due_ = true;
    asio::post(*options_.io, [this, number = hold_number_] {
        if (!held_ || number != hold_number_) return;
        held_ = false;
        release_due_ = false;
        hold_timer_->cancel();
    });
}

asio::awaitable<void> SessionRegistry::build_turn() {
    if (!held_) co_return;  // (held only with the loop's timer)
    const std::uint64_t mine = hold_number_;
    while (held_ && hold_number_ == mine && !closing_ && SessionPlace::Clock::now() < hold_until_) {
        boost::system::error_code ec;
        co_await hold_timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace pagora::remote
