#include "clients/fb_stream.h"

#include <vector>

#include "core/text.h"

namespace pagora::clients {

std::optional<std::int64_t> _push_id_time_ms(std::string_view sid) {
    std::int64_t t = 0;
    for (std::size_t i = 0; i < sid.size() && i < 8; ++i) {
        const auto pos = PUSH_CHARS.find(sid[i]);
        if (pos == std::string_view::npos) return std::nullopt;
        t = t * 64 + static_cast<std::int64_t>(pos);
    }
    return t;
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
           c == '.';
}

// The non-empty "/"-separated pieces of an event path.
std::vector<std::string> path_pieces(const std::string& path) {
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start <= path.size();) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start) pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The value written at pieces[0]/pieces[1]/... as the session pieces[0] sees it: wrapped
// in one object per piece after the first.
Json rebuild_below(const std::vector<std::string>& pieces, Json value) {
    for (std::size_t i = pieces.size(); i-- > 1;) {
        Json wrapped = Json::object();
        wrapped[pieces[i]] = std::move(value);
        value = std::move(wrapped);
    }
    return value;
}

}  // namespace

Json _sse_sessions(const Json& payload) {
    Json out = Json::object();
    if (!payload.is_object()) return out;
    const auto path_it = payload.find("path");
    const auto data_it = payload.find("data");
    if (data_it == payload.end() || data_it->is_null()) return out;
    if (path_it != payload.end() && !path_it->is_string()) throw SseError("event path is not text");
    const std::vector<std::string> pieces = path_pieces(path_it != payload.end() ? path_it->get<std::string>() : "/");
    if (pieces.empty()) return data_it->is_object() ? *data_it : out;
    Json value = rebuild_below(pieces, *data_it);
    if (value.is_object()) out[pieces[0]] = std::move(value);
    return out;
}

std::string_view stream_signal_name(StreamItemKind kind) {
    switch (kind) {
        case StreamItemKind::reauth:
            return "__reauth__";
        case StreamItemKind::error:
            return "__error__";
        case StreamItemKind::skipped:
            return "__skipped__";
        case StreamItemKind::session:
            break;
    }
    return "";
}

namespace {

// Where one JSON value ends, found byte by byte without a stack of its own: a string at its
// closing quote, an array or object when its brackets (counted outside strings) are closed,
// a bare word (number, true, false, null) before the first byte that cannot be part of it.
// Its text is kept up to a size and a depth; past either, only its end is looked for and the
// value is known only as too large or too deep. Syntax inside is not checked here: what is
// kept is read by the bounded reader afterwards.
class ValueSpan {
public:
    enum class Step { more, ended, ended_before, invalid };

    // keep_depth < 0: the value is too deep whatever it is.
    void begin(std::size_t keep_bytes, long keep_depth) {
        mode_ = Mode::before;
        keep_bytes_ = keep_bytes;
        keep_depth_ = keep_depth;
        too_large_ = false;
        too_deep_ = keep_depth < 0;
        in_string_ = escaped_ = false;
        depth_ = 0;
        first_ = 0;
        text_.clear();
    }

    // The next byte; `ended_before` means the value ended just before it (it is not taken).
    Step feed(char c) {
        switch (mode_) {
            case Mode::before:
                first_ = c;
                if (c == '"') {
                    mode_ = Mode::string;
                } else if (c == '[' || c == '{') {
                    mode_ = Mode::container;
                    depth_ = 1;
                    deeper();
                } else if (word_char(c)) {
                    mode_ = Mode::word;
                } else {
                    return Step::invalid;
                }
                keep(c);
                return Step::more;
            case Mode::string:
                keep(c);
                if (escaped_) escaped_ = false;
                else if (c == '\\') escaped_ = true;
                else if (c == '"') return Step::ended;
                return Step::more;
            case Mode::container:
                keep(c);
                if (in_string_) {
                    if (escaped_) escaped_ = false;
                    else if (c == '\\') escaped_ = true;
                    else if (c == '"') in_string_ = false;
                } else if (c == '"') {
                    in_string_ = true;
                } else if (c == '[' || c == '{') {
                    ++depth_;
                    deeper();
                } else if (c == ']' || c == '}') {
                    if (--depth_ == 0) return Step::ended;
                }
                return Step::more;
            case Mode::word:
                if (!word_char(c)) return Step::ended_before;
                keep(c);
                return Step::more;
        }
        return Step::invalid;
    }

    // The input ended: true when that ends the value (a bare word).
    bool ends_at_input_end() const { return mode_ == Mode::word; }

    bool kept() const { return !too_large_ && !too_deep_; }
    bool too_deep() const { return too_deep_; }
    const std::string& text() const { return text_; }
    char first() const { return first_; }

private:
    enum class Mode { before, string, container, word };

