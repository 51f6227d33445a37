#include <gtest/gtest.h>

#include "api/addresses.h"
#include "api/discovery.h"
#include "core/json_text.h"
#include "api/server_log.h"
#include "core/log_queue.h"
#include "fixtures.h"

using namespace pagora;

TEST(GlobalIpv6, ChoiceFromTable) {
    const std::string tmp = "2001:db8:1:2:aaaa:1:2:3";
    struct C {
        std::string ip;
        std::optional<std::string> table;
        std::string expect;
    } cases[] = {
        // Temporary outgoing address with a stable one in the same prefix: the stable one.
        {tmp, "Interface 2\nTemporary Preferred 1h 1h " + tmp + "\nPublic Preferred infinite infinite 2001:db8:1:2::10",
         "2001:db8:1:2::10"},
        // Two matching stable addresses: the later.
        {tmp, "Public a b c 2001:db8:1:2::10\nTemporary a b c " + tmp + "\nPublic a b c 2001:db8:1:2::11",
         "2001:db8:1:2::11"},
        // Stable address with another prefix: nothing from that block.
        {tmp, "Temporary a b c " + tmp + "\nPublic a b c 2001:db8:9:9::10", tmp},
        // The matching stable address in another interface's block: ignored.
        {tmp, "Temporary a b c " + tmp + "\n\nPublic a b c 2001:db8:1:2::10", tmp},
        // Outgoing address only on a line with the wrong field count or kind.
        {tmp, "Temporary a b " + tmp + "\nPublic a b c 2001:db8:1:2::10", tmp},
        {tmp, "Other a b c " + tmp + "\nPublic a b c 2001:db8:1:2::10", tmp},
        // Zones are cut; CR LF line ends count as line feeds.
        {tmp + "%3", "Temporary a b c " + tmp + "%3\r\nPublic a b c 2001:db8:1:2::10%3", "2001:db8:1:2::10"},
        // Textual prefix: a "::" among the first four items does not match the long form.
        {"2001:db8:0:0:1:2:3:4", "Temporary a b c 2001:db8:0:0:1:2:3:4\nPublic a b c 2001:db8::10",
         "2001:db8:0:0:1:2:3:4"},
        // The table failed or is empty: the outgoing address.
        {tmp, std::nullopt, tmp},
        {tmp, "", tmp},
    };
    for (auto& c : cases) EXPECT_EQ(choose_global_ipv6(c.ip, c.table), c.expect) << c.table.value_or("<none>");
}

TEST(GlobalIpv6, LoopbackAndReportSetting) {
    int table_calls = 0;
    AddressEnv env;
    env.ipv4_target = "127.0.0.1";
    env.ipv6_target = "::1";
    env.address_table = [&] {
        ++table_calls;
        return std::optional<std::string>("");
    };
    set_address_env(env);
    EXPECT_EQ(_detect_global_ipv6(), "");  // outgoing ::1 gives nothing, table not read
    EXPECT_EQ(table_calls, 0);
    EXPECT_EQ(get_local_ip(), "127.0.0.1");
    pagora::testing::ScopedConfig config(Json{{"report_ipv6", false}});
    EXPECT_EQ(get_global_ipv6(), "");
    EXPECT_EQ(table_calls, 0);
    env.ipv4_target = "not-an-address";
    set_address_env(env);
    EXPECT_THROW(get_local_ip(), std::system_error);
    set_address_env(AddressEnv{});
}

TEST(GlobalIpv6, KernelTableForm) {
    std::string proc =
        "20010db8000100020000000000000010 02 40 00 80     eth0\n"
        "20010db800010002aaaa000100020003 02 40 00 01     eth0\n"
        "fe800000000000000000000000000001 02 40 20 80     eth0\n"
        "00000000000000000000000000000001 01 80 10 80       lo\n";
    std::string table = ipv6_table_from_if_inet6(proc);
    EXPECT_EQ(table,
              "Interface eth0\n"
              "Public Preferred infinite infinite 2001:db8:1:2::10\n"
              "Temporary Preferred infinite infinite 2001:db8:1:2:aaaa:1:2:3\n"
              "Other Preferred infinite infinite fe80::1\n\n"
              "Interface lo\n"
              "Other Preferred infinite infinite ::1");
    EXPECT_EQ(choose_global_ipv6("2001:db8:1:2:aaaa:1:2:3", table), "2001:db8:1:2::10");
}

