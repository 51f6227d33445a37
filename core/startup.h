// Start-up: the program's folders, resources, fixed paths and program-wide constants.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace pagora {

namespace fs = std::filesystem;

// Exit statuses of the process.
inline constexpr int EXIT_STATUS_OK = 0;
inline constexpr int EXIT_STATUS_STARTUP_FAILED = 1;

inline constexpr int DEFAULT_SINGLE_INSTANCE_PORT = 18765;

// Where the RAR extractor is looked for first; then `unar` in the program folder.
inline constexpr const char* RAR_EXTRACTOR_FIXED_PATH = "/usr/bin/unar";
inline constexpr const char* RAR_EXTRACTOR_NAME = "unar";
inline constexpr const char* RAR_LISTER_NAME = "lsar";

// A failure that ends start-up with exit status 1.
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Fixed during start-up on the main thread, read afterwards by any thread without locks.
// TRAY_AVAILABLE: whether the program can show a tray icon (the window sets it); whether a
// tray runs is asked each time the window is to go there.
extern bool TRAY_AVAILABLE;
extern std::string UNRAR_PATH;
extern bool UNRAR_AVAILABLE;
extern fs::path CONFIG_PATH;
extern fs::path ICON_PATH;
extern fs::path TRAY_ICON_PATH;
extern int SINGLE_INSTANCE_PORT;
extern fs::path TLS_DIR;
extern fs::path CERT_PATH;
extern fs::path KEY_PATH;
extern std::string HELP_HTML;

// The folder holding the running executable.
fs::path program_dir();

// The application folder: QUILLON_APP_DIR when set and not empty (created with its
// parents at every call), else the program folder. Throws StartupError when the folder
// cannot be created.
fs::path _app_dir();

// The program folder joined with the parts, in order.
template <typename... Parts>
fs::path _resource_path(const Parts&... parts) {
    fs::path p = program_dir();
    ((p /= parts), ...);
    return p;
}

// The single-instance port from the text of QUILLON_IPC_PORT: a decimal whole number
// from 1 to 65535, white space around the digits allowed. Throws StartupError otherwise.
int parse_ipc_port(const std::string& text);

struct RarExtractor {
    std::string path;  // the extractor (unar); the fixed path when none was found
    bool available = false;
};

// Looks for the extractor at `fixed_path`, then for `unar` in `program_folder`. An
// extractor counts only when its lister (lsar) stands beside it.
RarExtractor find_rar_extractor(const fs::path& fixed_path, const fs::path& program_folder);

// The lister that belongs to an extractor path.
fs::path rar_lister_for(const fs::path& extractor);

// Runs the core's start-up steps: RAR search, paths, single-instance port, help text.
// Throws StartupError on a failure that must end start-up.
void startup_core();

}  // namespace pagora
