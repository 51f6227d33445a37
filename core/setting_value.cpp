#include "core/setting_value.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "core/text.h"

namespace pagora {

namespace {

bool is_integer(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

bool is_text_list(const Json& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
        if (!e.is_string()) return false;
    return true;
}

std::invalid_argument invalid(const char* key, const Json& v) {
    return std::invalid_argument(std::string("invalid ") + key + ": " +
                                 v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

Json defaults_of(const SettingList& list) {
    Json defaults = Json::object();
    for (const DeclaredSetting* s : list)
        if (s->fallback()) defaults[s->key()] = *s->fallback();
    return defaults;
}

std::optional<std::string> type_problem(const SettingList& list, const Json& cfg) {
    for (const DeclaredSetting* s : list) {
        const auto it = cfg.find(s->key());
        if (it == cfg.end()) continue;
        if (auto p = s->problem(*it)) return p;
    }
    return std::nullopt;
}

// ---- Text ----

std::optional<std::string> Text::problem(const char* key, const Json& stored) const {
    if (!stored.is_string()) return std::string(key) + " is not text";
    return std::nullopt;
}

std::string Text::read(const char*, const Json* stored, const std::optional<Json>& fallback) const {
    if (stored && stored->is_string()) return stored->get<std::string>();
    return fallback && fallback->is_string() ? fallback->get<std::string>() : std::string();
}

std::optional<std::string> TextOrEmpty::problem(const char* key, const Json& stored) const {
    if (json_is_empty(stored)) return std::nullopt;
    return Text::problem(key, stored);
}

// ---- Flag ----

std::optional<std::string> Flag::problem(const char* key, const Json& stored) const {
    if (!stored.is_boolean()) return std::string(key) + " is not true or false";
    return std::nullopt;
}

bool Flag::read(const char*, const Json* stored, const std::optional<Json>& fallback) const {
    if (!stored || stored->is_null()) return fallback && fallback->is_boolean() && fallback->get<bool>();
    if (stored->is_boolean()) return stored->get<bool>();
    return !json_is_empty(*stored);
}

// ---- Number ----

std::optional<std::string> Number::problem(const char* key, const Json& stored) const {
    if (is_integer(stored) || (stored.is_string() && parse_whole_number(stored.get<std::string>())))
        return std::nullopt;
    return std::string(key) + " is not a whole number";
}

int Number::read(const char* key, const Json* stored, const std::optional<Json>& fallback) const {
    if (!stored) return fallback && is_integer(*fallback) ? fallback->get<int>() : 0;
    const Json& v = *stored;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (is_integer(v)) {
        const auto n = v.get<std::int64_t>();
        if (n >= INT32_MIN && n <= INT32_MAX) return static_cast<int>(n);
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d > INT32_MIN - 1.0 && d < INT32_MAX + 1.0) return static_cast<int>(d);
    } else if (v.is_string()) {
        if (auto n = parse_whole_number(v.get<std::string>())) return *n;
    }
    throw invalid(key, v);
}

// ---- NumberOrZero ----

std::optional<std::string> NumberOrZero::problem(const char* key, const Json& stored) const {
    if (!is_integer(stored)) return std::string(key) + " is not a whole number";
    return std::nullopt;
}

int NumberOrZero::read(const char* key, const Json* stored, const std::optional<Json>&) const {
    if (!stored || json_is_empty(*stored)) return 0;
    const Json& v = *stored;
    if (v.is_boolean()) return 1;
    if (is_integer(v)) {
        const auto n = v.get<std::int64_t>();
        if (n >= INT32_MIN && n <= INT32_MAX) return static_cast<int>(n);
    } else if (v.is_string()) {
        if (auto n = parse_whole_number(v.get<std::string>())) return *n;
    }
    throw invalid(key, v);
}

// ---- TextList ----

std::optional<std::string> TextList::problem(const char* key, const Json& stored) const {
    if (!is_text_list(stored)) return std::string(key) + " is not a list of text";
    return std::nullopt;
}

std::vector<std::string> TextList::read(const char*, const Json* stored, const std::optional<Json>& fallback) const {
    const Json* list = stored ? stored : fallback ? &*fallback : nullptr;
    std::vector<std::string> texts;
    if (!list || !list->is_array()) return texts;
    for (const auto& e : *list)
        if (e.is_string()) texts.push_back(e.get<std::string>());
    return texts;
}

// ---- PortList ----

std::optional<std::string> PortList::problem(const char* key, const Json& stored) const {
    if (stored.is_array() && std::all_of(stored.begin(), stored.end(), is_integer)) return std::nullopt;
    return std::string(key) + " is not a list of whole numbers";
}

std::vector<int> PortList::read(const char*, const Json* stored, const std::optional<Json>&) const {
    std::vector<int> ports;
    if (!stored || !stored->is_array()) return ports;
    // From the end, so that a long list costs no more than its last entries.
    for (auto it = stored->rbegin(); it != stored->rend() && ports.size() < most; ++it) {
        if (!is_integer(*it)) continue;
        const auto n = it->get<std::int64_t>();
        if (n >= 1 && n <= 65535) ports.push_back(static_cast<int>(n));
    }
    std::reverse(ports.begin(), ports.end());
    return ports;
}

// ---- TextRecord ----

std::optional<std::string> TextRecord::problem(const char* key, const Json& stored) const {
    if (!stored.is_object()) {
        if (other == Other::allowed) return std::nullopt;
        return std::string(key) + " is not an object";
    }
    for (const char* m : members) {
        const auto it = stored.find(m);
        if (it != stored.end() && !it->is_string()) return std::string(key) + "." + m + " is not text";
    }
    return std::nullopt;
}

TextRecord::Value TextRecord::read(const char*, const Json* stored, const std::optional<Json>& fallback) const {
    const Json* record = stored ? stored : fallback ? &*fallback : nullptr;
    Value texts;
    for (const char* m : members) {
        std::string& text = texts[m];
        if (!record || !record->is_object()) continue;
        const auto it = record->find(m);
        if (it != record->end() && it->is_string()) text = it->get<std::string>();
    }
    return texts;
}

}  // namespace pagora
