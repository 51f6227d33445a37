// The IPv6 pinhole: one AddPinhole action of the router's WANIPv6FirewallControl:1 service
// that lets inbound TCP through to the server's port at the host's global IPv6 address.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <string>

#include "reachability/ssdp.h"

namespace pagora::reachability {

inline constexpr int PINHOLE_LEASE_SECONDS = 3600;

// The AddPinhole arguments with the service's own names: any remote host and port, the
// address and port, protocol number 6 (TCP), the lease.
std::string pinhole_args(const std::string& ipv6, int port);

// Posts AddPinhole to the joined control URL. Throws RouterHttpError for every failure, an
// answer with an HTTP error status included ("HTTP Error {status}", with the UPnP fault's
// code and description when the answer holds one).
void _upnp_add_pinhole(const std::string& base_url, const std::string& ctrl_path, const std::string& ipv6, int port);

// Searches the router, reads its description, asks for the pinhole; logs exactly one line:
//   "[IPv6] UPnP: IPv6ファイアウォール制御対応ルーターが見つかりません"    no answer to the search
//   "[IPv6] UPnP: ルーターがIPv6ピンホールに非対応です"                    no firewall service
//   "[IPv6] UPnP: TCPポート {port} を自動開放しました"                      opened
//   "[IPv6] UPnP: 失敗 ({error})"                                           any failure
// Nothing is logged when this thread's run stops being wanted meanwhile (RunCheck, run_check.h).
// True when the router accepted. Never throws.
bool _upnp_open_ipv6(const std::string& ipv6, int port);
// The same with the search aimed at `target`, waiting `timeout` seconds.
bool open_ipv6_at(const std::string& ipv6, int port, const SsdpTarget& target, double timeout);

}  // namespace pagora::reachability
