// What the fuzz targets share: a property check that stops the run with a report (libFuzzer
// then keeps the input as a crash), a small generator seeded from the input, and the log
// lines the code under test wrote.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/log_queue.h"

namespace pagora::fuzz {

// Bytes as a C string literal would show them, at most `limit` of them.
inline std::string shown(std::string_view bytes, std::size_t limit = 400) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\') out += "\\\\";
        else if (c >= 0x20 && c < 0x7f) out.push_back(static_cast<char>(c));
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > limit) out += "...";
    return out;
}

[[noreturn]] inline void property_failed(const char* what, const char* file, int line, std::string_view detail) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", shown(detail).c_str());
    std::abort();
}

// FUZZ_CHECK(condition) or FUZZ_CHECK(condition, detail bytes shown in the report).
#define FUZZ_CHECK(cond, ...)                                                                    \
    do {                                                                                         \
        if (!(cond))                                                                             \
            ::pagora::fuzz::property_failed(#cond, __FILE__, __LINE__, std::string_view{__VA_ARGS__}); \
    } while (0)

// FNV-1a of the input: the seed of the choices a target makes beside the input's bytes.
inline std::uint64_t input_hash(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// xorshift64*: the same input always makes the same choices.
class Choices {
public:
    explicit Choices(std::uint64_t seed) : s_(seed | 1) {}
    std::uint64_t next() {
        s_ ^= s_ >> 12;
        s_ ^= s_ << 25;
        s_ ^= s_ >> 27;
        return s_ * 2685821657736338717ull;
    }
    // A number from lo to hi, both included.
    std::size_t between(std::size_t lo, std::size_t hi) { return lo + next() % (hi - lo + 1); }

private:
    std::uint64_t s_;
};

// The lines logged since the last call, at most `limit` (the queue has no bound of its
// own: targets empty it after each input).
inline std::vector<std::string> take_log(std::size_t limit = 1000) {
    std::vector<std::string> out;
    while (out.size() < limit)
        if (auto line = _log_queue.try_take()) out.push_back(std::move(*line));
        else break;
    return out;
}

}  // namespace pagora::fuzz
