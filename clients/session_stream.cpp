/*
 * Turns raw stream bytes into items for a sink. feed() cuts each piece at LF and passes the parts
 * through take(), which checks UTF-8, to handle(), which sorts the line by its first bytes;
 * end_line() then acts on the finished line. An event line leaves its type in type_, and the next
 * data line takes it in begin_data(). line_, head_ and the UTF-8 fields carry over between calls,
 * so a piece may end anywhere.
 */
#include "clients/session_stream.h"

#include <utility>

#include "core/text.h"

namespace pagora::clients {

namespace {

constexpr std::string_view EVENT_PREFIX = "event: ";
constexpr std::string_view DATA_PREFIX = "data: ";

}  // namespace

SessionStreamParser::SessionStreamParser(StreamSink post, StopFn stop, StreamLimits limits)
    : post_(std::move(post)), stop_(std::move(stop)), limits_(limits), payload_(limits_) {
    // The lambda holds this, so a copied parser would post and count through the original.
    payload_post_ = [this](StreamItem item) {
        if (item.kind == StreamItemKind::session) ++payload_sessions_;
        post_(std::move(item));
    };
}

void SessionStreamParser::feed(std::string_view bytes) {
    while (!bytes.empty() && !ended()) {
        // A line starts with its first byte, not with the LF before it, so stop_ is asked only
        // when more bytes have come.
        if (line_ == Line::start) {
            if (stop_ && stop_()) {
                state_ = State::stopped;
                return;
            }
            line_ = Line::head;
        }
        const auto nl = bytes.find('\n');
        take(bytes.substr(0, nl));
        if (ended() || nl == std::string_view::npos) return;
        bytes.remove_prefix(nl + 1);
        end_line();
    }
}

void SessionStreamParser::finish() {
    if (ended() || line_ == Line::start) return;
    end_line();
}

void SessionStreamParser::fail(const std::string& description) {
    if (ended()) return;
    if (stop_ && stop_()) {
        state_ = State::stopped;
        return;
    }
    signal(StreamItemKind::error, description);
    state_ = State::failed;
}

void SessionStreamParser::signal(StreamItemKind kind, std::string text) {
    StreamItem item;
    item.kind = kind;
    item.text = std::move(text);
    post_(std::move(item));
}

void SessionStreamParser::count_skips(std::uint64_t n) {
    if (n == 0) return;
    skipped_ += n;
    // A jump past a threshold gives one note: with next_note_ 4 and skipped_ going from 2 to 7,
    // count 7 is posted and next_note_ becomes 8.
    if (skipped_ < next_note_) return;
    while (next_note_ <= skipped_) next_note_ *= 2;
    StreamItem item;
    item.kind = StreamItemKind::skipped;
    item.count = skipped_;
    post_(std::move(item));
}

// Bytes of the current line (no LF among them).
void SessionStreamParser::take(std::string_view segment) {
    // Every line must be UTF-8 (a sequence may go on in the next piece). The bytes before
    // an invalid one are handled first, so that where the pieces end changes nothing.
    std::size_t valid = 0;
    for (; valid < segment.size(); ++valid) {
        const auto c = static_cast<unsigned char>(segment[valid]);
        if (utf8_needed_) {
            // The lead byte narrows only the byte after it (after E0, UTF-8 allows A0 to BF);
            // later ones get the full range back.
            if (c < utf8_lo_ || c > utf8_hi_) break;
            utf8_lo_ = 0x80;
            utf8_hi_ = 0xBF;
            --utf8_needed_;
        } else if (c >= 0x80) {
            const Utf8Lead& lead = UTF8_LEAD[c];
            if (!lead.valid) break;
            utf8_needed_ = lead.more;
            utf8_lo_ = lead.lo;
            utf8_hi_ = lead.hi;
        }
    }
    const bool invalid = valid < segment.size();
    handle(segment.substr(0, valid));
    if (invalid && !ended()) fail("line is not valid UTF-8");
}

// Valid bytes of the current line.
void SessionStreamParser::handle(std::string_view segment) {
    // Goes one byte at a time, so the loop stops right behind the prefix and segment is left with
    // value bytes. A line such as "id: 7" becomes Line::other at its first byte.
    while (!segment.empty() && line_ == Line::head) {
        head_.push_back(segment.front());
        segment.remove_prefix(1);
        if (head_ == DATA_PREFIX) {
            begin_data();
        } else if (head_ == EVENT_PREFIX) {
            line_ = Line::event;
        } else if (!DATA_PREFIX.starts_with(head_) && !EVENT_PREFIX.starts_with(head_)) {
            line_ = Line::other;
        }
    }
    switch (line_) {
        case Line::event:
            if (event_too_long_) break;
            // A type of exactly event_bytes still fits.
            if (event_type_.size() + segment.size() > limits_.event_bytes) {
                event_too_long_ = true;
                std::string().swap(event_type_);
            } else {
                event_type_.append(segment);
            }
            break;
        case Line::payload:
            payload_.feed(segment, payload_post_);
            break;
        default:
            break;
    }
}

// A data line begins: it takes the type named for it.
void SessionStreamParser::begin_data() {
    data_type_ = std::move(type_);
    // A moved-from optional still holds a value, so without this reset the next data line would
    // find a type.
    type_.reset();
    line_ = data_type_ && (*data_type_ == "put" || *data_type_ == "patch") ? Line::payload : Line::data;
    if (line_ == Line::payload) {
        payload_.reset();
        payload_sessions_ = 0;
    }
}

void SessionStreamParser::end_line() {
    const Line line = line_;
    line_ = Line::start;
    head_.clear();
    if (utf8_needed_) {
        utf8_needed_ = 0;
        return fail("line is not valid UTF-8");
    }
    switch (line) {
        case Line::event:
            // Setting type_ also replaces one left by an earlier event line, so "put" followed by
            // a too long type does not make the next data line a put.
            if (event_too_long_) {
                // A type nobody names: the data line after it is skipped as well.
                type_ = std::string();
                event_too_long_ = false;
                count_skips(1);
            } else {
                type_ = std::string(strip_text_space(event_type_));
            }
            event_type_.clear();
            break;
        case Line::payload: {
            const PayloadScanner::End end = payload_.finish();
            const std::uint64_t dropped = payload_.dropped();
            if (end == PayloadScanner::End::path_not_text) return fail("event path is not text");
            // Counted before the batch note, so a skipped note comes ahead of batch_end for the
            // same line.
            count_skips(dropped + (end == PayloadScanner::End::unreadable ? 1 : 0));
            if (std::exchange(payload_sessions_, 0) > 0) signal(StreamItemKind::batch_end);
            break;
        }
        case Line::data:
            // An unset data_type_ equals neither name, so a data line with no event line before it
            // is ignored. These ends do not go through fail(), so stop_ is not asked again.
            if (data_type_ == "cancel") {
                signal(StreamItemKind::error, "SSEキャンセル");
                state_ = State::cancelled;
            } else if (data_type_ == "auth_revoked") {
                // The token of this stream has lapsed: the reader renews it and opens a new stream.
                signal(StreamItemKind::reauth);
                state_ = State::revoked;
            }
            break;
        default:
            break;
    }
    data_type_.reset();
}

}  // namespace pagora::clients
