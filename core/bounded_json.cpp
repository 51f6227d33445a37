#include "core/bounded_json.h"

#include <nlohmann/detail/input/json_sax.hpp>

namespace pagora {

namespace {

// nlohmann's own DOM builder behind a count of open arrays and objects: an opening past the
// limit ends the parse before anything is built at that level.
class DepthBoundedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    DepthBoundedBuilder(Json& root, int max_depth) : dom_(root, false), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool key(string_t& v) { return dom_.key(v); }

    bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
    bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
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
    bool open() {
        if (depth_ >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int max_depth_;
    int depth_ = 0;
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

JsonRead read_json(std::string_view text, const JsonLimits& limits) {
    JsonRead out;
    if (text.size() > limits.max_bytes) {
        out.failure = JsonFailure{JsonProblem::too_large, limits.max_bytes, limits.max_bytes};
        return out;
    }
    const int max_depth = limits.max_depth < 0 ? 0 : limits.max_depth;
    Json value;
    {
        DepthBoundedBuilder builder(value, max_depth);
        const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
        if (builder.too_deep()) {
            out.failure = JsonFailure{JsonProblem::too_deep, deep_opening_at(text, max_depth),
                                      static_cast<std::size_t>(max_depth)};
        } else if (!ok || builder.syntax_error()) {
            out.failure = JsonFailure{JsonProblem::not_json, builder.error_at(), 0};
        }
    }
    if (!out.failure) out.value = std::move(value);
    return out;
}

}  // namespace pagora