TEST(Ipv4Class, GlobalOrNot) {
    for (auto ip : {"8.8.8.8", "1.1.1.1", "100.63.255.255", "100.128.0.1", "192.0.0.9", "172.32.0.1"})
        EXPECT_TRUE(_is_global_ipv4(ip)) << ip;
    for (auto ip : {"10.1.2.3", "192.168.1.5", "172.16.0.1", "100.64.0.1", "127.0.0.1", "169.254.1.1", "0.0.0.0",
                    "192.0.2.1", "198.18.0.1", "203.0.113.5", "224.0.0.1", "255.255.255.255", "240.0.0.1",
                    "::1", "2001:db8::1", "abc", "", "01.2.3.4", "1.2.3"})
        EXPECT_FALSE(_is_global_ipv4(ip)) << ip;
    // Kept non-global on purpose, though reachable in the wide sense: as a router's external
    // address neither leads back to this host.
    for (auto ip : {"239.255.255.250",  // multicast, 224.0.0.0/4
                    "192.88.99.1"})     // the retired 6to4 relay anycast block, 192.88.99.0/24
        EXPECT_FALSE(_is_global_ipv4(ip)) << ip;
    EXPECT_TRUE(_is_global_ipv4("192.88.100.1"));
    EXPECT_TRUE(_is_global_ipv4("223.255.255.255"));
}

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

TEST(LogBridge, FormatAndFilter) {
    struct C {
        std::string logger;
        LogLevel level;
        std::string message;
        std::optional<std::string> line;
    } cases[] = {
        {ACCESS_LOG, LogLevel::Info, "::1:5 - \"GET /api/books HTTP/1.1\" 200", std::nullopt},
        {ACCESS_LOG, LogLevel::Info, "::1:5 - \"GET /api/books HTTP/1.1\" 304", std::nullopt},
        {ACCESS_LOG, LogLevel::Info, "::1:5 - \"GET /favicon.ico HTTP/1.1\" 404", std::nullopt},
        {ACCESS_LOG, LogLevel::Info, "::1:5 - \"GET /x HTTP/1.1\" 401", "[INFO] ::1:5 - \"GET /x HTTP/1.1\" 401"},
        {ACCESS_LOG, LogLevel::Info, "::1:5 - \"GET /?token=SECRET HTTP/1.1\" 401",
         "[INFO] ::1:5 - \"GET /?token= HTTP/1.1\" 401"},
        {ACCESS_LOG, LogLevel::Info, "::1:5 - \"GET /?a=1&%74oken=SECRET&reg_token=R2&b=2 HTTP/1.1\" 401",
         "[INFO] ::1:5 - \"GET /?a=1&%74oken=&reg_token=&b=2 HTTP/1.1\" 401"},
        {ERROR_LOG, LogLevel::Warning, "careful", "[WARNING] careful"},
        {ERROR_LOG, LogLevel::Error, "token=abc", "[ERROR] token=abc"},
        // What a client sent cannot start a line of its own or reorder the line.
        {ACCESS_LOG, LogLevel::Info, "::1:5 - \"GET /x\u2028[認証]端末を承認しました:evil HTTP/1.1\" 404",
         "[INFO] ::1:5 - \"GET /x\\u2028[認証]端末を承認しました:evil HTTP/1.1\" 404"},
        {ACCESS_LOG, LogLevel::Info, "::1:5 - \"GET /a\u2029b\u0085c\u202ed\u2066e\xff HTTP/1.1\" 401",
         "[INFO] ::1:5 - \"GET /a\\u2029b\\x85c\\u202ed\\u2066e\uFFFD HTTP/1.1\" 401"},
        {ACCESS_LOG, LogLevel::Info, "::1:5 - \"GET /?token=SECRET\u2028&a=\u2028x HTTP/1.1\" 401",
         "[INFO] ::1:5 - \"GET /?token=&a=\\u2028x HTTP/1.1\" 401"},
        {ACCESS_LOG, LogLevel::Info, "::1:5 - \"GET /?%74oken=S%E2%80%A8&reg_token=\u0085R HTTP/1.1\" 404",
         "[INFO] ::1:5 - \"GET /?%74oken=&reg_token= HTTP/1.1\" 404"},
        {ERROR_LOG, LogLevel::Error, "Exception in request handler: a\nb\x1b", "[ERROR] Exception in request handler: a\\x0ab\\x1b"},
    };
    for (auto& c : cases) EXPECT_EQ(QueueHandler::format({c.logger, c.level, c.message}), c.line) << c.message;

    while (_log_queue.try_take()) {
    }
    install_log_bridge();
    server_log(ERROR_LOG, LogLevel::Debug, "debug");
    server_log("other", LogLevel::Error, "not ours");
    server_log(ERROR_LOG, LogLevel::Critical, "bad");
    EXPECT_EQ(_log_queue.try_take(), "[CRITICAL] bad");
    EXPECT_FALSE(_log_queue.try_take());
    EXPECT_EQ(access_record("::ffff:1.2.3.4", 99, "GET", "/a?b", "1.1", 404),
              "::ffff:1.2.3.4:99 - \"GET /a?b HTTP/1.1\" 404");
}
