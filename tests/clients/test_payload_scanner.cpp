// The payload scanner read directly: the rules of a payload, read alike by the scanner (in
// pieces of every size) and by the whole-payload reading; random valid payloads read by both,
// which must give the same sessions; and a patch of thousands of sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "clients/fb_stream.h"
#include "clients/payload_scanner.h"
#include "core/bounded_json.h"

using namespace pagora;
using namespace pagora::clients;

namespace {

struct Scan {
    std::vector<std::string> items;
    PayloadScanner::End end = PayloadScanner::End::broken;
    std::uint64_t dropped = 0;
};

std::string shown(const StreamItem& it) {
    return it.unreadable ? "U " + it.session_id : "S " + it.session_id + " " + it.value.dump();
}

// The payload read by the scanner, fed in pieces of `piece` bytes (0: whole).
Scan scan(std::string_view text, const StreamLimits& limits, std::size_t piece = 0) {
    Scan r;
    PayloadScanner scanner(limits);
    scanner.reset();
    const StreamSink post = [&](StreamItem it) { r.items.push_back(shown(it)); };
    if (piece == 0) piece = text.size() + 1;
    for (std::size_t at = 0; at < text.size(); at += piece) scanner.feed(text.substr(at, piece), post);
    r.end = scanner.finish();
    r.dropped = scanner.dropped();
    return r;
}

int depth_of(const Json& v) {
    if (!v.is_structured()) return 0;
    int deepest = 0;
    for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
}

bool holds_text_longer_than(const Json& v, std::size_t n) {
    if (v.is_string()) return v.get_ref<const std::string&>().size() > n;
    if (v.is_object())
        for (const auto& [key, child] : v.items())
            if (key.size() > n || holds_text_longer_than(child, n)) return true;
    if (v.is_array())
        for (const auto& child : v)
            if (holds_text_longer_than(child, n)) return true;
    return false;
}

// Sessions as the scanner shows them within `limits`: one nested past the depth, or holding
// a text longer than a session may be, unreadable. (The payloads here keep every other value
// well within the size, so that its written size needs no counting.)
std::vector<std::string> as_scanned(const std::vector<PayloadSession>& sessions, const StreamLimits& limits) {
    std::vector<std::string> out;
    for (const auto& s : sessions) {
        const bool unreadable =
            depth_of(s.value) > limits.max_depth || holds_text_longer_than(s.value, limits.session_bytes);
        out.push_back(unreadable ? "U " + s.id : "S " + s.id + " " + s.value.dump());
    }
    return out;
}

// The whole-payload reading, shown as the scanner shows its items.
std::vector<std::string> read_whole(const std::string& text, const StreamLimits& limits) {
    const auto sessions = whole_payload_sessions(text);
    if (!sessions) {
        ADD_FAILURE() << "not read whole: " << text;
        return {};
    }
    return as_scanned(*sessions, limits);
}

// The sessions of the parsed payload, in the same form.
std::vector<std::string> read_parsed(const std::string& text, const StreamLimits& limits) {
    JsonRead read = read_json(text, {text.size(), JSON_MAX_DEPTH});
    if (!read) {
        ADD_FAILURE() << "not parsed: " << text;
        return {};
    }
    const Json parsed = _sse_sessions(*read.value);
    std::vector<PayloadSession> sessions;
    for (const auto& [sid, value] : parsed.items()) sessions.push_back({sid, value});
    return as_scanned(sessions, limits);
}

}  // namespace

