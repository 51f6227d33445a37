// The IPv4 port-mapping strategy over a scripted router: every branch, its requests in order
// and its log lines. Answers are those a real router daemon gave.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/addresses.h"
#include "fixtures.h"
#include "reachability/ipv4_strategy.h"
#include "reachability/router_http.h"
#include "reachability/run_check.h"
#include "router_fakes.h"

using namespace pagora;
using namespace pagora::reachability;
using pagora::testing::drain_log;
using pagora::testing::router_data;

namespace {

const std::string LAN = "192.168.77.2";
const int PORT = 8765;

std::string ok() { return router_data("soap-AddPortMapping-ok.xml"); }
std::string f718() { return router_data("soap-AddPortMapping-718.xml"); }
std::string f606() { return router_data("soap-AddPortMapping-606.xml"); }
std::string f714() { return router_data("soap-GetSpecificPortMappingEntry-714.xml"); }
std::string foreign_entry() { return router_data("soap-GetSpecificPortMappingEntry-foreign.xml"); }
std::string own_entry() {
    std::string e = router_data("soap-GetSpecificPortMappingEntry-ok.xml");
    e.replace(e.find("45001"), 5, std::to_string(PORT));
    return e;
}
std::string ext_answer(const std::string& ip) {
    std::string e = router_data("soap-GetExternalIPAddress.xml");
    e.replace(e.find("11.77.0.2"), 9, ip);
    return e;
}

int number_in(const std::string& args, const std::string& tag) {
    const auto at = args.find("<" + tag + ">");
    return at == std::string::npos ? -1 : std::stoi(args.substr(at + tag.size() + 2));
}

struct FakeRouter : Ipv4Router {
    WanService service{"http://198.18.0.1:5000/ctl/IPConn", "urn:schemas-upnp-org:service:WANIPConnection:2"};
    std::string external = router_data("soap-GetExternalIPAddress.xml");
    // Answers by external port and lease; by default every port is accepted and ours.
    std::function<std::string(int, int)> add = [](int, int) { return ok(); };
    std::function<std::string(int)> entry = [](int) { return own_entry(); };
    std::function<void(const std::string&)> fail;  // throws for an action, when set
    std::pair<std::string, int> pcp{"", 0};
    bool open = true;
    int kept = 0;
    // The recorded answers' stale mapping of ours leads to 45001, a server port of an earlier run.
    std::vector<int> served = {45001};
    bool kept_broken = false;
    bool save_fails = false;
    std::vector<std::string> calls;
    std::vector<int> saves;
    std::function<void()> on_request = [] {};  // before each SOAP request and PCP exchange

    WanService discover() override {
        calls.push_back("Discover");
        return service;
    }
    std::string soap(const std::string& url, const std::string& stype, const std::string& action,
                     const std::string& args) override {
        EXPECT_EQ(url, service.url);
        EXPECT_EQ(stype, service.service_type);
        on_request();
        if (fail) fail(action);
        const int p = number_in(args, "NewExternalPort");
        if (action == "GetExternalIPAddress") {
            calls.push_back("Ext");
            return external;
        }
        if (action == "AddPortMapping") {
            EXPECT_EQ(args, add_mapping_args(p, PORT, LAN, number_in(args, "NewLeaseDuration")));
            calls.push_back("Add " + std::to_string(p) + " " + std::to_string(number_in(args, "NewLeaseDuration")));
            return add(p, number_in(args, "NewLeaseDuration"));
        }
        EXPECT_EQ(args, mapping_key_args(p));
        if (action == "DeletePortMapping") {
            calls.push_back("Del " + std::to_string(p));
            return router_data("soap-DeletePortMapping-ok.xml");
        }
        calls.push_back("Get " + std::to_string(p));
        return entry(p);
    }
    std::pair<std::string, int> pcp_map(const std::string& gw, const std::string& ip, int port) override {
        on_request();
        calls.push_back("Pcp " + gw + " " + ip + " " + std::to_string(port));
        return pcp;
    }
    bool ipv4_open() override { return open; }
    int kept_port() override {
        if (kept_broken) throw std::invalid_argument("invalid upnp_external_port: \"x\"");
        return kept;
    }
    std::vector<int> internal_ports() override { return served; }
    std::vector<int> external_ports() override { return added; }
    void save_mapping(int p, const std::vector<int>& internal, const std::vector<int>& external) override {
        if (save_fails) throw std::runtime_error("disk full");
        saves.push_back(p);
        kept = p;
        served = internal;
        added = external;
    }
    void save_recorded_ports(const std::vector<int>& internal, const std::vector<int>& external) override {
        if (save_fails) throw std::runtime_error("disk full");
        served = internal;
        added = external;
    }
    bool port_served_here(int) override { return false; }
    std::vector<std::string> take_calls() { return std::exchange(calls, {}); }
    std::vector<int> added;
};

// An answer of GetSpecificPortMappingEntry for a mapping to `client`:`internal`.
std::string entry_for(const std::string& client, int internal, const std::string& description) {
    std::string e = router_data("soap-GetSpecificPortMappingEntry-ok.xml");  // 192.168.77.2:45001, Quillon
    e.replace(e.find(">45001<"), 7, ">" + std::to_string(internal) + "<");
    e.replace(e.find(">192.168.77.2<"), 14, ">" + client + "<");
    e.replace(e.find(">Quillon<"), 9, ">" + description + "<");
    return e;
}

std::string text_in(const std::string& args, const std::string& tag) {
    const auto at = args.find("<" + tag + ">");
    if (at == std::string::npos) return "";
    const auto from = at + tag.size() + 2;
    return args.substr(from, args.find("</" + tag + ">", from) - from);
}

// A router that keeps its mappings as a router daemon (miniupnpd) does: an add for a port held
// for another client is refused with 718, while an add by the client that holds it replaces its
// entry in place without a fault, whatever internal port and description the entry had; a
// delete frees the port and a lookup answers with the entry. Several instances of the program
// (each with its own configuration and server port) and other programs may share one host and
// one table; `listening` holds the TCP ports served on that host. The program cuts a request
// short when its run ends during it (run_check.h): a request during which a RunCheck of the
// test's says no is done by the router, but its answer is lost.
struct Held {
    std::string client;
    int internal = 0;
    std::string description;
    bool operator==(const Held&) const = default;
};
void PrintTo(const Held& h, std::ostream* os) { *os << h.client << ":" << h.internal << " " << h.description; }
using MappingTable = std::map<int, Held>;

struct TableRouter : Ipv4Router {
    explicit TableRouter(std::shared_ptr<MappingTable> t,
                         std::shared_ptr<std::set<int>> on_host = std::make_shared<std::set<int>>())
        : table(std::move(t)), listening(std::move(on_host)) {}
    std::shared_ptr<MappingTable> table;
    std::shared_ptr<std::set<int>> listening;
    // Whether the line lets a port be mapped at all (else 718 without an entry, as on a MAP-E
    // line outside its band).
    std::function<bool(int)> usable = [](int) { return true; };
    int kept = 0;
    std::vector<int> served;
    std::vector<std::string> calls;
    std::vector<int> saves;
    std::vector<Held> deleted;
    std::vector<int> added;
    std::function<void()> on_request = [] {};  // before each request
    std::function<void()> on_answer = [] {};   // after the router has done each SOAP request

