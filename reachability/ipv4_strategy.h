// The IPv4 port-mapping strategy: one pass that asks the router for a TCP mapping from an
// external port to the server's port on the host's LAN address, and keeps the external
// address pair that the web API reports. The address monitor calls it once per cycle, which
// renews the mapping's lease.
//
// A pass is a sequence of attempts, each giving a mapping or nothing: the router's external
// address first (without a global one nothing is tried), then the kept port, the candidate
// ports, PCP and the port-band scan, each only while the ones before gave nothing. One exit
// then publishes or clears the external pair and writes the pass's outcome in the log; an
// attempt writes only the lines of its own course (PCP's request, the scan's start and end).
// A mapping in place is kept in the configuration: its external port (asked for first next
// time) and the server port it leads to, among the few this installation served, so that a
// mapping of ours to one of those ports can be told from another instance's on this host. The
// server port is recorded before the first request that may map it, so that no mapping of
// ours leads to a port left out, whatever becomes of the pass; a mapping of ours to a port
// served before is replaced by one to the current port wherever the pass meets it, as long as
// nothing on this host listens on that earlier port (else it is another instance's, whose
// folder may be a copy of this one). Every port is looked up before it is added (a router adds
// over this host's own entries in place, without a fault), but the one the last pass of this
// process took for the same server port: one held by anyone else, another program or instance
// on this host included, is left alone. The external ports on which mappings were added are
// recorded too, and the pass that has taken its port removes the others that the router shows
// are ours, so that none is left behind leading to a port of this host nothing of ours serves.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/product.h"
#include "reachability/upnp.h"

namespace pagora::reachability {

inline constexpr const char* CONFLICT_CODE = "718";
// The answer of a lookup for a port that has no mapping (NoSuchEntryInArray).
inline constexpr const char* NO_SUCH_ENTRY_CODE = "714";
// Each AddPortMapping asks first for a mapping without a time limit, and after a fault other
// than a conflict once more with a lease of an hour.
inline constexpr int MAPPING_LEASE = 0;
inline constexpr int MAPPING_RETRY_LEASE = 3600;

// The candidate ports (candidate_ports): the kept port's place in each of the MAP-E port
// blocks MAPE_BLOCKS (blocks of MAPE_BLOCK_SIZE ports), then a port of the dynamic range
// derived from the server port and one a fixed step above it.
inline constexpr int MAPE_BLOCK_SIZE = 1024;
inline constexpr std::array<int, 4> MAPE_BLOCKS = {49, 50, 51, 48};
inline constexpr int DERIVED_PORT_BASE = 49152;
inline constexpr int DERIVED_PORT_SPAN = 16000;
inline constexpr int DERIVED_PORT_STEP = 277;

// The port-band scan: BAND_START + r for the residues r = 0, BAND_STEP, ... BAND_LAST_RESIDUE,
// BAND_PORTS ports in all (block 49 of the MAP-E blocks, one port in every 16).
inline constexpr int BAND_START = 50176;
inline constexpr int BAND_STEP = 16;
inline constexpr int BAND_LAST_RESIDUE = 1008;
inline constexpr int BAND_PORTS = BAND_LAST_RESIDUE / BAND_STEP + 1;
static_assert(BAND_START == 49 * MAPE_BLOCK_SIZE);

// The router and the settings as the strategy sees them; the program's own steps, or a
// stand-in in tests.
class Ipv4Router {
public:
    virtual ~Ipv4Router() = default;
    // The router's IPv4 WAN connection service (_upnp_discover_wan_ipv4).
    virtual WanService discover() = 0;
    // One SOAP action (_upnp_soap); throws when the router cannot be reached.
    virtual std::string soap(const std::string& url, const std::string& service_type, const std::string& action,
                             const std::string& args) = 0;
    // One PCP MAP exchange with the default lifetime (_pcp_map, PCP_DEFAULT_LIFETIME).
    virtual std::pair<std::string, int> pcp_map(const std::string& gateway_ip, const std::string& internal_ip,
                                                int port) = 0;
    // The configuration's upnp_ipv4_open (true when missing).
    virtual bool ipv4_open() = 0;
    // The kept external port (upnp_external_port; 0 when none); throws for a value that is
    // not a number.
    virtual int kept_port() = 0;
    // The server ports that this installation's mappings have led to (upnp_internal_ports),
    // the most recent last.
    virtual std::vector<int> internal_ports() = 0;
    // The external ports on which this installation added mappings that may still be there
    // (upnp_external_ports), the most recent last.
    virtual std::vector<int> external_ports() = 0;
    // Stores the kept port and the recorded ports and saves them; throws when the save fails.
    virtual void save_mapping(int external_port, const std::vector<int>& internal_ports,
                              const std::vector<int>& external_ports) = 0;
    // Stores the recorded ports alone and saves them; throws when the save fails.
    virtual void save_recorded_ports(const std::vector<int>& internal_ports, const std::vector<int>& external_ports) = 0;
    // Whether something on this host listens on TCP `port` now (port_available, core/addresses.h).
    virtual bool port_served_here(int port) = 0;
};

// The program's steps: the UPnP and PCP functions and the configuration.
std::shared_ptr<Ipv4Router> program_ipv4_router();

// The argument texts of the actions.
std::string add_mapping_args(int ext_port, int port, const std::string& internal_ip, int lease);
std::string mapping_key_args(int ext_port);

// The ports tried after the kept port, in order: the server port; the MAP-E block ports
// n × MAPE_BLOCK_SIZE + (kept mod MAPE_BLOCK_SIZE) for n in MAPE_BLOCKS (each unlike the server
// port and the kept port; none without a kept port); DERIVED_PORT_BASE + (port mod
// DERIVED_PORT_SPAN) and DERIVED_PORT_STEP above it; without 0, the kept port and repeats.
std::vector<int> candidate_ports(int port, int kept);

// The server ports recorded after a mapping for `port`: `port` last, each port once, at most
// UPNP_INTERNAL_PORTS_KEPT (the oldest give way).
std::vector<int> internal_ports_after(std::vector<int> recorded, int port);
// The same for the external ports on which mappings were added (UPNP_EXTERNAL_PORTS_KEPT).
std::vector<int> external_ports_after(std::vector<int> recorded, int port);

// What GetSpecificPortMappingEntry says of a port.
struct MappingEntry {
    bool found = false;   // answered without a fault
    bool absent = false;  // answered that there is no such entry (NO_SUCH_ENTRY_CODE)
    // Found, naming who holds it: a client, and for this host the internal port too.
    bool named = false;
    int internal_port = 0;  // the internal port named (0 when none, or not a port)
    // Found, and any client and internal port it names are this host's server: a mapping
    // that serves the server, whoever made it.
    bool mine = false;
    // Found, naming this host as its client, our description and as its internal port the
    // server port or one of `earlier_ports` (the ports this installation served before):
    // positively a mapping of ours, the only kind ever deleted (one to an earlier port only
    // while nothing on this host listens there; the strategy asks). A mapping to another port
    // of this host with our description is another instance's (a folder and a port of its own).
    bool ours = false;
};
MappingEntry read_mapping_entry(const std::string& resp, const std::string& internal_ip, int port,
                                const std::vector<int>& earlier_ports);

// The mapping a pass took: its external port and the server port it leads to.
struct TakenMapping {
    int external_port = 0;
    int server_port = 0;
};

class Ipv4Strategy {
public:
    explicit Ipv4Strategy(std::shared_ptr<Ipv4Router> router) : router_(std::move(router)) {}