TEST(PayloadScanner, RulesOfAPayloadInBothReadings) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> items;
        bool path_not_text = false;
    };
    const std::vector<Case> cases = {
        {"a payload without a path reads as \"/\"", R"({"data":{"A":1,"B":{"k":2}}})",
         {"S A 1", R"(S B {"k":2})"}},
        {"without a path, data that is not an object gives nothing", R"({"data":[{"A":1}]})", {}},
        {"data before its path waits for it", R"({"data":{"k":1},"path":"/S/offer"})", {R"(S S {"offer":{"k":1}})"}},
        {"data before the paths: the last path places it", R"({"data":{"k":1},"path":"/A","x":0,"path":"/B"})",
         {R"(S B {"k":1})"}},
        {"a path twice before the data: the later one places it", R"({"path":"/A","path":"/B","data":{"k":1}})",
         {R"(S B {"k":1})"}},
        {"a path after the data places nothing more", R"({"path":"/A","data":{"k":1},"path":"/B"})",
         {R"(S A {"k":1})"}},
        {"data twice: each is placed", R"({"path":"/S","data":{"k":1},"data":{"k":2}})",
         {R"(S S {"k":1})", R"(S S {"k":2})"}},
        {"data before and after the path: the later first, the waiting one at the end",
         R"({"data":{"k":1},"path":"/S","data":{"k":2}})", {R"(S S {"k":2})", R"(S S {"k":1})"}},
        {"data twice with paths between", R"({"path":"/","data":{"a":1},"path":"/b","data":{"c":2}})",
         {"S a 1", R"(S b {"c":2})"}},
        {"a session id twice gives two items, in order", R"({"path":"/","data":{"A":1,"B":2,"A":3}})",
         {"S A 1", "S B 2", "S A 3"}},
        {"a name twice inside a value: first place, last value",
         R"({"path":"/","data":{"A":{"k":1,"j":0,"k":2}}})", {R"(S A {"k":2,"j":0})"}},
        {"a name twice in data placed below a session", R"({"path":"/S","data":{"k":1,"k":2}})", {R"(S S {"k":2})"}},
        {"member names written with escapes", R"({"p\u0061th":"\/S","\u0064ata":{"k":1}})", {R"(S S {"k":1})"}},
        {"ids with escapes and a surrogate pair",
         R"({"path":"/","data":{"\ud83d\ude00\"x":1,"a\\b\/c":2,"\u00e9\t":3}})",
         {"S \xF0\x9F\x98\x80\"x 1", "S a\\b/c 2", "S \xC3\xA9\t 3"}},
        {"a path with escaped slashes and a surrogate pair", R"({"path":"\/\ud83d\ude00\/x\/","data":7})",
         {"S \xF0\x9F\x98\x80 {\"x\":7}"}},
        {"braces and quotes inside values",
         R"({"path":"/","data":{"A":"}{\"][","B":{"s":"\"}\\","t":["{",{"u":"]"}]}}})",
         {R"(S A "}{\"][")", R"(S B {"s":"\"}\\","t":["{",{"u":"]"}]})"}},
        {"sessions of any type at \"/\"", R"({"path":"/","data":{"A":null,"B":[],"C":"t","D":-1.5e3}})",
         {"S A null", "S B []", R"(S C "t")", "S D -1500.0"}},
        {"a path that is not text with null data gives nothing", R"({"path":7,"data":null})", {}},
        {"a path that is not text, then a text one", R"({"path":[1],"path":"/S","data":{"k":1}})",
         {R"(S S {"k":1})"}},
        {"a path that is not text with data", R"({"path":{"a":"/S"},"data":{"k":1}})", {}, true},
        {"waiting data at a path that is not text", R"({"data":{"k":1},"path":false})", {}, true},
        {"no data", R"({"path":"/S"})", {}},
        {"nothing", "{}", {}},
        {"not an object", R"([{"path":"/","data":{"A":1}}])", {}},
        {"a bare word", "17", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t piece : {0, 1, 2, 3, 7}) {
            const Scan r = scan(c.text, {}, piece);
            EXPECT_EQ(r.end, c.path_not_text ? PayloadScanner::End::path_not_text : PayloadScanner::End::read) << piece;
            if (!c.path_not_text) {
                EXPECT_EQ(r.items, c.items) << piece;
            }
        }
        if (c.path_not_text) {
            EXPECT_THROW(whole_payload_sessions(c.text), SseError);
        } else {
            EXPECT_EQ(read_whole(c.text, {}), c.items);
        }
    }
}

namespace {

std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Valid put and patch payloads from a seed: escapes and surrogate pairs in ids and paths,
// braces, brackets and quotes inside texts, paths of any depth, data of sessions at "/",
// data before its path, members named twice and members of no use, white space anywhere.
// Values are either small (a few hundred bytes) or hold one text of BIG bytes, so that
// which are past a session's size is plain.
class PayloadMaker {
public:
    static constexpr std::size_t BIG = 6000;
    static constexpr std::size_t SMALL_MOST = 1200;

    explicit PayloadMaker(std::uint64_t seed) : rng_(seed) {}

    struct Payload {
        std::string text;
        bool repeats = false;  // a name twice in the payload or among its sessions
    };

