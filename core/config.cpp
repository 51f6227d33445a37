#include "core/config.h"

#include <cstdint>
#include <system_error>

#include "core/atomic_file.h"
#include "core/bounded_json.h"
#include "core/identifiers.h"
#include "core/log_queue.h"
#include "core/setting_value.h"
#include "core/startup.h"
#include "core/text.h"

namespace pagora {

namespace fs = std::filesystem;

Json& _config = *new Json(Json::object());
std::recursive_mutex& _config_lock = *new std::recursive_mutex;

namespace {

// The device snapshot: replaced whole, under a lock held only for the pointer's copy.
std::mutex& devices_lock = *new std::mutex;
std::shared_ptr<const Json>& devices_now = *new std::shared_ptr<const Json>(std::make_shared<const Json>(Json::object()));

// Saves of the program's record, one at a time. change_count counts the changes made
// (under _config_lock); saved_count is the newest of them the file holds (under save_lock).
std::mutex& save_lock = *new std::mutex;
std::uint64_t change_count = 0;
std::uint64_t saved_count = 0;

std::mutex& hook_lock = *new std::mutex;
std::function<void()>& save_hook = *new std::function<void()>;

// Publishes the record's devices; called holding _config_lock, so that snapshots follow
// the changes in their order.
void publish_devices() {
    auto it = _config.find("devices");
    auto snapshot = std::make_shared<const Json>(it != _config.end() && it->is_object() ? *it : Json::object());
    std::lock_guard lk(devices_lock);
    devices_now.swap(snapshot);
    // The previous snapshot is released after the lock, where its last reader left it.
}

// Writes the program's record unless a save made after change `change_no` already did.
void save_program_config(std::uint64_t change_no) {
    std::lock_guard saving(save_lock);
    if (saved_count >= change_no) return;
    Json copy;
    std::uint64_t holds;
    {
        std::lock_guard lk(_config_lock);
        copy = _config;
        holds = change_count;
    }
    std::function<void()> hook;
    {
        std::lock_guard lk(hook_lock);
        hook = save_hook;
    }
    if (hook) hook();
    try {
        save_config(copy, CONFIG_PATH);
    } catch (const std::exception& e) {
        throw ConfigSaveError(e.what());
    }
    saved_count = holds;
}

}  // namespace

bool is_program_device(std::string_view id) { return id == BROWSER_DEVICE_ID || id == LEGACY_DEVICE_ID; }

bool change_config(const std::function<bool(Json&)>& change) {
    std::uint64_t change_no;
    {
        std::lock_guard lk(_config_lock);
        if (!change(_config)) return false;
        change_no = ++change_count;
        publish_devices();
    }
    save_program_config(change_no);
    return true;
}

void replace_config(Json cfg) {
    std::lock_guard lk(_config_lock);
    _config = std::move(cfg);
    publish_devices();
}

std::shared_ptr<const Json> device_records() {
    std::lock_guard lk(devices_lock);
    return devices_now;
}

void set_config_save_hook(std::function<void()> hook) {
    std::lock_guard lk(hook_lock);
    save_hook = std::move(hook);
}

const Json& DEFAULT_CONFIG() {
    static const Json& defaults = *new Json(defaults_of(program_settings()));
    return defaults;
}

bool json_is_empty(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return v.empty();
    return false;
}

namespace {

// Members of `obj` named in `keys` must be text where present.
std::optional<std::string> text_members(const Json& obj, std::initializer_list<const char*> keys,
                                        const std::string& where) {
    for (const char* k : keys)
        if (obj.contains(k) && !obj[k].is_string()) return where + "." + k + " is not text";
    return std::nullopt;
}

Json make_device(const std::string& name, const std::string& token) {
    return Json{{"name", name}, {"token", token}, {"status", "approved"},
                {"registered_at", local_timestamp()}};
}

// The largest configuration file read; a larger one is set aside as damaged.
constexpr std::size_t CONFIG_FILE_MAX = 16 * 1024 * 1024;

// Moves a damaged file aside under a name that does not exist yet; returns that name.
fs::path keep_aside(const fs::path& path) {
    const std::string base = path.string() + ".broken-" + local_time_text("%Y%m%d-%H%M%S");
    fs::path target = base;
    std::error_code ec;
    for (int i = 1; fs::exists(target, ec) && i < 1000; ++i)
        target = base + "-" + std::to_string(i);
    fs::rename(path, target);  // throws when it cannot be kept aside
    return target;
}

// Reads and parses the file; nothing when it is damaged (the reason goes to `why`).
std::optional<Json> read_record(const fs::path& path, std::string& why) {
    std::string text;
    std::error_code size_ec;
    if (const auto size = fs::file_size(path, size_ec); !size_ec && size > CONFIG_FILE_MAX) {
        why = "the file is larger than " + std::to_string(CONFIG_FILE_MAX) + " bytes";
        return std::nullopt;
    }
    try {
        text = read_file(path);
    } catch (const std::system_error& e) {
        why = e.what();
        return std::nullopt;
    }
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    JsonRead read = read_json(text, {CONFIG_FILE_MAX});
    if (!read) {
        why = "the file is " + read.failure->describe();
        return std::nullopt;
    }
    Json rec = std::move(*read.value);
    if (!rec.is_object()) {
        why = "the top level is not an object";
        return std::nullopt;
    }
    return rec;
}

}  // namespace

std::optional<std::string> config_type_problem(const Json& cfg) {
    if (!cfg.is_object()) return "the top level is not an object";
    if (auto p = type_problem(program_settings(), cfg)) return p;
    if (cfg.contains("devices")) {
        if (!cfg["devices"].is_object()) return "devices is not an object";
        for (const auto& [id, dev] : cfg["devices"].items()) {
            if (!dev.is_object()) return "device " + id + " is not an object";
            if (auto p = text_members(dev, {"name", "status", "token", "reg_token", "requested_at",
                                            "approved_at", "registered_at"},
                                      "devices." + id))
                return p;
        }
    } else if (cfg.contains("token") && !json_is_empty(cfg["token"]) && !cfg["token"].is_string()) {
        return "token is not text";
    }
    return std::nullopt;
}

std::string config_text(const Json& cfg) {
    return cfg.dump(2, ' ', false, Json::error_handler_t::replace);
}

void save_config(const Json& cfg, const fs::path& path) { write_file_atomic(path, config_text(cfg), 0600); }

Json load_config() { return load_config(CONFIG_PATH); }

Json load_config(const fs::path& path) {
    const Json& defaults = DEFAULT_CONFIG();
    Json rec;
    bool from_file = false;
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::string why;
        std::optional<Json> read = read_record(path, why);
        if (read) {
            for (const auto& [k, v] : defaults.items())
                if (!read->contains(k)) (*read)[k] = v;
            if (auto problem = config_type_problem(*read)) {
                why = *problem;
                read.reset();
            }
        }
        if (read) {
            rec = std::move(*read);
            rec.erase("username");
            rec.erase("password");
            from_file = true;
        } else {
            const fs::path kept = keep_aside(path);
            _log_queue.put("[警告] 設定ファイルを読み込めませんでした（" + escape_for_log(why) +
                           "）。元のファイルを " + escape_for_log(kept.string()) +
                           " に残し、初期設定で起動します。");
        }
    }
    if (!from_file) rec = defaults;

    if (!rec.contains("firebase") || !rec["firebase"].is_object()) rec["firebase"] = Json::object();
    if (rec["on_close"] == "ask") rec["on_close"] = "exit";
    if (rec["on_minimize"] == "ask") rec["on_minimize"] = "minimize";

    bool changed = false;
    if (rec.contains("token") && !rec.contains("devices")) {
        const Json old = rec["token"];
        rec.erase("token");
        rec["devices"] = Json::object();
        if (!json_is_empty(old))
            rec["devices"][LEGACY_DEVICE_ID] = make_device(LEGACY_DEVICE_NAME, old.get<std::string>());
        changed = true;
    }
    if (!rec.contains("devices")) {
        rec["devices"] = Json::object();
        changed = true;
    }
    if (!rec["devices"].contains(BROWSER_DEVICE_ID)) {
        rec["devices"][BROWSER_DEVICE_ID] = make_device(BROWSER_DEVICE_NAME, _new_token());
        changed = true;
    }
    if (!rec.contains("room_id") || json_is_empty(rec["room_id"])) {
        rec["room_id"] = _new_room_id();
        changed = true;
    }
    if (changed) save_config(rec, path);
    return rec;
}

}  // namespace pagora
