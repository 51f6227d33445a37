#include "core/bounded_json.h"

#include <algorithm>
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

using Members = Json::object_t;
// The vector below the ordered map: appending there skips the map's scan for the key.
using MemberList = Members::Container;

// Gives each key written more than once the place of its first member and the value of its
// last, and drops the other members of that key: the order nlohmann's own reading leaves.
void merge_repeated_keys(MemberList& members) {
    const std::size_t n = members.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Stable: the members of one key stay in the order written.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return key_before(members[a].first, members[b].first);
    });
    std::vector<bool> dropped;
    std::size_t kept = n;
    for (std::size_t run = 0, next = 1; run < n; run = next++) {
        while (next < n && same_key(members[order[run]].first, members[order[next]].first)) ++next;
        if (next - run == 1) continue;
        if (dropped.empty()) dropped.assign(n, false);
        members[order[run]].second = std::move(members[order[next - 1]].second);
        for (std::size_t i = run + 1; i < next; ++i) dropped[order[i]] = true;
        kept -= next - run - 1;
    }
    if (kept == n) return;
    // The keys are const in the map's pairs: the kept ones are copied, no more bytes than read.
    MemberList out;
    out.reserve(kept);
    for (std::size_t i = 0; i < n; ++i)
        if (!dropped[i]) out.emplace_back(members[i].first, std::move(members[i].second));
    members = std::move(out);
}

// Builds the value from nlohmann's parse events, counting open arrays and objects: an opening
// past the limit ends the parse before anything is built at that level.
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
        Members& members = *top.value->get_ptr<Json::object_t*>();
        if (static_cast<int>(open_.size()) <= keep_repeated_levels_) {
            // Every member as written.
        } else if (members.size() < SCANNED_MEMBERS) {
            for (auto& m : members) {
                if (same_key(m.first, k)) {
                    member_ = &m.second;
                    return true;
                }
            }
        } else {
            top.unchecked = true;
        }
        MemberList& list = members;
        list.emplace_back(k, nullptr);
        member_ = &list.back().second;
        return true;
    }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() {
        const Open top = open_.back();
        open_.pop_back();
        if (top.unchecked) {
            MemberList& members = *top.value->get_ptr<Json::object_t*>();
            merge_repeated_keys(members);
        }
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
    struct Open {
        Json* value;
        bool unchecked = false;  // members were appended without looking for their key
    };

    // Places a value: the root, the next element of the innermost array, or the value of the
    // innermost object's last key. The place stays put until its array or object closes.
    template <class Value>
    Json* put(Value&& v) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(v));
            return &root_;
        }
        Json& top = *open_.back().value;
        if (top.is_array()) {
            Json::array_t& items = *top.get_ptr<Json::array_t*>();
            items.emplace_back(std::forward<Value>(v));
            return &items.back();
        }
        *member_ = Json(std::forward<Value>(v));
        return member_;
    }

    bool open(Json::value_t type) {
        if (static_cast<int>(open_.size()) >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        open_.push_back({put(type)});
        return true;
    }

    Json& root_;
    int max_depth_;
    int keep_repeated_levels_;
    std::vector<Open> open_;
    Json* member_ = nullptr;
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