    Payload payload() {
        Payload p;
        if (chance(3)) {
            p.text = ws() + value(3, false) + ws();
            return p;
        }
        struct Member {
            std::string text;
            int kind;  // 0 path, 1 data, 2 other
            std::size_t data_bytes = 0;
            bool big = false;
        };
        std::vector<Member> members;
        const int paths = chance(15) ? 0 : chance(82) ? 1 : 2;
        const int datas = chance(5) ? 0 : chance(84) ? 1 : 2;
        const int others = below(3);
        p.repeats = paths > 1 || datas > 1;
        for (int i = 0; i < paths; ++i) members.push_back({member("path", path()), 0});
        for (int i = 0; i < datas; ++i) {
            bool big = false, repeated = false;
            const std::string d = data(big, repeated);
            p.repeats = p.repeats || repeated;
            members.push_back({member("data", d), 1, d.size(), big});
        }
        for (int i = 0; i < others; ++i) {
            std::u32string name = text(4);
            if (name == U"path" || name == U"data") name += U'!';
            members.push_back({member(name, value(4, false)), 2});
        }
        std::shuffle(members.begin(), members.end(), rng_);
        // Data before the first path waits within a session's size: past it the line would
        // be skipped, which is the stream's limit, not a rule of the payload.
        std::size_t waiting = 0;
        bool too_much = false;
        for (const auto& m : members) {
            if (m.kind == 0) break;
            if (m.kind == 1) {
                waiting += m.data_bytes;
                too_much = too_much || m.big;
            }
        }
        if (too_much || waiting > 3 * SMALL_MOST) {
            const auto first_path = std::find_if(members.begin(), members.end(), [](const Member& m) { return m.kind == 0; });
            if (first_path != members.end()) std::rotate(members.begin(), first_path, first_path + 1);
            else members.erase(std::remove_if(members.begin(), members.end(), [](const Member& m) { return m.kind == 1; }),
                               members.end());
        }
        p.text = ws() + "{";
        for (std::size_t i = 0; i < members.size(); ++i) p.text += (i ? "," : "") + members[i].text;
        p.text += ws() + "}" + ws();
        return p;
    }

private:
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < percent; }

    std::string ws() {
        static const char* blanks[] = {"", "", "", " ", "\t", "\r\n", "  \n "};
        return blanks[below(7)];
    }

    char32_t code_point() {
        static const std::u32string plain = U"abcXYZ-_09 .";
        static const std::u32string marks = U"{}[],:\"\\/";
        static const std::u32string wide = U"\u00e9\u672c\u2028\uFFFD\U0001F600\U0010FFFD";
        switch (below(10)) {
            case 0:
            case 1:
                return marks[below(static_cast<int>(marks.size()))];
            case 2:
                return static_cast<char32_t>(below(0x20));
            case 3:
                return wide[below(static_cast<int>(wide.size()))];
            default:
                return plain[below(static_cast<int>(plain.size()))];
        }
    }

    std::u32string text(int most) {
        std::u32string t;
        for (int n = 1 + below(most); n > 0; --n) t += code_point();
        return t;
    }

    std::string hex4(unsigned v) {
        static const char* digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
        const char* d = digits[below(2)];
        std::string out = "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += d[(v >> shift) & 0xF];
        return out;
    }

    // The JSON string of `t`, each character written as it is or escaped, at random.
    std::string quoted(const std::u32string& t) {
        std::string out = "\"";
        for (char32_t c : t) {
            const bool escape = chance(30);
            if (c == '"' || c == '\\') {
                out += escape ? hex4(c) : std::string("\\") + static_cast<char>(c);
            } else if (c < 0x20) {
                static const std::string shorts = "\b\f\n\r\t";
                static const std::string letters = "bfnrt";
                const auto at = shorts.find(static_cast<char>(c));
                out += at != std::string::npos && !escape ? std::string("\\") + letters[at] : hex4(c);
            } else if (c == '/') {
                out += escape ? "\\/" : "/";
            } else if (!escape) {
                out += utf8(c);
            } else if (c < 0x10000) {
                out += hex4(c);
            } else {
                const char32_t v = c - 0x10000;
                out += hex4(0xD800 + (v >> 10)) + hex4(0xDC00 + (v & 0x3FF));
            }
        }
        return out + "\"";
    }

