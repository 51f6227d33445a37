#include "reachability/upnp.h"

#include <utility>

namespace pagora::reachability {

WanService discover_wan_ipv4_at(const SsdpTarget& target, double timeout) {
    static const std::pair<const char*, const char*> steps[] = {
        {ST_WANPPP, "WANPPPConnection"},
        {ST_WANIP, "WANIPConnection"},
        {ST_IGD, "WANPPPConnection"},
        {ST_IGD, "WANIPConnection"},
    };
    for (const auto& [st, match] : steps) {
        if (!router_work_wanted()) return {};
        try {
            const std::string loc = ssdp_search(st, timeout, target);
            if (loc.empty()) continue;
            const ServiceTriple t = _upnp_get_control_url(loc, match);
            if (t.control_url.empty()) continue;
            return {join_control_url(t.base_url, t.control_url), t.service_type};
        } catch (...) {
        }
    }
    return {};
}

WanService _upnp_discover_wan_ipv4() { return discover_wan_ipv4_at(SsdpTarget{}, 2.0); }

}  // namespace pagora::reachability
