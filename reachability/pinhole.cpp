/*
 * Opens the router's IPv6 firewall for the server in three dependent steps: the search gives a
 * description's location, the description gives the control URL, and the SOAP post goes there.
 * Failures in any step travel as exceptions to the outer function, which turns them into a log
 * line and false. The run check is asked again after each of the first two steps.
 */
#include "reachability/pinhole.h"

#include <exception>

#include "core/log_queue.h"
#include "core/text.h"
#include "reachability/device_description.h"
#include "reachability/router_http.h"
#include "reachability/run_check.h"
#include "reachability/soap.h"

namespace pagora::reachability {

// The monitor asks again after 3000 seconds, which leaves 600 of this 3600-second lease for a
// renewal to succeed.
std::string pinhole_args(const std::string& ipv6, int port) {
    return "<RemoteHost></RemoteHost><RemotePort>0</RemotePort><InternalClient>" + ipv6 +
           "</InternalClient><InternalPort>" + std::to_string(port) +
           "</InternalPort><Protocol>6</Protocol><LeaseTime>" + std::to_string(PINHOLE_LEASE_SECONDS) +
           "</LeaseTime>";
}

void _upnp_add_pinhole(const std::string& base_url, const std::string& ctrl_path, const std::string& ipv6, int port) {
    const std::string url = join_control_url(base_url, ctrl_path);
    const HttpAnswer a = http_request(url, soap_envelope("AddPinhole", ST_WANIPV6_FIREWALL, pinhole_args(ipv6, port)),
                                      soap_headers(ST_WANIPV6_FIREWALL, "AddPinhole"), MAX_SOAP_BYTES);
    // http_request returns error statuses instead of throwing, so they are sorted out here. Any
    // 2xx counts as accepted, and its body is not examined.
    if (a.status >= 200 && a.status < 300) return;
    std::string why = "HTTP Error " + std::to_string(a.status);
    // A fault is looked for only in a body that arrived whole. Status 500 with code 606 and the
    // description "Action not authorized" gives "HTTP Error 500: UPnP 606 Action not authorized".
    if (a.body_complete)
        if (auto f = _upnp_fault(to_valid_utf8(a.body))) {
            why += ": UPnP " + f->code;
            if (!f->description.empty()) why += " " + f->description;
        }
    throw RouterHttpError(why);
}

bool _upnp_open_ipv6(const std::string& ipv6, int port) { return open_ipv6_at(ipv6, port, SsdpTarget{}, 2.0); }

bool open_ipv6_at(const std::string& ipv6, int port, const SsdpTarget& target, double timeout) {
    try {
        const std::string loc = ssdp_search(ST_WANIPV6_FIREWALL, timeout, target);
        // A run that is no longer wanted ends here without a line of its own.
        if (!router_work_wanted()) return false;
        // Tested after the run check, so an empty result from an abandoned search isn't logged as
        // a missing router.
        if (loc.empty()) {
            _log_queue.put("[IPv6] UPnP: IPv6ファイアウォール制御対応ルーターが見つかりません");
            return false;
        }
        const ServiceTriple t = _upnp_get_control_url(loc);
        if (!router_work_wanted()) return false;
        if (t.control_url.empty()) {
            _log_queue.put("[IPv6] UPnP: ルーターがIPv6ピンホールに非対応です");
            return false;
        }
        // Throws when the router refuses, so the success line and true are reached only after a
        // 2xx answer.
        _upnp_add_pinhole(t.base_url, t.control_url, ipv6, port);
        _log_queue.put("[IPv6] UPnP: TCPポート " + std::to_string(port) + " を自動開放しました");
        return true;
    } catch (const std::exception& e) {
        // A stop during a request arrives here as an exception too, and the check keeps it out of
        // the log. The text is escaped because it may carry the router's own fault description.
        if (router_work_wanted()) _log_queue.put("[IPv6] UPnP: 失敗 (" + escape_for_log(e.what()) + ")");
    } catch (...) {
        if (router_work_wanted()) _log_queue.put("[IPv6] UPnP: 失敗 (unknown error)");
    }
    return false;
}

}  // namespace pagora::reachability