    std::string member(const std::u32string& name, const std::string& value_text) {
        return ws() + quoted(name) + ws() + ":" + ws() + value_text + ws();
    }
    std::string member(const std::string& name, const std::string& value_text) {
        return member(std::u32string(name.begin(), name.end()), value_text);
    }

    std::string number() {
        static const char* forms[] = {"0", "-1", "7", "123456789012", "18446744073709551615", "-9223372036854775808",
                                      "1.5", "-0.25", "1e3", "2E-2", "-0.0", "6.02e+23"};
        return forms[below(12)];
    }

    // A value nested at most `depth` deep: small, or holding one text of BIG bytes when `big`.
    std::string value(int depth, bool big) {
        std::string v = small_value(depth);
        if (v.size() > SMALL_MOST) v = "{}";
        if (!big) return v;
        const std::string large = quoted(std::u32string(BIG, U'x'));
        switch (below(3)) {
            case 0:
                return large;
            case 1:
                return "[" + v + "," + large + "]";
            default:
                return "{" + quoted(text(3)) + ":" + large + "}";
        }
    }

    std::string small_value(int depth) {
        const int kind = depth > 0 ? below(8) : below(4);
        switch (kind) {
            case 0:
                return chance(50) ? "null" : chance(50) ? "true" : "false";
            case 1:
                return number();
            case 2:
            case 3:
                return quoted(text(6));
            case 4:
            case 5: {
                std::string out = "[" + ws();
                for (int n = below(4), i = 0; i < n; ++i) out += (i ? "," : "") + ws() + small_value(depth - 1) + ws();
                return out + "]";
            }
            default: {
                std::string out = "{";
                std::vector<std::u32string> names;
                for (int n = below(4), i = 0; i < n; ++i) {
                    std::u32string name = text(4);
                    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
                    out += (names.empty() ? "" : ",") + member(name, small_value(depth - 1));
                    names.push_back(name);
                }
                return out + ws() + "}";
            }
        }
    }

    std::string path() {
        if (chance(6)) {
            static const char* not_text[] = {"7", "null", "[\"/S\"]", "{\"a\":\"/\"}", "[[[[[[[[1]]]]]]]]"};
            return not_text[below(5)];
        }
        std::u32string p = chance(80) ? U"/" : U"";
        const int pieces = chance(30) ? 0 : chance(70) ? 1 + below(3) : 1 + below(10);
        for (int i = 0; i < pieces; ++i) {
            if (i > 0) p += chance(10) ? U"//" : U"/";
            p += i == 0 && !ids_.empty() && chance(40) ? ids_[below(static_cast<int>(ids_.size()))] : text(5);
        }
        if (chance(20)) p += U'/';
        return quoted(p);
    }

    std::u32string id() {
        std::u32string sid = text(8);
        ids_.push_back(sid);
        return sid;
    }

    // A data value: mostly an object of sessions, else any value or null. Below a deeper path
    // an object of sessions is one value, whose names written twice are merged: its sessions
    // are then plain values, so that what the merging leaves out changes neither its size nor
    // its depth. Its text stays within a few small values unless it holds a large one.
    std::string data(bool& big, bool& repeated) {
        big = chance(10);
        if (chance(60)) {
            const int n = below(6);
            const bool twice = !big && chance(25);
            const int big_at = big ? below(std::max(n, 1)) : -1;
            if (n == 0) big = false;
            std::string out = "{";
            std::vector<std::u32string> seen;
            for (int i = 0; i < n; ++i) {
                const bool again = twice && !seen.empty() && chance(40);
                std::u32string sid = again ? seen[below(static_cast<int>(seen.size()))] : id();
                const bool written_before = std::find(seen.begin(), seen.end(), sid) != seen.end();
                if (written_before && !twice) continue;
                repeated = repeated || written_before;
                seen.push_back(sid);
                const std::string next = member(sid, twice ? small_value(0) : value(1 + below(8), i == big_at));
                if (i != big_at && out.size() + next.size() > 3 * SMALL_MOST) continue;
                out += (out.size() > 1 ? "," : "") + next;
            }
            return out + ws() + "}";
        }
        if (chance(15)) {
            big = false;
            return "null";
        }
        return value(below(9), big);
    }

    std::mt19937_64 rng_;
    std::vector<std::u32string> ids_;
};

}  // namespace

