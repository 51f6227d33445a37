// The bounded JSON reader: limits in bytes and depth, failures that say where and never
// quote the input, and inputs far deeper than any stack.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/bounded_json.h"

using namespace pagora;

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
