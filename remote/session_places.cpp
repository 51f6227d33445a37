/*
 * Rations session places and paces builds and starts, and keeps the log lines and record deletions
 * that outsiders can cause within bounds. A session enters through add(), may wait in build_turn()
 * and start_turn() on a timer of its own, and leaves by displacement, remove() or close_all(),
 * each of which passes through let_go() to free its turn. The state has no locks and belongs to
 * the loop thread, so workers post back to the loop before changing it. Other tasks run during a
 * co_await, so waits test their conditions again afterwards.
 */
#include "remote/session_places.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/log_queue.h"

namespace pagora::remote {

// --- the proof -------------------------------------------------------------------------------

void SessionPlace::prove() {
    // Several requests may each post a prove(); the flag goes up before the hook, so the hook runs
    // once even if it leads back here.
    if (proven_) return;
    proven_ = true;
    proved();
}

void SessionPlace::start_deadline(Clock::time_point now, Clock::duration limit) {
    // The first channel fixes start and limit, so opening more channels cannot push the deadline
    // back.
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
        // `approved` refers to the job's own captures, so it is valid only while handle() runs.
        // What it posts has its own weak pointer and does nothing if the session is gone by then.
        const auto approved = [&] {
            if (gate) gate->post([place] {
                if (auto p = place.lock()) p->prove();
            });
        };
        return handle(m, approved);
    };
    co_return co_await on_pool(pool, std::move(job));
}

// --- summed lines ----------------------------------------------------------------------------

SummedLines::SummedLines(Options options, std::function<std::string(std::size_t, const std::string&)> sum)
    : options_(std::move(options)), sum_(std::move(sum)) {
    if (options_.io) timer_.emplace(*options_.io);
}

SummedLines::~SummedLines() {
    // The cancelled wait ends with operation_aborted, on which its callback returns without
    // touching this object; flush() writes what the timer would have.
    if (timer_) timer_->cancel();
    flush();
}

void SummedLines::write(const std::string& line) const {
    if (options_.log)
        options_.log(line);
    else
        log_line(line);
}

SummedLines::Clock::time_point SummedLines::now() const { return options_.now ? options_.now() : Clock::now(); }

// With one named line and a 10 s interval, a line at 0 s is written, lines at 3 s and 4 s are
// counted, and the timer writes their sum at 10 s. A line at 12 s is counted too, because flush()
// opened an interval with its names used up.
void SummedLines::add(std::string line) {
    ++total_;
    const auto t = now();
    if (!window_open_ || t - window_ >= options_.interval) {
        // The interval is over. While lines keep coming (some were counted in it) they go on
        // being counted; after a quiet one the next are named again.
        const bool flooding = counted_ > 0;
        // flush() zeroes the count, so `flooding` has to be read before it.
        flush();
        if (!flooding) {
            window_open_ = true;
            window_ = t;
            named_ = 0;
        }
    }
    if (named_ < options_.named) {
        ++named_;
        write(line);
        return;
    }
    ++counted_;
    last_ = std::move(line);
    if (timer_ && !armed_) {
        armed_ = true;
        timer_->expires_at(window_ + options_.interval);
        timer_->async_wait([this](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted) return;
            armed_ = false;
            flush();
        });
    }
}

void SummedLines::flush() {
    // With nothing counted the window stays as it is, which is how add() later recognises a quiet
    // interval and names lines again.
    if (!counted_) return;
    const std::size_t n = std::exchange(counted_, 0);
    write(n == 1 ? last_ : sum_(n, last_));
    last_.clear();
    // The count closes its interval; the next line opens a new one.
    window_open_ = true;
    window_ = now();
    named_ = options_.named;
}

namespace {

// The options of one of a run's summed lines: its count is written on the run's loop.
SummedLines::Options on_loop(asio::io_context* io, std::size_t named) {
    SummedLines::Options o;
    o.io = io;
    o.named = named;
    return o;
}

}  // namespace

SessionLines::SessionLines(asio::io_context* io)
    : refused_(on_loop(io, 1),
               [](std::size_t n, const std::string&) { return "[WebRTC] ピアエラー: " + std::to_string(n) + "件"; }),
      answered_(on_loop(io, NAMED),
                [](std::size_t n, const std::string&) { return "[WebRTC] Answer送信完了: " + std::to_string(n) + "件"; }),
      timed_out_(on_loop(io, NAMED),
                 [](std::size_t n, const std::string&) { return "[WebRTC] タイムアウト: " + std::to_string(n) + "件"; }) {}

// --- the registry ----------------------------------------------------------------------------

SessionRegistry::SessionRegistry(std::size_t most) : SessionRegistry([most] {
    Options o;
    o.most = most;
    return o;
}()) {}

