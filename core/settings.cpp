#include "core/settings.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "core/config.h"
#include "core/text.h"

namespace pagora {

namespace {

// JSON truth as the configuration file means it: false, null, 0, "", [] and {} are false.
bool truth_of(const char* key, bool fallback) {
    std::lock_guard lock(_config_lock);
    auto it = _config.find(key);
    if (it == _config.end() || it->is_null()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    return !json_is_empty(*it);
}

std::string text_of(const char* key, const char* fallback) {
    std::lock_guard lock(_config_lock);
    auto it = _config.find(key);
    if (it == _config.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// Makes a change through change_config and reports it as a writer does.
SettingsWrite write_settings(const std::function<bool(Json&)>& change) {
    SettingsWrite w;
    try {
        w.changed = change_config(change);
    } catch (const ConfigSaveError& e) {
        w.changed = true;
        w.save_error = to_valid_utf8(e.what());
    }
    return w;
}

}  // namespace

void load_settings() { replace_config(load_config()); }

int setting_port() {
    Json port;
    {
        std::lock_guard lock(_config_lock);
        auto it = _config.find("port");
        if (it == _config.end()) return DEFAULT_PORT;
        port = *it;
    }
    // The integer value the way the stored value reads as a number.
    if (port.is_boolean()) return port.get<bool>() ? 1 : 0;
    if (port.is_number_integer() || port.is_number_unsigned()) {
        const auto v = port.get<std::int64_t>();
        if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int>(v);
    } else if (port.is_number_float()) {
        const double v = port.get<double>();
        if (v > INT32_MIN - 1.0 && v < INT32_MAX + 1.0) return static_cast<int>(v);
    } else if (port.is_string()) {
        if (auto v = parse_whole_number(port.get<std::string>())) return *v;
    }
    throw std::invalid_argument("invalid port: " + port.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string setting_host() { return text_of("host", DEFAULT_HOST); }

std::string setting_listen_host() {
    const std::string h = setting_host();
    return (h == "0.0.0.0" || h.empty()) ? "::" : h;
}

bool setting_upnp_ipv4_open() { return truth_of("upnp_ipv4_open", true); }
bool setting_report_ipv6() { return truth_of("report_ipv6", true); }
std::string setting_on_close() { return text_of("on_close", ON_CLOSE_EXIT); }
std::string setting_on_minimize() { return text_of("on_minimize", ON_MINIMIZE_MINIMIZE); }
std::string setting_room_id() { return text_of("room_id", ""); }
std::vector<std::string> setting_scan_dirs() {
    std::lock_guard lock(_config_lock);
    std::vector<std::string> dirs;
    const auto it = _config.find("scan_dirs");
    if (it == _config.end() || !it->is_array()) return dirs;
    for (const auto& d : *it)
        if (d.is_string()) dirs.push_back(d.get<std::string>());
    return dirs;
}

FirebaseSettings setting_firebase() {
    FirebaseSettings fb;
    std::lock_guard lock(_config_lock);
    auto it = _config.find("firebase");
    if (it == _config.end() || !it->is_object()) return fb;
    auto text = [&](const char* key) {
        auto v = it->find(key);
        return v != it->end() && v->is_string() ? v->get<std::string>() : std::string();
    };
    fb.api_key = text("api_key");
    fb.database_url = text("database_url");
    return fb;
}

IceSettings setting_ice_servers() {
    IceSettings ice;
    std::lock_guard lock(_config_lock);
    auto stun = _config.find("stun_servers");
    if (stun == _config.end()) {
        ice.stun_servers.push_back(DEFAULT_STUN_SERVER);
    } else if (stun->is_array()) {
        for (const auto& u : *stun)
            if (u.is_string()) ice.stun_servers.push_back(u.get<std::string>());
    }
    auto turn = _config.find("turn");
    if (turn != _config.end() && turn->is_object()) {
        auto text = [&](const char* key) {
            auto v = turn->find(key);
            return v != turn->end() && v->is_string() ? v->get<std::string>() : std::string();
        };
        ice.turn = {text("url"), text("username"), text("credential")};
    }
    return ice;
}

SettingsWrite save_connection_settings(int port, bool upnp_ipv4_open, bool report_ipv6) {
    return write_settings([&](Json& cfg) {
        cfg["port"] = port;
        cfg["upnp_ipv4_open"] = upnp_ipv4_open;
        cfg["report_ipv6"] = report_ipv6;
        return true;
    });
}

SettingsWrite save_on_close(const std::string& value) {
    return write_settings([&](Json& cfg) {
        cfg["on_close"] = value;
        return true;
    });
}

SettingsWrite save_on_minimize(const std::string& value) {
    return write_settings([&](Json& cfg) {
        cfg["on_minimize"] = value;
        return true;
    });
}

SettingsWrite add_scan_dir(const std::string& path) {
    SettingsWrite w = write_settings([&](Json& cfg) {
        auto it = cfg.find("scan_dirs");
        if (it != cfg.end() && it->is_array())
            for (const auto& d : *it)
                if (d.is_string() && d.get_ref<const std::string&>() == path) return false;
        if (it == cfg.end() || !it->is_array()) cfg["scan_dirs"] = Json::array();
        cfg["scan_dirs"].push_back(path);
        return true;
    });
    if (w.changed) w.value = path;
    return w;
}

SettingsWrite remove_scan_dir(std::size_t index) {
    std::string path;
    SettingsWrite w = write_settings([&](Json& cfg) {
        auto it = cfg.find("scan_dirs");
        if (it == cfg.end() || !it->is_array() || index >= it->size()) return false;
        const Json& entry = (*it)[index];
        path = entry.is_string() ? entry.get<std::string>() : entry.dump();
        it->erase(it->begin() + static_cast<std::ptrdiff_t>(index));
        return true;
    });
    w.value = std::move(path);
    return w;
}

}  // namespace pagora