    WanService discover() override {
        return {"http://198.18.0.1:5000/ctl/IPConn", "urn:schemas-upnp-org:service:WANIPConnection:2"};
    }
    std::string soap(const std::string&, const std::string&, const std::string& action,
                     const std::string& args) override {
        on_request();
        const std::string answer = act(action, args);
        on_answer();
        if (!router_work_wanted()) throw RouterWorkStopped();
        return answer;
    }
    std::string act(const std::string& action, const std::string& args) {
        const int p = number_in(args, "NewExternalPort");
        if (action == "GetExternalIPAddress") {
            calls.push_back("Ext");
            return router_data("soap-GetExternalIPAddress.xml");
        }
        const auto held = table->find(p);
        if (action == "AddPortMapping") {
            calls.push_back("Add " + std::to_string(p) + " " + std::to_string(number_in(args, "NewLeaseDuration")));
            const Held want{text_in(args, "NewInternalClient"), number_in(args, "NewInternalPort"),
                            text_in(args, "NewPortMappingDescription")};
            if (!usable(p)) return f718();
            if (held != table->end() && held->second.client != want.client) return f718();
            (*table)[p] = want;  // new, or this client's entry updated in place
            return ok();
        }
        if (action == "DeletePortMapping") {
            calls.push_back("Del " + std::to_string(p));
            if (held == table->end()) return router_data("soap-DeletePortMapping-missing.xml");
            deleted.push_back(held->second);
            table->erase(held);
            return router_data("soap-DeletePortMapping-ok.xml");
        }
        calls.push_back("Get " + std::to_string(p));
        if (held == table->end()) return f714();
        return entry_for(held->second.client, held->second.internal, held->second.description);
    }
    std::pair<std::string, int> pcp_map(const std::string&, const std::string&, int) override {
        on_request();
        calls.push_back("Pcp");
        return {"", 0};
    }
    bool ipv4_open() override { return true; }
    int kept_port() override { return kept; }
    std::vector<int> internal_ports() override { return served; }
    std::vector<int> external_ports() override { return added; }
    void save_mapping(int p, const std::vector<int>& internal, const std::vector<int>& external) override {
        saves.push_back(p);
        kept = p;
        served = internal;
        added = external;
    }
    void save_recorded_ports(const std::vector<int>& internal, const std::vector<int>& external) override {
        served = internal;
        added = external;
    }
    bool port_served_here(int port) override { return listening->count(port) > 0; }
};

class StrategyTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_external_ipv4("", 0);
        drain_log();
    }
    void TearDown() override { set_external_ipv4("", 0); }
    std::string run() { return strategy.open(LAN, PORT); }
    std::pair<std::string, int> pair() {
        const auto e = _external_ipv4();
        return {e.ip, e.port};
    }

    std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
    Ipv4Strategy strategy{router};
};

const std::string REFUSED_TAIL =
    ")。MAP-E(v6プラス系)で利用可能ポート帯を特定できないか、UPnP追加不可のルーターの可能性（IPv6/WebRTCで接続してください）";

}  // namespace

TEST(CandidatePorts, WorkedExamples) {
    struct Case {
        int port, kept;
        std::vector<int> want;
    };
    const std::vector<Case> cases = {
        {8765, 0, {8765, 57917, 58194}},
        {8765, 50321, {8765, 51345, 52369, 49297, 57917, 58194}},
        {8765, 8765, {50749, 51773, 52797, 49725, 57917, 58194}},
        // A kept port in the high range: the derived block ports skip it and the server port.
        {8765, 57917, {8765, 50749, 51773, 52797, 49725, 58194}},
        {16000, 0, {16000, 49152, 49429}},
        {65535, 0, {65535, 50687, 50964}},
    };
    for (const auto& c : cases) EXPECT_EQ(candidate_ports(c.port, c.kept), c.want) << c.port << " " << c.kept;
}

TEST(MappingEntry, OwnershipFromTheRecordedAnswers) {
    struct Case {
        const char* what;
        std::string answer;
        bool found, mine, ours;
        bool absent = false, named = true;  // named: the entry says whose it is
    };
    const std::string stale = router_data("soap-GetSpecificPortMappingEntry-ok.xml");  // this host, port 45001
    std::string other_program = stale;
    other_program.replace(other_program.find(">Quillon<"), 9, ">Game console helper<");
    std::string no_description = stale;
    no_description.replace(no_description.find(">Quillon<"), 9, "><");
    std::string own_without_description = own_entry();
    own_without_description.replace(own_without_description.find(">Quillon<"), 9, "><");
    const std::vector<Case> cases = {
        {"this host, this port, our description", own_entry(), true, true, true},
        {"another client", foreign_entry(), true, false, false},
        // This host, another port: ours from an earlier run (the port is recorded as one this
        // installation served) when the description is ours.
        {"this host, another port, our description", stale, true, false, true},
        {"this host, another port, another program", other_program, true, false, false},
        {"this host, another port, no description", no_description, true, false, false},
        // Serves the server, but without our description it is not ours to delete.
        {"this host, this port, no description", own_without_description, true, true, false},
        {"no such entry", f714(), false, false, false, true, false},
        {"an error answer without a body", "<errorCode>HTTP500</errorCode>", false, false, false, false, false},
        {"refused", f606(), false, false, false, false, false},
        // An answer that names nothing serves as ours, and is never deleted.
        {"an answer naming nothing", "<u:GetSpecificPortMappingEntryResponse/>", true, true, false, false, false},
    };
    for (const auto& c : cases) {
        const MappingEntry e = read_mapping_entry(c.answer, LAN, PORT, {45001});
        EXPECT_EQ(e.found, c.found) << c.what;
        EXPECT_EQ(e.mine, c.mine) << c.what;
        EXPECT_EQ(e.ours, c.ours) << c.what;
        EXPECT_EQ(e.absent, c.absent) << c.what;
        EXPECT_EQ(e.named, c.named) << c.what;
    }
}

// Two instances on one host (separate folders and server ports) map through one router with
// the same description: a mapping of ours to another server port is this installation's only
// when it served that port before; else it belongs to the other instance and is left alone.
TEST(MappingEntry, AnotherServerPortIsOursOnlyWhenThisInstallationServedIt) {
    struct Case {
        const char* what;
        std::string answer;
        std::vector<int> served;
        bool mine, ours;
    };
    const std::string other_host = "192.168.77.3";
    std::string unnamed_port = entry_for(LAN, 8766, "Quillon");
    unnamed_port.replace(unnamed_port.find("<NewInternalPort>8766</NewInternalPort>"), 38, "");
    const std::vector<Case> cases = {
        {"same server port", entry_for(LAN, PORT, "Quillon"), {}, true, true},
        {"same server port, recorded too", entry_for(LAN, PORT, "Quillon"), {8766, PORT}, true, true},
        {"another server port recorded as ours", entry_for(LAN, 8766, "Quillon"), {8700, 8766}, false, true},
        {"another server port not recorded", entry_for(LAN, 8766, "Quillon"), {8700}, false, false},
        {"another server port, nothing recorded", entry_for(LAN, 8766, "Quillon"), {}, false, false},
        {"another host, a recorded port", entry_for(other_host, 8766, "Quillon"), {8766}, false, false},
        {"another host, same server port", entry_for(other_host, PORT, "Quillon"), {}, false, false},
        {"another description, a recorded port", entry_for(LAN, 8766, "Game console helper"), {8766}, false, false},
        {"another description, same server port", entry_for(LAN, PORT, "Game console helper"), {}, true, false},
        {"no server port named", unnamed_port, {8766}, true, false},
    };
    for (const auto& c : cases) {
        const MappingEntry e = read_mapping_entry(c.answer, LAN, PORT, c.served);
        EXPECT_TRUE(e.found) << c.what;
        EXPECT_EQ(e.mine, c.mine) << c.what;
        EXPECT_EQ(e.ours, c.ours) << c.what;
        // Whose it is, unless this host is named without a port.
        EXPECT_EQ(e.named, c.answer != unnamed_port) << c.what;
        EXPECT_EQ(e.internal_port, c.answer == unnamed_port ? 0 : number_in(c.answer, "NewInternalPort")) << c.what;
    }
}

