// The stream's named pieces: the sessions of one parsed payload, the whole-payload reading of
// a payload's text, push-id times and the signals' names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "clients/fb_stream.h"

using namespace pagora;
using namespace pagora::clients;

// The path decides how the data is read. At the root, or with no path, the data object is itself
// the map from session id to value, and data of another type gives nothing. One name below the
// root takes the data only when it is an object. A deeper path wraps the data in one object per
// name, so "/S/offer/sdp" with "T" becomes {"S":{"offer":{"sdp":"T"}}}, and null there gives
// nothing. Extra slashes make no names.
TEST(SessionStream, SessionsOfOneEvent) {
    struct Case {
        Json payload;
        Json want;
    };
    const Json offer = {{"sdp", "v=0"}};
    const std::vector<Case> cases = {
        {{{"path", "/"}, {"data", {{"S1", {{"offer", offer}}}, {"S2", 5}}}}, {{"S1", {{"offer", offer}}}, {"S2", 5}}},
        {{{"path", "/"}, {"data", nullptr}}, Json::object()},
        {{{"path", "/"}, {"data", "text"}}, Json::object()},
        {{{"path", ""}, {"data", {{"S", 1}}}}, {{"S", 1}}},
        {{{"data", {{"S", 1}}}}, {{"S", 1}}},  // path "/" when absent
        {{{"path", "/S"}, {"data", {{"k", 1}}}}, {{"S", {{"k", 1}}}}},
        {{{"path", "/S/offer"}, {"data", offer}}, {{"S", {{"offer", offer}}}}},
        {{{"path", "/S/offer/sdp"}, {"data", "T"}}, {{"S", {{"offer", {{"sdp", "T"}}}}}}},
        {{{"path", "//S//answer/"}, {"data", {{"type", "answer"}}}}, {{"S", {{"answer", {{"type", "answer"}}}}}}},
        {{{"path", "/S"}, {"data", "text"}}, Json::object()},
        {{{"path", "/S"}, {"data", 3}}, Json::object()},
        {{{"path", "/S"}, {"data", true}}, Json::object()},
        {{{"path", "/S/offer"}, {"data", nullptr}}, Json::object()},
        {{{"path", "/S"}}, Json::object()},
        {Json::array({1, 2}), Json::object()},
        {Json("put"), Json::object()},
    };
    for (const auto& c : cases) EXPECT_EQ(_sse_sessions(c.payload), c.want) << c.payload.dump();
    // A path that is present but null is not taken for a missing one: with data to place it
    // throws, where a missing path would have read as "/".
    EXPECT_THROW(_sse_sessions(Json{{"path", nullptr}, {"data", {{"k", 1}}}}), SseError);
}

// The first eight characters are the digits of a base-64 number, highest first, with '-' worth 0
// and 'z' worth 63. In "------10" the '1' is worth 2 and the '0' is worth 1, giving 2 * 64 + 1 =
// 129. A shorter id is read as the digits it has, without padding, so "1" alone gives 2.
TEST(SessionStream, PushIdTimes) {
    struct Case {
        std::string sid;
        // Nothing when one of the first eight characters is outside the alphabet, as "!" and "é"
        // are; a foreign character after the eighth does no harm.
        std::optional<std::int64_t> ms;
    };
    const std::vector<Case> cases = {
        {"--------rest", 0},
        {"-------z", 63},
        {"------10", 129},
        {"------10!!!!", 129},  // characters after the eighth are never read
        {"zzzzzzzz", (std::int64_t{1} << 48) - 1},
        {"-", 0},
        {"", 0},
        {"1", 2},
        {"---!----", std::nullopt},
        {"---é----", std::nullopt},
        // "_" 37, "r" 55, "e" 42, "a" 38, "u" 58, "t" 57, "h" 45
        {"__reauth__", (37LL << 42) + (37LL << 36) + (55LL << 30) + (42LL << 24) + (38LL << 18) + (58LL << 12) +
                           57LL * 64 + 45},
    };
    for (const auto& c : cases) EXPECT_EQ(_push_id_time_ms(c.sid), c.ms) << c.sid;
    EXPECT_EQ(PUSH_CHARS.size(), 64u);
    // Strictly rising characters rule out duplicates and make ids of equal length sort as text in
    // the order of their times.
    for (std::size_t i = 1; i < PUSH_CHARS.size(); ++i) EXPECT_LT(PUSH_CHARS[i - 1], PUSH_CHARS[i]);
}

