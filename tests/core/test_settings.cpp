// Typed settings: each key's default and type rule, and the writers' saves.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/config.h"
#include "core/setting_value.h"
#include "core/settings.h"
#include "core/startup.h"
#include "fixtures.h"

using namespace pagora;

// A setting is one declaration: it gives the defaults (in the order declared, keys without a
// default left out), the type check, the reader and the writer.
TEST(Settings, OneDeclarationFeedsDefaultsCheckReaderAndWriter) {
    pagora::testing::ScopedConfig config;
    SettingList list;
    const Setting<NumberOrZero> seen{list, "seen", std::nullopt};
    const Setting<Text> name{list, "name", "anonymous"};
    const Setting<Flag> shown{list, "shown", false};
    EXPECT_EQ(defaults_of(list).dump(), R"({"name":"anonymous","shown":false})");
    EXPECT_EQ(type_problem(list, Json{{"name", 1}, {"seen", "x"}}), "seen is not a whole number");
    EXPECT_EQ(type_problem(list, Json{{"name", "n"}, {"other", 1}}), std::nullopt);

    replace_config(Json::object());
    EXPECT_EQ(seen.get(), 0);
    EXPECT_EQ(name.get(), "anonymous");
    EXPECT_FALSE(shown.get());
    Json cfg = Json{{"kept", 1}};
    name.put(cfg, "n");
    seen.put(cfg, 3);
    shown.put(cfg, true);
    EXPECT_EQ(cfg.dump(), R"({"kept":1,"name":"n","seen":3,"shown":true})");
    replace_config(cfg);
    EXPECT_EQ(seen.get(), 3);
    EXPECT_EQ(name.get(), "n");
    EXPECT_TRUE(shown.get());

    // The program's own: the defaults of a new file, then the kept external port.
    std::vector<std::string> keys;
    for (const DeclaredSetting* s : program_settings()) keys.push_back(s->key());
    EXPECT_EQ(keys, (std::vector<std::string>{"scan_dirs", "room_id", "port", "host", "upnp_ipv4_open", "report_ipv6",
                                              "on_close", "on_minimize", "firebase", "stun_servers", "turn",
                                              "upnp_external_port", "upnp_internal_ports",
                                              "upnp_external_ports"}));
}

TEST(Settings, PortReadsAsAnInteger) {
    pagora::testing::ScopedConfig config;
    const std::vector<std::pair<Json, int>> cases = {
        {Json::object(), DEFAULT_PORT},
        {Json{{"port", 9000}}, 9000},
        {Json{{"port", " 8766 "}}, 8766},
        {Json{{"port", "+80"}}, 80},
        {Json{{"port", 80.9}}, 80},
        {Json{{"port", true}}, 1},
    };
    for (const auto& [cfg, want] : cases) {
        replace_config(cfg);
        EXPECT_EQ(setting_port(), want) << cfg.dump();
    }
    for (const Json& bad : {Json("eighty"), Json(""), Json("8_0"), Json::array(), Json(nullptr), Json(1e12)}) {
        replace_config(Json{{"port", bad}});
        EXPECT_THROW(setting_port(), std::invalid_argument) << bad.dump();
    }
}

TEST(Settings, KeptExternalPort) {
    pagora::testing::ScopedConfig config;
    const std::vector<std::pair<Json, int>> cases = {
        {Json::object(), 0},
        {Json{{"upnp_external_port", nullptr}}, 0},
        {Json{{"upnp_external_port", false}}, 0},
        {Json{{"upnp_external_port", ""}}, 0},
        {Json{{"upnp_external_port", 0}}, 0},
        {Json{{"upnp_external_port", 50321}}, 50321},
        {Json{{"upnp_external_port", "50321"}}, 50321},
    };
    for (const auto& [cfg, want] : cases) {
        replace_config(cfg);
        EXPECT_EQ(setting_upnp_external_port(), want) << cfg.dump();
    }
    for (const Json& bad : {Json("port"), Json(1.5), Json::array({1})}) {
        replace_config(Json{{"upnp_external_port", bad}});
        EXPECT_THROW(setting_upnp_external_port(), std::invalid_argument) << bad.dump();
    }
}

