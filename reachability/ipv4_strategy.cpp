#include "reachability/ipv4_strategy.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/addresses.h"
#include "core/log_queue.h"
#include "core/settings.h"
#include "core/text.h"
#include "reachability/pcp.h"

namespace pagora::reachability {

namespace {

void log(const std::string& line) { _log_queue.put(line); }

std::string shown(const std::string& outside) { return escape_for_log(outside); }

bool is_conflict(const std::optional<UpnpFault>& f) { return f && f->code == CONFLICT_CODE; }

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
    void save_kept_port(int port) override {
        const SettingsWrite w = save_upnp_external_port(port);
        if (!w.saved()) throw std::runtime_error(w.save_error);
    }
};

// Thrown inside a pass once its run is no longer wanted; open() ends quietly.
struct RunEnded {};

bool still_wanted(const std::function<bool()>& keep_running) {
    if (!keep_running) return true;
    try {
        return keep_running();
    } catch (...) {
        return false;
    }
}

// The operations of one pass on the cached service. Each request first asks whether the run
// is still wanted, so that nothing is sent to the router after a stop.
struct Pass {
    Ipv4Router& r;
    const WanService& svc;
    const std::string& internal_ip;
    int port;
    const std::function<bool()>& keep_running;

    void check() const {
        if (!still_wanted(keep_running)) throw RunEnded{};
    }
    std::string soap(const std::string& action, const std::string& args) {
        check();
        return r.soap(svc.url, svc.service_type, action, args);
    }
    std::string add(int ext, int lease) { return soap("AddPortMapping", add_mapping_args(ext, port, internal_ip, lease)); }
    void del(int ext) {
        check();
        try {
            r.soap(svc.url, svc.service_type, "DeletePortMapping", mapping_key_args(ext));
        } catch (...) {
        }
    }
    MappingEntry entry(int ext) {
        return read_mapping_entry(soap("GetSpecificPortMappingEntry", mapping_key_args(ext)), internal_ip, port);
    }
    std::pair<bool, std::optional<UpnpFault>> try_open(int p) {
        auto f = _upnp_fault(add(p, 0));
        if (is_conflict(f)) {
            const MappingEntry e = entry(p);
            if (e.mine) return {true, std::nullopt};
            // Held, and not positively ours (another client's or program's, or the router
            // would not say): left alone.
            if (!e.ours) return {false, f};
            // Ours, to an older server port: replaced.
            del(p);
            f = _upnp_fault(add(p, 0));
        }
        if (f && f->code != CONFLICT_CODE) f = _upnp_fault(add(p, MAPPING_RETRY_LEASE));
        if (!f) return {entry(p).mine, std::nullopt};
        return {false, f};
    }
};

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
        for (int n : {49, 50, 51, 48}) {
            const int p = n * 1024 + (((kept % 1024) + 1024) % 1024);
            if (p != port && p != kept) raw.push_back(p);
        }
    const int base = 49152 + (((port % 16000) + 16000) % 16000);
    raw.push_back(base);
    raw.push_back(base + 277);
    std::vector<int> out;
    for (int p : raw)
        if (p != 0 && p != kept && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

MappingEntry read_mapping_entry(const std::string& resp, const std::string& internal_ip, int port) {
    MappingEntry e;
    if (_upnp_fault(resp)) return e;
    e.found = true;
    const std::string client = element_text(resp, "NewInternalClient");
    const std::string iport = element_text(resp, "NewInternalPort");
    const std::string description = element_text(resp, "NewPortMappingDescription");
    // What the answer leaves out is not held against it: a router that names nothing still
    // serves the mapping it confirms.
    e.mine = (client.empty() || client == internal_ip) && (iport.empty() || iport == std::to_string(port));
    // Deleting needs more than that: this host named, and our description (an empty one may
    // be another program's on this host).
    e.ours = client == internal_ip && description == MAPPING_DESCRIPTION;
    return e;
}

std::string Ipv4Strategy::open(const std::string& internal_ip, int port, const std::function<bool()>& keep_running) {
    Ipv4Router& r = *router_;
    if (!still_wanted(keep_running)) return "";
    try {
        if (!r.ipv4_open()) {
            set_external_ipv4("", 0);
            return "";
        }
    } catch (...) {
        set_external_ipv4("", 0);
        return "";
    }
    try {
        if (upnp_v4_.url.empty()) {
            if (!still_wanted(keep_running)) return "";
            WanService found = r.discover();
            if (!still_wanted(keep_running)) return "";
            if (found.url.empty()) {
                log("[IPv4] UPnP: IPv4ポート開放対応ルーターが見つかりません");
                return "";
            }
            upnp_v4_ = std::move(found);
        }
        Pass pass{r, upnp_v4_, internal_ip, port, keep_running};

        const std::string resp = pass.soap("GetExternalIPAddress", "");
        if (auto f = _upnp_fault(resp)) {
            log("[IPv4] UPnP: 外部IP取得を拒否されました (code=" + shown(f->code) + " " + shown(f->description) + ")");
            set_external_ipv4("", 0);
            return "";
        }
        std::string ext = element_text(resp, "NewExternalIPAddress");
        if (ext.empty() || !_is_global_ipv4(ext)) {
            if (!ext.empty())
                log("[IPv4] グローバルでないIPv4（" + shown(ext) +
                    "）のため自動開放をスキップ（CGN/MAP-E回線の可能性。WebRTC/IPv6で接続してください）");
            set_external_ipv4("", 0);
            return "";
        }

        int chosen = 0;
        std::optional<UpnpFault> last_fault;
        std::vector<std::string> attempts;
        const int prev = r.kept_port();

        if (prev != 0) {
            if (!fresh_add_done_) {
                pass.check();
                fresh_add_done_ = true;
                // Added afresh once per process: the old mapping is deleted first, but only
                // when the router shows it is ours. A lookup that is refused, answers without
                // a body or fails deletes nothing, and the add below goes ahead as usual.
                bool ours = false;
                try {
                    ours = pass.entry(prev).ours;
                } catch (const RunEnded&) {
                    throw;
                } catch (...) {
                }
                if (ours) pass.del(prev);
            }
            auto f = _upnp_fault(pass.add(prev, 0));
            if (f && f->code != CONFLICT_CODE) f = _upnp_fault(pass.add(prev, MAPPING_RETRY_LEASE));
            bool ok = !f;
            if (is_conflict(f)) {
                // Held already: kept only when the router's entry shows that it serves this
                // host. Without that word (the lookup refused, answered without a body, no such
                // entry) the port may lead to another machine: it is neither taken nor deleted,
                // and the candidates follow (on a shared IPv4 line PCP then gives back the port
                // the router really holds for this host).
                ok = pass.entry(prev).mine;
            }
            if (ok) {
                chosen = prev;
            } else {
                attempts.push_back(std::to_string(prev) + "=NG(" + shown(f->code) + ")");
                last_fault = f;
            }
        }

        if (chosen == 0) {
            for (int p : candidate_ports(port, prev)) {
                auto [ok, f] = pass.try_open(p);
                if (ok) {
                    chosen = p;
                    break;
                }
                if (f) {
                    last_fault = f;
                    attempts.push_back(std::to_string(p) + "=NG(" + shown(f->code) + ")");
                } else {
                    attempts.push_back(std::to_string(p) + "=黙殺");
                }
            }
        }

        if (chosen == 0 && is_conflict(last_fault)) {
            const std::string gw = _pcp_gateway_ip(upnp_v4_.url);
            if (!gw.empty()) {
                pass.check();
                log("[IPv4] PCP: ルーター " + gw + ":5351 へ MAP リクエスト送信中...");
                const auto [pcp_ip, pcp_port] = r.pcp_map(gw, internal_ip, port);
                // An exchange cut short by the run's end is no failure to report.
                if (pcp_port == 0) pass.check();
                if (pcp_port != 0) {
                    chosen = pcp_port;
                    if (_is_global_ipv4(pcp_ip)) ext = pcp_ip;
                    log("[IPv4] PCP: MAP-E許可帯から外部ポート " + std::to_string(pcp_port) + " を自動取得しました（外部 " +
                        shown(ext) + ":" + std::to_string(pcp_port) + "）。次回は UPnP でこのポートを維持します");
                } else {
                    log("[IPv4] PCP: 失敗（ルーターが非対応またはタイムアウト）。ポート帯スキャンを試みます");
                }
            }
        }

        if (chosen == 0 && is_conflict(last_fault)) {
            log("[IPv4] MAP-E: ポート帯スキャン開始（最大64試行）...");
            bool ended = false;
            for (int residue = 0; residue <= 1008; residue += 16) {
                const int sweep = 50176 + residue;
                auto [ok, f] = pass.try_open(sweep);
                if (ok) {
                    chosen = sweep;
                    log("[IPv4] MAP-E: ポート帯スキャンで残余 " + std::to_string(residue) + " を発見、外部ポート " +
                        std::to_string(sweep) + " を開放しました（外部 " + shown(ext) + ":" + std::to_string(sweep) + "）");
                    ended = true;
                    break;
                }
                if (f && f->code != CONFLICT_CODE) {
                    ended = true;
                    break;
                }
            }
            if (!ended) log("[IPv4] MAP-E: ポート帯スキャン失敗（全64残余が718）");
        }

        if (chosen != 0) {
            if (r.kept_port() != chosen) r.save_kept_port(chosen);
            const ExternalIpv4 now = _external_ipv4();
            if (now.ip != ext || now.port != chosen) {
                if (chosen == port)
                    log("[IPv4] UPnP: TCPポート " + std::to_string(port) + " を自動開放しました（外部 " + shown(ext) + ":" +
                        std::to_string(port) + "）");
                else
                    log("[IPv4] UPnP: 外部ポート " + std::to_string(chosen) + "→内部 " + std::to_string(port) +
                        " を自動開放しました（外部 " + shown(ext) + ":" + std::to_string(chosen) + "）");
            }
            set_external_ipv4(ext, chosen);
            return ext;
        }

        std::string joined;
        for (std::size_t i = 0; i < attempts.size(); ++i) joined += (i ? ", " : "") + attempts[i];
        log("[IPv4] UPnP: ポート開放の試行結果 [" + joined + "]");
        if (last_fault)
            log("[IPv4] UPnP: ポート開放を拒否されました (code=" + shown(last_fault->code) + " " +
                shown(last_fault->description) +
                ")。MAP-E(v6プラス系)で利用可能ポート帯を特定できないか、UPnP追加不可のルーターの可能性（IPv6/WebRTCで接続してください）");
        else
            log("[IPv4] UPnP: ルーターがポート開放を受理しませんでした（マッピング未登録）。ルーターのUPnP設定をご確認ください");
        set_external_ipv4("", 0);
        return "";
    } catch (const RunEnded&) {
        return "";
    } catch (const std::exception& e) {
        // A request cut short because the run ended, or any failure after that: left quietly.
        if (!still_wanted(keep_running)) return "";
        log("[IPv4] UPnP: 失敗 (" + shown(e.what()) + ")");
    } catch (...) {
        if (!still_wanted(keep_running)) return "";
        log("[IPv4] UPnP: 失敗 (unknown error)");
    }
    set_external_ipv4("", 0);
    upnp_v4_.url.clear();
    return "";
}

std::string _upnp_open_ipv4(const std::string& internal_ip, int port, const std::function<bool()>& keep_running) {
    static Ipv4Strategy* strategy = new Ipv4Strategy(program_ipv4_router());
    return strategy->open(internal_ip, port, keep_running);
}

}  // namespace pagora::reachability
