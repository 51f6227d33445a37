// The session event stream's lines: the byte-level reader fed each stream in every split,
// with the real limits and with small ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/fb_stream.h"
#include "clients/session_stream.h"

using namespace pagora;
using namespace pagora::clients;

namespace {

// Writes an item as one short text, so that a whole run can be compared as a list of strings and
// order counts. An unreadable session shows its id only, as "U id", since its value was not kept
// for reading. The switch has no default, which lets a compiler warn when a new kind is added
// without a text here.
std::string shown(const StreamItem& item) {
    switch (item.kind) {
        case StreamItemKind::session:
            if (item.unreadable) return "U " + item.session_id;
            return "S " + item.session_id + " " + item.value.dump();
        case StreamItemKind::skipped:
            return "skipped " + std::to_string(item.count);
        case StreamItemKind::reauth:
            return "reauth";
        case StreamItemKind::error:
            return "error " + item.text;
        case StreamItemKind::batch_end:
            return "end";
    }
    return "?";
}

struct Outcome {
    std::vector<std::string> items;
    SessionStreamParser::State state;
};

// Feeds the pieces in order, then ends the stream cleanly. `stop_after` lines are handled
// before the stop function starts answering true.
Outcome run(const std::vector<std::string>& pieces, int stop_after = -1, const StreamLimits& limits = {}) {
    Outcome r;
    int asked = 0;
    // The stop function counts how often it is asked. With stop_after 2 it answers false twice and
    // true from the third time on, since the count keeps growing. A negative stop_after ends the
    // test before the count is touched, so the stream is never stopped.
    SessionStreamParser p([&](StreamItem it) { r.items.push_back(shown(it)); },
                          [&] { return stop_after >= 0 && asked++ >= stop_after; }, limits);
    for (const auto& piece : pieces) p.feed(piece);
    // Ending the stream hands over a last line that came without its line feed, so items and state
    // are complete only after this call.
    p.finish();
    r.state = p.state();
    return r;
}

// The stream whole, cut once at every position, and byte by byte: all the same.
Outcome run_every_split(const std::string& stream, const StreamLimits& limits = {}) {
    const Outcome whole = run({stream}, -1, limits);
    // The bound is inclusive: the cuts at 0 and at the full size feed an empty piece before or
    // after the stream, which must change nothing. Each position costs a full run, so the work
    // grows with the square of the length and suits short streams only.
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        const Outcome cut = run({stream.substr(0, i), stream.substr(i)}, -1, limits);
        EXPECT_EQ(cut.items, whole.items) << "cut at " << i;
        EXPECT_EQ(cut.state, whole.state) << "cut at " << i;
    }
    std::vector<std::string> bytes;
    // The count-and-character constructor makes a string of one byte, so CR LF pairs, escapes and
    // UTF-8 sequences are all torn apart.
    for (char c : stream) bytes.emplace_back(1, c);
    const Outcome byte_wise = run(bytes, -1, limits);
    EXPECT_EQ(byte_wise.items, whole.items);
    EXPECT_EQ(byte_wise.state, whole.state);
    return whole;
}

using State = SessionStreamParser::State;

}  // namespace

