#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/settings.h"
#include "core/log_queue.h"
#include "core/startup.h"
#include "fixtures.h"

namespace pagora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ConfigTest : public ::testing::Test {
protected:
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string text() const { return read_file(path); }
    void drain_log() {
        while (_log_queue.try_take()) {}
    }
    TempDir tmp;
    fs::path path = tmp.path() / "pagora_config.json";
};

const std::regex kToken("^[A-Za-z0-9_-]{43}$");
const std::regex kRoom("^[A-Za-z0-9_-]{32}$");
const std::regex kTime("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$");

TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesThemExactly) {
    const Json rec = load_config(path);
    const Json& dev = rec["devices"]["browser-local"];
    const std::string token = dev["token"], room = rec["room_id"], at = dev["registered_at"];
    EXPECT_TRUE(std::regex_match(token, kToken));
    EXPECT_TRUE(std::regex_match(room, kRoom));
    EXPECT_TRUE(std::regex_match(at, kTime));
    EXPECT_EQ(rec["devices"].size(), 1u);

    const std::string golden =
        "{\n"
        "  \"scan_dirs\": [],\n"
        "  \"room_id\": \"" + room + "\",\n"
        "  \"port\": 8765,\n"
        "  \"host\": \"0.0.0.0\",\n"
        "  \"upnp_ipv4_open\": true,\n"
        "  \"report_ipv6\": true,\n"
        "  \"on_close\": \"exit\",\n"
        "  \"on_minimize\": \"minimize\",\n"
        "  \"firebase\": {},\n"
        "  \"stun_servers\": [\n"
        "    \"stun:stun.l.google.com:19302\"\n"
        "  ],\n"
        "  \"turn\": {\n"
        "    \"url\": \"\",\n"
        "    \"username\": \"\",\n"
        "    \"credential\": \"\"\n"
        "  },\n"
        "  \"devices\": {\n"
        "    \"browser-local\": {\n"
        "      \"name\": \"PC ブラウザ（ローカル）\",\n"
        "      \"token\": \"" + token + "\",\n"
        "      \"status\": \"approved\",\n"
        "      \"registered_at\": \"" + at + "\"\n"
        "    }\n"
        "  }\n"
        "}";
    EXPECT_EQ(text(), golden);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Loading again changes nothing.
    const std::string before = text();
    EXPECT_EQ(load_config(path), rec);
    EXPECT_EQ(text(), before);
}

TEST_F(ConfigTest, PortAloneIsCompletedInTheDefaultsOrder) {
    write(R"({"port": 9999})");
    const Json rec = load_config(path);
    EXPECT_EQ(rec["port"], 9999);
    std::vector<std::string> keys;
    const Json written = Json::parse(text());
    for (const auto& [k, v] : written.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"port", "scan_dirs", "room_id", "host", "upnp_ipv4_open",
                                              "report_ipv6", "on_close", "on_minimize", "firebase",
                                              "stun_servers", "turn", "devices"}));
}

TEST_F(ConfigTest, AskBecomesExitInMemoryOnly) {
    const std::string original =
        R"({"on_close": "ask", "on_minimize": "ask", "room_id": "r", "devices": {"browser-local": {"token": "t", "status": "approved"}}})";
    write(original);
    const Json rec = load_config(path);
    EXPECT_EQ(rec["on_close"], "exit");
    EXPECT_EQ(rec["on_minimize"], "minimize");
    EXPECT_EQ(text(), original);
}

