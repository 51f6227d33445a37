// Fuzz target: the registration body (POST /api/devices/register). The input is the body;
// "@nonce" in it stands for a registration nonce just issued, so that the fuzzer reaches
// the registry with any device id and name.
//
// Properties: the answer is 200 with a new pending record, or the error that names the
// body's fault (400, or 403 for a nonce that is not a valid one); the configuration file
// written by the registration parses and has no value the program could not load back; the
// log line names the device without control characters.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/devices.h"
#include "api/discovery.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/startup.h"
#include "core/text.h"
#include "fixtures.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace pagora;

// The registry before each input: the browser device only.
const Json& initial_config() {
    static const Json& cfg = *new Json([] {
        Json c = DEFAULT_CONFIG();
        c["room_id"] = "fuzzroom";
        c["devices"] = {{BROWSER_DEVICE_ID, {{"name", BROWSER_DEVICE_NAME}, {"token", "browser-token"},
                                             {"status", "approved"}}}};
        return c;
    }());
    return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static testing::TempDir folder;
    CONFIG_PATH = folder / CONFIG_FILE_NAME;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    replace_config(initial_config());
    std::error_code ec;
    std::filesystem::remove(CONFIG_PATH, ec);

    const std::string nonce = _nonce_tables.nonce_for("");
    std::string body(reinterpret_cast<const char*>(data), size);
    if (auto at = body.find("@nonce"); at != std::string::npos) body.replace(at, 6, nonce);
    http::Request request = http::Request::make("POST", "/api/devices/register");
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    request.client_host = "127.0.0.1";

    try {
        const http::Response res = register_device(request);
        FUZZ_CHECK(res.status == 200);
        const Json answer = Json::parse(res.body);
        FUZZ_CHECK(answer["status"] == "pending", res.body);
        const Json saved = Json::parse(read_file(CONFIG_PATH));
        FUZZ_CHECK(!config_type_problem(saved), saved.dump());
        FUZZ_CHECK(saved["devices"].size() >= 1 && saved["devices"].size() <= 2, saved.dump());
        bool found = false;
        for (const auto& [id, rec] : saved["devices"].items()) {
            FUZZ_CHECK(is_valid_utf8(id) && utf8_prefix(id, DEVICE_ID_MAX) == id, id);
            if (rec.value("reg_token", "") != answer["reg_token"]) continue;
            found = true;
            FUZZ_CHECK(rec["status"] == "pending" && !rec.contains("token"), rec.dump());
            const std::string name = rec["name"].get<std::string>();
            FUZZ_CHECK(utf8_prefix(name, DEVICE_NAME_MAX) == name, name);
        }
        FUZZ_CHECK(found, saved.dump());
        FUZZ_CHECK(!_nonce_tables.consume(nonce));  // single use
    } catch (const http::HttpError& e) {
        FUZZ_CHECK(e.status == 400 || e.status == 403, e.what());
        const Json now = testing::config_now();
        FUZZ_CHECK(now == initial_config(), now.dump());
        FUZZ_CHECK(!std::filesystem::exists(CONFIG_PATH));
    }
    _nonce_tables.consume(nonce);

    for (const std::string& line : fuzz::take_log())
        for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c != 0x7f, line);
    return 0;
}