    void keep(char c) {
        if (!kept()) return;
        if (text_.size() >= keep_bytes_) {
            too_large_ = true;
            release();
            return;
        }
        text_.push_back(c);
    }
    void deeper() {
        if (!too_deep_ && static_cast<long long>(depth_) > keep_depth_) {
            too_deep_ = true;
            release();
        }
    }
    void release() { std::string().swap(text_); }

    Mode mode_ = Mode::before;
    std::size_t keep_bytes_ = 0;
    long keep_depth_ = 0;
    bool too_large_ = false, too_deep_ = false;
    bool in_string_ = false, escaped_ = false;
    std::size_t depth_ = 0;
    char first_ = 0;
    std::string text_;
};

}  // namespace

// One put or patch payload, {"path": ..., "data": ...}, read as its bytes arrive: the path,
// and the sessions its data gives, each posted once its value has been read. Two object
// levels are followed exactly (the payload and, for path "/", the data object of sessions);
// everything below them is a ValueSpan.
class PayloadScanner {
public:
    enum class End { read, broken, unreadable, path_not_text };

    explicit PayloadScanner(const StreamLimits& limits) : limits_(limits) {}

    void reset() {
        st_ = St::start;
        path_seen_ = path_bad_ = bad_path_data_ = false;
        path_.clear();
        pieces_.clear();
        key_.clear();
        sid_.clear();
        sid_ok_ = false;
        dropped_ = 0;
    }

    void feed(std::string_view bytes, const StreamSink& post) {
        for (std::size_t i = 0; i < bytes.size();) {
            if (st_ == St::broken || st_ == St::unreadable) return;
            if (step(bytes[i], post)) ++i;
        }
    }

    // The line ended.
    End finish() {
        if (st_ == St::top_value && span_.ends_at_input_end()) st_ = St::done;
        switch (st_) {
            case St::unreadable:
                return End::unreadable;
            case St::done:
                return bad_path_data_ ? End::path_not_text : End::read;
            default:
                return End::broken;
        }
    }

    // Sessions left out of this line because their id was too long.
    std::uint64_t dropped() const { return dropped_; }

private:
    enum class St {
        start, top_value, key_or_end, key, colon, value, in_value, after_value, next_key, done,
        d_key_or_end, d_key, d_colon, d_value, d_in_value, d_after_value, d_next_key,
        broken, unreadable,
    };
    enum class Target { other, path, data_below, session };

    // One byte in state st_; false when the byte is to be looked at again in the new state.
    bool step(char c, const StreamSink& post) {
        switch (st_) {
            case St::start:
                if (json_space(c)) return true;
                if (c == '{') {
                    st_ = St::key_or_end;
                    return true;
                }
                // Not an object: it gives nothing; only its end is looked for.
                span_.begin(0, 0);
                st_ = St::top_value;
                return span_step(c, St::done, Target::other, post);
            case St::top_value:
                return span_step(c, St::done, Target::other, post);
            case St::key_or_end:
            case St::next_key:
                if (json_space(c)) return true;
                if (c == '"') {
                    span_.begin(limits_.key_bytes, 0);
                    span_.feed(c);
                    st_ = St::key;
                    return true;
                }
                if (c == '}' && st_ == St::key_or_end) {
                    st_ = St::done;
                    return true;
                }
                st_ = St::broken;
                return true;
            case St::key:
            case St::d_key:
                if (span_.feed(c) != ValueSpan::Step::ended) return true;
                if (!key_done(st_ == St::d_key)) return true;
                st_ = st_ == St::key ? St::colon : St::d_colon;
                return true;
            case St::colon:
            case St::d_colon:
                if (json_space(c)) return true;
                st_ = c != ':' ? St::broken : st_ == St::colon ? St::value : St::d_value;
                return true;
            case St::value:
                if (json_space(c)) return true;
                return begin_value(c, post);
            case St::in_value:
                return span_step(c, St::after_value, target_, post);
            case St::after_value:
                if (json_space(c)) return true;
                st_ = c == ',' ? St::next_key : c == '}' ? St::done : St::broken;
                return true;
            case St::done:
                if (!json_space(c)) st_ = St::broken;
                return true;
            case St::d_key_or_end:
            case St::d_next_key:
                if (json_space(c)) return true;
                if (c == '"') {
                    span_.begin(limits_.key_bytes, 0);
                    span_.feed(c);
                    st_ = St::d_key;
                    return true;
                }
                st_ = c == '}' && st_ == St::d_key_or_end ? St::after_value : St::broken;
                return true;
            case St::d_value:
                if (json_space(c)) return true;
                span_.begin(limits_.session_bytes, limits_.max_depth);
                st_ = St::d_in_value;
                return span_step(c, St::d_after_value, Target::session, post);
            case St::d_in_value:
                return span_step(c, St::d_after_value, Target::session, post);
            case St::d_after_value:
                if (json_space(c)) return true;
                st_ = c == ',' ? St::d_next_key : c == '}' ? St::after_value : St::broken;
                return true;
            case St::broken:
            case St::unreadable:
                return true;
        }
        return true;
    }

