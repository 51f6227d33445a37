/*
 * Reads one payload byte by byte as a state machine and posts each session as soon as its value
 * has ended. The caller runs reset, then feed for each chunk, then finish. feed drives step; span_
 * finds where a name or value ends, and span_step passes a finished value to value_done, which
 * sets the path in force, keeps data back or posts a session. Data met before a path is kept as
 * text, and place_held replays it through the same step at the closing brace.
 */
#include "clients/payload_scanner.h"

#include <utility>

namespace pagora::clients {

// Empty pieces are skipped: "/S//a/" gives S and a, while "/" and "" give none, which the scanner
// reads as the root.
std::vector<std::string> event_path_pieces(std::string_view path) {
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start <= path.size();) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) pieces.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Wraps from the deepest piece outwards and stops before pieces[0], the session id. For S, a, b
// and D, the first round makes {"b": D} and the second {"a": {"b": D}}. With one piece or none the
// value comes back unchanged.
Json session_value_below(const std::vector<std::string>& pieces, Json value) {
    for (std::size_t i = pieces.size(); i-- > 1;) {
        Json wrapped = Json::object();
        wrapped[pieces[i]] = std::move(value);
        value = std::move(wrapped);
    }
    return value;
}

void PayloadScanner::reset() {
    st_ = St::start;
    path_seen_ = path_bad_ = bad_path_data_ = false;
    pieces_.clear();
    key_.clear();
    sid_.clear();
    sid_ok_ = false;
    held_.clear();
    held_bytes_ = 0;
    dropped_ = 0;
}

void PayloadScanner::feed(std::string_view bytes, const StreamSink& post) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (st_ == St::broken || st_ == St::unreadable) return;
        // A number has no closing mark: the comma after it ends it and must then be read again as
        // a separator. step returns false for that, with the state already changed, so the second
        // look moves on.
        if (step(bytes[i], post)) ++i;
    }
}