// An event line sets the type for the next data line, and that data line uses it up. Put and patch
// payloads give their sessions in written order, followed by "end", but a payload that gives no
// session gives no "end" either. Cancel, a revoked login, bytes that are not UTF-8 and a path that
// is not text with data end the stream, and what follows is not read. A failure in the middle of a
// line keeps the sessions already given and puts the error in the place of "end".
TEST(SessionStream, EventsInEverySplit) {
    struct Case {
        const char* what;
        std::string stream;
        std::vector<std::string> items;
        // A clean end of the stream leaves the state at reading, so the cases that name no state
        // also check that finish() does not change it.
        State state = State::reading;
    };
    const std::vector<Case> cases = {
        {"first put of an empty node", "event: put\ndata: {\"path\":\"/\",\"data\":null}\n\n", {}},
        {"whole node with two sessions, in order",
         "event: put\ndata: {\"path\":\"/\",\"data\":{\"b2\":{\"offer\":{\"sdp\":\"x\"}},\"a1\":{\"answer\":1}}}\n\n",
         {R"(S b2 {"offer":{"sdp":"x"}})", R"(S a1 {"answer":1})", "end"}},
        {"offer written as its own child",
         "event: put\ndata: {\"path\":\"/S1/offer\",\"data\":{\"sdp\":\"v=0\"}}\n\n",
         {R"(S S1 {"offer":{"sdp":"v=0"}})", "end"}},
        {"patch read like a put", "event: patch\ndata: {\"path\":\"/S1\",\"data\":{\"answer\":{\"type\":\"answer\"}}}\n\n",
         {R"(S S1 {"answer":{"type":"answer"}})", "end"}},
        {"keep-alive, then a data line of no event",
         "event: keep-alive\ndata: null\n\ndata: {\"path\":\"/\",\"data\":{\"S\":{}}}\n", {}},
        {"data before any event; only the first data line after an event",
         "data: {\"path\":\"/A\",\"data\":{}}\nevent: put\ndata: {\"path\":\"/B\",\"data\":{\"k\":1}}\n"
         "data: {\"path\":\"/C\",\"data\":{\"k\":2}}\n",
         {R"(S B {"k":1})", "end"}},
        {"CR LF line ends and blanks after the type",
         "event: put   \r\ndata: {\"path\":\"/S\",\"data\":{\"k\":1}}\r\n\r\n", {R"(S S {"k":1})", "end"}},
        {"no blank after the colon is no event line", "event:put\ndata: {\"path\":\"/S\",\"data\":{\"k\":1}}\n", {}},
        {"data that is not JSON is skipped, the next event read",
         "event: put\ndata: {broken\nevent: put\ndata: {\"path\":\"/S\",\"data\":{\"k\":1}}\n", {R"(S S {"k":1})", "end"}},
        {"cancel ends the stream with one signal",
         "event: cancel\ndata: null\n\nevent: put\ndata: {\"path\":\"/S\",\"data\":{\"k\":1}}\n", {"error SSEキャンセル"},
         State::cancelled},
        {"auth_revoked ends the stream asking for a new token",
         "event: auth_revoked\ndata: \"credential is no longer valid\"\n\nevent: put\ndata: {\"path\":\"/S\",\"data\":{}}\n",
         {"reauth"}, State::revoked},
        {"sessions named like the signals are sessions",
         "event: put\ndata: {\"path\":\"/\",\"data\":{\"__reauth__\":{\"offer\":{}},\"__error__\":{\"x\":1}}}\n",
         {R"(S __reauth__ {"offer":{}})", R"(S __error__ {"x":1})", "end"}},
        {"other event types are skipped",
         "event: other\ndata: {\"path\":\"/S\",\"data\":{\"k\":1}}\nevent: put\ndata: {\"path\":\"/T\",\"data\":{\"k\":2}}\n",
         {R"(S T {"k":2})", "end"}},
        {"a last line without its line feed", "event: put\ndata: {\"path\":\"/S\",\"data\":{\"k\":1}}",
         {R"(S S {"k":1})", "end"}},
        {"a CR inside a line does not end it", "event: put\rdata: {\"path\":\"/S\",\"data\":{\"k\":1}}\n", {}},
        {"non-ASCII keys and texts", "event: put\ndata: {\"path\":\"/é\",\"data\":{\"name\":\"本\"}}\n",
         {"S é {\"name\":\"本\"}", "end"}},
        {"a line that is not UTF-8 fails the stream",
         "event: put\ndata: {\"path\":\"/S\",\"data\":{\"k\":\"\xff\"}}\nevent: put\ndata: {\"path\":\"/T\",\"data\":{}}\n",
         {"error line is not valid UTF-8"}, State::failed},
        {"sessions before a byte that is not UTF-8 are handed on, whatever the pieces",
         "event: put\ndata: {\"path\":\"/\",\"data\":{\"A\":{\"k\":1},\"B\":\"\xff\"}}\n",
         {R"(S A {"k":1})", "error line is not valid UTF-8"}, State::failed},
        {"an event path that is not text fails the stream", "event: put\ndata: {\"path\":7,\"data\":{\"k\":1}}\n",
         {"error event path is not text"}, State::failed},
        {"an event path that is not text, with null data, gives nothing", "event: put\ndata: {\"path\":7,\"data\":null}\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the whole run is returned and compared with the expected items; the other splits
        // have been compared with it inside the call.
        const Outcome r = run_every_split(c.stream);
        EXPECT_EQ(r.items, c.items);
        EXPECT_EQ(r.state, c.state);
    }
}

// Small limits, so that every case is short: sessions of at most 24 bytes and 3 levels,
// paths of 16, ids of 12 (quotes included) and event types of 12.
StreamLimits small_limits() {
    StreamLimits l;
    // The size is that of the value as written: {"s":"0123456789abcdef"} is 6 + 16 + 2 = 24 bytes
    // and is read, and one more letter makes it unreadable.
    l.session_bytes = 24;
    l.max_depth = 3;
    // The quotes count here as well: "/0123456789abcd" has 15 characters, 17 with its quotes, and
    // is over.
    l.path_bytes = 16;
    l.key_bytes = 12;
    // Blanks after the type count before they are trimmed: "put" and nine blanks are 12 bytes and
    // pass, one more character does not.
    l.event_bytes = 12;
    return l;
}

// The payload has to be free of line feeds, since the first one would end the data line.
std::string put(const std::string& payload) { return "event: put\ndata: " + payload + "\n\n"; }

// Going over a limit has one of two results. A session too large or too deep still gives an item,
// marked unreadable, and is not counted as skipped. An id, path, event type or waiting data past
// its limit leaves nothing to hand on, so the session or the whole line is dropped and counted.
// Broken JSON is neither: its line just ends, with the sessions before the break kept.
TEST(SessionStream, WhatIsTooLargeOrTooDeepIsSkippedAndTheStreamGoesOn) {
    struct Case {
        const char* what;
        std::string stream;
        std::vector<std::string> items;
    };
    // Appended to most streams to show that the reader finds the next event again after what it
    // dropped.
    const std::string later = put(R"({"path":"/L","data":{"k":1}})");
    const std::string after = R"(S L {"k":1})";  // and its "end"
    // Names in a deeper path count as levels: at "/S/a" the value [[1]] becomes {"a":[[1]]}, three
    // levels, while [[[1]]] makes four and is unreadable. Data that waits for its path is measured
    // as a whole: {"A":{"k":"0123456789abcde"}} is 29 bytes and skips its line, although the
    // session A alone is 23 and would fit. The note of a skipped id comes at the end of its line,
    // after the readable sessions and before "end".
    const std::vector<Case> cases = {
        {"sessions at the limits are read",
         put(R"({"path":"/","data":{"A":{"s":"0123456789abcdef"},"B":[[[1]]]}})") + later,
         {R"(S A {"s":"0123456789abcdef"})", "S B [[[1]]]", "end", after, "end"}},
        {"a session over the size limit is handed on unreadable, between readable ones",
         put(R"({"path":"/","data":{"A":{"k":1},"B":{"s":"0123456789abcdefg"},"C":{"k":3}}})") + later,
         {R"(S A {"k":1})", "U B", R"(S C {"k":3})", "end", after, "end"}},
        {"a session over the depth limit likewise",
         put(R"({"path":"/","data":{"A":[[[[1]]]],"B":{"a":"]]]]\"[["}}})") + later,
         {"U A", R"(S B {"a":"]]]]\"[["})", "end", after, "end"}},
        {"a scalar over the size limit likewise", put(R"({"path":"/","data":{"A":"0123456789012345678901234"}})"),
         {"U A", "end"}},
        {"a deeper path adds its levels to the value's",
         put(R"({"path":"/S/a","data":[[1]]})") + put(R"({"path":"/S/a","data":[[[1]]]})") +
             put(R"({"path":"/S/a/b/c","data":1})") + put(R"({"path":"/S/a/b/c","data":[]})") + later,
         {R"(S S {"a":[[1]]})", "end", "U S", "end", R"(S S {"a":{"b":{"c":1}}})", "end", "U S", "end", after, "end"}},
        {"a one-level path with a large value gives an item only when it is an object",
         put(R"({"path":"/S","data":{"s":"0123456789abcdefghijk"}})") +
             put(R"({"path":"/S","data":"0123456789abcdefghijklmnopq"})") +
             put(R"({"path":"/S","data":[0,1,2,3,4,5,6,7,8,9,10,11,12]})") + later,
         {"U S", "end", after, "end"}},
        {"null data at a deeper path is a deletion, however deep",
         put(R"({"path":"/S/offer","data":null})") + put(R"({"path":"/S/a/b/c/d","data":null})") + later, {after, "end"}},
        {"an id over its limit leaves its session out", put(R"({"path":"/","data":{"0123456789a":1,"A":{"k":1}}})") + later,
         {R"(S A {"k":1})", "skipped 1", "end", after, "end"}},
        {"a path over its limit skips the line", put(R"({"path":"/0123456789abcd","data":{"k":1}})") + later,
         {"skipped 1", after, "end"}},
        {"data before the path waits for it, within a session's size",
         put(R"({"data":{"A":{"k":1}},"path":"/"})") + put(R"({"data":{"k":[[1]]},"path":"/S"})") +
             put(R"({"data":{"A":[[[[1]]]]}})") + later,
         {R"(S A {"k":1})", "end", R"(S S {"k":[[1]]})", "end", "U A", "end", after, "end"}},
        {"data before the path, past a session's size, skips the line",
         put(R"({"data":{"A":{"k":"0123456789abcde"}},"path":"/"})") + later, {"skipped 1", after, "end"}},
        {"an event type over its limit skips the line and its data line",
         "event: put         x\ndata: {\"path\":\"/S\",\"data\":{\"k\":1}}\n" + later, {"skipped 1", after, "end"}},
        {"an event type at its limit", "event: put         \ndata: {\"path\":\"/S\",\"data\":{\"k\":1}}\n",
         {R"(S S {"k":1})", "end"}},
        {"other lines of any length keep nothing and skip nothing",
         "event: keep-alive\ndata: " + std::string(300, 'x') + "\n: " + std::string(300, 'y') + "\n" +
             put(R"({"path":"/","data":{"A":{"k":1}},"other":)" + std::string(200, '[') + std::string(200, ']') + "}") +
             later,
         {R"(S A {"k":1})", "end", after, "end"}},
        {"a broken line keeps the sessions read before the break",
         put(R"({"path":"/","data":{"A":{"k":1},"B":{"k":2}, oops}})") + later,
         {R"(S A {"k":1})", R"(S B {"k":2})", "end", after, "end"}},
        {"a session value that is not JSON breaks its line", put(R"({"path":"/","data":{"A":{"k":01},"B":{}}})") + later,
         {after, "end"}},
        {"an object path is no text, and with data ends the stream, as a deep one does",
         put(R"({"path":{"a":"b"},"data":null})") + put(R"({"path":[[[[["x"]]]]],"data":1})") + later,
         {"error event path is not text"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run_every_split(c.stream, small_limits());
        EXPECT_EQ(r.items, c.items);
    }
}