TEST_F(ConfigTest, Migrations) {
    struct Case {
        const char* name;
        std::string file;
        bool saved;
        std::vector<std::string> devices;  // in order
        bool token_kept;
    };
    const std::vector<Case> cases = {
        {"legacy token", R"({"token": "old-secret", "room_id": "r"})", true, {"legacy-device", "browser-local"}, false},
        {"empty legacy token", R"({"token": "", "room_id": "r"})", true, {"browser-local"}, false},
        {"null legacy token", R"({"token": null, "room_id": "r"})", true, {"browser-local"}, false},
        {"token beside devices", R"({"token": "x", "room_id": "r", "devices": {"browser-local": {"token": "b"}}})", false, {"browser-local"}, true},
        {"devices without browser", R"({"room_id": "r", "devices": {}})", true, {"browser-local"}, false},
        {"null room id", R"({"room_id": null, "devices": {"browser-local": {"token": "b"}}})", true, {"browser-local"}, false},
        {"empty room id", R"({"room_id": "", "devices": {"browser-local": {"token": "b"}}})", true, {"browser-local"}, false},
        {"firebase text", R"({"firebase": "x", "room_id": "r", "devices": {"browser-local": {"token": "b"}}})", false, {"browser-local"}, false},
        {"firebase list", R"({"firebase": [1], "room_id": "r", "devices": {"browser-local": {"token": "b"}}})", false, {"browser-local"}, false},
        {"old credentials", R"({"username": "u", "password": "p", "room_id": "r", "devices": {"browser-local": {"token": "b"}}})", false, {"browser-local"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        const Json rec = load_config(path);
        EXPECT_EQ(text() != c.file, c.saved);
        std::vector<std::string> ids;
        for (const auto& [id, d] : rec["devices"].items()) ids.push_back(id);
        EXPECT_EQ(ids, c.devices);
        EXPECT_EQ(rec.contains("token"), c.token_kept);
        EXPECT_TRUE(rec["firebase"].is_object());
        EXPECT_FALSE(rec.contains("username"));
        EXPECT_FALSE(rec.contains("password"));
        EXPECT_TRUE(rec["room_id"].is_string() && !rec["room_id"].get<std::string>().empty());
        if (c.saved) {
            EXPECT_EQ(Json::parse(text()), rec);
        }
    }
    // The migrated device keeps the old token, with the program's own name.
    write(R"({"token": "old-secret"})");
    const Json rec = load_config(path);
    EXPECT_EQ(rec["devices"]["legacy-device"]["token"], "old-secret");
    EXPECT_EQ(rec["devices"]["legacy-device"]["name"], "移行済み端末（旧トークン）");
    EXPECT_EQ(rec["devices"]["legacy-device"]["status"], "approved");
    // A non-empty room id is never replaced.
    write(R"({"room_id": "keep-me"})");
    EXPECT_EQ(load_config(path)["room_id"], "keep-me");
}

TEST_F(ConfigTest, JapaneseAndUnknownKeysRoundTrip) {
    write(R"({"room_id": "r", "extra": {"a": [1, 2]}, "scan_dirs": ["/本棚/漫画"], "devices": {"browser-local": {"name": "私の電話", "token": "b"}}})");
    Json rec = load_config(path);
    save_config(rec, path);
    EXPECT_NE(text().find("私の電話"), std::string::npos);
    EXPECT_NE(text().find("/本棚/漫画"), std::string::npos);
    EXPECT_EQ(text().find("\\u"), std::string::npos);
    EXPECT_EQ(load_config(path), rec);
}

TEST_F(ConfigTest, DamagedFileIsKeptAsideAndDefaultsUsed) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{\"port\": 80,"},
        {"not an object", "[1, 2]"},
        {"invalid UTF-8", "{\"room_id\": \"\xff\xfe\"}"},
        {"devices not an object", R"({"devices": [1]})"},
        {"port not a number", R"({"port": "eighty"})"},
        {"scan_dirs not text", R"({"scan_dirs": [1]})"},
        {"device token not text", R"({"devices": {"x": {"token": 5}}})"},
        {"legacy token not text", R"({"token": 12345})"},
        {"flag not boolean", R"({"report_ipv6": "yes"})"},
        {"nested past the depth limit", R"({"port": 80, "x": )" + std::string(64, '[') + std::string(64, ']') + "}"},
        {"half a million levels", "{\"x\": " + std::string(500000, '[') + std::string(500000, ']') + "}"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path p = dir.path() / "pagora_config.json";
        std::ofstream(p, std::ios::binary) << content;
        drain_log();
        const Json rec = load_config(p);
        EXPECT_EQ(rec["port"], 8765);
        EXPECT_TRUE(rec["devices"].contains("browser-local"));
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("pagora_config.json.broken-", 0) == 0) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(std::regex_match(kept[0].filename().string(),
                                     std::regex(R"(pagora_config\.json\.broken-\d{8}-\d{6})")));
        EXPECT_EQ(read_file(kept[0]), content);
        const auto line = _log_queue.try_take();
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->rfind("[警告]", 0), 0u);
        EXPECT_NE(line->find(kept[0].string()), std::string::npos);
        EXPECT_EQ(Json::parse(read_file(p)), rec);
    }
}

