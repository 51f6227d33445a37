#include "reachability/ipv4_strategy.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/addresses.h"
#include "core/log_queue.h"
#include "core/settings.h"
#include "core/text.h"
#include "reachability/pcp.h"
#include "reachability/run_check.h"

namespace pagora::reachability {

namespace {

// The scan's log lines name its size.
static_assert(BAND_PORTS == 64);

std::string shown(const std::string& outside) { return escape_for_log(outside); }

bool is_conflict(const std::optional<UpnpFault>& f) { return f && f->code == CONFLICT_CODE; }

// A port number written in decimal without a sign (1 to 65535), else 0.
int port_number(const std::string& text) {
    if (text.empty() || text.size() > 5) return 0;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n <= 65535 ? n : 0;
}

class ProgramIpv4Router final : public Ipv4Router {
public:
    WanService discover() override { return _upnp_discover_wan_ipv4(); }
    std::string soap(const std::string& url, const std::string& stype, const std::string& action,
                     const std::string& args) override {
        return _upnp_soap(url, stype, action, args);
    }
    std::pair<std::string, int> pcp_map(const std::string& gw, const std::string& internal_ip, int port) override {
        return _pcp_map(gw, internal_ip, port);
    }
    bool ipv4_open() override { return setting_upnp_ipv4_open(); }
    int kept_port() override { return setting_upnp_external_port(); }
    std::vector<int> internal_ports() override { return setting_upnp_internal_ports(); }
    std::vector<int> external_ports() override { return setting_upnp_external_ports(); }
    void save_mapping(int external_port, const std::vector<int>& internal_ports,
                      const std::vector<int>& external_ports) override {
        const SettingsWrite w = save_upnp_mapping(external_port, internal_ports, external_ports);
        if (!w.saved()) throw std::runtime_error(w.save_error);
    }
    void save_recorded_ports(const std::vector<int>& internal_ports, const std::vector<int>& external_ports) override {
        const SettingsWrite w = save_upnp_recorded_ports(internal_ports, external_ports);
        if (!w.saved()) throw std::runtime_error(w.save_error);
    }
    bool port_served_here(int port) override { return !port_available(port); }
};

// Thrown inside a pass once its run is no longer wanted; the pass ends quietly.
struct RunEnded {};

bool still_wanted(const std::function<bool()>& keep_running) {
    if (!keep_running) return true;
    try {
        return keep_running();
    } catch (...) {
        return false;
    }
}

// A mapping the router holds for the server: its external port and the address it is
// reached at.
struct Mapping {
    int port = 0;
    std::string ext;
};

// How a pass ended. The pass only finds it out; finish() acts on it.
struct PassEnd {
    enum class Kind {
        stopped,           // the run is no longer wanted: nothing changes, nothing is written
        option_off,        // upnp_ipv4_open is off or unreadable: the pair is cleared quietly
        no_router,         // no WAN service answered the search: the pair is left as it is
        address_refused,   // GetExternalIPAddress was refused (`fault`)
        address_unusable,  // no external address, or not a global one (`address`)
        mapped,            // a mapping is in place (`mapping`) and its port is kept
        not_mapped,        // every attempt came to nothing (`tries`; `fault`: the last refusal)
        failed,            // a request, the kept port or its save failed (`error`)
    };
    Kind kind = Kind::stopped;
    Mapping mapping = {};
    std::string address = {};
    std::optional<UpnpFault> fault = {};
    std::vector<std::string> tries = {};
    std::string error = {};
};

// Who holds a port, as far as the router's entry for it (one lookup) tells.
enum class Holder {
    nobody,     // no such entry: the port is free
    us,         // a mapping of ours to the current server port
    us_before,  // a mapping of ours to a server port this installation served before, which
                // nothing on this host serves now (the port was changed since)
    another,    // anyone else: another client; on this host another program (another internal
                // port or another description) or another instance (a server port not ours,
                // or one of ours that something on this host serves now: a copied folder
                // carries another instance's records)
    unknown,    // the router does not say: a fault other than "no such entry", an error answer
                // without a body, an entry that names no client, or this host without a port
};

// What the configuration records of this installation's mappings, as one pass keeps it: the
// server ports they led to (`served`, the current one included before the first request that
// may map it) and the external ports they were added on (`added`); `in_flight`: the port of
// an add sent whose answer has not come (0 for none), which may have made a mapping.
struct PortRecords {
    std::vector<int> served;
    std::vector<int> added;
    int in_flight = 0;
};

// The attempts of one pass on the cached service, each giving a mapping or nothing. Every
// request first asks whether the run is still wanted, so that nothing is sent to the router
// after a stop; only the re-add of a mapping of ours whose delete was sent follows it whatever
// comes (replace). The ports refused or passed over, and the last refusal, are kept for the
// pass's outcome; the last refusal also decides whether PCP and the scan are worth trying.
//
// A port is looked up before it is added, unless this process knows it leads to the server (the
// kept port that the previous pass took for the same server port): a router adds over its own
// client's entry in place, without a fault, so an add alone would take over another program's
// or another instance's mapping on this host. One lookup per port tried, plus the check that an
// add accepted on a port not yet ours made the mapping.
//
// Every external port on which an add was accepted (or sent without an answer) is recorded, so
// that the pass that next takes its port removes those mappings of ours it does not keep,
// wherever an earlier pass left them (stopped between a delete and its re-add, a port accepted
// yet not shown to serve us, a kept port given up).
class Attempts {
public:
    Attempts(Ipv4Router& r, const WanService& svc, const std::string& internal_ip, int port,
             const std::vector<int>& earlier_ports, PortRecords& records, const std::function<bool()>& keep_running)
        : r_(r),
          svc_(svc),
          internal_ip_(internal_ip),
          port_(port),
          earlier_ports_(earlier_ports),
          records_(records),
          keep_running_(keep_running) {}

