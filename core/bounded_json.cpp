#include "core/bounded_json.h"

#include <algorithm>
#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

namespace pagora {

namespace {

thread_local std::uint64_t key_comparisons = 0;

bool same_key(const std::string& a, const std::string& b) {
    ++key_comparisons;
    return a == b;
}

bool key_before(const std::string& a, const std::string& b) {
    ++key_comparisons;
    return a < b;
}

// The first members of an object, up to this many, look for a repeated key by a scan as each
// key comes (at most 28 comparisons in all); the members after them are appended unchecked,
// and the object's members are sorted once at its end.
constexpr std::size_t SCANNED_MEMBERS = 8;

using MemberList = Json::object_t::Container;

// A member of an object being read. The map's own pairs hold their keys const, so that a
// vector of them copies every member, whole subtrees included, each time it grows (a const
// key cannot be moved from, and the copy may throw): members wait as these, in a deque (which
// never moves what it holds as it grows, and takes no fresh memory twice the list's size),
// and each one is moved into its object once, when the object closes, with room made first.
using Member = std::pair<std::string, Json>;
static_assert(std::is_nothrow_move_constructible_v<Json>, "arrays must move their elements as they grow");

// Gives each key written more than once among the `n` members from `members` on the place of
// its first member and the value of its last, and marks the other members of that key to be
// left out: the order nlohmann's own reading leaves. Returns the marks, empty when no key
// repeats.
template <class MemberIt>
std::vector<bool> merge_repeated_keys(MemberIt members, std::size_t n) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Stable: the members of one key stay in the order written.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return key_before(members[a].first, members[b].first);
    });
    std::vector<bool> dropped;
    for (std::size_t run = 0, next = 1; run < n; run = next++) {
        while (next < n && same_key(members[order[run]].first, members[order[next]].first)) ++next;
        if (next - run == 1) continue;
        if (dropped.empty()) dropped.assign(n, false);
        members[order[run]].second = std::move(members[order[next - 1]].second);
        for (std::size_t i = run + 1; i < next; ++i) dropped[order[i]] = true;
    }
    return dropped;
}

// Builds the value from nlohmann's parse events, counting open arrays and objects: an opening
// past the limit ends the parse before anything is built at that level. Nothing built is
// ever copied: values are made in place, arrays grow by moving their elements, and the
// members of open objects wait in one deque (innermost object last) until their object closes.
class BoundedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    BoundedBuilder(Json& root, int max_depth, int keep_repeated_levels)
        : root_(root), max_depth_(max_depth), keep_repeated_levels_(keep_repeated_levels) {}

    bool null() {
        put(nullptr);
        return true;
    }
    bool boolean(bool v) {
        put(v);
        return true;
    }
    bool number_integer(number_integer_t v) {
        put(v);
        return true;
    }
    bool number_unsigned(number_unsigned_t v) {
        put(v);
        return true;
    }
    bool number_float(number_float_t v, const string_t&) {
        put(v);
        return true;
    }
    bool string(string_t& v) {
        put(v);
        return true;
    }
    bool binary(binary_t& v) {
        put(std::move(v));
        return true;
    }

    bool key(string_t& k) {
        Open& top = open_.back();
        const std::size_t read = members_.size() - top.first;
        if (static_cast<int>(open_.size()) <= keep_repeated_levels_) {
            // Every member as written.
        } else if (read < SCANNED_MEMBERS) {
            for (std::size_t i = top.first; i < members_.size(); ++i) {
                if (same_key(members_[i].first, k)) {
                    member_ = i;
                    return true;
                }
            }
        } else {
            top.unchecked = true;
        }
        members_.emplace_back(k, nullptr);
        member_ = members_.size() - 1;
        return true;
    }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() {
        const Open top = open_.back();
        open_.pop_back();
        const auto members = members_.begin() + static_cast<std::ptrdiff_t>(top.first);
        const std::size_t n = members_.size() - top.first;
        const std::vector<bool> dropped = top.unchecked ? merge_repeated_keys(members, n) : std::vector<bool>();
        const std::size_t kept = dropped.empty() ? n : static_cast<std::size_t>(std::count(dropped.begin(), dropped.end(), false));
        MemberList& list = *top.object;
        list.reserve(kept);
        for (std::size_t i = 0; i < n; ++i)
            if (dropped.empty() || !dropped[i]) list.emplace_back(std::move(members[i].first), std::move(members[i].second));
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(top.first), members_.end());
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        syntax_error_ = true;
        // The lexer counts the byte it stopped on; offsets here start at 0.
        error_at_ = position > 0 ? position - 1 : 0;
        return false;
    }

    bool too_deep() const { return too_deep_; }
    bool syntax_error() const { return syntax_error_; }
    std::size_t error_at() const { return error_at_; }