SessionRegistry::SessionRegistry(Options options)
    : options_(std::move(options)), displaced_(options_.line_interval) {
    if (options_.io) flush_timer_.emplace(*options_.io);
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

// Cancelling only queues the waiter's resumption, so callers may be midway through a list. The
// state it tests must change before the loop runs on, or it goes back to waiting.
void SessionRegistry::wake(SessionPlace& s) {
    if (s.wake_) s.wake_->cancel();
}

bool SessionRegistry::add(const std::shared_ptr<SessionPlace>& s) {
    if (closing_) return false;
    // With two places, a connected stranger A and a newer, unconnected B, the next offer displaces
    // B although A is older. Were B proved, A would go; with both proved, the offer is refused.
    if (sessions_.size() >= options_.most) {
        // Progress decides: the session that has held its place longest without its
        // connection coming up gives it up; only when every place is held by a connected
        // session does the oldest stranger among them give way. An approved device's never.
        auto it = std::find_if(sessions_.begin(), sessions_.end(), [](const auto& o) { return !o->connected(); });
        if (it == sessions_.end())
            it = std::find_if(sessions_.begin(), sessions_.end(), [](const auto& o) { return !o->proven(); });
        if (it == sessions_.end()) return false;
        const auto displaced = *it;
        sessions_.erase(it);
        // Moved before displace() is called: holds() is already false for it, yet close_all() can
        // still find and close it.
        leaving_.push_back(displaced);
        let_go(*displaced);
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
        if (it != list->end()) {
            const auto held = *it;  // until it has let go
            list->erase(it);
            let_go(*held);
        }
    }
}

bool SessionRegistry::holds(const SessionPlace* s) const {
    return std::any_of(sessions_.begin(), sessions_.end(), [s](const auto& o) { return o.get() == s; });
}

// Only a holder is counted in starting_, so only a holder gives a turn back; a waiter leaves the
// line, which holds raw pointers and must not outlast the session. Both end as done, so a second
// call or a late started() frees nothing twice.
void SessionRegistry::let_go(SessionPlace& s) {
    using Start = SessionPlace::Start;
    if (s.start_ == Start::waiting) {
        const auto it = std::find(start_line_.begin(), start_line_.end(), &s);
        if (it != start_line_.end()) start_line_.erase(it);
        s.start_ = Start::done;
    } else if (s.start_ == Start::holding) {
        s.start_ = Start::done;
        --starting_;
        next_start();
    }
    wake(s);
}

// The turn is counted before the sleeper resumes, so no newcomer can take it in between: of 8
// turns one ends, the count drops to 7, and the front of the line brings it back to 8.
void SessionRegistry::next_start() {
    while (starting_ < options_.most_starting && !start_line_.empty()) {
        SessionPlace* next = start_line_.front();
        start_line_.pop_front();
        next->start_ = SessionPlace::Start::holding;
        ++starting_;
        wake(*next);
    }
}

asio::awaitable<void> SessionRegistry::close_all() {
    closing_ = true;
    if (flush_timer_) flush_timer_->cancel();
    flush_displaced();
    // Sessions waiting for a turn leave their wait.
    for (auto* list : {&sessions_, &leaving_})
        for (const auto& s : *list) wake(*s);
    for (auto* list : {&sessions_, &leaving_}) {
        // close() suspends, and remove() may change the list meanwhile, so the front is read
        // afresh each time. `s` keeps the session alive across the wait.
        while (!list->empty()) {
            auto s = list->front();
            list->erase(list->begin());
            let_go(*s);
            s->abandon();
            co_await s->close();
        }
    }
}

void SessionRegistry::hold_builds() {
    if (!options_.io || closing_) return;
    if (held_ && !release_due_) return;  // the write under way goes on
    // A new write: a release still on its way belongs to the one before, whose sessions go
    // on now.
    const bool before = held_;
    held_ = true;
    release_due_ = false;
    // If hold 1's release is posted but has not run, a new write makes this 2: the release
    // carrying 1 then does nothing, while sessions waiting on hold 1 are woken below and leave on
    // the mismatch.
    ++hold_number_;
    // The steady clock itself, not now(), because the timer in build_turn() runs on it.
    hold_until_ = SessionPlace::Clock::now() + options_.longest_hold;
    if (before)
        for (const auto& s : sessions_)
            if (s->waits_for_ == SessionPlace::Wait::build) wake(*s);
}

void SessionRegistry::release_builds() {
    if (!held_ || release_due_) return;
    release_due_ = true;
    asio::post(*options_.io, [this, number = hold_number_] {
        if (!held_ || number != hold_number_) return;
        held_ = false;
        release_due_ = false;
        for (const auto& s : sessions_)
            if (s->waits_for_ == SessionPlace::Wait::build) wake(*s);
    });
}

asio::awaitable<bool> SessionRegistry::build_turn(SessionPlace& s) {
    if (held_ && options_.io) {
        const std::uint64_t mine = hold_number_;
        asio::steady_timer timer(*options_.io);
        // A wake-up does not say why it came, so every way out is tested here. A hold that runs
        // out lets the build go on; a lost place or a closing run makes the result false.
        while (held_ && hold_number_ == mine && !closing_ && holds(&s) && SessionPlace::Clock::now() < hold_until_) {
            timer.expires_at(hold_until_);
            s.waits_for_ = SessionPlace::Wait::build;
            // Points into this coroutine's frame, so it is cleared as soon as the wait ends.
            s.wake_ = &timer;
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            s.wake_ = nullptr;
            s.waits_for_ = SessionPlace::Wait::none;
        }
    }
    co_return !closing_ && holds(&s);
}

asio::awaitable<bool> SessionRegistry::start_turn(SessionPlace& s) {
    using Start = SessionPlace::Start;
    if (closing_ || !holds(&s) || s.start_ != Start::none) co_return false;
    // The line must be empty too, or a newcomer would overtake those waiting. Without a loop the
    // limit is not applied.
    if (!options_.io || (starting_ < options_.most_starting && start_line_.empty())) {
        s.start_ = Start::holding;
        ++starting_;
        co_return true;
    }
    s.start_ = Start::waiting;
    start_line_.push_back(&s);
    asio::steady_timer timer(*options_.io);
    while (s.start_ == Start::waiting && !closing_) {
        // The hour is no limit, as the loop waits again after it; next_start() ends the wait by
        // changing start_ and cancelling the timer.
        timer.expires_after(std::chrono::hours(1));
        s.waits_for_ = SessionPlace::Wait::start;
        s.wake_ = &timer;
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        s.wake_ = nullptr;
        s.waits_for_ = SessionPlace::Wait::none;
    }
    if (s.start_ == Start::waiting) let_go(s);  // the run closes
    co_return s.start_ == Start::holding && !closing_;
}

void SessionRegistry::started(SessionPlace& s) {
    if (s.start_ != SessionPlace::Start::holding) return;
    s.start_ = SessionPlace::Start::done;
    --starting_;
    next_start();
}

// --- the sweeper -----------------------------------------------------------------------------

struct RecordSweeper::State {
    // Shared with the posted handlers, so a request under way still finds its state after the
    // sweeper is gone; the loop and pool are only referenced and must outlive that work.
    asio::io_context& io;
    asio::thread_pool& pool;
    Remove remove;
    Options options;
    std::deque<std::string> queue;
    std::unordered_set<std::string> pending;  // queued or being deleted
    std::shared_ptr<clients::FbAuth> auth;    // the latest handed over (one per run)
    std::size_t in_flight = 0;
    std::size_t left_behind = 0;
    bool closed = false;

    State(asio::io_context& io, asio::thread_pool& pool, Remove remove, Options options)
        : io(io), pool(pool), remove(std::move(remove)), options(options) {}
};

RecordSweeper::RecordSweeper(asio::io_context& io, asio::thread_pool& pool, Remove remove)
    : RecordSweeper(io, pool, std::move(remove), Options{}) {}

RecordSweeper::RecordSweeper(asio::io_context& io, asio::thread_pool& pool, Remove remove, Options options)
    : state_(std::make_shared<State>(io, pool, std::move(remove), options)) {}

RecordSweeper::~RecordSweeper() { close(); }

void RecordSweeper::close() {
    state_->closed = true;
    state_->queue.clear();
}

std::size_t RecordSweeper::pending() const { return state_->pending.size(); }
std::size_t RecordSweeper::left_behind() const { return state_->left_behind; }

bool RecordSweeper::sweep(const std::string& sid, std::shared_ptr<clients::FbAuth> auth, bool keep) {
    auto& st = *state_;
    if (st.closed || !auth) return false;
    // Not counted as left behind, since a deletion is already coming. An id stays pending until
    // its request ends, failed or not, and can then be swept again.
    if (st.pending.count(sid)) return false;
    if (!keep && st.queue.size() >= st.options.most_queued) {
        ++st.left_behind;
        return false;
    }
    st.auth = std::move(auth);
    st.pending.insert(sid);
    st.queue.push_back(sid);
    pump(state_);
    return true;
}

void RecordSweeper::pump(const std::shared_ptr<State>& st) {
    // With the default limits, 250 records handed over before any request ends go out as 1 and 1,
    // with 248 queued; requests that end then release 100, 100 and 48.
    while (!st->closed && st->in_flight < st->options.at_once && !st->queue.empty()) {
        std::vector<std::string> ids;
        // At least one id each: a batch of zero would post empty requests without shortening the
        // queue.
        while (ids.size() < std::max<std::size_t>(1, st->options.batch) && !st->queue.empty()) {
            ids.push_back(std::move(st->queue.front()));
            st->queue.pop_front();
        }
        ++st->in_flight;
        asio::post(st->pool, [st, ids = std::move(ids), auth = st->auth]() mutable {
            // An exception must not skip the completion posted below, or the slot would stay taken
            // and the ids pending.
            try {
                st->remove(ids, *auth);
            } catch (...) {
                // Not noticed: a record left behind is found stale and deleted later.
            }
            asio::post(st->io, [st, ids = std::move(ids)] {
                --st->in_flight;
                for (const auto& id : ids) st->pending.erase(id);
                pump(st);
            });
        });
    }
}

}  // namespace pagora::remote