// A port stored as number-like text keeps the file (its devices and room id) and reads as
// that number.
TEST_F(ConfigTest, PortWrittenAsTextKeepsTheFile) {
    write(R"({"port": " 8766 ", "room_id": "room", "devices": {"phone": {"token": "t", "status": "approved"}}})");
    drain_log();
    const Json rec = load_config(path);
    EXPECT_EQ(rec["room_id"], "room");
    EXPECT_TRUE(rec["devices"].contains("phone"));
    EXPECT_FALSE(_log_queue.try_take().has_value());
    pagora::testing::ScopedConfig config(rec);
    EXPECT_EQ(setting_port(), 8766);
}

TEST(ConfigTypeProblem, AnyValueGetsAnAnswer) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"{}", std::nullopt},
        {R"({"port": 80, "devices": {"x": {"name": "n"}}})", std::nullopt},
        {"12", "the top level is not an object"},
        {"[1]", "the top level is not an object"},
        {"null", "the top level is not an object"},
        {R"("text")", "the top level is not an object"},
        {R"({"devices": {"x": 1}})", "device x is not an object"},
        {R"({"turn": []})", "turn is not an object"},
        // Each key's type rule.
        {R"({"scan_dirs": ["/a", 1]})", "scan_dirs is not a list of text"},
        {R"({"scan_dirs": "/a"})", "scan_dirs is not a list of text"},
        {R"({"room_id": 5})", "room_id is not text"},
        {R"({"room_id": null, "token": 0})", std::nullopt},
        {R"({"port": " 8080 "})", std::nullopt},
        {R"({"port": 80.5})", "port is not a whole number"},
        {R"({"port": true})", "port is not a whole number"},
        {R"({"host": 1})", "host is not text"},
        {R"({"on_close": null})", "on_close is not text"},
        {R"({"on_minimize": ["tray"]})", "on_minimize is not text"},
        {R"({"upnp_ipv4_open": 1})", "upnp_ipv4_open is not true or false"},
        {R"({"report_ipv6": null})", "report_ipv6 is not true or false"},
        {R"({"firebase": "x"})", std::nullopt},
        {R"({"firebase": {"api_key": 1}})", "firebase.api_key is not text"},
        {R"({"firebase": {"api_key": "k", "database_url": null, "other": 1}})", "firebase.database_url is not text"},
        {R"({"stun_servers": ["stun:a", 2]})", "stun_servers is not a list of text"},
        {R"({"stun_servers": []})", std::nullopt},
        {R"({"turn": {"url": "turn:t", "credential": 5}})", "turn.credential is not text"},
        {R"({"turn": {}})", std::nullopt},
        {R"({"upnp_external_port": 50321})", std::nullopt},
        {R"({"upnp_external_port": "50321"})", "upnp_external_port is not a whole number"},
        {R"({"upnp_internal_ports": [8765, 0]})", std::nullopt},
        {R"({"upnp_internal_ports": [8765, "8766"]})", "upnp_internal_ports is not a list of whole numbers"},
        {R"({"upnp_internal_ports": 8765})", "upnp_internal_ports is not a list of whole numbers"},
        {R"({"upnp_external_ports": [50321]})", std::nullopt},
        {R"({"upnp_external_ports": [50321, null]})", "upnp_external_ports is not a list of whole numbers"},
        {R"({"token": 5})", "token is not text"},
        {R"({"devices": {"x": {"token": 5}}})", "devices.x.token is not text"},
        // Several problems: the first setting in the order of a new file is named.
        {R"({"upnp_external_port": "x", "scan_dirs": [1]})", "scan_dirs is not a list of text"},
        {R"({"on_close": 1, "report_ipv6": "yes"})", "report_ipv6 is not true or false"},
    };
    for (const auto& [text, problem] : cases) EXPECT_EQ(config_type_problem(Json::parse(text)), problem) << text;
}

TEST_F(ConfigTest, ByteOrderMarkIsAccepted) {
    write("\xEF\xBB\xBF{\"port\": 9000, \"room_id\": \"r\", \"devices\": {\"browser-local\": {\"token\": \"b\"}}}");
    EXPECT_EQ(load_config(path)["port"], 9000);
}

TEST_F(ConfigTest, FailedSaveReportsTheErrorAndLeavesNoTemporaryFile) {
    // A target that cannot be replaced: a folder with something in it.
    const fs::path target = tmp.path() / "occupied";
    fs::create_directories(target / "inside");
    EXPECT_THROW(save_config(DEFAULT_CONFIG(), target), std::system_error);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_EQ(e.path().filename(), "occupied");
}

