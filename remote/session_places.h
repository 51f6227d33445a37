// Session places: how many device sessions a signaling run serves at once, which session
// gives its place up when a new offer finds every place taken, and the proof a session owes
// for its place, a request carrying an approved device's token, with its deadline.
//
// Anyone who knows the room can offer and connect, so a session is a stranger's until its
// device proves itself. A stranger holds its place only until its deadline, and gives it up
// to any newer offer when places run out; an approved device's session is never displaced.
// The proof counts the moment a request's token is found good, on whichever channel, before
// the request is served: however long its answer takes (an uncached page of a large book,
// or work queued behind other sessions'), the session is proved by then.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/dc_channels.h"
#include "remote/dc_requests.h"
#include "remote/event_loop.h"

namespace pagora::remote {

// Sessions served at once. When every place is taken, a new offer takes the place of the
// oldest session whose device has not yet proved itself (that one ends); only when every
// place is held by approved devices is the offer refused (the peer-error line, its record
// deleted). A household's phones stay far below it.
inline constexpr std::size_t DC_MAX_SESSIONS = 8;

// A session as its run's places see it. Loop thread only.
class SessionPlace {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~SessionPlace() = default;

    // Whether the device has sent a request with an approved device's token.
    bool proven() const { return proven_; }
    // A request's token was found to be an approved device's: the session keeps its place
    // until it ends, whatever that request costs to serve. Once; later calls change nothing.
    void prove();
    // The session's time to prove itself starts (its first channel) and lasts `limit`;
    // later calls change nothing.
    void start_deadline(Clock::time_point now, Clock::duration limit);
    // When that time is over: none before it starts, and none once the session is proved.
    std::optional<Clock::time_point> deadline() const;

    // The session's short name for log lines (escaped).
    virtual std::string tag() const = 0;
    // Ends the session for a newer one: its place is taken already (the registry writes
    // the line).
    virtual void displace() = 0;
    // The run ends: the session's record stays.
    virtual void abandon() = 0;
    virtual asio::awaitable<void> close() = 0;

protected:
    // Told once, when the session proves itself.
    virtual void proved() {}

private:
    bool proven_ = false;
    std::optional<Clock::time_point> started_;
    Clock::duration limit_{};
};

// The sessions of one signaling run that are still open, so that the run can close them
// before its loop goes away, and so that places go to devices rather than to strangers.
// Loop thread only.
class SessionRegistry {
public:
    struct Options {
        std::size_t most = DC_MAX_SESSIONS;
        // Displacements are logged summed: the first at once, then at most one line per
        // interval with how many came since.
        SessionPlace::Clock::duration line_interval = DC_DROP_LOG_INTERVAL;
        std::function<void(const std::string&)> log;         // the log queue when none
        std::function<SessionPlace::Clock::time_point()> now;  // the steady clock when none
        // The run's loop: a sum still unwritten is written once its interval is over.
        // Without one, it waits for the next displacement or the run's close.
        asio::io_context* io = nullptr;
        SessionPlace::Clock::duration longest_hold = std::chrono::seconds(5);
    };
    explicit SessionRegistry(std::size_t most = DC_MAX_SESSIONS);
    explicit SessionRegistry(Options options);

    // A session from its start (before its pipeline is built) to its close: false when the
    // run is closing, or holds `most()` sessions of approved devices already. When every
    // place is taken, the oldest session not yet proved gives its place up (it ends).
    bool add(const std::shared_ptr<SessionPlace>& s);
    void remove(const SessionPlace* s);
    // Whether `s` holds a place (it has not given it up and is not closed).
    bool holds(const SessionPlace* s) const;
    std::size_t size() const { return sessions_.size(); }
    std::size_t most() const { return options_.most; }
    // Sessions that gave their place up so far.
    std::size_t displaced() const { return displaced_.total(); }
    // Closes every session (its channels first, then the connection) without deleting its
    // record; a session still being built is stopped by its build. Sessions started
    // afterwards are refused.
    asio::awaitable<void> close_all();
    bool closing() const { return closing_; }

    // Offers written together (one database write of many) are all placed before any of them
    // is built, so that those that give their place up within the write are never built.
    // hold_builds() comes before a session is started; release_builds() once the write's
    // last session has been started: the release is posted, so it comes after every start
    // posted before it. A session's build waits in build_turn() while a hold made before it
    // lasts, at most `longest_hold` from the hold (also when no release comes), and never
    // once the run closes. Holding needs the run's loop (`io`); without it nothing waits.
    void hold_builds();
    void release_builds();
    asio::awaitable<void> build_turn();

private:
    void log(const std::string& line) const;
    SessionPlace::Clock::time_point now() const;
    void flush_displaced();
    std::string displaced_line(std::size_t n, const std::string& tag) const;

    const Options options_;
    std::vector<std::shared_ptr<SessionPlace>> sessions_;  // oldest first
    std::vector<std::shared_ptr<SessionPlace>> leaving_;   // gave their place up, not closed yet
    SummedCount displaced_;
    std::string last_displaced_;  // the tag of the latest session that gave its place up
    std::optional<asio::steady_timer> flush_timer_;
    bool flush_armed_ = false;
    bool closing_ = false;
    // Builds held: the hold's number, so that a session waits for its own hold's release
    // only, and when the hold ends at the latest.
    std::optional<asio::steady_timer> hold_timer_;
    bool held_ = false;
    bool release_due_ = false;  // the release is posted, not run yet
    std::uint64_t hold_number_ = 0;
    SessionPlace::Clock::time_point hold_until_{};
};

// Handles one request of a session's device. `approved` is called, on the worker, as soon
// as the request's token is found to be an approved device's, before the request is served.
using RequestHandler = std::function<DcHandled(std::string_view message, const std::function<void()>& approved)>;

// Runs `handle` for one request on `pool` and gives its result back on the loop. The moment
// the handler finds the token good, `place` is proved on the loop (through `gate`), while
// the request is still being served.
asio::awaitable<DcHandled> handle_proving(asio::thread_pool& pool, std::shared_ptr<LoopGate> gate,
                                          std::weak_ptr<SessionPlace> place, std::string message,
                                          RequestHandler handle);

}  // namespace pagora::remote
