// Session places: how many device sessions a signaling run serves at once, which session
// gives its place up when a new offer finds every place taken, and the proof a session owes
// for its place, a request carrying an approved device's token, with its deadline. Also what
// outside parties leave behind in the log and in the database: lines summed per interval,
// and the records of sessions that were never served, deleted beside the work.
//
// Anyone who knows the room can offer and connect, so a session is a stranger's until its
// device proves itself. Places go by progress: when they run out, the session that has held
// its place longest without its connection coming up (its first channel) gives way to a newer
// offer; a connected stranger gives way only when no place is held by an unconnected session,
// and an approved device's session never. A connected stranger holds its place only until its
// deadline.
// The proof counts the moment a request's token is found good, on whichever channel, before
// the request is served: however long its answer takes (an uncached page of a large book,
// or work queued behind other sessions'), the session is proved by then.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/fb_client.h"
#include "remote/dc_channels.h"
#include "remote/dc_requests.h"
#include "remote/event_loop.h"

namespace pagora::remote {

// Sessions served at once. A session that never connects holds 6 threads and 0.6 to 1.6 MiB
// (its pipeline, ICE agent and their threads, measured while its ICE checks run), so 64 of
// them stay near 45 MiB and 400 threads; and a phone that reads its answer 2 seconds late,
// connecting 3 to 5 seconds after its offer, keeps its place while 64 newer offers come (8
// seconds at 8 offers a second; 20 a second still let it in, 24 kept it out). When every place is taken, a new offer takes the place
// of the session that has held its place longest without connecting, else of the oldest
// connected stranger (that one ends); when every place is an approved device's, the offer is
// refused (the peer-error line, its record deleted).
inline constexpr std::size_t DC_MAX_SESSIONS = 64;
// Sessions being started at once (their pipeline built, the offer and answer exchanged,
// the answer written); later ones wait for their turn in the order they came, and one that
// gives its place up meanwhile leaves the line at once.
inline constexpr std::size_t DC_MAX_STARTING = 8;
// Records of sessions never served (displaced, refused, stale) waiting for their deletion;
// one beyond is left in the database, to be found stale and deleted later. Records deleted
// together in one request, and such requests under way at once.
inline constexpr std::size_t DC_MAX_SWEEP_QUEUE = 16384;
inline constexpr std::size_t DC_SWEEP_BATCH = 100;
inline constexpr std::size_t DC_SWEEPS_AT_ONCE = 2;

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
    // The session's connection has come up (its first channel arrived): its time to prove
    // itself starts and lasts `limit`; later calls change nothing.
    void start_deadline(Clock::time_point now, Clock::duration limit);
    // Whether its connection has come up (a proved session's has).
    bool connected() const { return proven_ || started_.has_value(); }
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
    friend class SessionRegistry;
    enum class Wait { none, build, start };
    enum class Start { none, waiting, holding, done };

    bool proven_ = false;
    std::optional<Clock::time_point> started_;
    Clock::duration limit_{};
    // The registry's own: what the session waits for there, the timer that wakes it, and
    // its start turn.
    Wait waits_for_ = Wait::none;
    asio::steady_timer* wake_ = nullptr;
    Start start_ = Start::none;
};

// Log lines of one kind that outside parties can cause, summed: the first `named` of an
// interval are written as they come, later ones counted, and the count written once the
// interval is over (the last line itself when it is one). Loop thread only.
class SummedLines {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        Clock::duration interval = DC_DROP_LOG_INTERVAL;
        std::size_t named = 1;
        std::function<void(const std::string&)> log;  // the log queue when none
        std::function<Clock::time_point()> now;       // the steady clock when none
        // The run's loop: a count is written when its interval is over. Without one, at the
        // next line or at flush().
        asio::io_context* io = nullptr;
    };
    // `sum(n, last)`: the line that tells of `n` lines, the last of them `last`.
    SummedLines(Options options, std::function<std::string(std::size_t n, const std::string& last)> sum);
    ~SummedLines();
    SummedLines(const SummedLines&) = delete;
    SummedLines& operator=(const SummedLines&) = delete;

    void add(std::string line);
    // Writes what is counted now.
    void flush();
    std::size_t total() const { return total_; }

private:
    void write(const std::string& line) const;
    Clock::time_point now() const;

    const Options options_;
    const std::function<std::string(std::size_t, const std::string&)> sum_;
    std::optional<asio::steady_timer> timer_;
    bool armed_ = false;
    Clock::time_point window_{};
    bool window_open_ = false;
    std::size_t named_ = 0;    // lines written in the interval under way
    std::size_t counted_ = 0;  // lines counted, not written yet
    std::string last_;
    std::size_t total_ = 0;
};

