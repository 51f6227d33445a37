// The configuration record and its file.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pagora {

using Json = nlohmann::ordered_json;

inline constexpr const char* CONFIG_FILE_NAME = "pagora_config.json";
inline constexpr const char* BROWSER_DEVICE_ID = "browser-local";
inline constexpr const char* LEGACY_DEVICE_ID = "legacy-device";
inline constexpr const char* BROWSER_DEVICE_NAME = "PC ブラウザ（ローカル）";
inline constexpr const char* LEGACY_DEVICE_NAME = "移行済み端末（旧トークン）";
inline constexpr const char* DEFAULT_STUN_SERVER = "stun:stun.l.google.com:19302";

// The defaults, in the order the file keeps them.
const Json& DEFAULT_CONFIG();

// The program's configuration: empty until the window loads it. Every read of a part
// another thread may change and every change is made holding _config_lock; a change and
// its save may share one holding (the lock is re-entrant).
extern Json& _config;
extern std::recursive_mutex& _config_lock;

// Reads, completes, migrates and, when needed, saves the configuration at CONFIG_PATH.
// A file that cannot be read or parsed, or that holds a value of a type the program
// cannot use, is kept aside as "<name>.broken-YYYYmmdd-HHMMSS" and the defaults are used;
// a "[警告]" line in the log queue names the kept file. Throws when a save fails.
Json load_config();
Json load_config(const std::filesystem::path& path);

// Writes the whole record atomically (mode 0600) under _config_lock; throws on failure,
// leaving the previous file intact.
void save_config(const Json& cfg);
void save_config(const Json& cfg, const std::filesystem::path& path);

// The file's text for a record: 2-space indentation, non-ASCII as is, no final newline.
std::string config_text(const Json& cfg);

// The registered library folders (text entries of `scan_dirs`), read under the lock.
std::vector<std::string> config_scan_dirs();

// Null, false, 0, "", [] and {} count as empty.
bool json_is_empty(const Json& v);

// Why a record cannot be used, or nothing when every key has a usable type.
std::optional<std::string> config_type_problem(const Json& cfg);

}  // namespace pagora
