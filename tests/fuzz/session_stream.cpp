// Fuzz target: the bytes of the database's session event stream, in pieces the input
// chooses, read with small limits so that short inputs reach them (sessions over the size
// or depth limit, paths, ids and event types too long). The reader must never fail, must
// give the same items whatever the pieces, and must end (cancel, revoke, failure) the same
// way; what it hands on stays within its limits.
//
// The same bytes read as one put or patch payload, by the payload scanner in those pieces
// and by the whole-payload reading: where both read it, they give the same sessions in the
// same order (a session the scanner hands on unreadable is past its limits, so only its id
// is compared), and they end the stream on the same payloads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/fb_stream.h"
#include "clients/payload_scanner.h"
#include "clients/session_stream.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace pagora;
using namespace pagora::clients;

StreamLimits small_limits() {
    StreamLimits l;
    l.session_bytes = 512;
    l.max_depth = 8;
    l.path_bytes = 64;
    l.key_bytes = 32;
    l.event_bytes = 16;
    return l;
}

// The deepest nesting of a value, without recursion.
int depth_of(const Json& v) {
    int deepest = 0;
    std::vector<std::pair<const Json*, int>> todo{{&v, 0}};
    while (!todo.empty()) {
        const auto [at, d] = todo.back();
        todo.pop_back();
        if (!at->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *at) todo.emplace_back(&child, d + 1);
    }
    return deepest;
}

std::string item_text(const StreamItem& i) {
    const StreamLimits limits = small_limits();
    FUZZ_CHECK(!i.unreadable || i.value.is_null());
    FUZZ_CHECK(depth_of(i.value) <= limits.max_depth);
    FUZZ_CHECK(i.kind != StreamItemKind::session || i.session_id.size() <= limits.path_bytes);
    return std::to_string(static_cast<int>(i.kind)) + "|" + i.session_id + "|" + (i.unreadable ? "U" : "") + "|" +
           i.value.dump(-1, ' ', false, Json::error_handler_t::replace) + "|" + i.text + "|" + std::to_string(i.count);
}

std::vector<std::string> read_in_pieces(std::string_view bytes, std::size_t piece, SessionStreamParser::State& end) {
    std::vector<std::string> items;
    SessionStreamParser parser([&](StreamItem i) { items.push_back(item_text(i)); }, {}, small_limits());
    for (std::size_t at = 0; at < bytes.size() && !parser.ended(); at += piece)
        parser.feed(bytes.substr(at, piece));
    if (!parser.ended()) parser.finish();
    end = parser.state();
    return items;
}

// Limits for the payload reading: small for the sessions' values, larger than any input for
// paths and ids (whose limits leave a session out, which the whole reading does not know).
StreamLimits payload_limits() {
    StreamLimits l = small_limits();
    l.path_bytes = 1 << 20;
    l.key_bytes = 1 << 20;
    return l;
}

void compare_with_whole_payload(std::string_view text, std::size_t piece) {
    const StreamLimits limits = payload_limits();
    std::vector<StreamItem> items;
    PayloadScanner scanner(limits);
    scanner.reset();
    const StreamSink post = [&](StreamItem i) { items.push_back(std::move(i)); };
    for (std::size_t at = 0; at < text.size(); at += piece) scanner.feed(text.substr(at, piece), post);
    const PayloadScanner::End end = scanner.finish();
    FUZZ_CHECK(scanner.dropped() == 0, text);

    std::optional<std::vector<PayloadSession>> whole;
    bool path_not_text = false;
    try {
        whole = whole_payload_sessions(text, 200);
    } catch (const SseError&) {
        path_not_text = true;
    }
    if (!whole && !path_not_text) return;  // not JSON: the scanner need not see it
    // JSON that the whole reading reads is never broken for the scanner.
    FUZZ_CHECK(end != PayloadScanner::End::broken, text);
    if (end == PayloadScanner::End::unreadable) return;  // data waiting for its path, too large
    FUZZ_CHECK(path_not_text == (end == PayloadScanner::End::path_not_text), text);
    if (path_not_text) return;
    FUZZ_CHECK(items.size() == whole->size(), text);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const PayloadSession& w = (*whole)[i];
        FUZZ_CHECK(items[i].session_id == w.id, text);
        if (items[i].unreadable) continue;
        FUZZ_CHECK(items[i].value == w.value, text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size; the rest is the stream.
    const std::size_t piece = 1 + data[0] % 97;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    SessionStreamParser::State whole_end{}, piece_end{};
    const auto whole = read_in_pieces(stream, stream.size() + 1, whole_end);
    const auto pieces = read_in_pieces(stream, piece, piece_end);
    FUZZ_CHECK(whole == pieces, pagora::fuzz::shown(stream));
    FUZZ_CHECK(whole_end == piece_end, pagora::fuzz::shown(stream));
    compare_with_whole_payload(stream, piece);
    while (_log_queue.try_take()) {
    }
    return 0;
}