// The ports recorded after a mapping: the server port last, each once, the most recent few.
TEST(InternalPortsAfter, MostRecentLastEachOnceBounded) {
    struct Case {
        std::vector<int> before;
        int port;
        std::vector<int> after;
    };
    const std::vector<Case> cases = {
        {{}, 8765, {8765}},
        {{8765}, 8765, {8765}},
        {{8765, 8766}, 8765, {8766, 8765}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 9, {2, 3, 4, 5, 6, 7, 8, 9}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 3, {1, 2, 4, 5, 6, 7, 8, 3}},
    };
    for (const auto& c : cases) EXPECT_EQ(internal_ports_after(c.before, c.port), c.after) << c.port;
}

TEST_F(StrategyTest, OptionOffSendsNothing) {
    set_external_ipv4("11.77.0.2", 8765);
    router->open = false;
    EXPECT_EQ(run(), "");
    EXPECT_TRUE(router->calls.empty());
    EXPECT_EQ(pair(), std::make_pair(std::string(), 0));
    EXPECT_TRUE(drain_log().empty());
}

TEST_F(StrategyTest, NoRouterKeepsThePairAndSearchesAgain) {
    set_external_ipv4("11.77.0.2", 8765);
    router->service = {};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(run(), "");
        EXPECT_EQ(router->take_calls(), std::vector<std::string>{"Discover"});
        EXPECT_EQ(drain_log(), std::vector<std::string>{"[IPv4] UPnP: IPv4ポート開放対応ルーターが見つかりません"});
    }
    EXPECT_EQ(pair(), std::make_pair(std::string("11.77.0.2"), 8765));
}

TEST_F(StrategyTest, ExternalAddressNotUsable) {
    struct Case {
        std::string answer;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {f606(), {"[IPv4] UPnP: 外部IP取得を拒否されました (code=606 Action not authorized)"}},
        {ext_answer("100.64.1.2"),
         {"[IPv4] グローバルでないIPv4（100.64.1.2）のため自動開放をスキップ（CGN/MAP-E回線の可能性。WebRTC/IPv6で接続してください）"}},
        {ext_answer("192.168.0.2"),
         {"[IPv4] グローバルでないIPv4（192.168.0.2）のため自動開放をスキップ（CGN/MAP-E回線の可能性。WebRTC/IPv6で接続してください）"}},
        {ext_answer(""), {}},
        {"<s:Envelope/>", {}},
    };
    for (const auto& c : cases) {
        set_external_ipv4("11.77.0.2", 8765);
        router->external = c.answer;
        EXPECT_EQ(run(), "");
        EXPECT_EQ(drain_log(), c.log);
        EXPECT_EQ(pair(), std::make_pair(std::string(), 0));
        EXPECT_FALSE(strategy.cached_service().url.empty());  // the router stays cached
    }
}

TEST_F(StrategyTest, ServerPortOpenedThenRenewedQuietly) {
    EXPECT_EQ(run(), "11.77.0.2");
    EXPECT_EQ(router->take_calls(), (std::vector<std::string>{"Discover", "Ext", "Get 8765", "Add 8765 0"}));
    EXPECT_EQ(drain_log(), std::vector<std::string>{"[IPv4] UPnP: TCPポート 8765 を自動開放しました（外部 11.77.0.2:8765）"});
    EXPECT_EQ(pair(), std::make_pair(std::string("11.77.0.2"), 8765));
    EXPECT_EQ(router->saves, std::vector<int>{8765});

    // Now the kept port: checked and deleted once in the process, then only added.
    EXPECT_EQ(run(), "11.77.0.2");
    EXPECT_EQ(router->take_calls(), (std::vector<std::string>{"Ext", "Get 8765", "Del 8765", "Add 8765 0"}));
    EXPECT_EQ(run(), "11.77.0.2");
    EXPECT_EQ(router->take_calls(), (std::vector<std::string>{"Ext", "Add 8765 0"}));
    EXPECT_TRUE(drain_log().empty());
    EXPECT_EQ(router->saves, std::vector<int>{8765});

    // After a failed call the same success is logged again.
    router->external = f606();
    run();
    router->external = router_data("soap-GetExternalIPAddress.xml");
    drain_log();
    EXPECT_EQ(run(), "11.77.0.2");
    EXPECT_EQ(drain_log(), std::vector<std::string>{"[IPv4] UPnP: TCPポート 8765 を自動開放しました（外部 11.77.0.2:8765）"});
}

TEST_F(StrategyTest, KeptPort) {
    struct Case {
        const char* what;
        std::function<std::string(int, int)> add;
        std::function<std::string(int)> entry;
        std::vector<std::string> calls;
        std::string result;
        std::vector<std::string> log;
    };
    const std::string opened = "[IPv4] UPnP: 外部ポート 50321→内部 8765 を自動開放しました（外部 11.77.0.2:50321）";
    const std::vector<Case> cases = {
        {"accepted", [](int, int) { return ok(); }, [](int) { return own_entry(); },
         {"Ext", "Get 50321", "Del 50321", "Add 50321 0"}, "11.77.0.2", {opened}},
        {"held already by this host", [](int, int) { return f718(); }, [](int) { return own_entry(); },
         {"Ext", "Get 50321", "Del 50321", "Add 50321 0", "Get 50321"}, "11.77.0.2", {opened}},
        // Without the router's word that the port serves this host it is not taken: the
        // server port follows.
        {"718 where the router keeps no entry", [](int p, int) { return p == 50321 ? f718() : ok(); },
         [](int p) { return p == 50321 ? f714() : own_entry(); },
         {"Ext", "Get 50321", "Add 50321 0", "Get 8765", "Add 8765 0"}, "11.77.0.2",
         {"[IPv4] UPnP: TCPポート 8765 を自動開放しました（外部 11.77.0.2:8765）"}},
        {"718 and the lookup refused", [](int p, int) { return p == 50321 ? f718() : ok(); },
         [](int p) { return p == 50321 ? f606() : own_entry(); },
         {"Ext", "Get 50321", "Add 50321 0", "Get 8765", "Add 8765 0"}, "11.77.0.2",
         {"[IPv4] UPnP: TCPポート 8765 を自動開放しました（外部 11.77.0.2:8765）"}},
        {"other fault at lease 0, accepted at 3600",
         [](int, int lease) { return lease == 0 ? f606() : ok(); }, [](int) { return own_entry(); },
         {"Ext", "Get 50321", "Del 50321", "Add 50321 0", "Add 50321 3600"}, "11.77.0.2", {opened}},
    };
    for (const auto& c : cases) {
        router = std::make_shared<FakeRouter>();
        router->kept = 50321;
        router->add = c.add;
        router->entry = c.entry;
        Ipv4Strategy s(router);
        s.open(LAN, PORT);  // the router search
        // A fresh strategy per case: the deletion happens once per process.
        router->kept = 50321;
        set_external_ipv4("", 0);
        drain_log();
        Ipv4Strategy fresh(router);
        router->calls.clear();
        EXPECT_EQ(fresh.open(LAN, PORT), c.result) << c.what;
        auto calls = router->take_calls();
        calls.erase(calls.begin());  // the search
        EXPECT_EQ(calls, c.calls) << c.what;
        EXPECT_EQ(drain_log(), c.log) << c.what;
    }
}

