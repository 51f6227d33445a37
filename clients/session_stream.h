// The lines of the session event stream, read as they arrive: the database's streamed read
// of the room's sessions node, answered in the Server-Sent Events form, turned into items
// for the signaling loop.
//
// The stream is text lines ended by LF (a CR before it is dropped). "event: TYPE" names the
// type of the next data line only; "data: JSON" carries it. put and patch carry
// {"path": ..., "data": ...} with the path at the depth that was written (read by the
// PayloadScanner, payload_scanner.h); keep-alive carries nothing; cancel and auth_revoked
// end the stream. Every other line is skipped. Every line must be UTF-8.
//
// Lines are never kept whole: the first event carries the whole sessions node, whatever its
// size. Of a line that is no put or patch only its first bytes are kept. Memory stays
// bounded by the limits whatever the stream sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clients/payload_scanner.h"
#include "clients/stream_items.h"

namespace pagora::clients {

// The stream's bytes, in pieces of any size, turned into items: no input or output of its
// own. After a cancel event, an auth_revoked event, a failure or a stop it has ended and
// takes nothing more. It posts at most one signal, always its last item.
//
// Sessions are posted as soon as their value has been read, before the rest of their line
// (a line that turns out broken after them keeps them). A line that cannot be read within
// the limits (an event type, a path or a session id too long; data written before its path
// and longer than a session may be) is read to its end and skipped; skips are counted, and
// a note with the count so far is posted after the first, second, fourth, eighth... skip
// of the stream. After a put or patch line whose payload gave sessions, a batch_end note
// follows its last one.
class SessionStreamParser {
public:
    enum class State { reading, cancelled, revoked, failed, stopped };

    SessionStreamParser(StreamSink post, StopFn stop = {}, StreamLimits limits = {});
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
    PayloadScanner payload_;
    StreamSink payload_post_;             // post_, counting the payload's sessions
    std::uint64_t payload_sessions_ = 0;  // sessions the current payload has given
    std::uint64_t skipped_ = 0;
    std::uint64_t next_note_ = 1;
};

}  // namespace pagora::clients