private:
    // An open array or object, by its storage: a value holds that on the heap, so that it
    // stays where it is when the value holding it moves (as a waiting member does).
    struct Open {
        Json::array_t* array = nullptr;
        Json::object_t* object = nullptr;
        std::size_t first = 0;   // the object's first member in members_
        bool unchecked = false;  // members were appended without looking for their key
    };

    // Places a value: the root, the next element of the innermost array, or the value of the
    // innermost object's member whose key came last.
    template <class Value>
    Json& put(Value&& v) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(v));
            return root_;
        }
        if (Json::array_t* items = open_.back().array) {
            items->emplace_back(std::forward<Value>(v));
            return items->back();
        }
        Json& place = members_[member_].second;
        place = Json(std::forward<Value>(v));
        return place;
    }

    bool open(Json::value_t type) {
        if (static_cast<int>(open_.size()) >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        Json& placed = put(type);
        open_.push_back({placed.get_ptr<Json::array_t*>(), placed.get_ptr<Json::object_t*>(), members_.size()});
        return true;
    }

    Json& root_;
    int max_depth_;
    int keep_repeated_levels_;
    std::vector<Open> open_;
    std::deque<Member> members_;
    std::size_t member_ = 0;  // the member of members_ whose value comes next
    bool too_deep_ = false;
    bool syntax_error_ = false;
    std::size_t error_at_ = 0;
};

// The offset of the bracket that opens level `max_depth + 1` of a text whose JSON syntax
// holds up to there (the parser stopped on it).
std::size_t deep_opening_at(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return text.size();
}

}  // namespace

std::string JsonFailure::describe() const {
    switch (problem) {
        case JsonProblem::too_large:
            return "larger than " + std::to_string(limit) + " bytes";
        case JsonProblem::too_deep:
            return "nested deeper than " + std::to_string(limit) + " levels (byte " + std::to_string(byte) + ")";
        case JsonProblem::not_json:
            break;
    }
    return "not JSON (byte " + std::to_string(byte) + ")";
}

std::uint64_t json_key_comparisons() { return key_comparisons; }

JsonRead read_json(std::string_view text, const JsonLimits& limits) {
    JsonRead out;
    if (text.size() > limits.max_bytes) {
        out.failure = JsonFailure{JsonProblem::too_large, limits.max_bytes, limits.max_bytes};
        return out;
    }
    const int max_depth = limits.max_depth < 0 ? 0 : limits.max_depth;
    Json value;
    {
        BoundedBuilder builder(value, max_depth, limits.keep_repeated_levels);
        const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
        if (builder.too_deep()) {
            out.failure = JsonFailure{JsonProblem::too_deep, deep_opening_at(text, max_depth),
                                      static_cast<std::size_t>(max_depth)};
        } else if (!ok || builder.syntax_error()) {
            out.failure = JsonFailure{JsonProblem::not_json, builder.error_at(), 0};
        } else if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
            // The parser takes a NUL byte for the end of its input; in JSON text it is never
            // allowed, so whatever follows one is not a value read.
            out.failure = JsonFailure{JsonProblem::not_json, nul, 0};
        }
    }
    if (!out.failure) out.value = std::move(value);
    return out;
}

}  // namespace pagora
