#include "remote/fb_stream.h"

#include <vector>

#include "core/text.h"

namespace pagora::remote {

std::optional<std::int64_t> _push_id_time_ms(std::string_view sid) {
    std::int64_t t = 0;
    for (std::size_t i = 0; i < sid.size() && i < 8; ++i) {
        const auto pos = PUSH_CHARS.find(sid[i]);
        if (pos == std::string_view::npos) return std::nullopt;
        t = t * 64 + static_cast<std::int64_t>(pos);
    }
    return t;
}

Json _sse_sessions(const Json& payload) {
    Json out = Json::object();
    if (!payload.is_object()) return out;
    const auto path_it = payload.find("path");
    const auto data_it = payload.find("data");
    if (data_it == payload.end() || data_it->is_null()) return out;
    if (path_it != payload.end() && !path_it->is_string()) throw SseError("event path is not text");
    const std::string path = path_it != payload.end() ? path_it->get<std::string>() : "/";

    std::vector<std::string> pieces;
    for (std::size_t start = 0; start <= path.size();) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start) pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.empty()) return data_it->is_object() ? *data_it : out;

    Json value = *data_it;
    for (std::size_t i = pieces.size(); i-- > 1;) {
        Json wrapped = Json::object();
        wrapped[pieces[i]] = std::move(value);
        value = std::move(wrapped);
    }
    if (value.is_object()) out[pieces[0]] = std::move(value);
    return out;
}

std::string_view stream_signal_name(StreamItemKind kind) {
    switch (kind) {
        case StreamItemKind::reauth:
            return "__reauth__";
        case StreamItemKind::error:
            return "__error__";
        case StreamItemKind::session:
            break;
    }
    return "";
}

SessionStreamParser::SessionStreamParser(StreamSink post, StopFn stop, std::size_t max_line)
    : post_(std::move(post)), stop_(std::move(stop)), max_line_(max_line) {}

void SessionStreamParser::feed(std::string_view bytes) {
    while (!bytes.empty() && !ended()) {
        const auto nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        if (pending_.size() + piece.size() > max_line_) {
            fail("line longer than " + std::to_string(max_line_) + " bytes");
            return;
        }
        if (nl == std::string_view::npos) {
            pending_.append(piece);
            return;
        }
        bytes.remove_prefix(nl + 1);
        if (stop_ && stop_()) {
            state_ = State::stopped;
            return;
        }
        if (pending_.empty()) {
            handle_line(piece);
        } else {
            pending_.append(piece);
            const std::string line = std::move(pending_);
            pending_.clear();
            handle_line(line);
        }
    }
}

void SessionStreamParser::finish() {
    if (ended() || pending_.empty()) return;
    if (stop_ && stop_()) {
        state_ = State::stopped;
        return;
    }
    const std::string line = std::move(pending_);
    pending_.clear();
    handle_line(line);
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

void SessionStreamParser::handle_line(std::string_view line) {
    if (!is_valid_utf8(line)) {
        fail("line is not valid UTF-8");
        return;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("event: ")) {
        type_ = std::string(strip_text_space(line.substr(7)));
        return;
    }
    if (!line.starts_with("data: ")) return;
    const std::optional<std::string> type = std::move(type_);
    type_.reset();
    if (!type || *type == "keep-alive") return;
    if (*type == "cancel") {
        signal(StreamItemKind::error, "SSEキャンセル");
        state_ = State::cancelled;
        return;
    }
    if (*type == "auth_revoked") {
        // The token of this stream has lapsed: the reader renews it and opens a new stream.
        signal(StreamItemKind::reauth);
        state_ = State::revoked;
        return;
    }
    if (*type == "put" || *type == "patch") handle_data(line.substr(6));
}

void SessionStreamParser::handle_data(std::string_view json_text) {
    Json payload;
    try {
        payload = Json::parse(json_text);
    } catch (const Json::exception&) {
        return;  // skipped; the next event is read as usual
    }
    Json sessions;
    try {
        sessions = _sse_sessions(payload);
    } catch (const SseError& e) {
        fail(e.what());
        return;
    }
    for (auto& [sid, value] : sessions.items()) {
        StreamItem item;
        item.kind = StreamItemKind::session;
        item.session_id = sid;
        item.value = std::move(value);
        post_(std::move(item));
    }
}

void _fb_sse_listen(const std::string& db_url, const std::string& path, const FbAuth& auth, const StreamSink& post,
                    const StopFn& stop_fn, const ListenOptions& options) {
    HttpsRequest req;
    req.url = fb_url(db_url, path) + "?auth=" + auth.token();
    req.method = "GET";
    req.headers = {"Accept: text/event-stream"};
    req.connect_timeout = options.connect_timeout;
    req.read_timeout = options.read_timeout;
    // The service sends a stream's client to the machine that holds the data by a redirect.
    req.follow_redirects = true;

    SessionStreamParser parser(post, stop_fn, options.max_line);
    const HttpsOutcome out = https_perform(
        req,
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

}  // namespace pagora::remote