TEST_F(StrategyTest, KeptPortOfAnotherClientIsNeitherTakenNorDeleted) {
    router->kept = 50321;
    router->add = [](int p, int) { return p == 50321 ? f718() : ok(); };
    router->entry = [](int p) { return p == 50321 ? foreign_entry() : own_entry(); };
    EXPECT_EQ(run(), "11.77.0.2");
    EXPECT_EQ(router->take_calls(),
              (std::vector<std::string>{"Discover", "Ext", "Get 50321", "Get 8765", "Add 8765 0"}));
    EXPECT_EQ(pair(), std::make_pair(std::string("11.77.0.2"), 8765));
    EXPECT_EQ(router->saves, std::vector<int>{8765});
}

// Deletion needs the router's word that the mapping is ours: a lookup answered without a
// fault that names this host and our description. Both places that delete follow it: a
// candidate port (the server port here), and the kept port's once-per-process fresh add. A kept
// port the router shows held by anyone else is not even added (the router would update this
// host's entry in place); one the router says nothing of is added as before.
TEST_F(StrategyTest, DeletesOnlyAMappingTheRouterShowsIsOurs) {
    auto entry_of = [](const std::string& client, const std::string& description) {
        std::string e = router_data("soap-GetSpecificPortMappingEntry-ok.xml");  // port 45001
        e.replace(e.find(">192.168.77.2<"), 14, ">" + client + "<");
        e.replace(e.find(">Quillon<"), 9, ">" + description + "<");
        return e;
    };
    struct Case {
        const char* what;
        std::function<std::string()> lookup;
        bool deleted;
        bool held_by_another;  // the kept port is then left alone, not even added
    };
    const std::vector<Case> cases = {
        {"lookup refused", [] { return f606(); }, false, false},
        {"lookup answered without a body", [] { return std::string("<errorCode>HTTP500</errorCode>"); }, false, false},
        {"lookup timing out",
         []() -> std::string { throw RouterHttpError("Operation timed out after 5000 milliseconds"); }, false, false},
        {"no such entry", [] { return f714(); }, false, false},
        {"this host, empty description", [&] { return entry_of(LAN, ""); }, false, true},
        {"this host, another program's description", [&] { return entry_of(LAN, "Game console helper"); }, false, true},
        {"another client, our description", [&] { return entry_of("192.168.77.3", "Quillon"); }, false, true},
        {"another client", [] { return foreign_entry(); }, false, true},
        {"ours", [&] { return entry_of(LAN, "Quillon"); }, true, false},
    };
    auto deletions = [](const std::vector<std::string>& calls, int port) {
        return std::count(calls.begin(), calls.end(), "Del " + std::to_string(port));
    };
    for (const auto& c : cases) {
        router = std::make_shared<FakeRouter>();
        router->add = [](int p, int) { return p == PORT ? f718() : ok(); };
        router->entry = [&](int p) { return p == PORT ? c.lookup() : own_entry(); };
        Ipv4Strategy refused(router);
        refused.open(LAN, PORT);
        EXPECT_EQ(deletions(router->calls, PORT), c.deleted ? 1 : 0) << "718: " << c.what;

        router = std::make_shared<FakeRouter>();
        router->kept = 50321;
        router->entry = [&](int p) { return p == 50321 ? c.lookup() : own_entry(); };
        Ipv4Strategy kept(router);
        EXPECT_EQ(kept.open(LAN, PORT), "11.77.0.2") << "kept port: " << c.what;
        EXPECT_EQ(deletions(router->calls, 50321), c.deleted ? 1 : 0) << "kept port: " << c.what;
        EXPECT_EQ(std::count(router->calls.begin(), router->calls.end(), "Add 50321 0"), c.held_by_another ? 0 : 1)
            << "kept port: " << c.what;
        EXPECT_EQ(_external_ipv4().port, c.held_by_another ? PORT : 50321) << "kept port: " << c.what;
    }
    drain_log();
}

// A stop reaches the pass between its requests: once the run is no longer wanted nothing more
// is sent, nothing more is logged and nothing is cleared.
TEST_F(StrategyTest, StopEndsThePassBeforeItsNextRequest) {
    // Every port refused 718 without an entry: GetExternalIPAddress (request 1), the three
    // candidates (2 to 7, a lookup and an add each), PCP (8), then the band scan (9 on).
    struct Case {
        const char* what;
        int requests;  // the run is stopped during this request
        const char* last;
    };
    const std::vector<Case> cases = {
        {"after the external address", 1, "Ext"},
        {"between a candidate's lookup and its add", 4, "Get 57917"},
        {"during PCP", 8, "Pcp 198.18.0.1 192.168.77.2 8765"},
        {"in the band scan", 29, "Get 50336"},
    };
    for (const auto& c : cases) {
        router = std::make_shared<FakeRouter>();
        router->add = [](int, int) { return f718(); };
        router->entry = [](int) { return f714(); };
        bool wanted = true;
        int requests = 0;
        router->on_request = [&] {
            if (++requests != c.requests) return;
            wanted = false;
            drain_log();  // what came before the stop
        };
        Ipv4Strategy s(router);
        set_external_ipv4("11.77.0.2", 50321);
        drain_log();
        EXPECT_EQ(s.open(LAN, PORT, [&] { return wanted; }), "") << c.what;
        EXPECT_EQ(requests, c.requests) << c.what;
        EXPECT_EQ(router->calls.back(), c.last) << c.what;
        EXPECT_TRUE(drain_log().empty()) << c.what;
        EXPECT_EQ(pair(), std::make_pair(std::string("11.77.0.2"), 50321)) << c.what;
        EXPECT_FALSE(s.cached_service().url.empty()) << c.what;
        EXPECT_TRUE(router->saves.empty()) << c.what;
    }
    // A run no longer wanted when the pass begins sends nothing at all.
    router = std::make_shared<FakeRouter>();
    Ipv4Strategy idle(router);
    EXPECT_EQ(idle.open(LAN, PORT, [] { return false; }), "");
    EXPECT_TRUE(router->calls.empty());
}