TEST(SessionStream, SignalNames) {
    EXPECT_EQ(stream_signal_name(StreamItemKind::reauth), "__reauth__");
    EXPECT_EQ(stream_signal_name(StreamItemKind::error), "__error__");
    EXPECT_EQ(stream_signal_name(StreamItemKind::session), "");
}

// This reading returns a list and not an object, so an id written twice gives two entries in
// payload order. The depth counts the payload's own braces: one level for them, one for the data
// object and 62 arrays make 64 and are read, while 64 arrays directly inside the payload make 65
// and are not.
TEST(SessionStream, WholePayloadReading) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::vector<std::string>> want;  // nothing: not read
    };
    const std::vector<Case> cases = {
        {"a parsed payload's sessions", R"({"path":"/","data":{"S1":{"offer":{"sdp":"v=0"}},"S2":5}})",
         std::vector<std::string>{R"(S1 {"offer":{"sdp":"v=0"}})", "S2 5"}},
        {"below a session", R"({"path":"/S/offer/sdp","data":"T"})",
         std::vector<std::string>{R"(S {"offer":{"sdp":"T"}})"}},
        {"names written twice in the payload and among its sessions count each time",
         R"({"path":"/","data":{"A":1,"B":2,"A":3},"data":{"B":4}})",
         std::vector<std::string>{"A 1", "B 2", "A 3", "B 4"}},
        {"below them a name written twice keeps its place and takes its last value",
         R"({"path":"/","data":{"A":{"k":1,"j":[{"x":1,"x":2}],"k":3}}})",
         std::vector<std::string>{R"(A {"k":3,"j":[{"x":2}]})"}},
        {"so is the data object placed below a session", R"({"path":"/S","data":{"k":1,"j":2,"k":3}})",
         std::vector<std::string>{R"(S {"k":3,"j":2})"}},
        {"not JSON", R"({"path":"/","data":{"A":1},})", std::nullopt},
        {"trailing bytes", R"({"path":"/S","data":{}} x)", std::nullopt},
        {"trailing bytes after a NUL", std::string(R"({"path":"/S","data":{}})") + '\0' + "x", std::nullopt},
        {"a value past the depth", R"({"path":"/S","data":)" + std::string(64, '[') + std::string(64, ']') + "}",
         std::nullopt},
        {"a value at the depth", R"({"path":"/S","data":{"k":)" + std::string(62, '[') + std::string(62, ']') + "}}",
         std::vector<std::string>{R"(S {"k":)" + std::string(62, '[') + std::string(62, ']') + "}"}},
        {"not an object", "[1,2]", std::vector<std::string>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = whole_payload_sessions(c.text);
        // An empty list means a valid payload without sessions, no list means text that could not
        // be read. The assertion has to come before want is dereferenced below.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        std::vector<std::string> shown;
        for (const auto& s : *got) shown.push_back(s.id + " " + s.value.dump());
        EXPECT_EQ(shown, *c.want);
    }
    EXPECT_THROW(whole_payload_sessions(R"({"path":["/S"],"data":{"k":1}})"), SseError);
    EXPECT_THROW(whole_payload_sessions(R"({"data":{"k":1},"path":7})"), SseError);
    // Null data places nothing, so the type of the path does not matter here.
    EXPECT_NO_THROW(whole_payload_sessions(R"({"path":7,"data":null})"));
}