// The lines of one run's sessions that offers alone cause, one per offer (anyone in the
// room can write offers by the thousand), each kind summed on its own.
struct SessionLines {
    explicit SessionLines(asio::io_context* io = nullptr);
    void refused(std::string line) { refused_.add(std::move(line)); }
    void answered(std::string line) { answered_.add(std::move(line)); }
    void timed_out(std::string line) { timed_out_.add(std::move(line)); }

private:
    // A household's phones stay within the lines named per interval.
    static constexpr std::size_t NAMED = 8;
    SummedLines refused_, answered_, timed_out_;
};

// The sessions of one signaling run that are still open, so that the run can close them
// before its loop goes away, and so that places go to devices rather than to strangers.
// Loop thread only.
class SessionRegistry {
public:
    struct Options {
        std::size_t most = DC_MAX_SESSIONS;
        std::size_t most_starting = DC_MAX_STARTING;
        // Displacements are logged summed: the first at once, then at most one line per
        // interval with how many came since.
        SessionPlace::Clock::duration line_interval = DC_DROP_LOG_INTERVAL;
        std::function<void(const std::string&)> log;         // the log queue when none
        std::function<SessionPlace::Clock::time_point()> now;  // the steady clock when none
        // The run's loop: a sum still unwritten is written once its interval is over, and
        // sessions wait for their turns on it. Without one, a sum waits for the next
        // displacement or the run's close, and nothing waits.
        asio::io_context* io = nullptr;
        SessionPlace::Clock::duration longest_hold = std::chrono::seconds(5);
    };
    explicit SessionRegistry(std::size_t most = DC_MAX_SESSIONS);
    explicit SessionRegistry(Options options);

    // A session from its start (before its pipeline is built) to its close: false when the
    // run is closing, or holds `most()` sessions of approved devices already. When every
    // place is taken, the session that has held its place longest without its connection
    // coming up gives it up (it ends); when every session is connected, the oldest not yet
    // proved.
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
    // build_turn() gives whether `s` still holds its place: a session that gives it up
    // while it waits leaves at once.
    void hold_builds();
    void release_builds();
    asio::awaitable<bool> build_turn(SessionPlace& s);

    // At most `most_starting` sessions are started at once, from their build to their
    // answer: start_turn() waits for a turn, in the order sessions asked, and gives false
    // when `s` gave its place up meanwhile or the run closes (it left the line at once).
    // The turn ends with started(s), when the session gives its place up or at its close.
    asio::awaitable<bool> start_turn(SessionPlace& s);
    void started(SessionPlace& s);
    std::size_t starting() const { return starting_; }

private:
    void log(const std::string& line) const;
    SessionPlace::Clock::time_point now() const;
    void flush_displaced();
    std::string displaced_line(std::size_t n, const std::string& tag) const;
    // `s` leaves whatever it waits for and gives its start turn back.
    void let_go(SessionPlace& s);
    void next_start();
    static void wake(SessionPlace& s);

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
    bool held_ = false;
    bool release_due_ = false;  // the release is posted, not run yet
    std::uint64_t hold_number_ = 0;
    SessionPlace::Clock::time_point hold_until_{};
    // Start turns: taken, and the sessions waiting for one, in order.
    std::size_t starting_ = 0;
    std::deque<SessionPlace*> start_line_;
};

// The records of sessions that were never served, or whose session has ended, deleted beside
// the signaling loop's intake and the sessions' builds and answers: queued (each once),
// deleted DC_SWEEP_BATCH together in one request on a pool of their own, DC_SWEEPS_AT_ONCE
// requests at a time. Past DC_MAX_SWEEP_QUEUE waiting, a record is left in the database
// (found stale and deleted later) unless it is to be kept. Loop thread only.
class RecordSweeper {
public:
    // Deletes the records of these sessions together; blocking, on the sweeper's pool.
    using Remove = std::function<void(const std::vector<std::string>& ids, clients::FbAuth& auth)>;
    struct Options {
        std::size_t most_queued = DC_MAX_SWEEP_QUEUE;
        std::size_t batch = DC_SWEEP_BATCH;
        std::size_t at_once = DC_SWEEPS_AT_ONCE;
    };
    RecordSweeper(asio::io_context& io, asio::thread_pool& pool, Remove remove);
    RecordSweeper(asio::io_context& io, asio::thread_pool& pool, Remove remove, Options options);
    ~RecordSweeper();
    RecordSweeper(const RecordSweeper&) = delete;
    RecordSweeper& operator=(const RecordSweeper&) = delete;

    // Hands the record of session `sid` over for deletion with `auth`: false when it is
    // queued already or left behind. `keep`: queued past the bound too (the record of a
    // session that was served, which a later stream would not delete as stale).
    bool sweep(const std::string& sid, std::shared_ptr<clients::FbAuth> auth, bool keep = false);
    // Records queued or being deleted.
    std::size_t pending() const;
    // Records left behind so far.
    std::size_t left_behind() const;
    // The run ends: nothing more is sent.
    void close();

private:
    struct State;
    static void pump(const std::shared_ptr<State>& st);
    std::shared_ptr<State> state_;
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