// A stop while the last request before a line of PCP or the port-band scan is under way,
// its answer arriving after the stop: the line is not written (nothing is kept, so nothing
// is to be reported as obtained), and nothing more is sent.
TEST_F(StrategyTest, NoLineOfTheCourseAfterAStop) {
    struct Case {
        const char* what;
        std::pair<std::string, int> pcp;  // PCP's answer; port -1: none asked (a router named by host name)
        int band_port;                    // the band's port that the router takes, 0 for none
        std::string stop_during;          // the request during which the run is stopped
    };
    const std::vector<Case> cases = {
        {"PCP's port obtained", {"", 50432}, 0, "Pcp 198.18.0.1 192.168.77.2 8765"},
        {"PCP failed", {"", 0}, 0, "Pcp 198.18.0.1 192.168.77.2 8765"},
        {"band scan to begin", {"", -1}, 0, "Get 58194"},
        {"band port found", {"", -1}, 50800, "Get 50800"},
        {"band exhausted", {"", -1}, 0, "Get 51184"},
    };
    for (const auto& c : cases) {
        router = std::make_shared<FakeRouter>();
        if (c.pcp.second < 0) router->service.url = "http://router.lan:5000/ctl/IPConn";  // PCP skipped
        router->pcp = c.pcp;
        const int band_port = c.band_port;
        router->add = [band_port](int p, int) { return p == band_port ? ok() : f718(); };
        router->entry = [band_port](int p) { return p == band_port ? own_entry() : f714(); };
        // Each request takes in the lines written before it: what is left at the end was
        // written after the last request began.
        router->on_request = [] { drain_log(); };
        const auto calls = &router->calls;
        const std::string stop = c.stop_during;
        const auto keep_running = [calls, stop] { return std::find(calls->begin(), calls->end(), stop) == calls->end(); };
        Ipv4Strategy s(router);
        set_external_ipv4("11.77.0.9", 1);
        EXPECT_EQ(s.open(LAN, PORT, keep_running), "") << c.what;
        EXPECT_EQ(drain_log(), std::vector<std::string>{}) << c.what;
        ASSERT_FALSE(router->calls.empty()) << c.what;
        EXPECT_EQ(router->calls.back(), c.stop_during) << c.what;
        EXPECT_EQ(pair(), std::make_pair(std::string("11.77.0.9"), 1)) << c.what;
        EXPECT_TRUE(router->saves.empty()) << c.what;
    }
}

TEST_F(StrategyTest, CandidateHeldByAnotherClientIsNotDeleted) {
    router->add = [](int p, int) { return p == 8765 ? f718() : ok(); };
    router->entry = [](int p) { return p == 8765 ? foreign_entry() : own_entry(); };
    EXPECT_EQ(run(), "11.77.0.2");
    EXPECT_EQ(router->take_calls(),
              (std::vector<std::string>{"Discover", "Ext", "Get 8765", "Get 57917", "Add 57917 0"}));
    EXPECT_EQ(drain_log(),
              std::vector<std::string>{"[IPv4] UPnP: 外部ポート 57917→内部 8765 を自動開放しました（外部 11.77.0.2:57917）"});
}

TEST_F(StrategyTest, TryOpenPaths) {
    struct Case {
        const char* what;
        std::function<std::string(int, int)> add;
        std::function<std::string(int)> entry;
        std::vector<std::string> calls_for_8765;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"718, own entry: taken", [](int, int) { return f718(); }, [](int) { return own_entry(); },
         {"Get 8765", "Add 8765 0"}, ""},
        {"718, no entry: left alone", [](int, int) { return f718(); }, [](int) { return f714(); },
         {"Get 8765", "Add 8765 0", "Get 57917"}, "8765=NG(718)"},
        {"a stale mapping of ours: deleted, added again", [](int, int) { return f718(); },
         [](int) { return router_data("soap-GetSpecificPortMappingEntry-ok.xml"); },
         {"Get 8765", "Del 8765", "Add 8765 0", "Get 57917"}, "8765=NG(718)"},
        {"606 at both leases", [](int, int) { return f606(); }, [](int) { return f714(); },
         {"Get 8765", "Add 8765 0", "Add 8765 3600"}, "8765=NG(606)"},
        {"accepted but not found", [](int, int) { return ok(); }, [](int) { return f714(); },
         {"Get 8765", "Add 8765 0", "Get 8765"}, "8765=黙殺"},
        {"the router will not say, accepted, still not found", [](int, int) { return ok(); },
         [](int) { return f606(); }, {"Get 8765", "Add 8765 0", "Get 8765"}, "8765=黙殺"},
        {"held by another client: left alone without an add", [](int, int) { return ok(); },
         [](int) { return foreign_entry(); }, {"Get 8765", "Get 57917"}, "8765=NG(718)"},
        {"an empty HTTP 500 is a refusal", [](int, int) { return std::string("<errorCode>HTTP500</errorCode>"); },
         [](int) { return own_entry(); }, {"Get 8765", "Add 8765 0", "Add 8765 3600"}, "8765=NG(HTTP500)"},
    };
    for (const auto& c : cases) {
        router = std::make_shared<FakeRouter>();
        router->add = c.add;
        router->entry = c.entry;
        Ipv4Strategy s(router);
        drain_log();
        s.open(LAN, PORT);
        auto calls = router->take_calls();
        std::vector<std::string> first(calls.begin() + 2, calls.begin() + 2 + static_cast<long>(c.calls_for_8765.size()));
        EXPECT_EQ(first, c.calls_for_8765) << c.what;
        const auto log = drain_log();
        ASSERT_FALSE(log.empty()) << c.what;
        if (c.note.empty())
            EXPECT_EQ(log[0], "[IPv4] UPnP: TCPポート 8765 を自動開放しました（外部 11.77.0.2:8765）") << c.what;
        else
            EXPECT_NE(std::find_if(log.begin(), log.end(), [&](const std::string& l) {
                          return l.rfind("[IPv4] UPnP: ポート開放の試行結果 [" + c.note + ", ", 0) == 0;
                      }), log.end()) << c.what;
    }
}

TEST_F(StrategyTest, LastFaultDecidesPcpAndScan) {
    // 718, 606, 718: the last fault is 718, so PCP and the scan run (the scan ends at 606).
    std::map<int, std::string> answers = {{8765, f718()}, {57917, f606()}, {58194, f718()}};
    router->add = [&](int p, int) { return answers.count(p) ? answers[p] : f606(); };
    router->entry = [](int) { return f714(); };
    EXPECT_EQ(run(), "");
    auto log = drain_log();
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[IPv4] PCP: ルーター 198.18.0.1:5351 へ MAP リクエスト送信中...",
                       "[IPv4] PCP: 失敗（ルーターが非対応またはタイムアウト）。ポート帯スキャンを試みます",
                       "[IPv4] MAP-E: ポート帯スキャン開始（最大64試行）...",
                       "[IPv4] UPnP: ポート開放の試行結果 [8765=NG(718), 57917=NG(606), 58194=NG(718)]",
                       "[IPv4] UPnP: ポート開放を拒否されました (code=718 ConflictInMappingEntry" + REFUSED_TAIL}));
    // 718, 718, 606: neither.
    answers = {{8765, f718()}, {57917, f718()}, {58194, f606()}};
    router->calls.clear();
    EXPECT_EQ(run(), "");
    for (const auto& c : router->calls) EXPECT_EQ(c.rfind("Pcp", 0), std::string::npos);
    EXPECT_EQ(drain_log(), (std::vector<std::string>{
                               "[IPv4] UPnP: ポート開放の試行結果 [8765=NG(718), 57917=NG(718), 58194=NG(606)]",
                               "[IPv4] UPnP: ポート開放を拒否されました (code=606 Action not authorized" + REFUSED_TAIL}));
}

