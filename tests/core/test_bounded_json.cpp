// The bounded JSON reader: limits in bytes and depth, failures that say where and never
// quote the input, and inputs far deeper than any stack.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_json.h"

using namespace pagora;

// Allocations made on each thread: this test program replaces the global operator new to count
// them, so that a test can tell a value moved into place from one copied there.
namespace {
thread_local std::uint64_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ++allocations;
    return std::malloc(n ? n : 1);
}
// Not inlined: the compiler would see free() meet a pointer that came from operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

std::string arrays(int depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string objects(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"k\":";
    s += "1";
    s += std::string(depth, '}');
    return s;
}

std::string wide(int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += "1,";
    s.back() = ']';
    return s;
}

}  // namespace

TEST(BoundedJson, Cases) {
    struct Case {
        const char* what;
        std::string text;
        JsonLimits limits;
        std::optional<JsonProblem> problem;  // nothing: read
        std::size_t byte = 0;
    };
    const std::size_t big = 1 << 20;
    const std::vector<Case> cases = {
        {"a scalar is no level deep", "7", {big, 0}, std::nullopt},
        {"arrays at the default limit", arrays(JSON_MAX_DEPTH), {big}, std::nullopt},
        {"arrays one past the default limit", arrays(JSON_MAX_DEPTH + 1), {big}, JsonProblem::too_deep, 64},
        {"objects at the limit", objects(5), {big, 5}, std::nullopt},
        {"objects past the limit", objects(6), {big, 5}, JsonProblem::too_deep, 25},
        {"arrays and objects mixed past the limit", R"({"a": [1, {"b": [[]]}]})", {big, 4}, JsonProblem::too_deep, 17},
        {"brackets inside strings do not count", R"(["[[[{{{\"[[", "]]]"])", {big, 1}, std::nullopt},
        {"wide but shallow", wide(10000), {big, 1}, std::nullopt},
        {"size at the limit", R"({"k": "xx"})", {11}, std::nullopt},
        {"size one past the limit", R"({"k": "xxx"})", {11}, JsonProblem::too_large, 11},
        {"the size is checked before the depth", arrays(100), {10, 2}, JsonProblem::too_large, 10},
        {"not JSON", "not json", {big}, JsonProblem::not_json, 1},
        {"empty", "", {big}, JsonProblem::not_json, 0},
        {"trailing bytes", "{} {}", {big}, JsonProblem::not_json, 3},
        {"a NUL byte after a value", std::string("{\"a\": 1}\0garbage", 16), {big}, JsonProblem::not_json, 8},
        {"cut short", R"({"a": [1, 2)", {big}, JsonProblem::not_json, 11},
        {"invalid UTF-8 in a string", "[\"\xff\"]", {big}, JsonProblem::not_json, 2},
        {"a lone surrogate escape", R"(["\ud800"])", {big}, JsonProblem::not_json, 8},
        {"syntax error before the depth limit", "[[[,", {big, 8}, JsonProblem::not_json, 3},
        {"half a million levels", arrays(500000), {4u << 20}, JsonProblem::too_deep, 64},
        {"half a million levels, never closed", std::string(500000, '{'), {4u << 20}, JsonProblem::not_json, 1},
        {"half a million object levels", objects(500000), {8u << 20}, JsonProblem::too_deep, 64 * 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const JsonRead r = read_json(c.text, c.limits);
        ASSERT_EQ(r.value.has_value(), !c.problem);
        ASSERT_EQ(r.failure.has_value(), c.problem.has_value());
        ASSERT_EQ(static_cast<bool>(r), !c.problem);
        if (c.problem) {
            EXPECT_EQ(r.failure->problem, *c.problem);
            EXPECT_EQ(r.failure->byte, c.byte);
        }
    }
}

TEST(BoundedJson, ValuesAsNlohmannReadsThem) {
    const std::string text = R"({"b": [1, -2, 3.5, 18446744073709551615, "é\n"], "a": {"x": null, "y": true}, "b": 0})";
    const JsonRead r = read_json(text, {1024});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r.value, Json::parse(text));
    // Keys in the order written; a repeated key keeps its place and takes the last value.
    EXPECT_EQ(r.value->begin().key(), "b");
    EXPECT_EQ((*r.value)["b"], 0);
    EXPECT_TRUE((*r.value)["b"].is_number_integer());
}

TEST(BoundedJson, FailuresSayWhereWithoutQuoting) {
    const std::string secret = "SECRET-TOKEN";
    for (const std::string& text : {"{\"" + secret + "\": ", "[\"" + secret + "\"] x", arrays(70, "\"" + secret + "\"")}) {
        const JsonRead r = read_json(text, {1024});
        ASSERT_FALSE(r);
        const std::string said = r.failure->describe();
        EXPECT_EQ(said.find(secret), std::string::npos) << said;
        EXPECT_NE(said.find("byte "), std::string::npos) << said;
    }
    EXPECT_EQ(read_json(arrays(3), {1024, 2}).failure->describe(), "nested deeper than 2 levels (byte 2)");
    EXPECT_EQ(read_json("[1,]", {1024}).failure->describe(), "not JSON (byte 3)");
    EXPECT_EQ(read_json("12345", {4}).failure->describe(), "larger than 4 bytes");
}

namespace {

// Members `member(i)` for i from 0 to n - 1, comma-separated, inside `open`...`close`.
template <class Member>
std::string joined(std::size_t n, const char* open, const char* close, Member member) {
    std::string s = open;
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + member(i);
    return s + close;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::size_t object_members(const Json& v) {
    std::size_t n = v.is_object() ? v.size() : 0;
    if (v.is_structured())
        for (const auto& c : v) n += object_members(c);
    return n;
}

}  // namespace

// Objects of thousands of members cost the reader about n·log2(n) key comparisons (nlohmann's
// own builder for this object type compares every key with every earlier one: n²/2), and the
// values come out as nlohmann's own reading gives them, in the same order.
TEST(BoundedJson, ManyMembersCostAboutNLogN) {
    const std::string prefix(200, 'p');
    struct Shape {
        const char* what;
        std::string text;
        std::size_t written;  // members written, repeated keys included
    };
    const std::vector<Shape> shapes = {
        {"many short keys", joined(4000, "{", "}", [](std::size_t i) { return quoted(std::to_string(i)) + ":" + std::to_string(i); }), 4000},
        {"long keys sharing a long prefix",
         joined(1500, "{", "}", [&](std::size_t i) { return quoted(prefix + std::to_string(i)) + ":true"; }), 1500},
        {"keys in falling order", joined(3000, "{", "}", [](std::size_t i) { return quoted(std::to_string(100000 - i)) + ":0"; }), 3000},
        {"many repeated keys",
         joined(4000, "{", "}", [](std::size_t i) { return quoted("k" + std::to_string(i % 97)) + ":" + std::to_string(i); }), 4000},
        {"one key repeated", joined(4000, "{", "}", [](std::size_t i) { return quoted("same") + ":[" + std::to_string(i) + "]"; }), 4000},
        {"nested objects of many members", joined(4, "{", "}", [](std::size_t i) {
             return quoted("o" + std::to_string(i)) + ":" +
                    joined(1000, "{", "}", [i](std::size_t j) { return quoted(std::to_string(j * 7 % 1000 + i)) + ":null"; });
         }), 4 + 4000},
        {"an array of many small objects", joined(1500, "[", "]", [](std::size_t i) {
             return "{\"id\":" + std::to_string(i) + ",\"name\":\"x\",\"id\":\"again\",\"tags\":[1,2]}";
         }), 1500 * 4},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.what);
        const std::uint64_t before = json_key_comparisons();
        const JsonRead r = read_json(s.text, {1 << 20});
        const std::uint64_t comparisons = json_key_comparisons() - before;
        ASSERT_TRUE(r);
        const double n = static_cast<double>(s.written);
        EXPECT_LE(static_cast<double>(comparisons), 3 * n * std::log2(n)) << comparisons << " for " << s.written;
        const Json expected = Json::parse(s.text);
        EXPECT_EQ(object_members(*r.value), object_members(expected));
        EXPECT_EQ(r.value->dump(), expected.dump());  // the same members in the same order
    }
}

// A key written twice keeps the place of its first member and takes the value of its last,
// in small objects (looked up as they come) and large ones (sorted at their end) alike.
TEST(BoundedJson, RepeatedKeys) {
    // "m0":0,"m1":1,... up to m<n-1>, with `values` in the places they name.
    auto members = [](std::size_t n, std::map<std::size_t, std::string> values = {}) {
        return joined(n, "", "", [&](std::size_t i) {
            return quoted("m" + std::to_string(i)) + ":" + (values.count(i) ? values[i] : std::to_string(i));
        });
    };
    struct Case {
        const char* what;
        std::string text;
        std::string read;  // compact dump
    };
    const std::vector<Case> cases = {
        {"small", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {"three times", R"({"a":1,"b":2,"a":3,"c":4,"a":5})", R"({"a":5,"b":2,"c":4})"},
        {"an object replaced by a scalar and back", R"({"a":{"x":1},"b":0,"a":7,"a":[{"y":2}]})", R"({"a":[{"y":2}],"b":0})"},
        {"repeated past the looked-up members", "{" + members(12) + R"(,"m1":"late","m11":"later","m1":"last"})",
         "{" + members(12, {{1, R"("last")"}, {11, R"("later")"}}) + "}"},
        {"repeated among the unchecked members only", "{" + members(10) + R"(,"z":1,"y":2,"z":3,"y":4})",
         "{" + members(10) + R"(,"z":3,"y":4})"},
        {"nested values among the unchecked members", "{" + members(10) + R"(,"m2":{"a":[1,{"b":2}]},"x":{"y":[]},"m2":{"c":3}})",
         "{" + members(10, {{2, R"({"c":3})"}}) + R"(,"x":{"y":[]}})"},
        {"inside a nested object", "[{" + members(9) + R"(,"m0":{"deep":1,"deep":2}}])",
         "[{" + members(9, {{0, R"({"deep":2})"}}) + "}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const JsonRead r = read_json(c.text, {1 << 20});
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value->dump(), c.read);
        EXPECT_EQ(r.value->dump(), Json::parse(c.text).dump());
    }
}

// A reader that takes each member in turn (the event stream's) keeps the first levels as
// written; below them, and everywhere by default, a repeated name is merged.
TEST(BoundedJson, TheFirstLevelsCanKeepRepeatedNamesAsWritten) {
    const std::string text = R"({"a": 1, "b": {"c": 1, "c": 2}, "a": 3})";
    const JsonRead kept = read_json(text, {text.size(), JSON_MAX_DEPTH, 1});
    ASSERT_TRUE(kept);
    const Json::object_t::Container& top = kept.value->get_ref<const Json::object_t&>();
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].first, "a");
    EXPECT_EQ(top[2].first, "a");
    EXPECT_EQ(top[2].second, 3);
    EXPECT_EQ(top[1].second, Json::parse(R"({"c": 2})"));
    const JsonRead merged = read_json(text, {text.size()});
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged.value, Json::parse(text));
}

namespace {

// One level of the shapes below: its first member "n" (the next level, or 0), then 8 arrays
// of 4 small objects.
std::string level_members() {
    std::string s;
    for (char name = 'a'; name < 'a' + 8; ++name) s += std::string(",\"") + name + R"(":[{"v":1},{"v":2},{"v":3},{"v":4}])";
    return s;
}

}  // namespace

// Objects nested 62 deep, 9 members a level with the next level first, cost the reader the
// allocations of the same 62 objects laid side by side in an array: a member list that grows
// moves the members read before it (a copy of each level below, at every growth, would cost
// depth × size).
TEST(BoundedJson, NestedLevelsCostWhatTheSameLevelsLaidFlatCost) {
    const int levels = 62;
    std::string nested, flat = "[";
    for (int i = 0; i < levels; ++i) nested += R"({"n":)";
    nested += "0";
    for (int i = 0; i < levels; ++i) {
        nested += level_members() + "}";
        flat += std::string(i ? "," : "") + R"({"n":0)" + level_members() + "}";
    }
    flat += "]";
    auto allocations_reading = [](const std::string& text) {
        const std::uint64_t before = allocations;
        std::uint64_t made = 0;
        {
            const JsonRead r = read_json(text, {text.size()});
            made = allocations - before;
            EXPECT_TRUE(r);
            if (r) {
                EXPECT_EQ(r.value->dump(), Json::parse(text).dump());
            }
        }
        return made;
    };
    const std::uint64_t nested_made = allocations_reading(nested);
    const std::uint64_t flat_made = allocations_reading(flat);
    // The reader's own lists grow a few times more for 62 open levels than for 2.
    EXPECT_LE(nested_made, flat_made + 64) << "flat: " << flat_made;
}
