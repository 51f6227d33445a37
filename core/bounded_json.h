// The one reader of JSON that comes from outside (database answers and events, data-channel
// messages, registration bodies, the configuration file, the RAR lister's listing): a limit
// in bytes and one in nesting depth, checked while the text is parsed, so that nothing
// deeper than the limit is ever built. nlohmann's copy and dump recurse, and a value read
// here can be copied and written out safely; a value of unbounded depth never exists.
//
// Objects keep their members in the order written (writers quote values back in their text
// form, and the configuration keeps its order). A key written twice keeps the place of its
// first occurrence and takes the value of its last, as nlohmann's own reading does. Reading
// costs about linear time in the text whatever its shape, deep nesting included: nothing read
// is copied (members wait in a list of the reader's own, and move into their object once
// when it closes), and repeated keys are found by a scan in objects of a few members and
// by one sort of the members' places at the end of larger ones (no hashing: a sender could
// choose colliding keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"

namespace pagora {

// The deepest nesting of arrays and objects read by default: a scalar is 0 levels deep,
// [] and {} one, [[1]] two.
inline constexpr int JSON_MAX_DEPTH = 64;

struct JsonLimits {
    std::size_t max_bytes;
    int max_depth = JSON_MAX_DEPTH;
    // Objects at the first this many levels keep every member as written, a name twice
    // included (for a reader that takes each in turn, as a stream does); deeper ones, as
    // everywhere by default, keep a repeated name at its first place with its last value.
    int keep_repeated_levels = 0;
};

enum class JsonProblem {
    too_large,  // more bytes than the limit: nothing was parsed
    too_deep,   // an array or object opened past the depth limit
    not_json,   // not one JSON value (syntax, invalid UTF-8 in a string, trailing bytes)
};

// Why a text was not read, with the byte offset where reading stopped (for too_large, the
// limit). The description never quotes the text.
struct JsonFailure {
    JsonProblem problem;
    std::size_t byte = 0;
    std::size_t limit = 0;  // max_bytes or max_depth, as the problem needs
    std::string describe() const;
};

// The value of `text`, or the failure. Exactly one of the two is set.
struct JsonRead {
    std::optional<Json> value;
    std::optional<JsonFailure> failure;
    explicit operator bool() const { return value.has_value(); }
};

JsonRead read_json(std::string_view text, const JsonLimits& limits);

// How many times read_json has compared two object keys on the calling thread so far: a
// measure of the reader's work on objects, which grows about as n·log2(n) for an object of
// n members (tests bound it; it is never reset).
std::uint64_t json_key_comparisons();

}  // namespace pagora
