// Fuzz target: an answer body of the realtime database or its identity service, as the
// client reads it (the text `_http_json` parses), with small limits so that short inputs
// reach them, and with the real ones. Properties: exactly one outcome (a value, nothing for
// an empty or "null" body, or a failure whose text never quotes the body); a value is nested
// no deeper than the limit and is what nlohmann reads from the same text; the real limits
// read whatever the small ones read.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clients/fb_client.h"
#include "core/text.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace pagora;
using namespace pagora::clients;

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

bool known_failure(const std::string& text) {
    for (const char* head : {"answer larger than ", "answer is not valid UTF-8", "answer is not JSON (byte ",
                             "answer is nested deeper than "})
        if (text.rfind(head, 0) == 0) return true;
    return false;
}

void check(std::string_view body, const JsonLimits& limits, const FbAnswer& a) {
    FUZZ_CHECK(!(a.value && !a.failure.empty()), pagora::fuzz::shown(body));
    if (!a.failure.empty()) FUZZ_CHECK(known_failure(a.failure), a.failure);
    if (!a.value) return;
    FUZZ_CHECK(depth_of(*a.value) <= limits.max_depth, pagora::fuzz::shown(body));
    const Json same = Json::parse(strip_text_space(body));
    FUZZ_CHECK(same == *a.value, pagora::fuzz::shown(body));
    (void)a.value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const JsonLimits small{4096, 8};
    const FbAnswer a = read_fb_answer(body, small);
    check(body, small, a);
    const FbAnswer b = read_fb_answer(body);
    check(body, {MAX_ANSWER_BYTES, JSON_MAX_DEPTH}, b);
    if (a.value) FUZZ_CHECK(b.value && *b.value == *a.value, pagora::fuzz::shown(body));
    if (!a.value && a.failure.empty()) FUZZ_CHECK(!b.value && b.failure.empty(), pagora::fuzz::shown(body));
    return 0;
}
