/*
 * Turns the environment and the place of the running executable into the program-wide paths, port,
 * extractor choice and help text. startup_core drives it in one pass: the extractor search comes
 * first, then the paths, the port and the help page. The globals are assigned as it goes, so a
 * StartupError midway leaves the earlier ones set and the later ones at their initial values.
 */
#include "core/startup.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/product.h"
#include "core/text.h"

namespace pagora {

bool TRAY_AVAILABLE = false;
std::string UNRAR_PATH = RAR_EXTRACTOR_FIXED_PATH;
bool UNRAR_AVAILABLE = false;
fs::path CONFIG_PATH;
fs::path ICON_PATH;
fs::path TRAY_ICON_PATH;
int SINGLE_INSTANCE_PORT = DEFAULT_SINGLE_INSTANCE_PORT;
fs::path TLS_DIR;
fs::path CERT_PATH;
fs::path KEY_PATH;
std::string HELP_HTML;

fs::path program_dir() {
    std::error_code ec;
    // The kernel keeps this link to the running executable, so the folder does not depend on the
    // working directory or argv[0].
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw StartupError("cannot find the program's own file: " + ec.message());
    return exe.parent_path();
}

fs::path _app_dir() {
    const char* env = std::getenv(APP_DIR_ENV);
    if (env && *env) {
        fs::path dir(env);
        std::error_code ec;
        fs::create_directories(dir, ec);
        // create_directories reports no error for a folder that already exists, so repeated calls
        // pass.
        if (ec || !fs::is_directory(dir))
            throw StartupError("cannot create the application folder " + dir.string());
        return dir;
    }
    return program_dir();
}

int parse_ipc_port(const std::string& text) {
    const std::string_view digits = trim_ascii(text);
    int value = 0;
    const auto* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // from_chars stops at the first character it cannot use: "80a" gives 80 with ptr short of the
    // end and is refused. The emptiness test must stay ahead of front().
    if (digits.empty() || ec != std::errc() || ptr != end || digits.front() == '-' ||
        digits.front() == '+')
        throw StartupError("QUILLON_IPC_PORT is not a whole number: \"" + text + "\"");
    if (value < 1 || value > 65535)
        throw StartupError("QUILLON_IPC_PORT is not a TCP port: " + text);
    return value;
}

fs::path rar_lister_for(const fs::path& extractor) {
    return extractor.parent_path() / RAR_LISTER_NAME;
}

namespace {

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    // X_OK also succeeds on a folder that may be entered, hence the regular-file test.
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

bool extractor_usable(const fs::path& p) {
    return is_executable_file(p) && is_executable_file(rar_lister_for(p));
}

}  // namespace

RarExtractor find_rar_extractor(const fs::path& fixed_path, const fs::path& program_folder) {
    if (extractor_usable(fixed_path)) return {fixed_path.string(), true};
    const fs::path local = program_folder / RAR_EXTRACTOR_NAME;
    if (extractor_usable(local)) return {fs::absolute(local).string(), true};
    return {fixed_path.string(), false};
}

void startup_core() {
    const RarExtractor rar = find_rar_extractor(RAR_EXTRACTOR_FIXED_PATH, program_dir());
    UNRAR_PATH = rar.path;
    UNRAR_AVAILABLE = rar.available;

    CONFIG_PATH = _app_dir() / CONFIG_FILE_NAME;
    ICON_PATH = _resource_path("assets", "icon", "app_icon.ico");
    TRAY_ICON_PATH = _resource_path("assets", "icon", "tray_icon.png");
    const char* port = std::getenv(IPC_PORT_ENV);
    // A variable that is set but empty reaches parse_ipc_port and ends start-up, whereas _app_dir
    // treats an empty one as unset.
    SINGLE_INSTANCE_PORT = port ? parse_ipc_port(port) : DEFAULT_SINGLE_INSTANCE_PORT;
    TLS_DIR = _app_dir();
    CERT_PATH = TLS_DIR / "server.crt";
    KEY_PATH = TLS_DIR / "server.key";

    const fs::path help = _resource_path("help.html");
    // A missing help page leaves this empty and start-up goes on; one that exists but cannot be
    // read ends it.
    HELP_HTML.clear();
    std::error_code ec;
    if (fs::exists(help, ec)) {
        std::string text;
        try {
            text = read_file(help);
        } catch (const std::system_error& e) {
            throw StartupError(std::string("cannot read help.html: ") + e.what());
        }
        if (!is_valid_utf8(text)) throw StartupError("help.html is not valid UTF-8");
        HELP_HTML = std::move(text);
    }
}

}  // namespace pagora