TEST_F(StrategyTest, PcpSuccess) {
    router->add = [](int p, int) { return p == 8765 || p == 57917 || p == 58194 ? f718() : ok(); };
    router->entry = [](int) { return f714(); };
    router->pcp = {"203.0.113.9", 50321};
    EXPECT_EQ(run(), "11.77.0.2");  // the PCP address is not global: the router's stays
    EXPECT_EQ(pair(), std::make_pair(std::string("11.77.0.2"), 50321));
    EXPECT_NE(std::find(router->calls.begin(), router->calls.end(), "Pcp 198.18.0.1 192.168.77.2 8765"),
              router->calls.end());
    EXPECT_EQ(drain_log(), (std::vector<std::string>{
                               "[IPv4] PCP: ルーター 198.18.0.1:5351 へ MAP リクエスト送信中...",
                               "[IPv4] PCP: MAP-E許可帯から外部ポート 50321 を自動取得しました（外部 11.77.0.2:50321）。次回は UPnP でこのポートを維持します",
                               "[IPv4] UPnP: 外部ポート 50321→内部 8765 を自動開放しました（外部 11.77.0.2:50321）"}));
    EXPECT_EQ(router->saves, std::vector<int>{50321});
    // A global PCP address replaces the router's.
    router->pcp = {"11.77.0.9", 50322};
    router->kept = 0;
    Ipv4Strategy again(router);
    EXPECT_EQ(again.open(LAN, PORT), "11.77.0.9");
}

TEST_F(StrategyTest, PortBandScan) {
    // Every port 718 but residue 624 (port 50800); PCP skipped for want of a router address.
    router->service.url = "http://router.lan:5000/ctl/IPConn";
    router->add = [](int p, int) { return p == 50800 ? ok() : f718(); };
    router->entry = [](int p) { return p == 50800 ? own_entry() : f714(); };
    EXPECT_EQ(run(), "11.77.0.2");
    EXPECT_EQ(drain_log(), (std::vector<std::string>{
                               "[IPv4] MAP-E: ポート帯スキャン開始（最大64試行）...",
                               "[IPv4] MAP-E: ポート帯スキャンで残余 624 を発見、外部ポート 50800 を開放しました（外部 11.77.0.2:50800）",
                               "[IPv4] UPnP: 外部ポート 50800→内部 8765 を自動開放しました（外部 11.77.0.2:50800）"}));
    EXPECT_EQ(pair(), std::make_pair(std::string("11.77.0.2"), 50800));

    // Every port 718: the scan's failure line after 64 tries.
    router->add = [](int, int) { return f718(); };
    router->entry = [](int) { return f714(); };
    router->kept = 0;
    Ipv4Strategy all(router);
    router->calls.clear();
    EXPECT_EQ(all.open(LAN, PORT), "");
    const auto log = drain_log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], "[IPv4] MAP-E: ポート帯スキャン失敗（全64残余が718）");
    EXPECT_EQ(std::count_if(router->calls.begin(), router->calls.end(),
                            [](const std::string& c) { return c.rfind("Get 5", 0) == 0 && c != "Get 57917" && c != "Get 58194"; }),
              64);
}

TEST_F(StrategyTest, ScanEndedByAnotherFault) {
    router->add = [](int p, int) { return p == 50208 ? f606() : f718(); };
    router->entry = [](int) { return f714(); };
    router->service.url = "http://router.lan/ctl";
    EXPECT_EQ(run(), "");
    EXPECT_EQ(drain_log(), (std::vector<std::string>{
                               "[IPv4] MAP-E: ポート帯スキャン開始（最大64試行）...",
                               "[IPv4] UPnP: ポート開放の試行結果 [8765=NG(718), 57917=NG(718), 58194=NG(718)]",
                               "[IPv4] UPnP: ポート開放を拒否されました (code=718 ConflictInMappingEntry" + REFUSED_TAIL}));
}

TEST_F(StrategyTest, FailuresEndTheCallAndForgetTheRouter) {
    struct Case {
        const char* what;
        std::function<void(FakeRouter&)> set;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"time-out", [](FakeRouter& r) {
             r.fail = [](const std::string& a) {
                 if (a == "AddPortMapping") throw RouterHttpError("Operation timed out after 5000 milliseconds");
             };
         }, "[IPv4] UPnP: 失敗 (Operation timed out after 5000 milliseconds)"},
        {"save", [](FakeRouter& r) { r.save_fails = true; }, "[IPv4] UPnP: 失敗 (disk full)"},
        {"kept port", [](FakeRouter& r) { r.kept_broken = true; },
         "[IPv4] UPnP: 失敗 (invalid upnp_external_port: \"x\")"},
    };
    for (const auto& c : cases) {
        router = std::make_shared<FakeRouter>();
        Ipv4Strategy s(router);
        c.set(*router);
        set_external_ipv4("11.77.0.2", 8765);
        drain_log();
        EXPECT_EQ(s.open(LAN, PORT), "") << c.what;
        EXPECT_EQ(drain_log(), std::vector<std::string>{c.line}) << c.what;
        EXPECT_EQ(pair(), std::make_pair(std::string(), 0)) << c.what;
        EXPECT_TRUE(s.cached_service().url.empty()) << c.what;
        router->calls.clear();
        s.open(LAN, PORT);
        EXPECT_EQ(router->calls.at(0), "Discover") << c.what;
    }
}

TEST_F(StrategyTest, RouterTextInLogLinesIsEscaped) {
    router->external = ext_answer("10.0.0.1\x1b[2J");
    run();
    EXPECT_EQ(drain_log(), std::vector<std::string>{
                               "[IPv4] グローバルでないIPv4（10.0.0.1\\x1b[2J）のため自動開放をスキップ（CGN/MAP-E回線の可能性。WebRTC/IPv6で接続してください）"});
}

// Two instances side by side on a MAP-E line, where only the band's ports can be mapped and
// PCP does not answer: each keeps a port of its own, cycle after cycle, and neither deletes the
// other's mapping (which would make the published port lead to each in turn).
TEST_F(StrategyTest, TwoInstancesOnOneHostKeepTheirOwnMappings) {
    auto table = std::make_shared<MappingTable>();
    auto band = [](int p) { return p >= BAND_START && p < BAND_START + MAPE_BLOCK_SIZE; };
    auto listening = std::make_shared<std::set<int>>(std::set<int>{8765, 8766});
    auto a = std::make_shared<TableRouter>(table, listening);
    auto b = std::make_shared<TableRouter>(table, listening);
    a->usable = b->usable = band;
    Ipv4Strategy first(a), second(b);
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(first.open(LAN, 8765), "11.77.0.2") << cycle;
        EXPECT_EQ(_external_ipv4().port, BAND_START) << cycle;
        EXPECT_EQ(second.open(LAN, 8766), "11.77.0.2") << cycle;
        EXPECT_EQ(_external_ipv4().port, BAND_START + BAND_STEP) << cycle;
    }
    for (const Held& h : a->deleted) EXPECT_EQ(h.internal, 8765);
    for (const Held& h : b->deleted) EXPECT_EQ(h.internal, 8766);
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ(table->at(BAND_START).internal, 8765);
    EXPECT_EQ(table->at(BAND_START + BAND_STEP).internal, 8766);
    EXPECT_EQ(a->served, std::vector<int>{8765});
    EXPECT_EQ(b->served, std::vector<int>{8766});
    drain_log();
}

