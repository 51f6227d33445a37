// Typed access to the program's configuration record. Each setting is declared once, in
// settings.cpp (key, type rule, default; setting_value.h), and that declaration gives the
// defaults of a new file, the type check of a loaded one, and the readers and writers here.
// Only core/ touches `_config` and its lock; the device registry in api/ changes the
// "devices" object through change_config.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pagora {

inline constexpr int DEFAULT_PORT = 8765;
inline constexpr const char* DEFAULT_HOST = "0.0.0.0";

// What the window's two option menus store.
inline constexpr const char* ON_CLOSE_EXIT = "exit";
inline constexpr const char* ON_CLOSE_TRAY = "tray";
inline constexpr const char* ON_MINIMIZE_MINIMIZE = "minimize";
inline constexpr const char* ON_MINIMIZE_TRAY = "tray";

// What a writer did. `changed` is false when there was nothing to change; `value` is what
// it removed, where that matters; `save_error` is the reason a save failed ("" when the
// file was written). A change whose save failed stays in force in memory.
struct SettingsWrite {
    bool changed = false;
    std::string value;
    std::string save_error;
    bool saved() const { return save_error.empty(); }
};

// Reads the configuration file (load_config) and makes it the program's record.
void load_settings();

// The server's port: DEFAULT_PORT when missing; a stored number, true/false (1/0) or a
// whole number written as text read as that integer. Throws std::invalid_argument for
// anything else.
int setting_port();
// The listening host as configured ("0.0.0.0" when missing or not text).
std::string setting_host();
// The address the server listens on: the dual-stack "::" for "0.0.0.0" or "", else the host.
std::string setting_listen_host();
// The two router options; true when missing, JSON truth otherwise.
bool setting_upnp_ipv4_open();
bool setting_report_ipv6();
// The router's external port kept from the last successful port mapping: 0 when missing,
// null, false, 0 or ""; a stored whole number (or one written as text) as that integer.
// Throws std::invalid_argument for any other value.
int setting_upnp_external_port();
// The server ports that this installation's router mappings have led to (upnp_internal_ports),
// the most recent last: at most UPNP_INTERNAL_PORTS_KEPT, none when missing. A mapping of ours
// to one of them is this installation's; one to any other port is another instance's.
inline constexpr std::size_t UPNP_INTERNAL_PORTS_KEPT = 8;
std::vector<int> setting_upnp_internal_ports();
// The external ports on which this installation's router mappings were added and may still be
// (upnp_external_ports), the most recent last: at most UPNP_EXTERNAL_PORTS_KEPT, none when
// missing. A pass that has taken its port removes the others that the router shows are ours.
inline constexpr std::size_t UPNP_EXTERNAL_PORTS_KEPT = 8;
std::vector<int> setting_upnp_external_ports();
// "exit" or "tray" (anything else is kept in the file and acts as "exit").
std::string setting_on_close();
// "minimize" or "tray" (anything else acts as "minimize").
std::string setting_on_minimize();
// The room id ("" when missing or not text).
std::string setting_room_id();
// The registered library folders (text entries of `scan_dirs`, in order).
std::vector<std::string> setting_scan_dirs();

// The realtime database chosen in the `firebase` object: its texts `api_key` and
// `database_url`, each "" when missing or not text (and both "" when `firebase` is not an
// object). Values are given as written, without trimming.
struct FirebaseSettings {
    std::string api_key;
    std::string database_url;
};
FirebaseSettings setting_firebase();

// The STUN and TURN servers for remote access. `stun_servers`: the text entries of the
// list as written (the one default STUN URL when the key is missing). `turn`: its texts
// `url`, `username` and `credential`, each "" when missing or not text.
struct TurnSettings {
    std::string url, username, credential;
};
struct IceSettings {
    std::vector<std::string> stun_servers;
    TurnSettings turn;
};
IceSettings setting_ice_servers();

// Writers: each changes the record and saves the whole file (change_config).
SettingsWrite save_connection_settings(int port, bool upnp_ipv4_open, bool report_ipv6);
SettingsWrite save_on_close(const std::string& value);
// Stores the router's external port (upnp_external_port).
SettingsWrite save_upnp_external_port(int port);
// Stores the kept external port and the recorded ports of this installation's mappings
// (upnp_external_port, upnp_internal_ports, upnp_external_ports) in one save.
SettingsWrite save_upnp_mapping(int external_port, const std::vector<int>& internal_ports,
                                const std::vector<int>& external_ports);
// Stores the recorded ports alone (upnp_internal_ports, upnp_external_ports) in one save.
SettingsWrite save_upnp_recorded_ports(const std::vector<int>& internal_ports, const std::vector<int>& external_ports);
SettingsWrite save_on_minimize(const std::string& value);
// Appends a folder unless the very same text is registered.
SettingsWrite add_scan_dir(const std::string& path);
// Removes the folder at `index`; `value` is its text. Nothing changes without such an entry.
SettingsWrite remove_scan_dir(std::size_t index);

}  // namespace pagora
