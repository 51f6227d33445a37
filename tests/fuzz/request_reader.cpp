// Fuzz target: the request reader (http::RequestReader), bytes as a client sends them.
//
// The input is read twice: in one piece given to feed(), and in pieces whose sizes follow
// from the input (at times byte by byte) received into prepare()'s room as the server's
// session does. Both readings must give the same requests and the same end,
// where Beast's judgement depends on how the head arrived:
//  - a head longer than the limit may be read whole (or judged malformed) in one reading
//    and refused with 431 in the other;
//  - Beast judges a request line when it arrives whole with the first bytes, else only once
//    a head's end arrives after it (and not at all when the line's version is cut short at
//    that end): a malformed request may be refused with 400 in one reading, and with 431 or
//    as truncated in the other;
//  - Beast takes a chunk's size from the body limit each time it parses a chunk-size line,
//    also when it then waits for the rest of the line's extensions: a chunked body with
//    extensions that arrives in pieces may be refused with 413 too early;
//  - Beast judges a chunked body's trailer only once its end arrives: a malformed trailer
//    whose framing goes past the reader's allowance may be refused with 400 when it arrives
//    whole and with 413 when it arrives in pieces.
// The limits are the server's for some inputs and small ones for others, so that the
// refusals are reached with short inputs.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/server/http_wire.h"
#include "core/text.h"
#include "fuzz/fuzz_support.h"

