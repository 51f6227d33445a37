// Fuzz target: the configuration file. The input is the file's bytes.
//
// Properties: load_config gives a record with no value of a type the program cannot use,
// with the browser device and a room id; a file it cannot use is kept aside under a
// ".broken-" name with its bytes unchanged, and the log says so; loading again what the
// first load left behind gives the same record (a load never leaves a file that the next
// load rejects or changes). config_type_problem takes any JSON value. The bounded reader
// reads what nlohmann's own reading reads, the same members in the same order (a repeated key
// in its first place with its last value), unless the text is nested past its depth limit.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/atomic_file.h"
#include "core/bounded_json.h"
#include "core/config.h"
#include "fixtures.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace pagora;
namespace fs = std::filesystem;

void clear_folder(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static testing::TempDir& folder = *new testing::TempDir;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const fs::path path = folder / CONFIG_FILE_NAME;
    clear_folder(folder.path());
    std::ofstream(path, std::ios::binary) << bytes;

    const Json parsed = Json::parse(bytes, nullptr, false);
    if (!parsed.is_discarded()) (void)config_type_problem(parsed);
    const JsonRead read = read_json(bytes, {bytes.size()});
    if (read)
        FUZZ_CHECK(!parsed.is_discarded() && *read.value == parsed);  // ordered: == compares the order too
    else  // nlohmann's own parse takes a NUL byte for the end of its input; the reader refuses it
        FUZZ_CHECK(parsed.is_discarded() || read.failure->problem == JsonProblem::too_deep ||
                       bytes.find('\0') != std::string::npos,
                   read.failure->describe());

    const Json first = load_config(path);
    FUZZ_CHECK(first.is_object());
    FUZZ_CHECK(!config_type_problem(first), first.dump(-1, ' ', false, Json::error_handler_t::replace));
    FUZZ_CHECK(first["devices"].contains(BROWSER_DEVICE_ID));
    FUZZ_CHECK(first["room_id"].is_string() && !first["room_id"].get<std::string>().empty());

    bool kept_aside = false;
    for (const auto& e : fs::directory_iterator(folder.path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind(std::string(CONFIG_FILE_NAME) + ".broken-", 0) != 0) continue;
        kept_aside = true;
        FUZZ_CHECK(read_file(e.path()) == bytes, name);
    }
    bool warned = false;
    for (const std::string& line : fuzz::take_log()) warned |= line.rfind("[警告]", 0) == 0;
    FUZZ_CHECK(kept_aside == warned);

    const Json second = load_config(path);
    FUZZ_CHECK(second == first, first.dump(-1, ' ', false, Json::error_handler_t::replace));
    FUZZ_CHECK(fuzz::take_log().empty());
    return 0;
}