// The recorded ports of this installation's mappings, the server ports they led to and the
// external ports they were added on: an older file without the keys has none; only ports count,
// and only the most recent few.
TEST(Settings, RecordedPortsOfTheMappings) {
    pagora::testing::ScopedConfig config;
    std::vector<int> many;
    for (int p = 9000; p < 9020; ++p) many.push_back(p);
    static_assert(UPNP_INTERNAL_PORTS_KEPT == 8 && UPNP_EXTERNAL_PORTS_KEPT == 8);
    const std::vector<std::pair<std::string, std::function<std::vector<int>()>>> keys = {
        {"upnp_internal_ports", setting_upnp_internal_ports}, {"upnp_external_ports", setting_upnp_external_ports}};
    for (const auto& [key, read] : keys) {
        const std::vector<std::pair<Json, std::vector<int>>> cases = {
            {Json::object(), {}},
            {Json{{"upnp_external_port", 50321}}, {}},
            {Json{{key, nullptr}}, {}},
            {Json{{key, 8765}}, {}},
            {Json{{key, {8765, 8766}}}, {8765, 8766}},
            {Json{{key, Json::array({0, 8765, -1, 70000, "8766", 1.5, 65535})}}, {8765, 65535}},
            {Json{{key, many}}, {9012, 9013, 9014, 9015, 9016, 9017, 9018, 9019}},
        };
        for (const auto& [cfg, want] : cases) {
            replace_config(cfg);
            EXPECT_EQ(read(), want) << cfg.dump();
        }
    }
    replace_config(Json{{"upnp_internal_ports", {8765}}});
    EXPECT_EQ(setting_upnp_external_ports(), std::vector<int>{});
}

TEST(Settings, TextsFlagsAndListenHost) {
    pagora::testing::ScopedConfig config;
    replace_config(Json::object());
    EXPECT_EQ(setting_listen_host(), "::");
    EXPECT_TRUE(setting_upnp_ipv4_open());
    EXPECT_TRUE(setting_report_ipv6());
    EXPECT_EQ(setting_on_close(), "exit");
    EXPECT_EQ(setting_on_minimize(), "minimize");
    EXPECT_EQ(setting_room_id(), "");
    replace_config(Json{{"host", "127.0.0.1"},
                    {"upnp_ipv4_open", false},
                    {"report_ipv6", 0},
                    {"on_close", "tray"},
                    {"on_minimize", 5},
                    {"room_id", "r"},
                    {"scan_dirs", {"/a", 3, "/b"}}});
    EXPECT_EQ(setting_listen_host(), "127.0.0.1");
    EXPECT_FALSE(setting_upnp_ipv4_open());
    EXPECT_FALSE(setting_report_ipv6());
    EXPECT_EQ(setting_on_close(), "tray");
    EXPECT_EQ(setting_on_minimize(), "minimize");  // not text: the default
    EXPECT_EQ(setting_room_id(), "r");
    EXPECT_EQ(setting_scan_dirs(), (std::vector<std::string>{"/a", "/b"}));
    for (const char* h : {"0.0.0.0", ""}) {
        replace_config(Json{{"host", h}});
        EXPECT_EQ(setting_listen_host(), "::") << h;
    }
}

TEST(Settings, FirebaseTexts) {
    pagora::testing::ScopedConfig config;
    struct Case {
        Json cfg;
        std::string api_key, database_url;
    };
    const std::vector<Case> cases = {
        {Json::object(), "", ""},
        {Json{{"firebase", Json::object()}}, "", ""},
        {Json{{"firebase", "x"}}, "", ""},
        {Json{{"firebase", {{"database_url", "https://db.example/"}}}}, "", "https://db.example/"},
        {Json{{"firebase", {{"api_key", "k"}, {"database_url", 5}}}}, "k", ""},
    };
    for (const auto& c : cases) {
        replace_config(c.cfg);
        const auto fb = setting_firebase();
        EXPECT_EQ(fb.api_key, c.api_key) << c.cfg.dump();
        EXPECT_EQ(fb.database_url, c.database_url) << c.cfg.dump();
    }
}

