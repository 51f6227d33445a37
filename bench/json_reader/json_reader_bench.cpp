// Times the bounded JSON reader (read_json) on texts of one size and several shapes, beside
// nlohmann's own reading into its plain map type (std::map objects, which lose the order) of
// the same texts; prints one JSON line per shape for bench/json_reader.
//
//   json_reader_bench <bytes> <rounds>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bounded_json.h"

namespace {

using Clock = std::chrono::steady_clock;

// Members `member(i)` (each with its leading comma but the first) inside `open`...`close`,
// as many as fit in `bytes`.
std::string fill(std::size_t bytes, const std::string& open, const std::string& close,
                 const std::function<std::string(std::size_t)>& member) {
    std::string text = open;
    for (std::size_t i = 0;; ++i) {
        std::string m = (i ? "," : "") + member(i);
        if (text.size() + m.size() + close.size() > bytes) break;
        text += m;
    }
    return text + close;
}

std::string hex(std::size_t i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%zx", i);
    return buf;
}

// Objects nested `depth` deep, 9 members a level: the first member of each is the next level
// (0 in the last), the other 8 arrays of small numbers that fill the text evenly to `bytes`.
std::string deep_levels(std::size_t bytes, int depth) {
    const std::string open = "{\"n\":";
    const std::size_t level = bytes / depth - open.size();
    const std::size_t array = (level - 1) / 8 - 6;  // ,"a":[...] eight times, then }
    std::string tail;
    for (char name = 'a'; name < 'a' + 8; ++name)
        tail += std::string(",\"") + name + "\":" + fill(array, "[", "]", [](std::size_t) { return "{\"v\":1}"; });
    tail += "}";
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "0";
    for (int i = 0; i < depth; ++i) text += tail;
    return text;
}

struct Shape {
    const char* name;
    std::string text;
};

std::vector<Shape> shapes(std::size_t bytes) {
    const std::string prefix(56, 'p');
    std::vector<Shape> out;
    out.push_back({"short keys", fill(bytes, "{", "}", [](std::size_t i) { return "\"" + hex(i) + "\":0"; })});
    out.push_back({"long shared prefixes", fill(bytes, "{", "}", [&](std::size_t i) {
                       return "\"" + prefix + hex(i) + "\":0";
                   })});
    out.push_back({"half repeated", fill(bytes, "{", "}", [](std::size_t i) {
                       return "\"" + hex(i % 2 ? i : i % 64) + "\":" + std::to_string(i);
                   })});
    out.push_back({"nested objects", fill(bytes, "{", "}", [&](std::size_t i) {
                       const std::size_t part = bytes / 8;
                       return "\"o" + std::to_string(i) + "\":" +
                              fill(part, "{", "}", [i](std::size_t j) { return "\"" + hex(i * 100000 + j) + "\":0"; });
                   })});
    out.push_back({"nested 62 deep", deep_levels(bytes, 62)});
    out.push_back({"array of small objects", fill(bytes, "[", "]", [](std::size_t i) {
                       return "{\"id\":" + std::to_string(i) + ",\"n\":\"x\",\"v\":[1,2]}";
                   })});
    return out;
}

std::size_t members(const nlohmann::ordered_json& v) {
    std::size_t n = v.is_object() ? v.size() : 0;
    if (v.is_structured())
        for (const auto& c : v) n += members(c);
    return n;
}

template <class Fn>
double median_ms(int rounds, Fn fn) {
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: json_reader_bench <bytes> <rounds>\n");
        return 2;
    }
    const std::size_t bytes = std::strtoul(argv[1], nullptr, 10);
    const int rounds = std::max(1, std::atoi(argv[2]));
    for (const Shape& s : shapes(bytes)) {
        pagora::JsonRead read = pagora::read_json(s.text, {bytes});
        if (!read) {
            std::fprintf(stderr, "%s: %s\n", s.name, read.failure->describe().c_str());
            return 1;
        }
        const std::size_t n = members(*read.value);
        const double ours = median_ms(rounds, [&] {
            pagora::JsonRead r = pagora::read_json(s.text, {bytes});
            if (!r) std::abort();
        });
        const double plain = median_ms(rounds, [&] {
            nlohmann::json v = nlohmann::json::parse(s.text);
            if (v.is_null()) std::abort();
        });
        std::printf("{\"shape\": \"%s\", \"bytes\": %zu, \"members\": %zu, \"ours_ms\": %.3f, \"plain_map_ms\": %.3f}\n",
                    s.name, s.text.size(), n, ours, plain);
    }
    return 0;
}