    // A key's closing quote was read: the key is decoded (a payload key, or a session id).
    bool key_done(bool session) {
        std::string* out = session ? &sid_ : &key_;
        out->clear();
        if (session) sid_ok_ = false;
        if (!span_.kept()) return true;  // too long: no payload key we read, no session we can name
        JsonRead read = read_json(span_.text(), {limits_.key_bytes, 0});
        if (!read || !read.value->is_string()) {
            st_ = St::broken;
            return false;
        }
        *out = read.value->get<std::string>();
        if (session) sid_ok_ = true;
        return true;
    }

    // The first byte of a payload member's value.
    bool begin_value(char c, const StreamSink& post) {
        target_ = Target::other;
        std::size_t keep_bytes = 0;
        long keep_depth = 0;
        if (key_ == "path") {
            target_ = Target::path;
            keep_bytes = limits_.path_bytes;
            keep_depth = limits_.max_depth;
        } else if (key_ == "data") {
            // The service writes the path first; data before it cannot be placed.
            if (!path_seen_) {
                st_ = St::unreadable;
                return true;
            }
            if (path_bad_) {
                bad_path_data_ = c != 'n';  // only null begins with n
            } else if (pieces_.empty()) {
                if (c == '{') {
                    st_ = St::d_key_or_end;
                    return true;
                }
            } else {
                target_ = Target::data_below;
                keep_bytes = limits_.session_bytes;
                keep_depth = static_cast<long>(limits_.max_depth) - static_cast<long>(pieces_.size() - 1);
            }
        }
        span_.begin(keep_bytes, keep_depth);
        st_ = St::in_value;
        return span_step(c, St::after_value, target_, post);
    }

    // One byte of the current value; at its end the value is used and `next` follows.
    bool span_step(char c, St next, Target target, const StreamSink& post) {
        switch (span_.feed(c)) {
            case ValueSpan::Step::more:
                return true;
            case ValueSpan::Step::invalid:
                st_ = St::broken;
                return true;
            case ValueSpan::Step::ended:
                st_ = next;
                value_done(target, post);
                return true;
            case ValueSpan::Step::ended_before:
                st_ = next;
                value_done(target, post);
                return false;
        }
        return true;
    }

    void post_session(const StreamSink& post, const std::string& sid, std::optional<Json> value) {
        StreamItem item;
        item.kind = StreamItemKind::session;
        item.session_id = sid;
        if (value) item.value = std::move(*value);
        else item.unreadable = true;
        post(std::move(item));
    }

    void value_done(Target target, const StreamSink& post) {
        switch (target) {
            case Target::other:
                return;
            case Target::path: {
                path_seen_ = true;
                path_bad_ = true;
                pieces_.clear();
                if (span_.too_deep()) return;  // no text, at any rate
                if (!span_.kept()) {
                    st_ = St::unreadable;
                    return;
                }
                JsonRead read = read_json(span_.text(), {limits_.path_bytes, limits_.max_depth});
                if (!read) {
                    if (read.failure->problem == JsonProblem::not_json) st_ = St::broken;
                    return;
                }
                if (!read.value->is_string()) return;
                path_bad_ = false;
                path_ = read.value->get<std::string>();
                pieces_ = path_pieces(path_);
                return;
            }
            case Target::data_below: {
                // Only an object (or anything, below a deeper path) gives a session.
                const bool gives = pieces_.size() > 1 || span_.first() == '{';
                if (!span_.kept()) {
                    if (gives) post_session(post, pieces_[0], std::nullopt);
                    return;
                }
                const int depth = limits_.max_depth - static_cast<int>(pieces_.size() - 1);
                JsonRead read = read_json(span_.text(), {limits_.session_bytes, depth});
                if (!read) {
                    if (read.failure->problem == JsonProblem::not_json) st_ = St::broken;
                    else if (gives) post_session(post, pieces_[0], std::nullopt);
                    return;
                }
                if (read.value->is_null() || (pieces_.size() == 1 && !read.value->is_object())) return;
                post_session(post, pieces_[0], rebuild_below(pieces_, std::move(*read.value)));
                return;
            }
            case Target::session: {
                if (!sid_ok_) {
                    ++dropped_;
                    return;
                }
                if (!span_.kept()) {
                    post_session(post, sid_, std::nullopt);
                    return;
                }
                JsonRead read = read_json(span_.text(), {limits_.session_bytes, limits_.max_depth});
                if (!read) {
                    if (read.failure->problem == JsonProblem::not_json) st_ = St::broken;
                    else post_session(post, sid_, std::nullopt);
                    return;
                }
                post_session(post, sid_, std::move(read.value));
                return;
            }
        }
    }

