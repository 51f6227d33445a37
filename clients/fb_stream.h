// The session event stream: the database's streamed read of the room's sessions node (one
// long-lived HTTPS request answered in the Server-Sent Events form), turned into items for
// the signaling loop, and the creation time carried by a session's push id.
//
// The stream is text lines ended by LF (a CR before it is dropped). "event: TYPE" names the
// type of the next data line only; "data: JSON" carries it. put and patch carry
// {"path": ..., "data": ...} with the path at the depth that was written; keep-alive carries
// nothing; cancel and auth_revoked end the stream. Every other line is skipped.
//
// Lines are read as they arrive and never kept whole: the first event carries the whole
// sessions node, whatever its size. A put or patch line is scanned for its path and, one
// session at a time, the text of the session's value up to a limit, which is then read
// through the bounded JSON reader; a session over the limits is handed on marked unreadable,
// so that it can still be found stale and deleted. Of any other line only its first bytes
// are kept. Memory stays bounded by the limits whatever the stream sends.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "clients/fb_client.h"
#include "core/bounded_json.h"
#include "core/config.h"

namespace pagora::clients {

// The alphabet of push ids, in ascending character order: a character's digit is its position.
inline constexpr std::string_view PUSH_CHARS = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

// The creation time in milliseconds since the Unix epoch that the first eight characters of
// a push id encode (base 64 over PUSH_CHARS, most significant first; fewer when the id is
// shorter, 0 for an empty id); nothing when one of them is not in PUSH_CHARS.
std::optional<std::int64_t> _push_id_time_ms(std::string_view sid);

// A put or patch payload that cannot be read (its `path` is not text).
struct SseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The sessions that one put or patch payload gives: an object from session id to the value
// the event gives for it. Path "/" gives the data object itself; a deeper path rebuilds the
// nesting below the session id ("/S/offer" with O gives {S: {"offer": O}}). Null data,
// non-objects and a one-level path with data that is not an object give {}. The stream's
// reader gives the same sessions, one by one, without holding the payload whole.
Json _sse_sessions(const Json& payload);

// One item for the signaling loop. The kind travels beside the session id: only the
// listener makes signals and notes, and a session whose id reads "__reauth__" is a session.
enum class StreamItemKind {
    session,  // session_id and value (null when unreadable)
    reauth,   // "__reauth__": the stream refused the token; the listener has ended
    error,    // "__error__" with text: the listener ended on a failure or a cancel
    skipped,  // a note: `count` lines or sessions of this stream skipped so far as too large
};
struct StreamItem {
    StreamItemKind kind = StreamItemKind::session;
    std::string session_id;
    Json value;
    std::string text;
    // A session whose value is larger or deeper than the stream's limits; its value is null.
    bool unreadable = false;
    std::uint64_t count = 0;
};
// "__reauth__", "__error__" or "__skipped__" for a signal or a note, "" for a session item
// (for log lines).
std::string_view stream_signal_name(StreamItemKind kind);

// Where the listener hands its items, in order, on the listener's own thread. The
// consumer's sink schedules each item onto the consumer's event loop (for instance
// asio::post to the loop, which appends it to that connection's queue); it may wait while
// the consumer is behind, so that its queue stays bounded, as long as it stops waiting when
// the listener is asked to stop. It should not throw (an exception ends the listener and
// reaches its caller).
using StreamSink = std::function<void(StreamItem)>;
// The most items a consumer's sink lets wait for the consumer before it waits itself.
inline constexpr std::size_t STREAM_QUEUE_MAX = 32;
// Asked before each line is handled (and about once a second while the stream is quiet):
// true once the listener should end. A stop ends the listener without an item.
using StopFn = std::function<bool()>;

// What the reader keeps of one stream's lines.
struct StreamLimits {
    // The longest text of one session's value (an offer is a few KiB).
    std::size_t session_bytes = 64 * 1024;
    // The deepest nesting of one session's value, counting the levels its event's path adds.
    int max_depth = JSON_MAX_DEPTH;
    // The longest "path" of a put or patch and the longest session id, as written in the
    // event (the service allows 768 bytes a key and 32 levels).
    std::size_t path_bytes = 32 * 1024;
    std::size_t key_bytes = 4 * 1024;
    // The longest type an event line may name.
    std::size_t event_bytes = 1024;
};

class PayloadScanner;

// The stream's bytes, in pieces of any size, turned into items: no input or output of its
// own. After a cancel event, an auth_revoked event, a failure or a stop it has ended and
// takes nothing more. It posts at most one signal, always its last item.
//
// Sessions are posted as soon as their value has been read, before the rest of their line
// (a line that turns out broken after them keeps them). A line that cannot be read within
// the limits (an event type, a path or a session id too long; a payload whose "data" comes
// before its "path") is read to its end and skipped; skips are counted, and a note with the
// count so far is posted after the first, second, fourth, eighth... skip of the stream.
class SessionStreamParser {
public:
    enum class State { reading, cancelled, revoked, failed, stopped };