// The program's record, saved to CONFIG_PATH by change_config.
class ProgramConfigTest : public ConfigTest {
protected:
    void TearDown() override { set_config_save_hook(nullptr); }
    static Json record() { return pagora::testing::config_now(); }
    pagora::testing::ScopedConfig config_scope{
        Json{{"port", 8765}, {"devices", {{"browser-local", {{"token", "b"}, {"status", "approved"}}}}}}, path};
};

TEST_F(ProgramConfigTest, ChangesAreInForceAtOnceAndSavedOrReported) {
    const auto before = device_records();
    // Nothing changed: nothing written.
    EXPECT_FALSE(change_config([](Json&) { return false; }));
    EXPECT_FALSE(fs::exists(path));
    // A change that throws before it changes anything is not saved.
    EXPECT_THROW(change_config([](Json&) -> bool { throw std::invalid_argument("no"); }), std::invalid_argument);
    EXPECT_FALSE(fs::exists(path));

    EXPECT_TRUE(change_config([](Json& cfg) {
        cfg["devices"]["phone"] = Json{{"name", "電話"}, {"status", "pending"}};
        return true;
    }));
    EXPECT_EQ(Json::parse(text()), record());
    EXPECT_EQ(text(), config_text(record()));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A snapshot taken earlier stays as it was; the new one has the change.
    EXPECT_FALSE(before->contains("phone"));
    EXPECT_EQ((*device_records())["phone"]["name"], "電話");

    // A save that fails: the change is in force and reaches the file with the next save.
    CONFIG_PATH = tmp.path() / "missing" / "pagora_config.json";
    EXPECT_THROW(change_config([](Json& cfg) {
                     cfg["port"] = 9001;
                     return true;
                 }),
                 ConfigSaveError);
    EXPECT_EQ(record()["port"], 9001);
    CONFIG_PATH = path;
    EXPECT_EQ(Json::parse(text())["port"], 8765);
    EXPECT_TRUE(change_config([](Json& cfg) {
        cfg["on_close"] = "tray";
        return true;
    }));
    EXPECT_EQ(Json::parse(text())["port"], 9001);
    EXPECT_EQ(Json::parse(text()), record());
}

TEST_F(ProgramConfigTest, ReadersDoNotWaitForAStalledSave) {
    // The save stalls until the readers below have finished (or, if they could not finish,
    // until the bound ends it and the test fails).
    std::mutex m;
    std::condition_variable cv;
    bool in_save = false, readers_done = false, released_by_readers = false;
    set_config_save_hook([&] {
        std::unique_lock lk(m);
        in_save = true;
        cv.notify_all();
        released_by_readers = cv.wait_for(lk, std::chrono::seconds(30), [&] { return readers_done; });
    });
    std::thread writer([] {
        change_config([](Json& cfg) {
            cfg["devices"]["phone"] = Json{{"status", "approved"}, {"token", "T"}};
            return true;
        });
    });
    {
        std::unique_lock lk(m);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return in_save; }));
    }
    const bool seen = (*device_records())["phone"]["token"] == "T";
    const Json copy = record();
    {
        std::lock_guard lk(m);
        readers_done = true;
    }
    cv.notify_all();
    writer.join();
    EXPECT_TRUE(released_by_readers);
    EXPECT_TRUE(seen);
    EXPECT_EQ(copy["devices"]["phone"]["token"], "T");
    EXPECT_EQ(Json::parse(text())["devices"]["phone"]["token"], "T");
}

TEST_F(ProgramConfigTest, ConcurrentChangesLoseNothingAndTheFileAlwaysParses) {
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done) {
            try {
                const Json parsed = Json::parse(read_file(path));
                if (!parsed.is_object()) ++bad_reads;
            } catch (const std::system_error&) {
                // not written yet
            } catch (...) {
                ++bad_reads;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                change_config([&](Json& cfg) {
                    cfg["devices"]["dev-" + std::to_string(t) + "-" + std::to_string(i)] =
                        Json{{"name", "端末"}, {"status", "pending"}};
                    return true;
                });
        });
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads, 0);
    const Json on_disk = Json::parse(text());
    EXPECT_EQ(on_disk["devices"].size(), 101u);
    EXPECT_EQ(on_disk, record());
    EXPECT_EQ(*device_records(), on_disk["devices"]);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().filename(), "pagora_config.json");
}

}  // namespace
}  // namespace pagora
