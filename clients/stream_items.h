// What the session event stream hands on: its items, where they go, when the reader stops,
// and what the reader keeps of one stream's lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/bounded_json.h"
#include "core/config.h"

namespace pagora::clients {

// One item for the signaling loop. The kind travels beside the session id: only the
// listener makes signals and notes, and a session whose id reads "__reauth__" is a session.
enum class StreamItemKind {
    session,  // session_id and value (null when unreadable)
    reauth,   // "__reauth__": the stream refused the token; the listener has ended
    error,    // "__error__" with text: the listener ended on a failure or a cancel
    skipped,  // a note: `count` lines or sessions of this stream skipped so far as too large
    // A note after the last session of one put or patch (none for a payload that gave no
    // session): the sessions that one database write gave have all been handed on, so that
    // offers written together can all be placed before any of them is served.
    batch_end,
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
// "__reauth__", "__error__", "__skipped__" or "__batch_end__" for a signal or a note, "" for a session item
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
    // The longest text of one session's value (an offer is a few KiB), and of the data that
    // a payload writes before its path, which waits for the payload's end.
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

}  // namespace pagora::clients