TEST(Settings, IceServersAsStored) {
    pagora::testing::ScopedConfig config;
    struct Case {
        Json cfg;
        std::vector<std::string> stun;
        std::string url, username, credential;
    };
    const std::vector<Case> cases = {
        {Json::object(), {DEFAULT_STUN_SERVER}, "", "", ""},
        {Json{{"stun_servers", "stun:a"}}, {}, "", "", ""},
        {Json{{"stun_servers", {"stun:a", 1, "stun:b"}}}, {"stun:a", "stun:b"}, "", "", ""},
        {Json{{"turn", "turn:t"}}, {DEFAULT_STUN_SERVER}, "", "", ""},
        {Json{{"turn", {{"url", 1}, {"username", "u"}}}}, {DEFAULT_STUN_SERVER}, "", "u", ""},
        {Json{{"turn", {{"url", "turn:t"}, {"username", "u"}, {"credential", "c"}}}}, {DEFAULT_STUN_SERVER},
         "turn:t", "u", "c"},
    };
    for (const auto& c : cases) {
        replace_config(c.cfg);
        const IceSettings ice = setting_ice_servers();
        EXPECT_EQ(ice.stun_servers, c.stun) << c.cfg.dump();
        EXPECT_EQ(ice.turn.url, c.url) << c.cfg.dump();
        EXPECT_EQ(ice.turn.username, c.username) << c.cfg.dump();
        EXPECT_EQ(ice.turn.credential, c.credential) << c.cfg.dump();
    }
    replace_config(Json{{"scan_dirs", "/a"}});
    EXPECT_TRUE(setting_scan_dirs().empty());
}

TEST(Settings, WritersSaveAndKeepAFailedChangeInMemory) {
    pagora::testing::TempDir dir;
    pagora::testing::ScopedConfig config(Json{{"scan_dirs", {"/a"}}}, dir / "pagora_config.json");

    EXPECT_FALSE(add_scan_dir("/a").changed);
    SettingsWrite w = add_scan_dir("/b");
    EXPECT_TRUE(w.changed && w.saved());
    EXPECT_EQ(load_config(CONFIG_PATH)["scan_dirs"], Json({"/a", "/b"}));
    w = remove_scan_dir(0);
    EXPECT_EQ(w.value, "/a");
    EXPECT_FALSE(remove_scan_dir(5).changed);
    EXPECT_TRUE(save_connection_settings(9001, false, true).saved());
    const Json file = load_config(CONFIG_PATH);
    EXPECT_EQ(file["scan_dirs"], Json({"/b"}));
    EXPECT_EQ(file["port"], 9001);
    EXPECT_EQ(file["upnp_ipv4_open"], false);
    EXPECT_TRUE(save_upnp_external_port(50321).saved());
    EXPECT_EQ(load_config(CONFIG_PATH)["upnp_external_port"], 50321);
    EXPECT_EQ(setting_upnp_external_port(), 50321);
    EXPECT_TRUE(save_upnp_mapping(50322, {8765, 8766}, {50321, 50322}).saved());
    EXPECT_EQ(load_config(CONFIG_PATH)["upnp_external_port"], 50322);
    EXPECT_EQ(load_config(CONFIG_PATH)["upnp_internal_ports"], Json({8765, 8766}));
    EXPECT_EQ(load_config(CONFIG_PATH)["upnp_external_ports"], Json({50321, 50322}));
    EXPECT_EQ(setting_upnp_internal_ports(), (std::vector<int>{8765, 8766}));
    EXPECT_EQ(setting_upnp_external_ports(), (std::vector<int>{50321, 50322}));
    EXPECT_TRUE(save_upnp_recorded_ports({8766, 8767}, {50322}).saved());
    EXPECT_EQ(load_config(CONFIG_PATH)["upnp_internal_ports"], Json({8766, 8767}));
    EXPECT_EQ(load_config(CONFIG_PATH)["upnp_external_ports"], Json({50322}));
    EXPECT_EQ(load_config(CONFIG_PATH)["upnp_external_port"], 50322);

    CONFIG_PATH = dir / "missing" / "pagora_config.json";
    w = save_on_close("tray");
    EXPECT_TRUE(w.changed);
    EXPECT_FALSE(w.saved());
    EXPECT_EQ(setting_on_close(), "tray");
}