    void check() const {
        if (!still_wanted(keep_running_)) throw RunEnded{};
    }

    // GetExternalIPAddress: the address the router names ("" for none), or its refusal.
    struct ExternalAddress {
        std::string ip;
        std::optional<UpnpFault> refused;
    };
    ExternalAddress external_address() {
        const std::string resp = soap("GetExternalIPAddress", "");
        if (auto f = _upnp_fault(resp)) return {"", f};
        return {element_text(resp, "NewExternalIPAddress"), std::nullopt};
    }

    // The kept port. `known`: the port the previous pass of this process took for this server
    // port (0 for none), renewed without a lookup. Any other kept port is looked up first: held
    // by anyone else it is left alone (the candidates follow), a mapping of ours to an earlier
    // server port is replaced, and otherwise it is added. The first time in the process it is
    // added afresh: the old mapping is deleted first, but only when the router shows it is
    // ours. A lookup that is refused, answers without a body or fails deletes nothing and
    // leaves nothing alone: the add goes ahead as usual.
    std::optional<Mapping> kept_port(int kept, const std::string& ext, bool& fresh_add_done, int known) {
        const bool fresh = !fresh_add_done;
        if (fresh) {
            check();
            fresh_add_done = true;
        }
        std::optional<UpnpFault> f;
        MappingEntry seen;  // the router's entry for the port, while it holds
        bool looked_up = false;
        if (kept == known && !fresh) {
            f = add_renewed(kept);
        } else {
            seen = entry_or_silence(kept);
            looked_up = true;
            const Holder h = judge(kept, seen);
            // A port this process took last time is ours whatever the entry says (PCP gives
            // its mappings a description of its own).
            if (h == Holder::another && kept != known) {
                refused(kept, conflict());
                return std::nullopt;
            }
            if (h == Holder::us_before || (h == Holder::us && fresh)) {
                f = replace(kept);
                looked_up = false;  // deleted since
            } else {
                f = add_renewed(kept);
            }
        }
        bool ok = !f;
        if (is_conflict(f)) {
            // Held already: kept only when the router's entry shows that it serves this
            // host. Without that word (the lookup refused, answered without a body, no such
            // entry) the port may lead to another machine: it is neither taken nor deleted,
            // and the candidates follow (on a shared IPv4 line PCP then gives back the port
            // the router really holds for this host).
            if (!looked_up) seen = entry(kept);
            ok = seen.mine;
        }
        if (ok) return Mapping{kept, ext};
        refused(kept, f);
        return std::nullopt;
    }

