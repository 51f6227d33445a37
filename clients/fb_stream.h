// The session event stream: the database's streamed read of the room's sessions node (one
// long-lived HTTPS request answered in the Server-Sent Events form), turned into items for
// the signaling loop; the sessions one put or patch payload gives, read whole; and the
// creation time carried by a session's push id.
//
// The stream's lines are read by SessionStreamParser (session_stream.h), its payloads by
// PayloadScanner (payload_scanner.h, where the rules of a payload are written), both as
// the bytes arrive and within StreamLimits (stream_items.h).
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "clients/fb_client.h"
#include "clients/stream_items.h"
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

// The sessions that one parsed put or patch payload gives: an object from session id to the
// value the event gives for it. Path "/" (or no path) gives the data object itself; a deeper
// path rebuilds the nesting below the session id ("/S/offer" with O gives {S: {"offer": O}}).
// Null data, non-objects and a one-level path with data that is not an object give {}.
// Throws SseError for a path that is not text with data that is not null.
Json _sse_sessions(const Json& payload);

// One session that a payload gives.
struct PayloadSession {
    std::string id;
    Json value;
    bool operator==(const PayloadSession&) const = default;
};

// The whole-payload reading of a payload's text: the text read whole (JSON nested at most
// `max_depth` deep), then the sessions it gives by the rules of a payload (payload_scanner.h),
// in order. A name written twice in the payload or in its object of sessions counts each
// time; below them a repeated name keeps its first place and takes the last value, as the
// bounded reader reads it. Nothing when the text is not one such JSON value; throws SseError
// where the stream ends with "event path is not text". Linear in the text's size whatever its
// shape, and without the stream's limits: the stream's reader gives the same sessions, but
// hands on unreadable a session past its limits and skips a payload whose data waits for
// its path past them. For a payload without a name written twice, these are the sessions
// of _sse_sessions over the parsed payload.
std::optional<std::vector<PayloadSession>> whole_payload_sessions(std::string_view text,
                                                                  int max_depth = JSON_MAX_DEPTH);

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
