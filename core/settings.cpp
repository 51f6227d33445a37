#include "core/settings.h"

#include <functional>
#include <mutex>

#include "core/config.h"
#include "core/setting_value.h"
#include "core/text.h"

namespace pagora {

namespace {

// The program's settings, in the order a new configuration file lists them: each one's key,
// type rule and default (nothing: a new file leaves the key out). A new setting is one line
// here, and its reader or writer below names it.
struct Declared {
    Declared() = default;
    Declared(const Declared&) = delete;
    Declared& operator=(const Declared&) = delete;

    SettingList list;
    Setting<TextList> scan_dirs{list, "scan_dirs", Json::array()};
    Setting<TextOrEmpty> room_id{list, "room_id", ""};
    Setting<Number> port{list, "port", DEFAULT_PORT};
    Setting<Text> host{list, "host", DEFAULT_HOST};
    Setting<Flag> upnp_ipv4_open{list, "upnp_ipv4_open", true};
    Setting<Flag> report_ipv6{list, "report_ipv6", true};
    Setting<Text> on_close{list, "on_close", ON_CLOSE_EXIT};
    Setting<Text> on_minimize{list, "on_minimize", ON_MINIMIZE_MINIMIZE};
    Setting<TextRecord> firebase{list, "firebase", Json::object(),
                                 {{"api_key", "database_url"}, TextRecord::Other::allowed}};
    Setting<TextList> stun_servers{list, "stun_servers", Json::array({DEFAULT_STUN_SERVER})};
    Setting<TextRecord> turn{list, "turn", Json{{"url", ""}, {"username", ""}, {"credential", ""}},
                             {{"url", "username", "credential"}}};
    Setting<NumberOrZero> upnp_external_port{list, "upnp_external_port", std::nullopt};
    Setting<PortList> upnp_internal_ports{list, "upnp_internal_ports", std::nullopt, {UPNP_INTERNAL_PORTS_KEPT}};
    Setting<PortList> upnp_external_ports{list, "upnp_external_ports", std::nullopt, {UPNP_EXTERNAL_PORTS_KEPT}};
};

const Declared& declared() {
    static const Declared& settings = *new Declared;
    return settings;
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

// Stores one setting and saves.
template <class Rule>
SettingsWrite save_setting(const Setting<Rule>& setting, const typename Rule::Value& value) {
    return write_settings([&](Json& cfg) {
        setting.put(cfg, value);
        return true;
    });
}

}  // namespace

const SettingList& program_settings() { return declared().list; }

void load_settings() { replace_config(load_config()); }

int setting_port() { return declared().port.get(); }

std::string setting_host() { return declared().host.get(); }

std::string setting_listen_host() {
    const std::string h = setting_host();
    return (h == "0.0.0.0" || h.empty()) ? "::" : h;
}

bool setting_upnp_ipv4_open() { return declared().upnp_ipv4_open.get(); }
bool setting_report_ipv6() { return declared().report_ipv6.get(); }
int setting_upnp_external_port() { return declared().upnp_external_port.get(); }
std::vector<int> setting_upnp_internal_ports() { return declared().upnp_internal_ports.get(); }
std::vector<int> setting_upnp_external_ports() { return declared().upnp_external_ports.get(); }

std::string setting_on_close() { return declared().on_close.get(); }
std::string setting_on_minimize() { return declared().on_minimize.get(); }
std::string setting_room_id() { return declared().room_id.get(); }
std::vector<std::string> setting_scan_dirs() { return declared().scan_dirs.get(); }

FirebaseSettings setting_firebase() {
    const auto fb = declared().firebase.get();
    return {fb.at("api_key"), fb.at("database_url")};
}

IceSettings setting_ice_servers() {
    const Declared& s = declared();
    std::lock_guard lock(_config_lock);  // both from the same record
    IceSettings ice;
    ice.stun_servers = s.stun_servers.get();
    const auto turn = s.turn.get();
    ice.turn = {turn.at("url"), turn.at("username"), turn.at("credential")};
    return ice;
}

SettingsWrite save_connection_settings(int port, bool upnp_ipv4_open, bool report_ipv6) {
    const Declared& s = declared();
    return write_settings([&](Json& cfg) {
        s.port.put(cfg, port);
        s.upnp_ipv4_open.put(cfg, upnp_ipv4_open);
        s.report_ipv6.put(cfg, report_ipv6);
        return true;
    });
}

SettingsWrite save_on_close(const std::string& value) { return save_setting(declared().on_close, value); }

SettingsWrite save_upnp_external_port(int port) { return save_setting(declared().upnp_external_port, port); }

SettingsWrite save_upnp_mapping(int external_port, const std::vector<int>& internal_ports,
                                const std::vector<int>& external_ports) {
    const Declared& s = declared();
    return write_settings([&](Json& cfg) {
        s.upnp_external_port.put(cfg, external_port);
        s.upnp_internal_ports.put(cfg, internal_ports);
        s.upnp_external_ports.put(cfg, external_ports);
        return true;
    });
}

SettingsWrite save_upnp_recorded_ports(const std::vector<int>& internal_ports, const std::vector<int>& external_ports) {
    const Declared& s = declared();
    return write_settings([&](Json& cfg) {
        s.upnp_internal_ports.put(cfg, internal_ports);
        s.upnp_external_ports.put(cfg, external_ports);
        return true;
    });
}

SettingsWrite save_on_minimize(const std::string& value) { return save_setting(declared().on_minimize, value); }

SettingsWrite add_scan_dir(const std::string& path) {
    const char* key = declared().scan_dirs.key();
    SettingsWrite w = write_settings([&](Json& cfg) {
        auto it = cfg.find(key);
        if (it != cfg.end() && it->is_array())
            for (const auto& d : *it)
                if (d.is_string() && d.get_ref<const std::string&>() == path) return false;
        if (it == cfg.end() || !it->is_array()) cfg[key] = Json::array();
        cfg[key].push_back(path);
        return true;
    });
    if (w.changed) w.value = path;
    return w;
}

SettingsWrite remove_scan_dir(std::size_t index) {
    std::string path;
    const char* key = declared().scan_dirs.key();
    SettingsWrite w = write_settings([&](Json& cfg) {
        auto it = cfg.find(key);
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
