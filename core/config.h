// The configuration record and its file.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/product.h"

namespace pagora {

using Json = nlohmann::ordered_json;

inline constexpr const char* BROWSER_DEVICE_NAME = "PC ブラウザ（ローカル）";
inline constexpr const char* LEGACY_DEVICE_NAME = "移行済み端末（旧トークン）";
inline constexpr const char* DEFAULT_STUN_SERVER = "stun:stun.l.google.com:19302";

// Whether the id is one of the devices the program makes itself (the built-in browser,
// the device that carries an old single token): no registration may take such an id.
bool is_program_device(std::string_view id);

// The defaults, in the order the file keeps them.
const Json& DEFAULT_CONFIG();

// The program's configuration: empty until the window loads it. Every read of a part
// another thread may change is made holding _config_lock; every change goes through
// change_config (or replace_config), which keeps the device snapshot and the file in step.
// The lock is never held while the file is written.
extern Json& _config;
extern std::recursive_mutex& _config_lock;

// Reads, completes, migrates and, when needed, saves the configuration at CONFIG_PATH.
// A file that cannot be read or parsed, or that holds a value of a type the program
// cannot use, is kept aside as "<name>.broken-YYYYmmdd-HHMMSS" and the defaults are used;
// a "[警告]" line in the log queue names the kept file. Throws when a save fails.
Json load_config();
Json load_config(const std::filesystem::path& path);

// Writes a record the caller owns atomically (temporary file, flush, rename; mode 0600);
// throws on failure, leaving the previous file intact. The program's own record is saved
// by change_config, never through this.
void save_config(const Json& cfg, const std::filesystem::path& path);

// A change of the program's record that is in force but could not be written to the file.
struct ConfigSaveError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Changes the program's record and writes it to CONFIG_PATH. `change` runs holding
// _config_lock and returns whether it changed anything; an exception from it propagates
// and nothing is saved (so it must throw before it changes anything). A change is in force
// (and in the device snapshot) as soon as `change` returns; the file is then written from
// a copy without _config_lock. Writers wait for each other, so the file always ends up
// with the newest record, and a change that a later writer's save already carried is not
// written twice. Returns false when nothing changed (nothing is written then); throws
// ConfigSaveError when the file could not be written (the change stays in force and
// reaches the file with the next successful save). Never call it holding _config_lock.
bool change_config(const std::function<bool(Json&)>& change);

// Makes `cfg` the program's record (the loaded file; tests) without saving it.
void replace_config(Json cfg);

// The record's "devices" object as of the last change: an immutable snapshot that token
// checks read without waiting for any change or save. Never null.
std::shared_ptr<const Json> device_records();

// Tests only: runs in every save of the program's record right before the file is written,
// holding no lock that readers of the record or of device_records() take. Empty to remove.
void set_config_save_hook(std::function<void()> hook);

// The file's text for a record: 2-space indentation, non-ASCII as is, no final newline.
std::string config_text(const Json& cfg);

// Null, false, 0, "", [] and {} count as empty.
bool json_is_empty(const Json& v);

// Why a record cannot be used, or nothing when every key has a usable type.
std::optional<std::string> config_type_problem(const Json& cfg);

}  // namespace pagora