// Another program on this host holds the port the pass asks for first (the kept port, or the
// server port as the first candidate): the router would update its entry in place for this
// host, so the pass looks the port up first and leaves it alone, pass after pass, taking the
// next port.
TEST_F(StrategyTest, AnotherProgramsMappingOnThisHostIsLeftAlone) {
    struct Case {
        const char* what;
        Held holder;
    };
    const std::vector<Case> cases = {
        {"another program", {LAN, 27015, "Game server"}},
        {"another program without a description", {LAN, 27015, ""}},
        {"another instance", {LAN, 8766, "Quillon"}},
        {"another description, to the server's port", {LAN, PORT, "Game server"}},
    };
    for (const auto& c : cases) {
        for (const int kept : {0, 50321}) {
            const int first = kept ? kept : PORT;  // the port asked for first
            const int taken = kept ? PORT : 57917;
            const std::string what = std::string(c.what) + (kept ? ", on the kept port" : ", on the server port");
            auto table = std::make_shared<MappingTable>(MappingTable{{first, c.holder}});
            auto router = std::make_shared<TableRouter>(table, std::make_shared<std::set<int>>(std::set<int>{PORT, 8766, 27015}));
            router->kept = kept;
            router->served = {PORT};
            Ipv4Strategy s(router);
            for (int pass = 0; pass < 3; ++pass) {
                EXPECT_EQ(s.open(LAN, PORT), "11.77.0.2") << what << " pass " << pass;
                EXPECT_EQ(_external_ipv4().port, taken) << what << " pass " << pass;
                EXPECT_EQ(*table, (MappingTable{{first, c.holder}, {taken, {LAN, PORT, "Quillon"}}}))
                    << what << " pass " << pass;
            }
            for (const Held& h : router->deleted) EXPECT_EQ(h, (Held{LAN, PORT, "Quillon"})) << what;
        }
    }
    drain_log();
}

// One instance's server port changes, beside another instance on the same host: the pass
// replaces its own mapping and nothing of the other's, over passes of both, in one process
// and in later ones.
TEST_F(StrategyTest, APortChangeOfOneInstanceReplacesOnlyItsOwnMapping) {
    struct Instance {
        int kept = 0;
        std::vector<int> served, added;
    };
    struct Case {
        const char* what;
        MappingTable before;
        Instance first, second;  // as their configurations hold them
        int first_port, second_port;   // the ports they serve now
        MappingTable after;
        int first_ext, second_ext;  // the ports they publish
    };
    const std::vector<Case> cases = {
        // Each had its own mapping; the first moves from 8765 to 8767.
        {"separate folders", {{8765, {LAN, 8765, "Quillon"}}, {8766, {LAN, 8766, "Quillon"}}},
         {8765, {8765}, {8765}}, {8766, {8766}, {8766}}, 8767, 8766,
         {{8765, {LAN, 8767, "Quillon"}}, {8766, {LAN, 8766, "Quillon"}}}, 8765, 8766},
        // The first moved from 8765 to 8766 and kept external 8765; a new one serves 8765 and
        // asks for its own port first.
        {"a new instance on the port left", {{8765, {LAN, 8766, "Quillon"}}},
         {8765, {8765, 8766}, {8765}}, {}, 8766, 8765,
         {{8765, {LAN, 8766, "Quillon"}}, {57917, {LAN, 8765, "Quillon"}}}, 8765, 57917},
        // The second's folder is a copy of the first's (its kept port and records), set to
        // serve 8766: the first's mapping leads to 8765, which the first serves.
        {"a copied folder", {{50321, {LAN, 8765, "Quillon"}}},
         {50321, {8765}, {50321}}, {50321, {8765}, {50321}}, 8765, 8766,
         {{50321, {LAN, 8765, "Quillon"}}, {8766, {LAN, 8766, "Quillon"}}}, 50321, 8766},
    };
    for (const auto& c : cases) {
        for (const bool later_process : {false, true}) {
            const std::string what = std::string(c.what) + (later_process ? ", later processes" : ", one process");
            auto table = std::make_shared<MappingTable>(c.before);
            auto listening = std::make_shared<std::set<int>>(std::set<int>{c.first_port, c.second_port});
            auto a = std::make_shared<TableRouter>(table, listening);
            auto b = std::make_shared<TableRouter>(table, listening);
            a->kept = c.first.kept, a->served = c.first.served, a->added = c.first.added;
            b->kept = c.second.kept, b->served = c.second.served, b->added = c.second.added;
            auto first = std::make_unique<Ipv4Strategy>(a);
            auto second = std::make_unique<Ipv4Strategy>(b);
            for (int pass = 0; pass < 3; ++pass) {
                if (later_process) {
                    first = std::make_unique<Ipv4Strategy>(a);
                    second = std::make_unique<Ipv4Strategy>(b);
                }
                EXPECT_EQ(first->open(LAN, c.first_port), "11.77.0.2") << what << " pass " << pass;
                EXPECT_EQ(_external_ipv4().port, c.first_ext) << what << " pass " << pass;
                EXPECT_EQ(second->open(LAN, c.second_port), "11.77.0.2") << what << " pass " << pass;
                EXPECT_EQ(_external_ipv4().port, c.second_ext) << what << " pass " << pass;
                EXPECT_EQ(*table, c.after) << what << " pass " << pass;
            }
        }
    }
    drain_log();
}

// A pass stopped right after deleting a stale mapping of ours on a candidate port (its re-add
// follows, for the current server port) keeps nothing; then the server port changes and later
// passes take another port. The mapping re-added on the candidate port leads to a port nothing
// of ours serves any more: the first pass that takes its port removes it.
TEST_F(StrategyTest, StopAfterADeleteThenAPortChangeLeavesNothingOfOursBehind) {
    for (const bool later_process : {false, true}) {
        const std::string what = later_process ? "later process" : "same process";
        auto table = std::make_shared<MappingTable>(MappingTable{
            {50321, {"192.168.77.3", 46000, "peer-app"}},  // the kept port, taken by another client
            {PORT, {LAN, 8700, "Quillon"}},                 // ours, to a server port served before
        });
        auto listening = std::make_shared<std::set<int>>(std::set<int>{PORT});
        auto router = std::make_shared<TableRouter>(table, listening);
        router->kept = 50321;
        router->served = {8700};
        router->added = {50321, PORT};
        bool wanted = true;
        router->on_answer = [&] {
            if (router->calls.back() == "Del " + std::to_string(PORT)) wanted = false;
        };
        auto strategy = std::make_unique<Ipv4Strategy>(router);
        EXPECT_EQ(strategy->open(LAN, PORT, [&] { return wanted; }), "") << what;
        ASSERT_EQ(table->at(PORT), (Held{LAN, PORT, "Quillon"})) << what;  // added again, not kept
        EXPECT_EQ(router->kept, 50321) << what;

        // The server port changes.
        router->on_answer = [] {};
        *listening = {8766};
        if (later_process) strategy = std::make_unique<Ipv4Strategy>(router);
        for (int pass = 0; pass < 3; ++pass) {
            EXPECT_EQ(strategy->open(LAN, 8766), "11.77.0.2") << what << " pass " << pass;
            EXPECT_EQ(_external_ipv4().port, 8766) << what << " pass " << pass;
            EXPECT_EQ(*table, (MappingTable{{50321, {"192.168.77.3", 46000, "peer-app"}},
                                            {8766, {LAN, 8766, "Quillon"}}}))
                << what << " pass " << pass;
        }
    }
    drain_log();
}