    // The candidate ports in their order; the first one taken.
    std::optional<Mapping> candidates(int kept, const std::string& ext) {
        for (int p : candidate_ports(port_, kept)) {
            auto [ok, f] = try_open(p);
            if (ok) return Mapping{p, ext};
            if (f)
                refused(p, f);
            else
                tries_.push_back(std::to_string(p) + "=黙殺");
        }
        return std::nullopt;
    }

    // One PCP MAP request to the router named by the control URL (none without an address
    // there); the port it assigns, at the address it gives when that one is global.
    std::optional<Mapping> pcp(const std::string& ext) {
        const std::string gw = _pcp_gateway_ip(svc_.url);
        if (gw.empty()) return std::nullopt;
        say("[IPv4] PCP: ルーター " + gw + ":5351 へ MAP リクエスト送信中...");
        const auto [pcp_ip, pcp_port] = r_.pcp_map(gw, internal_ip_, port_);
        if (pcp_port == 0) {
            // An exchange cut short by the run's end is no failure to report.
            say("[IPv4] PCP: 失敗（ルーターが非対応またはタイムアウト）。ポート帯スキャンを試みます");
            return std::nullopt;
        }
        const Mapping m{pcp_port, _is_global_ipv4(pcp_ip) ? pcp_ip : ext};
        say("[IPv4] PCP: MAP-E許可帯から外部ポート " + std::to_string(pcp_port) + " を自動取得しました（外部 " +
            shown(m.ext) + ":" + std::to_string(pcp_port) + "）。次回は UPnP でこのポートを維持します");
        return m;
    }

    // The port band, one residue after another, until a port is taken or a refusal other
    // than a conflict ends it. Neither its ports nor its refusals count in the pass's tries.
    std::optional<Mapping> port_band(const std::string& ext) {
        say("[IPv4] MAP-E: ポート帯スキャン開始（最大64試行）...");
        for (int residue = 0; residue <= BAND_LAST_RESIDUE; residue += BAND_STEP) {
            const int sweep = BAND_START + residue;
            auto [ok, f] = try_open(sweep);
            if (ok) {
                say("[IPv4] MAP-E: ポート帯スキャンで残余 " + std::to_string(residue) + " を発見、外部ポート " +
                    std::to_string(sweep) + " を開放しました（外部 " + shown(ext) + ":" + std::to_string(sweep) + "）");
                return Mapping{sweep, ext};
            }
            if (f && f->code != CONFLICT_CODE) return std::nullopt;
        }
        say("[IPv4] MAP-E: ポート帯スキャン失敗（全64残余が718）");
        return std::nullopt;
    }

    // After the pass has taken `chosen`: the other mappings this installation added (and the
    // port kept before, `previous`) are removed where the router shows they are ours, to the
    // current server port or to an earlier one that nothing on this host serves; one lookup
    // each, none for a port this pass has already seen is not ours. Ports the router shows
    // free or held by anyone else, or says nothing of, are forgotten; those it could not be
    // asked about (a failure) wait for a later pass. The record then holds those and `chosen`.
    void remove_others(int chosen, int previous) {
        std::vector<int> others;
        for (int p : records_.added)
            if (p != chosen) others.push_back(p);
        if (previous != 0 && previous != chosen && std::find(others.begin(), others.end(), previous) == others.end())
            others.push_back(previous);
        std::size_t done = 0;
        std::exception_ptr ended;
        for (; done < others.size(); ++done) {
            const int p = others[done];
            const auto judged = judged_.find(p);
            if (judged != judged_.end() && judged->second != Holder::us && judged->second != Holder::us_before)
                continue;  // shown this pass not to be ours, and nothing of ours added there since
            try {
                const Holder h = holder(entry(p));
                if (h == Holder::us || h == Holder::us_before) soap("DeletePortMapping", mapping_key_args(p));
            } catch (const RunEnded&) {
                ended = std::current_exception();
                break;
            } catch (...) {
                if (!still_wanted(keep_running_)) ended = std::current_exception();
                break;
            }
        }
        std::vector<int> added(others.begin() + static_cast<std::ptrdiff_t>(done), others.end());
        added = external_ports_after(std::move(added), chosen);
        if (added != records_.added) {
            records_.added = std::move(added);
            r_.save_recorded_ports(records_.served, records_.added);
        }
        if (ended) std::rethrow_exception(ended);
    }

