// The reader of one put or patch payload of the session event stream, {"path": ..., "data":
// ...}, fed its bytes as they arrive: the sessions its data gives are handed on one at a time,
// each once its value has been read, without the payload ever being held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/stream_items.h"
#include "clients/value_span.h"

namespace pagora::clients {

// The non-empty "/"-separated pieces of an event path: the session id, then the levels
// below it.
std::vector<std::string> event_path_pieces(std::string_view path);
// The value written at pieces[0]/pieces[1]/... as the session pieces[0] sees it: wrapped
// in one object per piece after the first.
Json session_value_below(const std::vector<std::string>& pieces, Json value);

// What a payload gives (the whole-payload reading, whole_payload_sessions in fb_stream.h,
// follows the same rules): its members are read in the order written, and members other
// than "path" and "data" are passed over.
//   - "path" sets the path in force; before any, the path in force is "/", so a payload
//     without one reads as "/".
//   - "data" is placed at the path in force when it is read. A "data" written before the
//     payload's first "path" waits for the payload's end and is placed at the path in force
//     then (the payload's last "path"), so the order of a payload's two members does not
//     matter; what waits is kept up to limits.session_bytes, past which the line is skipped.
//   - Placing: null gives nothing; at path "/" an object gives each of its members as a
//     session, anything else nothing; at "/S" an object V gives (S, V); at "/S/a/b" any D
//     gives (S, {"a": {"b": D}}); a path that is not text, with data that is not null, ends
//     the stream ("event path is not text").
//   - A name written twice counts each time: a second "data" is placed too, a second
//     "path" applies to the data after it, and a session id written twice in one object of
//     sessions gives two items, in order (the service never writes one twice; the stream
//     hands sessions on as it reads them and cannot take one back).
//
// Each session's value is read by the bounded reader within limits.session_bytes and
// limits.max_depth (counting the levels its path adds); past them the session is handed on
// unreadable (value null), so that it can still be found stale and deleted. A session id
// longer than limits.key_bytes leaves its session out (counted in dropped()).
class PayloadScanner {
public:
    enum class End {
        read,           // the payload ended as JSON: every session it gives was handed on
        broken,         // not JSON: what was handed on before the break stays
        unreadable,     // a path, or data waiting for its path, past its limit: skipped
        path_not_text,  // data to place at a path that is not text
    };

    explicit PayloadScanner(const StreamLimits& limits) : limits_(limits) {}

    // A new payload.
    void reset();
    // The payload's next bytes; sessions go to `post` as they are read.
    void feed(std::string_view bytes, const StreamSink& post);
    // The payload's bytes ended (its line did).
    End finish();
    // Sessions left out of this payload because their id was too long.
    std::uint64_t dropped() const { return dropped_; }

private:
    // Where the next byte stands in {"path": P, "data": D, ...}:
    //   start          before the payload: '{' opens it; any other value is followed to its
    //                  end (top_value) and gives nothing
    //   key_or_end     after '{': a member's name or '}'
    //   key            in a member's name (kept up to key_bytes, decoded at its quote)
    //   colon          after the name
    //   value          before the member's value: a path is kept (path_bytes); data is
    //                  placed at the path in force, or waits for the payload's end; any
    //                  other value is only followed to its end
    //   in_value       in the value (span_ finds its end)
    //   after_value    after it: ',' (next_key) or '}' (done)
    //   done           after the payload's '}' and the waiting data placed: white space only
    //   d_key_or_end, d_key, d_colon, d_value, d_in_value, d_after_value, d_next_key
    //                  the same inside the object of sessions that data at "/" is: each
    //                  member is one session, handed on as soon as its value ends
    //   broken         not JSON: nothing more is read from the payload
    //   unreadable     past a limit that leaves the data unplaceable: nothing more is read
    enum class St {
        start, top_value, key_or_end, key, colon, value, in_value, after_value, next_key, done,
        d_key_or_end, d_key, d_colon, d_value, d_in_value, d_after_value, d_next_key,
        broken, unreadable,
    };
    // What the value being followed is for.
    enum class Target { other, path, data_below, held, session };

    bool step(char c, const StreamSink& post);
    bool key_done(bool session);
    bool begin_value(char c, const StreamSink& post);
    bool span_step(char c, St next, Target target, const StreamSink& post);
    void value_done(Target target, const StreamSink& post);
    void place_held(const StreamSink& post);
    void post_session(const StreamSink& post, const std::string& sid, std::optional<Json> value);

    const StreamLimits limits_;
    St st_ = St::start;
    Target target_ = Target::other;
    ValueSpan span_;
    std::string key_;
    std::string sid_;
    bool sid_ok_ = false;
    // The path in force: seen, not text, and its pieces.
    bool path_seen_ = false, path_bad_ = false;
    std::vector<std::string> pieces_;
    // Data that was not null, to place at a path that is not text.
    bool bad_path_data_ = false;
    // Data written before the first path, waiting for the payload's end.
    std::vector<std::string> held_;
    std::size_t held_bytes_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace pagora::clients