TEST(PayloadScanner, RandomPayloadsGiveWhatTheWholePayloadGives) {
    StreamLimits limits;
    limits.session_bytes = 4 * PayloadMaker::SMALL_MOST;
    limits.max_depth = 6;
    int read = 0, failed = 0, repeated = 0;
    for (std::uint64_t seed = 1; seed <= 2000; ++seed) {
        PayloadMaker maker(seed);
        const PayloadMaker::Payload p = maker.payload();
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + p.text.substr(0, 2000));
        const Scan whole = scan(p.text, limits);
        for (std::size_t piece : {std::size_t{1}, std::size_t{2} + seed % 61}) {
            const Scan cut = scan(p.text, limits, piece);
            EXPECT_EQ(cut.items, whole.items) << "pieces of " << piece;
            EXPECT_EQ(cut.end, whole.end) << "pieces of " << piece;
        }
        std::optional<std::vector<PayloadSession>> sessions;
        try {
            sessions = whole_payload_sessions(p.text);
        } catch (const SseError&) {
            EXPECT_EQ(whole.end, PayloadScanner::End::path_not_text);
            ++failed;
            continue;
        }
        ASSERT_TRUE(sessions);
        EXPECT_EQ(whole.end, PayloadScanner::End::read);
        EXPECT_EQ(whole.dropped, 0u);
        EXPECT_EQ(whole.items, as_scanned(*sessions, limits));
        if (p.repeats) ++repeated;
        else EXPECT_EQ(whole.items, read_parsed(p.text, limits));
        ++read;
    }
    // The seeds reach payloads that end the stream, payloads with names written twice and
    // payloads read whole.
    EXPECT_GT(failed, 20);
    EXPECT_GT(repeated, 200);
    EXPECT_GT(read, 1500);
}

TEST(PayloadScanner, ThousandsOfSessionsAtTheRoot) {
    std::string sessions;
    std::vector<std::string> want;
    for (int i = 0; i < 20000; ++i) {
        const std::string sid = "-N" + std::to_string(1000000 + i);
        const std::string offer = R"({"offer":{"sdp":"v=0 )" + std::to_string(i) + R"("}})";
        sessions += (i ? "," : "") + ("\"" + sid + "\":" + offer);
        want.push_back("S " + sid + " " + offer);
    }
    const std::string text = R"({"path":"/","data":{)" + sessions + "}}";
    const Scan r = scan(text, {}, 4096);
    EXPECT_EQ(r.end, PayloadScanner::End::read);
    EXPECT_EQ(r.items, want);
    EXPECT_EQ(read_whole(text, {}), want);
    // Written before its path, the node waits within a session's size only: the line is
    // skipped, whose whole-payload reading would give the same sessions.
    const std::string reversed = R"({"data":{)" + sessions + R"(},"path":"/"})";
    EXPECT_EQ(scan(reversed, {}, 4096).end, PayloadScanner::End::unreadable);
    EXPECT_EQ(read_whole(reversed, {}), want);
}

// Data written before the payload's path waits within one session's size in all, however many
// members it comes in: a second member within the size on its own does not get a size of its
// own. Within the size together, every member waits and is placed.
TEST(PayloadScanner, DataWaitingForItsPathSharesOneSize) {
    StreamLimits limits;
    limits.session_bytes = 64;
    // A data member's value of `bytes` bytes.
    auto data = [](std::size_t bytes) { return R"({"k":")" + std::string(bytes - 8, 'x') + R"("})"; };
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        bool read;
    };
    const std::vector<Case> cases = {
        {"one member at the size", {64}, true},
        {"two members at the size together", {32, 32}, true},
        {"three members at the size together", {20, 20, 24}, true},
        {"two members each within the size, past it together", {40, 40}, false},
        {"three members past the size by one byte", {20, 20, 25}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = "{";
        std::vector<std::string> want;
        for (std::size_t bytes : c.sizes) {
            text += R"("data":)" + data(bytes) + ",";
            want.push_back(R"(S S {"offer":)" + data(bytes) + "}");
        }
        text += R"("path":"/S/offer"})";
        for (std::size_t piece : {std::size_t{0}, std::size_t{7}}) {
            const Scan r = scan(text, limits, piece);
            EXPECT_EQ(r.end, c.read ? PayloadScanner::End::read : PayloadScanner::End::unreadable) << piece;
            EXPECT_EQ(r.items, c.read ? want : std::vector<std::string>{}) << piece;
        }
    }
}