// A note is posted when the count reaches 1, 2, 4 and 8, so a long run of skips gives few items.
// The nine lines with a path over its limit bring the count to 9, and the two ids of 13 bytes in
// the last payload bring it to 11, short of the next note at 16. The session beside them is still
// read.
TEST(SessionStream, SkipsAreNotedWhenTheirCountDoubles) {
    std::string stream;
    for (int i = 0; i < 9; ++i) stream += put(R"({"path":"/0123456789abcdefgh","data":{"k":1}})");
    stream += put(R"({"path":"/","data":{"0123456789a":1,"0123456789b":2,"A":{}}})");
    const Outcome r = run_every_split(stream, small_limits());
    EXPECT_EQ(r.items, (std::vector<std::string>{"skipped 1", "skipped 2", "skipped 4", "skipped 8", "S A {}", "end"}));
    EXPECT_EQ(r.state, State::reading);
}

// The expected items come from the whole-payload reading and not from a written list, so a change
// to one of the two readers alone shows up here. The payloads stay within the default limits,
// because the other reading does not mark sessions as unreadable.
TEST(SessionStream, ReadsTheSameSessionsAsTheWholePayloadGives) {
    const std::vector<std::string> payloads = {
        R"({"path":"/","data":{"S1":{"offer":{"sdp":"v=0"}},"S2":5,"S3":null,"S4":[1,{"a":[]}]}})",
        R"({"path":"","data":{"S":1}})",
        R"({"path":"/S/offer/sdp","data":"T"})",
        R"({"path":"//S//answer/","data":{"type":"answer"}})",
        R"({"path":"/S","data":"text"})",
        R"({"path":"/S","data":true})",
        R"({"path":"/S","data":-1.5e3})",
        R"({ "path" : "/S" , "data" : { "k" : [ 1 , 2 ] } , "x" : 1 })",
        R"({"p\u0061th":"/\u00e9","d\u0061ta":{"k\"ey":"v\\"}})",
        R"({"data":{"S":{"k":1}},"path":"/S/answer"})",
        R"({"data":{"S":{"k":1}}})",
        R"({"path":"/","data":{"a":1},"path":"/b","data":{"c":2}})",
        R"({"path":"/","data":{"a":1,"b":2,"a":3}})",
        R"(["put"])",
        R"("put")",
        R"(7)",
        R"({})",
        R"({"path":"/S"})",
    };
    for (const auto& text : payloads) {
        const auto whole = whole_payload_sessions(text);
        ASSERT_TRUE(whole) << text;
        std::vector<std::string> want;
        for (const auto& s : *whole) want.push_back("S " + s.id + " " + s.value.dump());
        if (!want.empty()) want.push_back("end");
        EXPECT_EQ(run_every_split(put(text)).items, want) << text;
    }
}