    SessionStreamParser(StreamSink post, StopFn stop = {}, StreamLimits limits = {});
    ~SessionStreamParser();
    SessionStreamParser(const SessionStreamParser&) = delete;
    SessionStreamParser& operator=(const SessionStreamParser&) = delete;

    // The next bytes of the stream, handled in order; `stop` is asked when a line begins.
    void feed(std::string_view bytes);
    // The stream closed cleanly: a last line without its LF is handled too.
    void finish();
    // The stream failed while being read: unless `stop` gives true, the signal
    // "__error__" with `description`.
    void fail(const std::string& description);

    bool ended() const { return state_ != State::reading; }
    State state() const { return state_; }
    // Lines and sessions skipped so far.
    std::uint64_t skipped() const { return skipped_; }

private:
    enum class Line { start, head, event, payload, data, other };

    void take(std::string_view segment);
    void handle(std::string_view segment);
    void end_line();
    void begin_data();
    void count_skips(std::uint64_t n);
    void signal(StreamItemKind kind, std::string text = {});

    StreamSink post_;
    StopFn stop_;
    StreamLimits limits_;
    State state_ = State::reading;

    Line line_ = Line::start;
    std::string head_;            // the line's first bytes, until its kind is known
    std::string event_type_;      // an event line's value, up to limits_.event_bytes
    bool event_too_long_ = false;
    std::optional<std::string> data_type_;  // the type a data line being read was given
    std::optional<std::string> type_;       // the type named for the next data line
    unsigned utf8_needed_ = 0;              // continuation bytes still due
    unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;  // the range of the next one
    std::unique_ptr<PayloadScanner> payload_;
    std::uint64_t skipped_ = 0;
    std::uint64_t next_note_ = 1;
};

struct ListenOptions {
    std::chrono::milliseconds connect_timeout{65000};
    // Longest silence on the open stream before it counts as failed.
    std::chrono::milliseconds read_timeout{65000};
    StreamLimits limits{};
};

// Reads "{db_url}/{path}.json?auth={token}" (the path percent-encoded as for every
// database URL) as an event stream and posts its items until the stream ends, fails, is
// cancelled or `stop` gives true. Blocks for the life of the stream; writes no log line.
//   - the token is read from `auth` once, when the request is built;
//   - before the body: 401 gives "__reauth__", another error status "__error__" with
//     "HTTP {code}", any other failure "__error__" with its description (also after a stop),
//     a URL that cannot be parsed though it has a scheme among them;
//   - while reading: a cancel event gives "__error__" "SSEキャンセル"; an auth_revoked
//     event gives "__reauth__"; silence for `read_timeout`, a dropped connection or a line
//     that is not UTF-8 give "__error__" with the description, unless a stop was asked
//     for; the service closing the stream and a stop give nothing.
// Throws FbUrlError, before anything is posted, for a URL without a scheme.
void _fb_sse_listen(const std::string& db_url, const std::string& path, const FbAuth& auth, const StreamSink& post,
                    const StopFn& stop_fn, const ListenOptions& options = {});

}  // namespace pagora::clients
