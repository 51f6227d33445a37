/*
 * Opens one streamed database read and feeds its bytes to a SessionStreamParser that shares the
 * caller's sink and stop function; once the transfer is over, its outcome decides whether a signal
 * is posted directly or the parser is told how the stream closed. The two payload readings work on
 * a complete payload instead: one on parsed JSON, the other on text, where a repeated name still
 * counts. Both split the path and descend below the session id with the same helpers. Nothing is
 * kept between calls.
 */
#include "clients/fb_stream.h"

#include <cstddef>
#include <unordered_map>
#include <utility>

#include "clients/payload_scanner.h"
#include "clients/session_stream.h"
#include "core/bounded_json.h"

namespace pagora::clients {

// Eight digits of six bits fill 48 bits, so the sum cannot overflow. "0-" gives 1 * 64 + 0 = 64,
// "-0" gives 1. Characters after the eighth are not checked.
std::optional<std::int64_t> _push_id_time_ms(std::string_view sid) {
    std::int64_t t = 0;
    for (std::size_t i = 0; i < sid.size() && i < 8; ++i) {
        const auto pos = PUSH_CHARS.find(sid[i]);
        if (pos == std::string_view::npos) return std::nullopt;
        t = t * 64 + static_cast<std::int64_t>(pos);
    }
    return t;
}

std::string_view stream_signal_name(StreamItemKind kind) {
    switch (kind) {
        case StreamItemKind::reauth:
            return "__reauth__";
        case StreamItemKind::error:
            return "__error__";
        case StreamItemKind::skipped:
            return "__skipped__";
        case StreamItemKind::batch_end:
            return "__batch_end__";
        case StreamItemKind::session:
            break;
    }
    return "";
}

Json _sse_sessions(const Json& payload) {
    Json out = Json::object();
    if (!payload.is_object()) return out;
    const auto path_it = payload.find("path");
    const auto data_it = payload.find("data");
    // Tested before the path's type, so null data with a path that is not text gives {} and does
    // not throw.
    if (data_it == payload.end() || data_it->is_null()) return out;
    if (path_it != payload.end() && !path_it->is_string()) throw SseError("event path is not text");
    const std::vector<std::string> pieces =
        event_path_pieces(path_it != payload.end() ? path_it->get_ref<const std::string&>() : "/");
    if (pieces.empty()) return data_it->is_object() ? *data_it : out;
    Json value = session_value_below(pieces, *data_it);
    if (value.is_object()) out[pieces[0]] = std::move(value);
    return out;
}

namespace {

// Where a payload's data is placed: the path in force.
struct PathInForce {
    bool seen = false;
    // Starts true with no pieces, so a payload without a path is placed as if at "/".
    bool text = true;
    std::vector<std::string> pieces;  // none: "/"
};

// An object's members with repeated names merged, each at its first place with its last value
// (the values moved out of `object`, never copied).
Json merge_repeated_names(Json&& object) {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    auto& written = object.get_ref<Json::object_t&>();
    members.reserve(written.size());  // no growth: the map's pairs would be copied
    // The keys view the names inside `object`; that is why a name is copied into `members` while
    // its value is moved. {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
    std::unordered_map<std::string_view, std::size_t> places;
    for (auto& [name, value] : written) {
        const auto [at, fresh] = places.try_emplace(name, members.size());
        if (fresh) members.emplace_back(name, std::move(value));
        else (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(value);
    }
    return out;
}

void place(Json&& data, const PathInForce& path, std::vector<PayloadSession>& out) {
    if (data.is_null()) return;
    if (!path.text) throw SseError("event path is not text");
    if (path.pieces.empty()) {
        if (!data.is_object()) return;
        for (auto& [sid, value] : data.get_ref<Json::object_t&>()) out.push_back({sid, std::move(value)});
        return;
    }
    // Below a session id a repeated name must count once, but the reader kept the data object's
    // members as written, so they are merged here first. At "/" they are sessions and stay
    // separate.
    Json value = session_value_below(path.pieces, data.is_object() ? merge_repeated_names(std::move(data)) : std::move(data));
    if (value.is_object()) out.push_back({path.pieces[0], std::move(value)});
}

}  // namespace

std::optional<std::vector<PayloadSession>> whole_payload_sessions(std::string_view text, int max_depth) {
    // The payload and the objects that are its members' values keep every member as written.
    JsonRead read = read_json(text, {text.size(), max_depth < 0 ? 0 : max_depth, 2});
    if (!read) return std::nullopt;
    Json& payload = *read.value;
    std::vector<PayloadSession> out;
    if (!payload.is_object()) return out;
    PathInForce path;
    // Pointers into the payload's own members, valid because none is added or removed before they
    // are placed.
    std::vector<Json*> waiting;
    // Data takes the path last seen before it; data ahead of any path waits for the final one.
    // With data A, path "/x", data B, path "/y", B is placed at "/x" first, then A at "/y".
    for (auto& [name, value] : payload.get_ref<Json::object_t&>()) {
        if (name == "path") {
            path.seen = true;
            path.text = value.is_string();
            path.pieces = path.text ? event_path_pieces(value.get_ref<const std::string&>()) : std::vector<std::string>{};
        } else if (name == "data") {
            if (path.seen) place(std::move(value), path, out);
            else waiting.push_back(&value);
        }
    }
    for (Json* data : waiting) place(std::move(*data), path, out);
    return out;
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
            // False ends the transfer as soon as the parser has ended, instead of reading on until
            // the service closes.
            return !parser.ended();
        },
        stop_fn);

    auto post_signal = [&](StreamItemKind kind, std::string text = {}) {
        StreamItem item;
        item.kind = kind;
        item.text = std::move(text);
        post(std::move(item));
    };
    // Looked at before `out.stopped`, so a request that ends without an answer posts an error even
    // when a stop caused it.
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
    // An end brought about by the parser or by a stop also leaves the transfer incomplete; without
    // this return it would reach fail() as if the connection had broken.
    if (parser.ended() || out.stopped) return;
    if (out.complete)
        parser.finish();
    else
        parser.fail(out.error);
}

}  // namespace pagora::clients