    const StreamLimits limits_;
    St st_ = St::start;
    Target target_ = Target::other;
    ValueSpan span_;
    std::string key_;
    std::string sid_;
    bool sid_ok_ = false;
    bool path_seen_ = false, path_bad_ = false, bad_path_data_ = false;
    std::string path_;
    std::vector<std::string> pieces_;
    std::uint64_t dropped_ = 0;
};

namespace {

constexpr std::string_view EVENT_PREFIX = "event: ";
constexpr std::string_view DATA_PREFIX = "data: ";

}  // namespace

SessionStreamParser::SessionStreamParser(StreamSink post, StopFn stop, StreamLimits limits)
    : post_(std::move(post)), stop_(std::move(stop)), limits_(limits),
      payload_(std::make_unique<PayloadScanner>(limits_)) {}

SessionStreamParser::~SessionStreamParser() = default;

void SessionStreamParser::feed(std::string_view bytes) {
    while (!bytes.empty() && !ended()) {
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
            if (c < utf8_lo_ || c > utf8_hi_) break;
            utf8_lo_ = 0x80;
            utf8_hi_ = 0xBF;
            --utf8_needed_;
        } else if (c >= 0x80) {
            if (c >= 0xC2 && c <= 0xDF) {
                utf8_needed_ = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                utf8_needed_ = 2;
                if (c == 0xE0) utf8_lo_ = 0xA0;
                if (c == 0xED) utf8_hi_ = 0x9F;  // no surrogates
            } else if (c >= 0xF0 && c <= 0xF4) {
                utf8_needed_ = 3;
                if (c == 0xF0) utf8_lo_ = 0x90;
                if (c == 0xF4) utf8_hi_ = 0x8F;
            } else {
                break;
            }
        }
    }
    const bool invalid = valid < segment.size();
    handle(segment.substr(0, valid));
    if (invalid && !ended()) fail("line is not valid UTF-8");
}

// Valid bytes of the current line.
void SessionStreamParser::handle(std::string_view segment) {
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
            if (event_type_.size() + segment.size() > limits_.event_bytes) {
                event_too_long_ = true;
                std::string().swap(event_type_);
            } else {
                event_type_.append(segment);
            }
            break;
        case Line::payload:
            payload_->feed(segment, post_);
            break;
        default:
            break;
    }
}

// A data line begins: it takes the type named for it.
void SessionStreamParser::begin_data() {
    data_type_ = std::move(type_);
    type_.reset();
    line_ = data_type_ && (*data_type_ == "put" || *data_type_ == "patch") ? Line::payload : Line::data;
    if (line_ == Line::payload) payload_->reset();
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
            const PayloadScanner::End end = payload_->finish();
            const std::uint64_t dropped = payload_->dropped();
            if (end == PayloadScanner::End::path_not_text) return fail("event path is not text");
            count_skips(dropped + (end == PayloadScanner::End::unreadable ? 1 : 0));
            break;
        }
        case Line::data:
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

void _fb_sse_listen(const std::string& db_url, const std::string& path, const FbAuth& auth, const StreamSink& post,
                    const StopFn& stop_fn, const ListenOptions& options) {
    HttpRequest req;
    req.url = fb_url(db_url, path) + "?auth=" + auth.token();
    req.method = "GET";
    req.headers = {"Accept: text/event-stream"};
    // The stream: HTTPS, the environment's proxy, no limit on its length (the parser bounds
    // what it keeps), no time limit in all but one on silence; the service sends a stream's
    // client to the machine that holds the data by a redirect.
    HttpPolicy policy;
    policy.connect_timeout = options.connect_timeout;
    policy.read_timeout = options.read_timeout;
    policy.follow_redirects = true;

    SessionStreamParser parser(post, stop_fn, options.limits);
    const HttpOutcome out = http_perform(
        req, policy,
        [&](std::string_view piece) {
            parser.feed(piece);
            return !parser.ended();
        },
        stop_fn);

    auto post_signal = [&](StreamItemKind kind, std::string text = {}) {
        StreamItem item;
        item.kind = kind;
        item.text = std::move(text);
        post(std::move(item));
    };
    if (!out.answered) {
        post_signal(StreamItemKind::error, out.error.empty() ? "no answer" : out.error);
        return;
    }
    if (out.status == 401) {
        post_signal(StreamItemKind::reauth);
        return;
    }
    if (out.status < 200 || out.status >= 300) {
        post_signal(StreamItemKind::error, "HTTP " + std::to_string(out.status));
        return;
    }
    if (parser.ended() || out.stopped) return;
    if (out.complete)
        parser.finish();
    else
        parser.fail(out.error);
}

}  // namespace pagora::clients