    // Whether the last refusal was a conflict: then PCP and the scan are worth trying.
    bool conflicted() const { return is_conflict(last_fault_); }
    const std::vector<std::string>& tries() const { return tries_; }
    const std::optional<UpnpFault>& last_fault() const { return last_fault_; }

private:
    // A line of the pass's course, written only while the run is wanted: its last request may
    // have been answered after a stop.
    void say(const std::string& line) const {
        check();
        log_line(line);
    }
    std::string send(const std::string& action, const std::string& args) {
        return r_.soap(svc_.url, svc_.service_type, action, args);
    }
    std::string soap(const std::string& action, const std::string& args) {
        check();
        return send(action, args);
    }
    // One AddPortMapping; its fault. `checked`: the run is asked first (else it is sent
    // whatever comes). A port accepted is recorded at once; one whose answer does not come is
    // recorded when the pass ends (PortRecords::in_flight).
    std::optional<UpnpFault> add(int ext, int lease, bool checked = true) {
        const std::string args = add_mapping_args(ext, port_, internal_ip_, lease);
        if (checked) check();
        records_.in_flight = ext;
        auto f = _upnp_fault(send("AddPortMapping", args));
        records_.in_flight = 0;
        if (!f) {
            judged_.erase(ext);
            remember(ext);
        }
        return f;
    }
    void remember(int ext) {
        if (std::find(records_.added.begin(), records_.added.end(), ext) != records_.added.end()) return;
        records_.added = external_ports_after(std::move(records_.added), ext);
        r_.save_recorded_ports(records_.served, records_.added);
    }
    // An add, and after a refusal other than a conflict once more with a lease; its fault.
    std::optional<UpnpFault> add_renewed(int ext, bool checked = true) {
        auto f = add(ext, MAPPING_LEASE, checked);
        if (f && f->code != CONFLICT_CODE) f = add(ext, MAPPING_RETRY_LEASE, checked);
        return f;
    }
    // Deletes the mapping of ours on `ext` and adds it for the server again (with the add's
    // retry); the add's fault. The two go together: the run is asked once, before the delete,
    // and from then on neither request is cut short by the run's end (this thread's run check
    // says yes meanwhile), so that a stop never leaves a mapping of ours deleted. A stop that
    // came meanwhile ends the pass at its next request. The wait this adds to a stop is that of
    // two or three requests (router_http.h's time-out each).
    std::optional<UpnpFault> replace(int ext) {
        check();
        const RunCheck whole([] { return true; });
        judged_.erase(ext);
        try {
            send("DeletePortMapping", mapping_key_args(ext));
        } catch (...) {
        }
        return add_renewed(ext, /*checked=*/false);
    }
    MappingEntry entry(int ext) {
        return read_mapping_entry(soap("GetSpecificPortMappingEntry", mapping_key_args(ext)), internal_ip_, port_,
                                  earlier_ports_);
    }
    // The entry, or the router's silence when the lookup fails (a stop still ends the pass).
    MappingEntry entry_or_silence(int ext) {
        try {
            return entry(ext);
        } catch (const RunEnded&) {
            throw;
        } catch (...) {
            return {};
        }
    }
    // The holder the entry for `ext` shows, noted for the rest of the pass (until an add there).
    Holder judge(int ext, const MappingEntry& e) {
        const Holder h = holder(e);
        judged_[ext] = h;
        return h;
    }
    Holder holder(const MappingEntry& e) const {
        if (e.absent) return Holder::nobody;
        if (!e.found || !e.named) return Holder::unknown;
        if (e.ours) {
            if (e.internal_port == port_) return Holder::us;
            if (!r_.port_served_here(e.internal_port)) return Holder::us_before;
        }
        return Holder::another;
    }
    // A port held by anyone else counts as refused with a conflict, as an add would be
    // answered for another client's: so it is noted, and PCP and the scan follow it.
    static UpnpFault conflict() { return {CONFLICT_CODE, "ConflictInMappingEntry"}; }
    // One port: taken (the router shows it serves us), or not with the router's refusal (or
    // the holder's conflict), or not without one (accepted, yet not shown to serve us).
    std::pair<bool, std::optional<UpnpFault>> try_open(int p) {
        const MappingEntry e = entry(p);
        const Holder h = judge(p, e);
        if (h == Holder::another) return {false, conflict()};
        if (h == Holder::us_before) {
            const auto f = replace(p);
            if (f) return {false, f};
            return {entry(p).mine, std::nullopt};
        }
        auto f = add(p, MAPPING_LEASE);
        // Refused as held: taken only when the lookup showed that it serves the server (ours,
        // or an entry that names nothing else); never deleted.
        if (is_conflict(f)) return e.mine ? std::pair{true, std::optional<UpnpFault>{}} : std::pair{false, f};
        if (f) f = add(p, MAPPING_RETRY_LEASE);
        if (f) return {false, f};
        // Ours before the add, or else shown to be now.
        return {h == Holder::us || entry(p).mine, std::nullopt};
    }
    void refused(int p, const std::optional<UpnpFault>& f) {
        last_fault_ = f;
        tries_.push_back(std::to_string(p) + "=NG(" + shown(f->code) + ")");
    }

