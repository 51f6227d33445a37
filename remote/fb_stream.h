// The session event stream: the database's streamed read of the room's sessions node (one
// long-lived HTTPS request answered in the Server-Sent Events form), turned into items for
// the signaling loop, and the creation time carried by a session's push id.
//
// The stream is text lines ended by LF (a CR before it is dropped). "event: TYPE" names the
// type of the next data line only; "data: JSON" carries it. put and patch carry
// {"path": ..., "data": ...} with the path at the depth that was written; keep-alive carries
// nothing; cancel and auth_revoked end the stream. Every other line is skipped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/config.h"
#include "remote/fb_client.h"

namespace pagora::remote {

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
// non-objects and a one-level path with data that is not an object give {}.
Json _sse_sessions(const Json& payload);

// One item for the signaling loop. The kind travels beside the session id: only the
// listener makes signals, and a session whose id reads "__reauth__" is a session.
enum class StreamItemKind {
    session,  // session_id and value
    reauth,   // "__reauth__": the stream refused the token; the listener has ended
    error,    // "__error__" with text: the listener ended on a failure or a cancel
};
struct StreamItem {
    StreamItemKind kind = StreamItemKind::session;
    std::string session_id;
    Json value;
    std::string text;
};
// "__reauth__" or "__error__" for a signal, "" for a session item (for log lines).
std::string_view stream_signal_name(StreamItemKind kind);

// Where the listener hands its items, in order, on the listener's own thread. The
// consumer's sink schedules each item onto the consumer's event loop (for instance
// asio::post to the loop, which appends it to that connection's queue) and returns at once;
// it must not block on the consumer and should not throw (an exception ends the listener
// and reaches its caller).
using StreamSink = std::function<void(StreamItem)>;
// Asked before each line is handled (and about once a second while the stream is quiet):
// true once the listener should end. A stop ends the listener without an item.
using StopFn = std::function<bool()>;

// Longest line the stream may send (the first event carries the whole sessions node).
inline constexpr std::size_t MAX_STREAM_LINE = 8 * 1024 * 1024;

// The stream's bytes, in pieces of any size, turned into items: no input or output of its
// own. After a cancel event, an auth_revoked event, a failure or a stop it has ended and
// takes nothing more. It posts at most one signal, always its last item.
class SessionStreamParser {
public:
    enum class State { reading, cancelled, revoked, failed, stopped };

    SessionStreamParser(StreamSink post, StopFn stop = {}, std::size_t max_line = MAX_STREAM_LINE);

    // The next bytes of the stream. Each complete line is handled in order, `stop` asked first.
    void feed(std::string_view bytes);
    // The stream closed cleanly: a last line without its LF is handled too.
    void finish();
    // The stream failed while being read: unless `stop` gives true, the signal
    // "__error__" with `description`.
    void fail(const std::string& description);

    bool ended() const { return state_ != State::reading; }
    State state() const { return state_; }

private:
    void handle_line(std::string_view raw);
    void handle_data(std::string_view json_text);
    void signal(StreamItemKind kind, std::string text = {});

    StreamSink post_;
    StopFn stop_;
    std::size_t max_line_;
    std::string pending_;
    std::optional<std::string> type_;
    State state_ = State::reading;
};

struct ListenOptions {
    std::chrono::milliseconds connect_timeout{65000};
    // Longest silence on the open stream before it counts as failed.
    std::chrono::milliseconds read_timeout{65000};
    std::size_t max_line = MAX_STREAM_LINE;
};

// Reads "{db_url}/{path}.json?auth={token}" (the path percent-encoded as for every
// database URL) as an event stream and posts its items until the stream ends, fails, is
// cancelled or `stop` gives true. Blocks for the life of the stream; writes no log line.
//   - the token is read from `auth` once, when the request is built;
//   - before the body: 401 gives "__reauth__", another error status "__error__" with
//     "HTTP {code}", any other failure "__error__" with its description (also after a stop);
//   - while reading: a cancel event gives "__error__" "SSEキャンセル"; an auth_revoked
//     event gives "__reauth__"; silence for `read_timeout`, a dropped connection, a line
//     that is not UTF-8 or is too long give "__error__" with the description, unless a stop
//     was asked for; the service closing the stream and a stop give nothing.
// Throws FbUrlError, before anything is posted, for a URL that cannot be parsed.
void _fb_sse_listen(const std::string& db_url, const std::string& path, const FbAuth& auth, const StreamSink& post,
                    const StopFn& stop_fn, const ListenOptions& options = {});

}  // namespace pagora::remote
