// The host's addresses: the IPv6 choice among the address table's entries, the kernel's
// table, the loopback lookups and the report setting, and the IPv4 classification.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/addresses.h"
#include "core/config.h"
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
