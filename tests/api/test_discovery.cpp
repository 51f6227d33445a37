#include <gtest/gtest.h>

#include "api/discovery.h"
#include "core/addresses.h"
#include "core/json_text.h"
#include "fixtures.h"

using namespace pagora;

TEST(Nonces, ReuseExpiryAndPruning) {
    double now = 5000;
    NonceTables t([&] { return now; });
    std::string a = t.nonce_for("10.0.0.2");
    EXPECT_EQ(a.size(), 22u);
    now += 30;
    EXPECT_EQ(t.nonce_for("10.0.0.2"), a);         // same sender within a minute
    EXPECT_NE(t.nonce_for("10.0.0.3"), a);         // another sender
    EXPECT_NE(t.nonce_for(""), t.nonce_for(""));   // no requester: always fresh
    now += 31;
    std::string b = t.nonce_for("10.0.0.2");
    EXPECT_NE(b, a);                               // 61 s later: a new one
    now = 5000 + 300;
    EXPECT_TRUE(t.consume(a));                     // valid up to its expiry, inclusive
    EXPECT_FALSE(t.consume(a));                    // single use
    std::string c = t.nonce_for("10.0.0.9");
    now += 1;
    (void)c;
    // A used nonce is not reused for its sender.
    std::string d = t.nonce_for("10.0.0.4");
    EXPECT_TRUE(t.consume(d));
    EXPECT_NE(t.nonce_for("10.0.0.4"), d);
    // Expired nonces are refused and pruned when the next one is issued.
    now += 1000;
    EXPECT_FALSE(t.consume(c));
    t.nonce_for("");
    EXPECT_EQ(t.nonce_count(), 1u);
    EXPECT_LE(t.recent_count(), 1u);
}

TEST(Nonces, TablesAreCappedOldestFirst) {
    // Fresh nonces only (every data-channel connection info asks without a requester), and
    // reuse entries for ever new addresses, all within their lifetimes.
    double now = 5000;
    NonceTables t([&] { return now; });
    const std::string first = t.nonce_for("");
    const std::string first_ip = t.nonce_for("10.0.0.1");
    std::string last;
    for (std::size_t i = 0; i < NONCE_TABLE_MAX + 50; ++i) last = t.nonce_for("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    EXPECT_EQ(t.nonce_count(), NONCE_TABLE_MAX);
    EXPECT_EQ(t.recent_count(), NONCE_TABLE_MAX);
    EXPECT_FALSE(t.consume(first));     // the oldest went first
    EXPECT_NE(t.nonce_for("10.0.0.1"), first_ip);
    EXPECT_TRUE(t.consume(last));       // the newest are kept
}

TEST(Discovery, ProbeMatching) {
    for (auto p : {"FOLIVO_DISCOVER", "FOLIVO_DISCOVER\n", "  FOLIVO_DISCOVER \t\r\n"})
        EXPECT_TRUE(is_discovery_probe(p)) << p;
    for (auto p : {"folivo_discover", "xFOLIVO_DISCOVER", "FOLIVO_DISCOVE", "FOLIVO_DISCOVER!", ""})
        EXPECT_FALSE(is_discovery_probe(p)) << p;
}

TEST(Discovery, DatagramJsonForm) {
    Json info = Json::object();
    info["service"] = "folivo";
    info["name"] = "ホスト😀";
    info["port"] = 8765;
    info["ok"] = true;
    EXPECT_EQ(json_ascii_spaced(info),
              R"({"service": "folivo", "name": "\u30db\u30b9\u30c8\ud83d\ude00", "port": 8765, "ok": true})");
}

TEST(Discovery, ConnectionInfoFields) {
    AddressEnv env;
    env.ipv4_target = "127.0.0.1";
    env.ipv6_target = "::1";
    set_address_env(env);
    pagora::testing::ScopedConfig config(Json{{"port", "8766"}, {"room_id", "room"}});
    Json info = _connection_info();
    std::vector<std::string> keys;
    for (auto& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"service", "name", "room_id", "host", "port", "ipv6", "ipv4_global",
                                              "ipv4_port", "reg_nonce", "cert_fingerprint"}));
    EXPECT_EQ(info["host"], "127.0.0.1");
    EXPECT_EQ(info["port"], 8766);
    EXPECT_EQ(info["ipv6"], "");
    EXPECT_EQ(info["ipv4_global"], "");
    EXPECT_EQ(info["ipv4_port"], 0);
    EXPECT_EQ(info["room_id"], "room");
    replace_config(Json{{"port", "eighty"}});
    EXPECT_THROW(_connection_info(), std::invalid_argument);
    set_address_env(AddressEnv{});
}
