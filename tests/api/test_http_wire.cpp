/*
 * Checks both directions of the HTTP wire code: RequestReader, which turns received bytes into
 * requests or a refusal, and write_head, which turns a response into the bytes of its head. The
 * table of reader cases runs through transcript(), which renders a whole connection as one string,
 * so the same input can be replayed in different pieces and must give the same text. A reader is
 * used in a fixed cycle: start, feed, parse until done, take, then start again before the next
 * request is parsed. Each run builds its own reader, so only the limits and the constant inputs
 * are shared.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/server/http_wire.h"

using namespace pagora::http;

namespace {

using Outcome = RequestReader::Outcome;

// Small limits keep the inputs short, which matters because each table input is replayed once per
// cut position. Several expected strings hold literal sizes that fit these values, such as the
// 16-byte body, so a change here means going through the table too.
constexpr std::size_t kHeaderLimit = 128;
constexpr std::size_t kBodyLimit = 16;

// Refusals are named by the HTTP status that answers them, which keeps the expected transcripts
// short. The switch has no default, so a compiler that warns about unhandled enumerators can point
// out a new outcome.
const char* name(Outcome o) {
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

// Flattens a request into the form the table expects: method, target, version, keep or close,
// headers in order, then the body. The space before the body is written even when the body is
// empty, so with the separator added by transcript() a bodiless request ends in two spaces: "GET /
// 10 close []  | closed".
std::string describe(const Incoming& in) {
    const Request& r = in.request;
    std::string s = r.method + " " + r.target + " " + std::to_string(in.version);
    s += in.keep_alive ? " keep" : " close";
    if (in.head) s += " head";
    s += " [";
    for (auto& [k, v] : r.headers) s += k + "=" + v + ";";
    return s + "] " + r.body;
}

// Feeds the pieces in order, as a connection receives them, reading request after request
// until one is refused; the client's end of stream follows the last piece.
std::string transcript(const std::vector<std::string_view>& pieces) {
    RequestReader reader(kHeaderLimit, kBodyLimit);
    reader.start();
    std::string out;
    for (std::string_view piece : pieces) {
        reader.feed(piece);
        // One piece can complete several pipelined requests, so parsing repeats until the reader
        // asks for more. The bound of 8 keeps a reader that reports done forever from hanging the
        // test; an input with more requests than that in its last piece would not be read to its
        // end.
        for (int i = 0; i < 8; ++i) {
            Outcome o = reader.parse();
            if (o == Outcome::need_more) break;
            // A refusal ends the transcript at once: nothing after it is parsed and eof() is not
            // asked, so refused cases have no "closed" at their end.
            if (o != Outcome::done) return out + name(o);
            // The finished request has to be taken out before start() prepares the reader for the
            // next one; bytes already received beyond it stay buffered.
            out += describe(reader.take()) + " | ";
            reader.start();
        }
    }
    // The end of stream reads as "closed" between requests and as "truncated" once any byte of a
    // further request has arrived.
    return out + name(reader.eof());
}

// A GET whose head (request line to the blank line) is `size` bytes long.
std::string get_with_head_of(std::size_t size) {
    // The fixed start is 19 bytes and the ending 4, so a head of 128 bytes gets 105 filler
    // letters, the kHeaderLimit - 23 of the expected text. A size below 23 would wrap around in
    // the unsigned subtraction.
    std::string start = "GET / HTTP/1.1\r\nX: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
}

// These 48 bytes are well within the header limit, so whatever is refused after them is refused
// because of the body.
const std::string kChunkedHead = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

// Sixteen one-byte chunks (framing "1\r\n" and "\r\n" each), the last chunk, and a
// trailer field padded so that the body takes `size` bytes on the wire.
std::string tiny_chunks_of(std::size_t size) {
    std::string body;
    // Each chunk takes 6 bytes on the wire for one byte of data, 96 in all. The data comes to
    // exactly kBodyLimit, so only the framing can push a case over its limit.
    for (int i = 0; i < 16; ++i) body += "1\r\n" + std::string(1, static_cast<char>('a' + i)) + "\r\n";
    body += "0\r\nT: ";
    // The chunks, the "0\r\nT: " and the final 4 bytes make 106, hence the kChunkedWire - 106 in
    // the expected trailers: 38 letters for a body of 144 bytes. A size under 106 would wrap
    // around.
    return body + std::string(size - body.size() - 4, 't') + "\r\n\r\n";
}

// What a chunked body may take on the wire: the body limit plus as much framing as the head
// may take.
constexpr std::size_t kChunkedWire = kBodyLimit + kHeaderLimit;

struct ReadCase {
    const char* what;
    std::string input;
    // The transcript of the whole connection, including how it ends, not just of one request.
    std::string expected;
};

const std::vector<ReadCase>& read_cases() {
    // Built once, on the first call, and alive until the program ends, so the tests can hold views
    // into the inputs. Limits are tested in pairs where possible, one input exactly at the limit
    // and one just past it: a chunked body of 144 bytes on the wire passes and one of 145 gives
    // 413.
    static const std::vector<ReadCase> cases = {
        {"nothing sent", "", "closed"},
        {"GET, HTTP/1.1 keeps the connection", "GET /api/books?q=a%20b HTTP/1.1\r\nHost: x\r\n\r\n",
         "GET /api/books?q=a%20b 11 keep [Host=x;]  | closed"},
        {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "GET / 10 close []  | closed"},
        {"HTTP/1.0 asking to keep", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "GET / 10 keep [Connection=keep-alive;]  | closed"},
        {"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
         "GET / 11 close [Connection=close;]  | closed"},
        {"HEAD", "HEAD /p HTTP/1.1\r\n\r\n", "HEAD /p 11 keep head []  | closed"},
        {"POST with Content-Length", "POST /r HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         "POST /r 11 keep [Content-Length=5;] hello | closed"},
        {"chunked body", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         "POST /c 11 keep [Transfer-Encoding=chunked;] hello world | closed"},
        {"pipelined requests", "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET /c HTTP/1.1\r\n\r\n",
         "GET /a 11 keep []  | POST /b 11 keep [Content-Length=2;] ok | GET /c 11 keep []  | closed"},
        {"head at the limit", get_with_head_of(kHeaderLimit),
         "GET / 11 keep [X=" + std::string(kHeaderLimit - 23, 'a') + ";]  | closed"},
        // Beast holds the request line and, from its end, the header fields each to the limit
        // when they arrive together, and the whole head when it has waited for more: a head
        // longer than the limit plus its request line ("GET / HTTP/1.1\r\n") is refused
        // however it arrives.
        {"head over the limit", get_with_head_of(kHeaderLimit + 16 + 1), "431"},
        {"head without end over the limit", "GET / HTTP/1.1\r\nX: " + std::string(2 * kHeaderLimit, 'a'), "431"},
        {"body at the limit", "POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
         "POST / 11 keep [Content-Length=16;] 0123456789abcdef | closed"},
        {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n0123456789abcdefg", "413"},
        {"chunked body over the limit",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n012345678\r\n8\r\n9abcdefg\r\n0\r\n\r\n", "413"},
        {"request line without end", "GET /" + std::string(4 * kHeaderLimit, 'a'), "431"},
        // Chunked bodies: the framing (chunk-size lines, extensions, the trailer) may take as
        // much as the head; more is refused with 413 whether its line ends or not.
        {"chunk extensions", kChunkedHead + "5;name=value;q=\"a b\"\r\nhello\r\n0;last\r\n\r\n",
         "POST /c 11 keep [Transfer-Encoding=chunked;] hello | closed"},
        {"chunk extension without end", kChunkedHead + "5;name=" + std::string(2 * kChunkedWire, 'v'), "413"},
        {"chunk-size line without end", kChunkedHead + std::string(2 * kChunkedWire, '0'), "413"},
        {"chunk-size line without end after a chunk",
         kChunkedHead + "5\r\nhello\r\n" + std::string(2 * kChunkedWire, 'f'), "413"},
        {"trailer", kChunkedHead + "5\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n",
         "POST /c 11 keep [Transfer-Encoding=chunked;X-Sum=5;] hello | closed"},
        {"trailer without end", kChunkedHead + "5\r\nhello\r\n0\r\nX-Sum: " + std::string(2 * kChunkedWire, 's'),
         "413"},
        {"trailer fields without end", kChunkedHead + "0\r\n" + [] {
             std::string fields;
             // Every line here is short and complete: ten of 7 bytes and thirty of 8, 310 bytes in
             // all against the 144 allowed. The refusal must therefore come from the running
             // total, not from the length of a single line.
             for (int i = 0; i < 40; ++i) fields += "T" + std::to_string(i) + ": x\r\n";
             return fields;
         }(),
         "413"},
        {"tiny chunks, framing at the limit", kChunkedHead + tiny_chunks_of(kChunkedWire),
         "POST /c 11 keep [Transfer-Encoding=chunked;T=" + std::string(kChunkedWire - 106, 't') +
             ";] abcdefghijklmnop | closed"},
        {"tiny chunks, framing over the limit", kChunkedHead + tiny_chunks_of(kChunkedWire + 1), "413"},
        {"tiny chunks with long size lines", kChunkedHead + [] {
             std::string body;
             // Zero-padded sizes make each chunk 9 bytes long, so the body takes 16 * 9 + 5 = 149
             // bytes on the wire. Its data is still 16 bytes, within the body limit, which leaves
             // the framing as the reason for the 413.
             for (int i = 0; i < 16; ++i) body += "0001\r\nx\r\n";
             return body + "0\r\n\r\n";
         }(),
         "413"},
        // What follows a request is the next request's: it never counts against this one.
        {"request pipelined after a chunked body at the limit",
         kChunkedHead + tiny_chunks_of(kChunkedWire) + "GET /n HTTP/1.1\r\n\r\n",
         "POST /c 11 keep [Transfer-Encoding=chunked;T=" + std::string(kChunkedWire - 106, 't') +
             ";] abcdefghijklmnop | GET /n 11 keep []  | closed"},
        {"endless chunk-size line pipelined after a request",
         "GET /a HTTP/1.1\r\n\r\n" + kChunkedHead + std::string(2 * kChunkedWire, 'f'), "GET /a 11 keep []  | 413"},
        {"malformed version", "GET / HTTX/1.1\r\n\r\n", "400"},
        {"malformed header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", "400"},
        {"refusal after a good request", "GET /a HTTP/1.1\r\n\r\nGET / HTTX/1.1\r\n\r\n", "GET /a 11 keep []  | 400"},
        {"end of stream inside the head", "GET / HTTP/1.1\r\nHost:", "truncated"},
        {"end of stream inside the body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", "truncated"},
        {"end of stream inside the second request", "GET /a HTTP/1.1\r\n\r\nGE", "GET /a 11 keep []  | truncated"},
    };
    return cases;
}

}  // namespace

TEST(RequestReader, ReadsTheSameHoweverTheBytesArrive) {
    for (const ReadCase& c : read_cases()) {
        std::string_view in = c.input;
        EXPECT_EQ(transcript({in}), c.expected) << c.what;
        // Both ends are included, so an empty first or last piece is tried as well. The assertion
        // stops at the first bad cut, as the later ones would mostly repeat the same failure.
        for (std::size_t cut = 0; cut <= in.size(); ++cut)
            ASSERT_EQ(transcript({in.substr(0, cut), in.substr(cut)}), c.expected) << c.what << ", cut at " << cut;
        std::vector<std::string_view> bytes;
        // The views point into the table's own string, which outlives the loop.
        for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
        EXPECT_EQ(transcript(bytes), c.expected) << c.what << ", byte by byte";
    }
}

// A request without end is refused once it passes its limit, holding no more than that limit
// and the last piece received.
TEST(RequestReader, HoldsNoMoreThanItsLimitsBeforeARefusal) {
    // Each case opens an element of the request and then repeats a filler that is valid inside it
    // but can never finish it, so only a limit can end the reading.
    struct Endless {
        const char* what;
        std::string start;
        char filler;
        Outcome refusal;
    };
    const Endless cases[] = {
        {"request line", "GET /", 'a', Outcome::header_too_large},
        {"header field", "GET / HTTP/1.1\r\nX: ", 'a', Outcome::header_too_large},
        {"chunk-size line", kChunkedHead, 'f', Outcome::body_too_large},
        {"chunk extension", kChunkedHead + "1;e=", 'v', Outcome::body_too_large},
        {"trailer", kChunkedHead + "0\r\nT: ", 't', Outcome::body_too_large},
    };
    constexpr std::size_t kPiece = 50;
    for (const Endless& c : cases) {
        RequestReader reader(kHeaderLimit, kBodyLimit);
        reader.start();
        reader.feed(c.start);
        Outcome o = reader.parse();
        std::size_t fed = c.start.size();
        // The count only guards against a reader that never refuses: the outcome then stays
        // need_more and the comparison after the loop fails.
        for (int i = 0; i < 1000 && o == Outcome::need_more; ++i) {
            // With these limits the bound is 2 * 128 + 16 + 50 = 322 bytes. It is checked before
            // the next piece goes in, so the piece it allows for is the one already parsed.
            EXPECT_LE(reader.buffered(), 2 * kHeaderLimit + kBodyLimit + kPiece) << c.what;
            reader.feed(std::string(kPiece, c.filler));
            fed += kPiece;
            o = reader.parse();
        }
        // One side is made a std::string so that the text is compared rather than two pointers,
        // and a failure prints readable names.
        EXPECT_EQ(name(o), std::string(name(c.refusal))) << c.what;
        // The refusal also has to come early: a reader that discarded bytes to stay small but went
        // on accepting them would pass the check in the loop and fail here.
        EXPECT_LE(fed, c.start.size() + 2 * kHeaderLimit + kBodyLimit + kPiece) << c.what;
    }
}

TEST(RequestReader, GivesBackTheRoomOfALargeRequest) {
    // Limits far above the other tests', so that a 200 KiB body is accepted and the buffer really
    // has to grow.
    RequestReader reader(16 * 1024, 256 * 1024);
    reader.start();
    std::string body(200 * 1024, 'b');
    // The next request arrives in the same feed, so its bytes sit behind the large body and must
    // survive when the buffer shrinks.
    reader.feed("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                "GET /next HTTP/1.1\r\n\r\n");
    // Without this the later check would prove nothing, since a buffer that never grew is small
    // anyway.
    ASSERT_GT(reader.capacity(), RequestReader::IDLE_CAPACITY);
    ASSERT_EQ(reader.parse(), Outcome::done);
    EXPECT_EQ(reader.take().request.body.size(), body.size());
    reader.start();
    // The room is given back by the time start() returns, while the connection is still open, so
    // an idle connection does not go on holding the size of its largest request.
    EXPECT_LE(reader.capacity(), RequestReader::IDLE_CAPACITY);
    ASSERT_EQ(reader.parse(), Outcome::done);
    EXPECT_EQ(reader.take().request.target, "/next");
}

TEST(RequestReader, KeepsWhatFollowsARequestForTheNext) {
    RequestReader reader(kHeaderLimit, kBodyLimit);
    reader.start();
    reader.feed("GET /a HTTP/1.1\r\n\r\nGET /b");
    ASSERT_EQ(reader.parse(), Outcome::done);
    EXPECT_EQ(reader.take().request.target, "/a");
    // Exactly "GET /b" is left over: take() neither drops nor consumes what follows the request.
    EXPECT_EQ(reader.buffered(), 6u);
    reader.start();
    EXPECT_EQ(reader.parse(), Outcome::need_more);
    // The six bytes already belong to a second request, so the stream ends inside it rather than
    // between requests.
    EXPECT_EQ(reader.eof(), Outcome::truncated);
}

namespace {

// The body matters to the head only through its size, which becomes Content-Length; write_head
// writes none of its bytes.
Response answer(int status, std::string content_type, Headers headers, std::string body) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

struct HeadCase {
    const char* what;
    Response res;
    // Given in the table as the HTTP version, 10 or 11, and whether the connection stays open.
    HeadOptions opt;
    const char* expected;
};

}  // namespace

TEST(ResponseHead, GoldenBytes) {
    // The Connection line is missing only for HTTP/1.1 kept open; HTTP/1.0 spells out close as
    // well as keep-alive. The response's own headers come between Content-Type and Content-Length,
    // and a header with CR or LF in its name or value is left out whole, not cleaned up.
    const HeadCase cases[] = {
        {"HTTP/1.1 kept", answer(200, "application/json", {}, "{}"), {11, true},
         "HTTP/1.1 200 OK\r\nServer: Pagora\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n"},
        {"HTTP/1.1 closing", answer(404, "application/json", {}, "{\"detail\":\"Not Found\"}"), {11, false},
         "HTTP/1.1 404 Not Found\r\nServer: Pagora\r\nContent-Type: application/json\r\nContent-Length: 22\r\n"
         "Connection: close\r\n\r\n"},
        {"HTTP/1.0 kept", answer(200, "image/jpeg", {{"Cache-Control", "max-age=60"}}, "jpeg"), {10, true},
         "HTTP/1.0 200 OK\r\nServer: Pagora\r\nContent-Type: image/jpeg\r\nCache-Control: max-age=60\r\n"
         "Content-Length: 4\r\nConnection: keep-alive\r\n\r\n"},
        {"HTTP/1.0 closing", answer(200, "image/jpeg", {}, "jpeg"), {10, false},
         "HTTP/1.0 200 OK\r\nServer: Pagora\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\n"},
        // The answer to HEAD has the head of the GET answer; its body is not sent.
        {"HEAD", answer(200, "image/jpeg", {}, std::string(70000, 'j')), {11, true},
         "HTTP/1.1 200 OK\r\nServer: Pagora\r\nContent-Type: image/jpeg\r\nContent-Length: 70000\r\n\r\n"},
        {"headers with CR or LF are dropped",
         answer(405, "application/json",
                {{"Allow", "GET, HEAD"}, {"X-Evil", "a\r\nSet-Cookie: x=1"}, {"X\nEvil", "b"}, {"X-Cr", "c\r"}},
                "{}"),
         {11, true},
         "HTTP/1.1 405 Method Not Allowed\r\nServer: Pagora\r\nContent-Type: application/json\r\n"
         "Allow: GET, HEAD\r\nContent-Length: 2\r\n\r\n"},
        {"unknown status, no content type", answer(599, "", {}, ""), {11, true},
         "HTTP/1.1 599 Unknown\r\nServer: Pagora\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const HeadCase& c : cases) {
        // The text already in the string shows that write_head appends and does not clear what the
        // caller has collected.
        std::string out = "kept ";
        write_head(out, c.res, c.opt);
        EXPECT_EQ(out, std::string("kept ") + c.expected) << c.what;
    }
}

// The refusals of unreadable requests: HTTP/1.1 whatever the client spoke, no Server line,
// Connection before Content-Length.
TEST(ResponseHead, Refusals) {
    const std::pair<int, const char*> cases[] = {
        {431,
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\nContent-Length: 31\r\n\r\nRequest Header Fields Too Large"},
        {413,
         "HTTP/1.1 413 Content Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\nContent-Length: 17\r\n\r\nContent Too Large"},
        {400,
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\nContent-Length: 11\r\n\r\nBad Request"},
    };
    for (auto& [status, expected] : cases) {
        Response res = refusal(status, reason_phrase(status));
        std::string out;
        write_head(out, res, REFUSAL_HEAD);
        // The body is added by hand because write_head stops at the blank line; for a refusal it
        // is the reason phrase itself, 31 bytes for 431.
        EXPECT_EQ(out + res.body, expected) << status;
    }
}