namespace {

using pagora::http::Incoming;
using pagora::http::RequestReader;
using Outcome = RequestReader::Outcome;
using pagora::fuzz::Choices;

struct Limits {
    std::size_t header = 16 * 1024;
    std::size_t body = 64 * 1024;
};

struct Read {
    std::string text;          // the request as the tests describe it
    std::size_t start = 0;     // its first byte in the input
};

struct Reading {
    std::vector<Read> requests;
    Outcome end = Outcome::need_more;
    std::size_t rest = 0;      // where the bytes after the last request begin
};

bool has_line_break(std::string_view s) {
    return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

std::string describe(const Incoming& in, const Limits& limits) {
    const auto& r = in.request;
    FUZZ_CHECK(!r.method.empty());
    FUZZ_CHECK(in.version == 10 || in.version == 11);
    FUZZ_CHECK(r.body.size() <= limits.body, r.body);
    FUZZ_CHECK(!r.target.empty() && r.target.find(' ') == std::string::npos && !has_line_break(r.target),
               r.target);
    FUZZ_CHECK(pagora::is_valid_utf8(r.path), r.path);
    std::string s = r.method + " " + r.target + " " + std::to_string(in.version);
    s += in.keep_alive ? " keep" : " close";
    if (in.head) s += " head";
    s += " [";
    for (const auto& [k, v] : r.headers) {
        // A header's name and value never carry a line break into the handlers or the log.
        FUZZ_CHECK(!k.empty() && !has_line_break(k) && k.find(':') == std::string::npos, k);
        FUZZ_CHECK(!has_line_break(v), v);
        s += k + "=" + v + ";";
    }
    return s + "] " + r.body;
}

// Reads request after request from `input`, arriving in pieces of the given sizes (the
// rest in one piece after the last), until a refusal or the end of the stream. Without
// pieces the bytes go in through feed(), else through prepare() and commit().
Reading read_all(std::string_view input, const Limits& limits, const std::vector<std::size_t>& pieces) {
    constexpr std::size_t kRoom = 16 * 1024;  // the session's receive size, one TLS record
    RequestReader reader(limits.header, limits.body);
    reader.start();
    Reading out;
    std::size_t fed = 0, piece = 0;
    std::size_t start = 0;
    // Every round feeds a piece or takes a request, and a request takes at least one byte.
    for (std::size_t round = 0; round <= 2 * input.size() + 2; ++round) {
        const Outcome o = reader.parse();
        if (o == Outcome::done) {
            out.requests.push_back({describe(reader.take(), limits), start});
            start = fed - reader.buffered();
            reader.start();
            continue;
        }
        if (o != Outcome::need_more) {
            out.end = o;
            out.rest = start;
            return out;
        }
        if (fed == input.size()) {
            out.end = reader.eof();
            out.rest = start;
            return out;
        }
        std::size_t n = input.size() - fed;
        if (pieces.empty()) {
            reader.feed(input.substr(fed, n));
        } else {
            if (piece < pieces.size() && pieces[piece] < n) n = pieces[piece];
            ++piece;
            n = std::min(n, kRoom);
            auto room = reader.prepare(kRoom);
            std::memcpy(room.data(), input.data() + fed, n);
            reader.commit(n);
        }
        fed += n;
    }
    pagora::fuzz::property_failed("the reader ends or takes more bytes", __FILE__, __LINE__, input);
}

std::string_view name(Outcome o) {
    switch (o) {
        case Outcome::need_more: return "need-more";
        case Outcome::done: return "done";
        case Outcome::header_too_large: return "431";
        case Outcome::body_too_large: return "413";
        case Outcome::malformed: return "400";
        case Outcome::closed: return "closed";
        case Outcome::truncated: return "truncated";
    }
    return "?";
}

// The length of the head of the request starting at `start`, up to and including its blank
// line; for a head that never ends, the least it could have become with one more byte.
std::size_t head_length(std::string_view input, std::size_t start) {
    std::size_t end = input.find("\r\n\r\n", start);
    return end == std::string_view::npos ? input.size() - start + 1 : end + 4 - start;
}

// Whether the request starting at `start` has a chunked body with a chunk extension (or
// at least a ";" after its head).
bool chunk_extension_in(std::string_view input, std::size_t start) {
    const std::size_t end = input.find("\r\n\r\n", start);
    if (end == std::string_view::npos) return false;
    std::string head(input.substr(start, end - start));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.find("chunked") != std::string::npos && input.find(';', end) != std::string_view::npos;
}

// Whether the request starting at `start` is chunked and its framing, up to the end of the
// first blank line after its head (or to the end of the input), is longer than the reader
// allows a chunked body's framing.
bool chunked_framing_over(std::string_view input, std::size_t start, const Limits& limits) {
    const std::size_t end = input.find("\r\n\r\n", start);
    if (end == std::string_view::npos) return false;
    std::string head(input.substr(start, end - start));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("chunked") == std::string::npos) return false;
    const std::size_t body = end + 4;
    const std::size_t blank = input.find("\r\n\r\n", body);
    const std::size_t framing = (blank == std::string_view::npos ? input.size() : blank + 4) - body;
    return framing > limits.header + limits.body;
}

// Whether two readings of the same bytes agree but for Beast's differences described above.
void check_same(std::string_view input, const Limits& limits, const std::vector<std::size_t>& pieces,
                const Reading& a, const Reading& b) {
    // The reading in pieces, for a failure's report.
    auto how = [&] {
        std::string out = "limits " + std::to_string(limits.header) + "/" + std::to_string(limits.body) + ", pieces";
        for (std::size_t i = 0; i < pieces.size() && i < 8; ++i) out += " " + std::to_string(pieces[i]);
        return out + (pieces.size() > 8 ? " ... (" + std::to_string(pieces.size()) + ")" : "");
    };
    const std::size_t common = std::min(a.requests.size(), b.requests.size());
    for (std::size_t i = 0; i < common; ++i) {
        FUZZ_CHECK(a.requests[i].text == b.requests[i].text, how() + ": " + a.requests[i].text + " <> " + b.requests[i].text);
        FUZZ_CHECK(a.requests[i].start == b.requests[i].start);
    }
    if (a.requests.size() == b.requests.size()) {
        FUZZ_CHECK(a.rest == b.rest);
        if (a.end == b.end) return;
        if ((a.end == Outcome::header_too_large || b.end == Outcome::header_too_large) &&
            head_length(input, a.rest) > limits.header)
            return;
        if ((a.end == Outcome::body_too_large || b.end == Outcome::body_too_large) && chunk_extension_in(input, a.rest))
            return;
        if (((a.end == Outcome::malformed && b.end == Outcome::body_too_large) ||
             (b.end == Outcome::malformed && a.end == Outcome::body_too_large)) &&
            chunked_framing_over(input, a.rest, limits))
            return;
        auto judged_late = [](Outcome o) { return o == Outcome::header_too_large || o == Outcome::truncated; };
        FUZZ_CHECK((a.end == Outcome::malformed && judged_late(b.end)) ||
                       (b.end == Outcome::malformed && judged_late(a.end)),
                   how() + ": " + std::string(name(a.end)) + " <> " + std::string(name(b.end)));
        return;
    }
    const Reading& more = a.requests.size() > b.requests.size() ? a : b;
    const Reading& fewer = a.requests.size() > b.requests.size() ? b : a;
    const std::size_t start = more.requests[common].start;
    if (fewer.end == Outcome::body_too_large && chunk_extension_in(input, start)) return;
    FUZZ_CHECK(fewer.end == Outcome::header_too_large, how() + ": " + std::string(name(fewer.end)));
    FUZZ_CHECK(head_length(input, start) > limits.header);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Choices choose(pagora::fuzz::input_hash(data, size));

    Limits limits;
    if (choose.next() % 2) {
        limits.header = choose.between(16, 1024);
        limits.body = choose.between(0, 256);
    }

    std::vector<std::size_t> pieces;
    if (choose.next() % 4 == 0) {
        pieces.assign(std::min<std::size_t>(size, 512), 1);  // byte by byte, then the rest
    } else {
        const std::size_t count = choose.between(1, 8);
        for (std::size_t i = 0; i < count; ++i) pieces.push_back(choose.between(1, size + 1));
    }

    const Reading whole = read_all(input, limits, {});
    const Reading split = read_all(input, limits, pieces);
    check_same(input, limits, pieces, whole, split);
    return 0;
}