    Ipv4Router& r_;
    const WanService& svc_;
    const std::string& internal_ip_;
    int port_;
    const std::vector<int>& earlier_ports_;
    PortRecords& records_;
    const std::function<bool()>& keep_running_;
    // What this pass's lookups showed of each port, while no add of ours there was accepted
    // (an add refused changes nothing).
    std::map<int, Holder> judged_;
    std::vector<std::string> tries_;
    std::optional<UpnpFault> last_fault_;
};

// One pass up to its end; changes nothing but the cached service, the once-per-process flag,
// the mapping taken and the kept and recorded ports. Never throws.
PassEnd attempt_pass(Ipv4Router& r, WanService& service, bool& fresh_add_done, TakenMapping& taken,
                     PortRecords& records, const std::string& internal_ip, int port,
                     const std::function<bool()>& keep_running) {
    using Kind = PassEnd::Kind;
    // What the last pass took is known only to the next one, and only for the same server port.
    const int known = taken.server_port == port ? taken.external_port : 0;
    taken = {};
    if (!still_wanted(keep_running)) return {.kind = Kind::stopped};
    try {
        if (!r.ipv4_open()) return {.kind = Kind::option_off};
    } catch (...) {
        return {.kind = Kind::option_off};
    }
    try {
        if (service.url.empty()) {
            if (!still_wanted(keep_running)) return {.kind = Kind::stopped};
            WanService found = r.discover();
            if (!still_wanted(keep_running)) return {.kind = Kind::stopped};
            if (found.url.empty()) return {.kind = Kind::no_router};
            service = std::move(found);
        }
        const std::vector<int> earlier_ports = r.internal_ports();
        records.added = r.external_ports();
        Attempts attempts(r, service, internal_ip, port, earlier_ports, records, keep_running);

        const auto [ext, refused] = attempts.external_address();
        if (refused) return {.kind = Kind::address_refused, .fault = refused};
        if (ext.empty() || !_is_global_ipv4(ext)) return {.kind = Kind::address_unusable, .address = ext};

        const int kept = r.kept_port();
        // The server port is recorded as this installation's before any request that may map
        // it: a mapping made by a request whose pass then ends without keeping its outcome
        // (stopped, failed) is still known as ours to every later pass and process.
        records.served = internal_ports_after(earlier_ports, port);
        if (records.served != earlier_ports) {
            attempts.check();
            r.save_recorded_ports(records.served, records.added);
        }
        std::optional<Mapping> m;
        if (kept != 0) m = attempts.kept_port(kept, ext, fresh_add_done, known);
        if (!m) m = attempts.candidates(kept, ext);
        if (!m && attempts.conflicted()) m = attempts.pcp(ext);
        if (!m && attempts.conflicted()) m = attempts.port_band(ext);
        if (!m) return {.kind = Kind::not_mapped, .fault = attempts.last_fault(), .tries = attempts.tries()};

        // A stop during the last request: the mapping is left to its lease, nothing is kept.
        if (!still_wanted(keep_running)) return {.kind = Kind::stopped};
        attempts.remove_others(m->port, kept);
        if (r.kept_port() != m->port) r.save_mapping(m->port, records.served, records.added);
        taken = {m->port, port};
        return {.kind = Kind::mapped, .mapping = *m};
    } catch (const RunEnded&) {
        return {.kind = Kind::stopped};
    } catch (const std::exception& e) {
        // A request cut short because the run ended, or any failure after that: left quietly.
        if (!still_wanted(keep_running)) return {.kind = Kind::stopped};
        return {.kind = Kind::failed, .error = e.what()};
    } catch (...) {
        if (!still_wanted(keep_running)) return {.kind = Kind::stopped};
        return {.kind = Kind::failed, .error = "unknown error"};
    }
}

// One pass up to its end (attempt_pass); an add left without an answer (the pass stopped or
// failed during it) is recorded then, as the mapping may be in place. Never throws.
PassEnd run_pass(Ipv4Router& r, WanService& service, bool& fresh_add_done, TakenMapping& taken,
                 const std::string& internal_ip, int port, const std::function<bool()>& keep_running) {
    PortRecords records;
    PassEnd end = attempt_pass(r, service, fresh_add_done, taken, records, internal_ip, port, keep_running);
    if (records.in_flight != 0 &&
        std::find(records.added.begin(), records.added.end(), records.in_flight) == records.added.end()) {
        try {
            r.save_recorded_ports(records.served, external_ports_after(records.added, records.in_flight));
        } catch (...) {
        }
    }
    return end;
}

// The one exit of a pass: publishes or clears the external pair, writes the outcome's log
// lines and forgets the router after a failure. The router's global IPv4 address when a
// mapping is in place, else "". A run stopped by now changes nothing more.
std::string finish(const PassEnd& end, int port, WanService& service, const std::function<bool()>& keep_running) {
    using Kind = PassEnd::Kind;
    if (!still_wanted(keep_running)) return "";
    switch (end.kind) {
    case Kind::stopped:
        return "";
    case Kind::no_router:
        log_line("[IPv4] UPnP: IPv4ポート開放対応ルーターが見つかりません");
        return "";
    case Kind::option_off:
        break;
    case Kind::address_refused:
        log_line("[IPv4] UPnP: 外部IP取得を拒否されました (code=" + shown(end.fault->code) + " " +
            shown(end.fault->description) + ")");
        break;
    case Kind::address_unusable:
        if (!end.address.empty())
            log_line("[IPv4] グローバルでないIPv4（" + shown(end.address) +
                "）のため自動開放をスキップ（CGN/MAP-E回線の可能性。WebRTC/IPv6で接続してください）");
        break;
    case Kind::mapped: {
        const Mapping& m = end.mapping;
        const ExternalIpv4 now = _external_ipv4();
        if (now.ip != m.ext || now.port != m.port) {
            if (m.port == port)
                log_line("[IPv4] UPnP: TCPポート " + std::to_string(port) + " を自動開放しました（外部 " + shown(m.ext) + ":" +
                    std::to_string(port) + "）");
            else
                log_line("[IPv4] UPnP: 外部ポート " + std::to_string(m.port) + "→内部 " + std::to_string(port) +
                    " を自動開放しました（外部 " + shown(m.ext) + ":" + std::to_string(m.port) + "）");
        }
        set_external_ipv4(m.ext, m.port);
        return m.ext;
    }
    case Kind::not_mapped: {
        std::string joined;
        for (std::size_t i = 0; i < end.tries.size(); ++i) joined += (i ? ", " : "") + end.tries[i];
        log_line("[IPv4] UPnP: ポート開放の試行結果 [" + joined + "]");
        if (end.fault)
            log_line("[IPv4] UPnP: ポート開放を拒否されました (code=" + shown(end.fault->code) + " " +
                shown(end.fault->description) +
                ")。MAP-E(v6プラス系)で利用可能ポート帯を特定できないか、UPnP追加不可のルーターの可能性（IPv6/WebRTCで接続してください）");
        else
            log_line("[IPv4] UPnP: ルーターがポート開放を受理しませんでした（マッピング未登録）。ルーターのUPnP設定をご確認ください");
        break;
    }
    case Kind::failed:
        log_line("[IPv4] UPnP: 失敗 (" + shown(end.error) + ")");
        service.url.clear();
        break;
    }
    set_external_ipv4("", 0);
    return "";
}

}  // namespace

std::shared_ptr<Ipv4Router> program_ipv4_router() { return std::make_shared<ProgramIpv4Router>(); }

std::string add_mapping_args(int ext_port, int port, const std::string& internal_ip, int lease) {
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(ext_port) +
           "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>" + std::to_string(port) +
           "</NewInternalPort><NewInternalClient>" + internal_ip +
           "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" + MAPPING_DESCRIPTION +
           "</NewPortMappingDescription><NewLeaseDuration>" + std::to_string(lease) + "</NewLeaseDuration>";
}

std::string mapping_key_args(int ext_port) {
    return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(ext_port) +
           "</NewExternalPort><NewProtocol>TCP</NewProtocol>";
}

std::vector<int> candidate_ports(int port, int kept) {
    std::vector<int> raw{port};
    if (kept != 0)
        for (int n : MAPE_BLOCKS) {
            const int p = n * MAPE_BLOCK_SIZE + (((kept % MAPE_BLOCK_SIZE) + MAPE_BLOCK_SIZE) % MAPE_BLOCK_SIZE);
            if (p != port && p != kept) raw.push_back(p);
        }
    const int derived = DERIVED_PORT_BASE + (((port % DERIVED_PORT_SPAN) + DERIVED_PORT_SPAN) % DERIVED_PORT_SPAN);
    raw.push_back(derived);
    raw.push_back(derived + DERIVED_PORT_STEP);
    std::vector<int> out;
    for (int p : raw)
        if (p != 0 && p != kept && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

namespace {

std::vector<int> recorded_after(std::vector<int> recorded, int port, std::size_t most) {
    recorded.erase(std::remove(recorded.begin(), recorded.end(), port), recorded.end());
    recorded.push_back(port);
    if (recorded.size() > most) recorded.erase(recorded.begin(), recorded.end() - static_cast<std::ptrdiff_t>(most));
    return recorded;
}

}  // namespace

std::vector<int> internal_ports_after(std::vector<int> recorded, int port) {
    return recorded_after(std::move(recorded), port, UPNP_INTERNAL_PORTS_KEPT);
}

std::vector<int> external_ports_after(std::vector<int> recorded, int port) {
    return recorded_after(std::move(recorded), port, UPNP_EXTERNAL_PORTS_KEPT);
}

MappingEntry read_mapping_entry(const std::string& resp, const std::string& internal_ip, int port,
                                const std::vector<int>& earlier_ports) {
    MappingEntry e;
    if (const auto f = _upnp_fault(resp)) {
        e.absent = f->code == NO_SUCH_ENTRY_CODE;
        return e;
    }
    e.found = true;
    const std::string client = element_text(resp, "NewInternalClient");
    const std::string iport = element_text(resp, "NewInternalPort");
    const std::string description = element_text(resp, "NewPortMappingDescription");
    e.named = !client.empty() && (client != internal_ip || !iport.empty());
    e.internal_port = port_number(iport);
    // What the answer leaves out is not held against it: a router that names nothing still
    // serves the mapping it confirms.
    e.mine = (client.empty() || client == internal_ip) && (iport.empty() || iport == std::to_string(port));
    // Deleting needs more than that: this host named, our description (an empty one may be
    // another program's on this host), and a server port that is this installation's, the
    // current one or one it served before. Another instance of the program on this host (a
    // folder and a port of its own) writes the same host and description: its mappings lead
    // to its own port, and they are left alone.
    bool this_installations = iport == std::to_string(port);
    for (int p : earlier_ports) this_installations = this_installations || iport == std::to_string(p);
    e.ours = client == internal_ip && description == MAPPING_DESCRIPTION && this_installations;
    return e;
}

std::string Ipv4Strategy::open(const std::string& internal_ip, int port, const std::function<bool()>& keep_running) {
    return finish(run_pass(*router_, upnp_v4_, fresh_add_done_, taken_, internal_ip, port, keep_running), port,
                  upnp_v4_, keep_running);
}

std::string _upnp_open_ipv4(const std::string& internal_ip, int port, const std::function<bool()>& keep_running) {
    static Ipv4Strategy* strategy = new Ipv4Strategy(program_ipv4_router());
    return strategy->open(internal_ip, port, keep_running);
}

}  // namespace pagora::reachability
