// Names and texts fixed from outside the code: what users set or keep, what the phone app,
// the browser and the home router read. Each says why it cannot change; everything else in
// the program is ours to rename.
#pragma once

#include <string_view>

namespace pagora {

// --- set by users (their scripts and shortcuts name them; see the README) ---
// The application folder, where settings, tokens and the certificate live.
inline constexpr const char* APP_DIR_ENV = "QUILLON_APP_DIR";
// The single-instance port; with APP_DIR_ENV it lets several instances run side by side.
inline constexpr const char* IPC_PORT_ENV = "QUILLON_IPC_PORT";
// "1": start the server and go to the tray at once (login scripts set it).
inline constexpr const char* AUTOSTART_ENV = "QUILLON_AUTOSTART";

// --- test hooks (the test suites and the README name them) ---
// The identity service's base URL (scheme, host and port).
inline constexpr const char* IDENTITY_URL_ENV = "PAGORA_IDENTITY_URL";
// A PEM file of CAs trusted in place of the system's; verification stays on.
inline constexpr const char* CA_FILE_ENV = "PAGORA_CA_FILE";
// The address monitor's wait between cycles, in milliseconds.
inline constexpr const char* MONITOR_CYCLE_ENV = "PAGORA_MONITOR_CYCLE_MS";

// --- kept by users: existing installations hold them ---
// The configuration file in the application folder.
inline constexpr const char* CONFIG_FILE_NAME = "pagora_config.json";
// The devices the program makes itself, stored in users' configurations under these ids.
inline constexpr const char* BROWSER_DEVICE_ID = "browser-local";
inline constexpr const char* LEGACY_DEVICE_ID = "legacy-device";
// The viewer's token cookie, which browsers keep for a year.
inline constexpr const char* TOKEN_COOKIE = "pg_token";

// --- read by peers ---
// The phone app's LAN discovery probe, and the service name it looks for in the answer and
// in the data channel's status.
inline constexpr std::string_view DISCOVERY_PROBE = "FOLIVO_DISCOVER";
inline constexpr const char* SERVICE_NAME = "folivo";
// The description of our port mappings: routers list it, and the program knows its own
// mappings by it, also those a previous version made.
inline constexpr const char* MAPPING_DESCRIPTION = "Quillon";

}  // namespace pagora
