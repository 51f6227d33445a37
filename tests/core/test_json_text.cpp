// The one-line JSON form, byte for byte.
#include <gtest/gtest.h>

#include "core/json_text.h"

using namespace pagora;

TEST(JsonText, GoldenBytes) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        {Json{{"id", 7}, {"status", 404}, {"content_type", "application/json"}},
         R"({"id": 7, "status": 404, "content_type": "application/json"})"},
        {Json{{"b", 1}, {"a", Json::array({1, "x", nullptr, true, false})}}, R"({"b": 1, "a": [1, "x", null, true, false]})"},
        {Json{{"name", "ホスト😀"}}, R"({"name": "\u30db\u30b9\u30c8\ud83d\ude00"})"},
        {Json("é\"\\\n\t\x01/"), R"("\u00e9\"\\\n\t\u0001/")"},
        {Json{{"n", -12}, {"big", 4294967295LL}, {"nested", {{"k", {{"z", ""}}}}}},
         R"({"n": -12, "big": 4294967295, "nested": {"k": {"z": ""}}})"},
        {Json(std::string("bad\xff")), R"("bad\ufffd")"},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(json_ascii_spaced(value), want) << want;
}
