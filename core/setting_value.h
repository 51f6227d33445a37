// A setting declared once: its key, its type rule and its default. The declaration feeds the
// defaults of a new configuration file, the type check of a loaded one, and the typed reader
// and writer of the value, so that a new setting is one line (settings.cpp declares the
// program's settings; config.cpp makes and checks the file with them).
//
// A type rule says which stored values a loaded file may hold (`problem`) and how a reader
// takes whatever the program's record holds (`read`), which is more forgiving: a value that
// a reader cannot use reads as the default, or throws where the reader says so.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"

namespace pagora {

// What every declared setting gives the configuration file, whatever its type.
class DeclaredSetting {
public:
    DeclaredSetting(const char* key, std::optional<Json> fallback) : key_(key), fallback_(std::move(fallback)) {}
    DeclaredSetting(const DeclaredSetting&) = delete;
    DeclaredSetting& operator=(const DeclaredSetting&) = delete;

    const char* key() const { return key_; }
    // The default: what a new file holds and what a reader gives for a missing key. Nothing
    // for a key that a new file leaves out.
    const std::optional<Json>& fallback() const { return fallback_; }
    // Why the stored value breaks the type rule ("port is not a whole number"), or nothing.
    virtual std::optional<std::string> problem(const Json& stored) const = 0;

protected:
    ~DeclaredSetting() = default;

private:
    const char* key_;
    std::optional<Json> fallback_;
};

// Declared settings in the order a new file lists them.
using SettingList = std::vector<const DeclaredSetting*>;

// The defaults of `list` in its order, without the keys that have none.
Json defaults_of(const SettingList& list);
// The problem of the first setting of `list` whose value in `cfg` (an object) breaks its type
// rule; missing keys are no problem.
std::optional<std::string> type_problem(const SettingList& list, const Json& cfg);

// The program's settings (settings.cpp).
const SettingList& program_settings();

// A setting whose values follow `Rule`.
template <class Rule>
class Setting final : public DeclaredSetting {
public:
    using Value = typename Rule::Value;

    // Declares the setting as the next one of `list`.
    Setting(SettingList& list, const char* key, std::optional<Json> fallback, Rule rule = {})
        : DeclaredSetting(key, std::move(fallback)), rule_(std::move(rule)) {
        list.push_back(this);
    }

    // The value in the program's record, read by the rule.
    Value get() const {
        std::lock_guard lock(_config_lock);
        const auto it = _config.find(key());
        return rule_.read(key(), it == _config.end() ? nullptr : &*it, fallback());
    }
    // Stores `value` in a record being changed (inside change_config).
    void put(Json& cfg, const Value& value) const { cfg[key()] = value; }

    std::optional<std::string> problem(const Json& stored) const override { return rule_.problem(key(), stored); }

private:
    Rule rule_;
};

// ---- Type rules ----

// Text; any other value reads as the default.
struct Text {
    using Value = std::string;
    std::optional<std::string> problem(const char* key, const Json& stored) const;
    Value read(const char* key, const Json* stored, const std::optional<Json>& fallback) const;
};

// Text, or in the file an empty value of any type (null, false, 0, "", [], {}) standing for
// none; reads as Text does.
struct TextOrEmpty : Text {
    std::optional<std::string> problem(const char* key, const Json& stored) const;
};

// true or false in the file; a reader takes JSON truth (false, null, 0, "", [] and {} are
// false) and the default for a missing key or null.
struct Flag {
    using Value = bool;
    std::optional<std::string> problem(const char* key, const Json& stored) const;
    Value read(const char* key, const Json* stored, const std::optional<Json>& fallback) const;
};

// A whole number, or a whole number written as text, in the file. A reader takes the integer
// the stored value reads as: true/false as 1/0, a fraction cut to its integer part, text
// holding a whole number as that number; the default for a missing key; anything else (null
// included) throws std::invalid_argument "invalid {key}: {value}".
struct Number {
    using Value = int;
    std::optional<std::string> problem(const char* key, const Json& stored) const;
    Value read(const char* key, const Json* stored, const std::optional<Json>& fallback) const;
};

// A whole number in the file, kept there only once it is known. A reader takes 0 for a
// missing key and an empty value (null, false, 0, ""), 1 for true, a whole number or text
// holding one as that number; anything else throws std::invalid_argument "invalid {key}:
// {value}".
struct NumberOrZero {
    using Value = int;
    std::optional<std::string> problem(const char* key, const Json& stored) const;
    Value read(const char* key, const Json* stored, const std::optional<Json>& fallback) const;
};

// A list of text in the file. A reader takes the text entries in order, the default's for a
// missing key, none for a value that is not a list.
struct TextList {
    using Value = std::vector<std::string>;
    std::optional<std::string> problem(const char* key, const Json& stored) const;
    Value read(const char* key, const Json* stored, const std::optional<Json>& fallback) const;
};

// A list of whole numbers in the file, kept there only once it is known. A reader takes the
// entries that are ports (1 to 65535) in order, at most the last `most` of them; none for a
// missing key or a value that is not a list.
struct PortList {
    using Value = std::vector<int>;
    std::size_t most = 0;
    std::optional<std::string> problem(const char* key, const Json& stored) const;
    Value read(const char* key, const Json* stored, const std::optional<Json>& fallback) const;
};

// An object whose members `members` are text where present. A reader takes each member's
// text ("" when missing or not text; all "" when the value is not an object), from the
// default for a missing key.
struct TextRecord {
    using Value = std::map<std::string, std::string>;
    // What the file may hold besides an object: nothing else, or anything (used as none).
    enum class Other { refused, allowed };
    std::vector<const char*> members;
    Other other = Other::refused;
    std::optional<std::string> problem(const char* key, const Json& stored) const;
    Value read(const char* key, const Json* stored, const std::optional<Json>& fallback) const;
};

}  // namespace pagora