    // One pass; the router's global IPv4 address when a mapping is in place, else "".
    // Never throws. Sets or clears the external pair (core/addresses.h) and logs; a pass that
    // finds no router leaves the pair as it is.
    //
    // `keep_running` (when given) says whether the run the pass is made for is still wanted.
    // It is asked before every request to the router, before every log line and again before
    // the pass keeps its outcome; once it says no, the pass sends nothing more and returns ""
    // at once without a log line, leaving everything as it is: the external pair, the kept
    // port, the cached router, and the router's mappings (a mapping added just before is left
    // to its lease, or to the next run, which asks for it again or removes it; its server port
    // and external port are recorded, the latter once the add's answer came or, for an add cut
    // short, when the pass ends). The one request sent after a stop is the re-add of a mapping
    // of ours whose delete was sent before it (with its retry): a delete and its re-add go
    // together, so a stop never leaves a mapping of ours deleted.
    std::string open(const std::string& internal_ip, int port, const std::function<bool()>& keep_running = {});

    // The cached WAN service ("" url: search again next time).
    const WanService& cached_service() const { return upnp_v4_; }
    bool fresh_add_done() const { return fresh_add_done_; }

private:
    std::shared_ptr<Ipv4Router> router_;
    WanService upnp_v4_;
    bool fresh_add_done_ = false;
    // What the last pass took, if it took a mapping: the next pass renews that port for the
    // same server port without looking it up.
    TakenMapping taken_;
};

// The program's one strategy (only the address monitor calls it).
std::string _upnp_open_ipv4(const std::string& internal_ip, int port, const std::function<bool()>& keep_running = {});

}  // namespace pagora::reachability
