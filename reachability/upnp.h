// UPnP for the router work, one file per protocol: SSDP (ssdp.h), the device description
// (device_description.h) and SOAP (soap.h), over the router's HTTP client (router_http.h) and
// the run check (run_check.h). This header includes them all and adds the search for the
// router's IPv4 WAN connection service, which is made of the three.
//
// Nothing here keeps state between calls or writes to the log: every call searches, fetches
// and posts afresh, and the callers log. All of it runs on the address monitor's thread.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <string>

#include "reachability/device_description.h"
#include "reachability/router_http.h"
#include "reachability/run_check.h"
#include "reachability/soap.h"
#include "reachability/ssdp.h"

namespace pagora::reachability {

// The IPv4 WAN connection service: (joined control URL, service type) of the first step of
// PPP-then-IP searches that succeeds; two empty texts when none does. Never throws.
struct WanService {
    std::string url;
    std::string service_type;
};
WanService _upnp_discover_wan_ipv4();
// The same search aimed at `target`, each search waiting `timeout` seconds.
WanService discover_wan_ipv4_at(const SsdpTarget& target, double timeout);

}  // namespace pagora::reachability