// The parser is fed directly and not through the split helper, whose one run per byte position
// would be far too slow for 12 MB. With the default limits, a session of 300 KiB is too large.
TEST(SessionStream, AHugeFirstEventIsReadWithinItsLimits) {
    // 40 sessions of 300 KiB, 12 MB on one line, then a session nested half a million levels
    // deep and a readable one; fed in pieces as the network gives them.
    std::string line = R"(event: put
data: {"path":"/","data":{)";
    for (int i = 0; i < 40; ++i) {
        line += "\"old" + std::to_string(i) + R"(":{"offer":{"sdp":")" + std::string(300 * 1024, 'x') + "\"}},";
    }
    // The brackets are balanced, so this is valid JSON and only the depth makes it unreadable. A
    // reader that called itself once per level could run out of stack here.
    line += R"("deep":)" + std::string(500000, '[') + std::string(500000, ']') + ",";
    // The line feed is a separate ordinary literal, since a raw one would hold a backslash and an
    // n. It completes the line, which is why the items can be checked without finish().
    line += R"("new":{"offer":{"sdp":"v=0"}}}})" "\n";
    std::vector<std::string> items;
    SessionStreamParser p([&](StreamItem it) { items.push_back(shown(it)); });
    for (std::size_t at = 0; at < line.size(); at += 16384) p.feed(std::string_view(line).substr(at, 16384));
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) want.push_back("U old" + std::to_string(i));
    want.push_back("U deep");
    want.push_back(R"(S new {"offer":{"sdp":"v=0"}})");
    want.push_back("end");
    EXPECT_EQ(items, want);
    EXPECT_EQ(p.state(), State::reading);
    // The 41 unreadable sessions were handed on as items, so none of them counts as skipped.
    EXPECT_EQ(p.skipped(), 0u);
}

TEST(SessionStream, StopEndsBeforeTheNextLineWithoutAnItem) {
    const std::string stream =
        "event: put\ndata: {\"path\":\"/A\",\"data\":{\"k\":1}}\nevent: put\ndata: {\"path\":\"/B\",\"data\":{\"k\":2}}\n";
    // Asked before each line: with four lines handled both events count, with three or two only the first.
    EXPECT_EQ(run({stream}, 4).items, (std::vector<std::string>{R"(S A {"k":1})", "end", R"(S B {"k":2})", "end"}));
    EXPECT_EQ(run({stream}, 3).items, (std::vector<std::string>{R"(S A {"k":1})", "end"}));
    EXPECT_EQ(run({stream}, 2).items, (std::vector<std::string>{R"(S A {"k":1})", "end"}));
    // Only the event line is handled before the stop, so its data line is never read and no signal
    // tells of the end; the state alone shows it.
    const Outcome stopped = run({stream}, 1);
    EXPECT_TRUE(stopped.items.empty());
    EXPECT_EQ(stopped.state, State::stopped);

    // A failure while a stop is asked for posts nothing; without one, one signal.
    std::vector<std::string> items;
    bool stop = true;
    SessionStreamParser p([&](StreamItem it) { items.push_back(shown(it)); }, [&] { return stop; });
    // A stop wins over a failure: the stop function is already true, so the parser ends as stopped
    // and not as failed.
    p.fail("connection reset");
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(p.state(), State::stopped);
    stop = false;
    // A fresh parser is needed because the first has already stopped. It shares the list, which is
    // still empty, so the final check sees its items alone.
    SessionStreamParser q([&](StreamItem it) { items.push_back(shown(it)); }, [&] { return stop; });
    q.fail("connection reset");
    // The first failure ends the stream for good: neither a second one nor a complete event fed
    // afterwards adds an item.
    q.fail("twice");
    q.feed("event: put\ndata: {\"path\":\"/S\",\"data\":{}}\n");
    EXPECT_EQ(items, std::vector<std::string>{"error connection reset"});
}