// The server port changed, in the same process (a stop and a start) or before a later one:
// the kept port's mapping, ours and leading to the earlier server port, is replaced by one to
// the current port. Nothing of ours is left leading to the earlier port, and the kept port
// stays, also for later processes.
TEST_F(StrategyTest, ChangeOfServerPortReplacesTheKeptMapping) {
    for (const bool later_process : {false, true}) {
        const std::string what = later_process ? "later process" : "same process";
        auto table = std::make_shared<MappingTable>();
        auto router = std::make_shared<TableRouter>(table);
        router->kept = 50321;
        auto strategy = std::make_unique<Ipv4Strategy>(router);
        for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(strategy->open(LAN, 8765), "11.77.0.2") << what;
        ASSERT_EQ(*table, (MappingTable{{50321, {LAN, 8765, "Quillon"}}})) << what;

        if (later_process) strategy = std::make_unique<Ipv4Strategy>(router);
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(strategy->open(LAN, 8766), "11.77.0.2") << what << " pass " << pass;
            EXPECT_EQ(_external_ipv4().port, 50321) << what << " pass " << pass;
            EXPECT_EQ(*table, (MappingTable{{50321, {LAN, 8766, "Quillon"}}})) << what << " pass " << pass;
        }
        // Three later processes on the new port find it as it was left.
        for (int process = 0; process < 3; ++process) {
            Ipv4Strategy later(router);
            EXPECT_EQ(later.open(LAN, 8766), "11.77.0.2") << what << " process " << process;
            EXPECT_EQ(*table, (MappingTable{{50321, {LAN, 8766, "Quillon"}}})) << what << " process " << process;
        }
        EXPECT_EQ(router->kept, 50321) << what;
        EXPECT_EQ(router->served, (std::vector<int>{8765, 8766})) << what;
    }
    drain_log();
}

// A stop during any request of a pass that maps a port, the request either cut short (the
// program's requests end early once their run ends) or answered: from the stop on the pass
// sends nothing more, keeps no port, publishes nothing and logs nothing, except that a mapping
// of ours whose delete was sent is added again (or was never deleted). Every mapping of ours
// on the router is then known as ours: after a change of server port a later process finds
// each one leading to its own port or to one recorded as this installation's, none left
// behind as another instance's.
TEST_F(StrategyTest, StopAtEveryRequestOfAMappingPass) {
    struct Pass {
        const char* what;
        std::function<void(MappingTable&, TableRouter&)> set;
        int port;  // the port mapped by the whole pass
    };
    const std::vector<Pass> passes = {
        // The kept port, deleted (ours, to this server port) and added afresh once per process.
        {"kept port added afresh",
         [](MappingTable& t, TableRouter& r) {
             r.kept = 50321;
             r.served = {PORT};
             t[50321] = {LAN, PORT, "Quillon"};
         },
         50321},
        // The kept port's mapping of ours leads to the server port served before: deleted and
        // added afresh for the current one.
        {"kept port of an earlier server port added afresh",
         [](MappingTable& t, TableRouter& r) {
             r.kept = 50321;
             r.served = {8700};
             t[50321] = {LAN, 8700, "Quillon"};
         },
         50321},
        // The kept port held by another client; the server port holds a mapping of ours to a
        // server port served before, which is replaced.
        {"stale mapping of ours replaced",
         [](MappingTable& t, TableRouter& r) {
             r.kept = 50321;
             r.served = {8700};
             t[50321] = {"192.168.77.3", 46000, "peer-app"};
             t[PORT] = {LAN, 8700, "Quillon"};
         },
         PORT},
    };
    for (const auto& pass : passes) {
        // The whole pass, unstopped: its requests.
        std::size_t requests = 0;
        {
            auto table = std::make_shared<MappingTable>();
            auto router = std::make_shared<TableRouter>(table);
            pass.set(*table, *router);
            Ipv4Strategy s(router);
            EXPECT_EQ(s.open(LAN, PORT), "11.77.0.2") << pass.what;
            EXPECT_EQ(_external_ipv4().port, pass.port) << pass.what;
            EXPECT_EQ(router->served.empty() ? 0 : router->served.back(), PORT) << pass.what;
            EXPECT_EQ(table->at(pass.port).internal, PORT) << pass.what;
            requests = router->calls.size();
            ASSERT_GE(requests, 4u) << pass.what;
            drain_log();
        }
        for (const bool cut_short : {true, false}) {
            for (std::size_t k = 1; k <= requests; ++k) {
                const std::string what = std::string(pass.what) + (cut_short ? ", cut short at " : ", answered at ") +
                                         std::to_string(k);
                auto table = std::make_shared<MappingTable>();
                auto router = std::make_shared<TableRouter>(table);
                pass.set(*table, *router);
                const MappingTable before = *table;
                bool wanted = true;
                std::size_t seen = 0;
                router->on_request = [&] {
                    if (++seen != k) return;
                    wanted = false;
                    drain_log();  // what came before the stop
                };
                const auto keep_running = [&] { return wanted; };
                std::optional<RunCheck> check;
                if (cut_short) check.emplace(keep_running);
                Ipv4Strategy s(router);
                set_external_ipv4("11.77.0.9", 1);
                drain_log();
                EXPECT_EQ(s.open(LAN, PORT, keep_running), "") << what;
                check.reset();

                EXPECT_TRUE(router->saves.empty()) << what;
                EXPECT_EQ(pair(), std::make_pair(std::string("11.77.0.9"), 1)) << what;
                EXPECT_EQ(drain_log(), std::vector<std::string>{}) << what;
                // After the stop: nothing, or the re-add of the mapping whose delete was sent.
                ASSERT_GE(router->calls.size(), k) << what;
                const std::string at_stop = router->calls[k - 1];
                std::vector<std::string> after(router->calls.begin() + static_cast<long>(k), router->calls.end());
                std::vector<std::string> want_after;
                if (at_stop.rfind("Del ", 0) == 0) want_after = {"Add " + at_stop.substr(4) + " 0"};
                EXPECT_EQ(after, want_after) << what;
                // Every mapping of ours that was there is there still, to this host.
                for (const auto& [p, held] : before)
                    if (held.client == LAN) {
                        EXPECT_EQ(table->count(p) ? table->at(p).client : "deleted", LAN) << what << " port " << p;
                    }
                EXPECT_EQ(router->kept, 50321) << what;

                // A later process, the server port changed.
                const int next_port = PORT + 2;
                router->on_request = [] {};
                Ipv4Strategy later(router);
                EXPECT_EQ(later.open(LAN, next_port), "11.77.0.2") << what;
                drain_log();
                for (const auto& [p, held] : *table) {
                    if (held.client != LAN || held.description != "Quillon") continue;
                    const bool known = std::count(router->served.begin(), router->served.end(), held.internal) > 0;
                    EXPECT_TRUE(held.internal == next_port || known)
                        << what << ": " << p << "->" << held.internal << " left as another instance's";
                }
            }
        }
    }
}