PayloadScanner::End PayloadScanner::finish() {
    // A bare top-level number is closed by nothing but the end of the input.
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

// One byte in state st_; false when the byte is to be looked at again in the new state.
bool PayloadScanner::step(char c, const StreamSink& post) {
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
            // key_done has set broken when it gives false; returning here keeps the next line from
            // overwriting it.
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
            if (c == ',') {
                st_ = St::next_key;
            } else if (c == '}') {
                st_ = St::done;
                if (!held_.empty()) place_held(post);
            } else {
                st_ = St::broken;
            }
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
bool PayloadScanner::key_done(bool session) {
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
bool PayloadScanner::begin_value(char c, const StreamSink& post) {
    target_ = Target::other;
    std::size_t keep_bytes = 0;
    long keep_depth = 0;
    if (key_ == "path") {
        target_ = Target::path;
        keep_bytes = limits_.path_bytes;
        keep_depth = limits_.max_depth;
    } else if (key_ == "data") {
        if (!path_seen_) {
            // Its path may follow: the text waits for the payload's end, where it is read
            // again as the data of the path in force then. Its sessions' own limits apply
            // there; here only its size is bounded (which bounds its depth too).
            target_ = Target::held;
            keep_bytes = limits_.session_bytes - held_bytes_;
            keep_depth = static_cast<long>(limits_.session_bytes);
        } else if (path_bad_) {
            if (c != 'n') bad_path_data_ = true;  // only null begins with n
        } else if (pieces_.empty()) {
            // At the root the object is opened here and its members go through the d_ states one
            // by one. Anything else stays Target::other and gives nothing.
            if (c == '{') {
                st_ = St::d_key_or_end;
                return true;
            }
        } else {
            target_ = Target::data_below;
            keep_bytes = limits_.session_bytes;
            // The objects that the path adds count as depth: with max_depth 10 and "/S/a/b", two
            // levels are taken and 8 remain for the data.
            keep_depth = static_cast<long>(limits_.max_depth) - static_cast<long>(pieces_.size() - 1);
        }
    }
    span_.begin(keep_bytes, keep_depth);
    st_ = St::in_value;
    return span_step(c, St::after_value, target_, post);
}

// One byte of the current value; at its end the value is used and `next` follows.
bool PayloadScanner::span_step(char c, St next, Target target, const StreamSink& post) {
    switch (span_.feed(c)) {
        case ValueSpan::Step::more:
            return true;
        case ValueSpan::Step::invalid:
            st_ = St::broken;
            return true;
        case ValueSpan::Step::ended:
            // The state moves on before value_done runs, because value_done may replace it with
            // broken or unreadable.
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

void PayloadScanner::post_session(const StreamSink& post, const std::string& sid, std::optional<Json> value) {
    StreamItem item;
    item.kind = StreamItemKind::session;
    item.session_id = sid;
    if (value) item.value = std::move(*value);
    else item.unreadable = true;
    post(std::move(item));
}

void PayloadScanner::value_done(Target target, const StreamSink& post) {
    switch (target) {
        case Target::other:
            return;
        case Target::path: {
            path_seen_ = true;
            // Taken as bad until shown to be text, so each early return below leaves a path that
            // was seen but cannot place data, with no pieces left from an older one.
            path_bad_ = true;
            pieces_.clear();
            // Nesting comes from an array or object, so this is settled as not text. A value
            // dropped for its size may have been a long text, which leaves the data's place
            // unknown.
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
            pieces_ = event_path_pieces(read.value->get<std::string>());
            return;
        }
        case Target::held:
            if (!span_.kept()) {
                st_ = St::unreadable;
                return;
            }
            held_bytes_ += span_.text().size();
            held_.push_back(span_.text());
            return;
        case Target::data_below: {
            // Null is a deletion, at any depth; only an object (or anything, below a deeper
            // path) gives a session.
            if (span_.first() == 'n') return;  // only null begins with n
            // At "/S" the value 5 gives nothing; at "/S/a" it gives S the value {"a": 5}. This is
            // judged from the first byte, so it also works for text that was too long to keep.
            const bool gives = pieces_.size() > 1 || span_.first() == '{';
            if (!span_.kept()) {
                if (gives) post_session(post, pieces_[0], std::nullopt);
                return;
            }
            const int depth = limits_.max_depth - static_cast<int>(pieces_.size() - 1);
            JsonRead read = read_json(span_.text(), {limits_.session_bytes, depth});
            if (!read) {
                // The full parse can still find text that is not JSON, which breaks the payload;
                // past a limit, just this session is posted as unreadable.
                if (read.failure->problem == JsonProblem::not_json) st_ = St::broken;
                else if (gives) post_session(post, pieces_[0], std::nullopt);
                return;
            }
            if (read.value->is_null() || (pieces_.size() == 1 && !read.value->is_object())) return;
            post_session(post, pieces_[0], session_value_below(pieces_, std::move(*read.value)));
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
            // A null member at the root is handed on too, as a null value not marked unreadable,
            // unlike null data below a path, which posts nothing.
            post_session(post, sid_, std::move(read.value));
            return;
        }
    }
}

// The payload's '}' was read: the data that waited for it is read now, in the order written,
// as if it followed the last path ("/" when the payload has none), and the payload's end is
// read again after it.
void PayloadScanner::place_held(const StreamSink& post) {
    // held_ is emptied before the replay because each text is closed with its own '}', which
    // reaches after_value again; a non-empty held_ would start place_held anew from there.
    std::vector<std::string> held = std::move(held_);
    held_.clear();
    held_bytes_ = 0;
    // Without a path the root applies. path_seen_ must be true, or begin_value would put the text
    // back into held_.
    if (!path_seen_) {
        path_seen_ = true;
        path_bad_ = false;
        pieces_.clear();
    }
    for (const std::string& text : held) {
        // Stands for a name and colon already read. For {"data":{"a":1},"path":"/S"} the text
        // {"a":1} is replayed with S in force and posts S with that object.
        key_ = "data";
        st_ = St::value;
        for (std::size_t i = 0; i < text.size();) {
            if (st_ == St::broken || st_ == St::unreadable) return;
            if (step(text[i], post)) ++i;
        }
        if (st_ == St::broken || st_ == St::unreadable) return;
        // The added brace ends both the value and the payload. After a number it takes two steps:
        // the first ends the number and returns false, the second turns after_value into done. A
        // break returns true, so the loop ends then too.
        while (!step('}', post)) {
        }
        if (st_ != St::done) return;
    }
}

}  // namespace pagora::clients
