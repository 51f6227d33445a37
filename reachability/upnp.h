// The three UPnP primitives the router work is made of: an SSDP search by UDP multicast, the
// device description read over HTTP for a service's control URL, and SOAP 1.1 actions posted
// to that URL; and on top of them the search for the router's IPv4 WAN connection service.
//
// Nothing here keeps state between calls or writes to the log: every call searches, fetches
// and posts afresh, and the callers log. All of it runs on the address monitor's thread.
//
// Outside input is bounded before it is read: SSDP answers to one datagram each and the whole
// search to a few time-outs, HTTP bodies to a fixed size, every HTTP request to 5 seconds.
// Only plain http:// URLs are followed, never a redirect, never through a proxy. An SSDP
// answer is believed only for the machine that sent it: its LOCATION must name the sender.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace pagora::reachability {

inline constexpr const char* SSDP_ADDRESS = "239.255.255.250";
inline constexpr int SSDP_PORT = 1900;
inline constexpr int SSDP_TTL = 2;
inline constexpr std::size_t SSDP_MAX_DATAGRAM = 65507;
// A search ends at the latest after this many datagrams without a usable location...
inline constexpr int SSDP_MAX_DATAGRAMS = 64;
// ...or after this many time-outs' worth of time in all.
inline constexpr int SSDP_TOTAL_TIMEOUTS = 3;

inline constexpr const char* ST_WANIPV6_FIREWALL = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";
inline constexpr const char* ST_WANPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";
inline constexpr const char* ST_WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr const char* ST_IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

inline constexpr const char* SOAP_ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* SOAP_ENCODING_NS = "http://schemas.xmlsoap.org/soap/encoding/";

// Every HTTP request to the router.
inline constexpr long HTTP_TIMEOUT_MS = 5000;
// Longest device description and longest SOAP answer read.
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 256 * 1024;
inline constexpr std::size_t MAX_SOAP_BYTES = 64 * 1024;

// A failure of an HTTP request to the router: no connection, time-out, a URL that is not
// plain http://, an answer too large to read. Its text is one line.
struct RouterHttpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- The run the router work is for ----

// Router work is done on the address monitor's thread for one monitor run. While a RunCheck
// lives on a thread, the slow waits of that thread's router work (the SSDP wait, every HTTP
// request, the PCP wait) look at it at least every STOP_LOOK_MS (an HTTP request: whenever
// libcurl reports progress, about once a second when nothing arrives) and end early once it
// says the run is no longer wanted: a search or a PCP exchange then gives nothing, and a
// request throws RouterWorkStopped. Without a RunCheck nothing ends early.
inline constexpr int STOP_LOOK_MS = 200;

struct RouterWorkStopped : RouterHttpError {
    RouterWorkStopped() : RouterHttpError("router work stopped") {}
};

class RunCheck {
public:
    explicit RunCheck(std::function<bool()> wanted);
    ~RunCheck();
    RunCheck(const RunCheck&) = delete;
    RunCheck& operator=(const RunCheck&) = delete;

private:
    std::function<bool()> wanted_;
    const std::function<bool()>* previous_;
};

// Whether this thread's router work is still wanted: true without a RunCheck; a check that
// throws counts as "no".
bool router_work_wanted();

// ---- SSDP ----

// The M-SEARCH datagram for a search target: six CR LF-ended lines.
std::string ssdp_request(std::string_view search_target);

// The LOCATION of one answer datagram: the value (trimmed, possibly empty) of the first line
// whose upper-case form begins with "LOCATION:", or nothing when no line does. The datagram
// is read as UTF-8 with undecodable bytes replaced and split at CR LF.
std::optional<std::string> ssdp_location(std::string_view datagram);

// Whether `location` may be fetched for an answer that came from `sender` (the IPv4 address
// in dotted form): a plain http:// URL (scheme in any case) whose host is written exactly as
// `sender`, followed by nothing but an optional port of digits and the path. Anything else
// (another host, a name, user information, an IPv6 literal, another spelling of the address)
// is refused, so that no LAN host can point the program at another machine or at this one.
bool location_names_sender(std::string_view location, std::string_view sender);

// Where a search goes and which LAN address it leaves from (tests aim it at loopback).
struct SsdpTarget {
    std::string address = SSDP_ADDRESS;
    int port = SSDP_PORT;
    // The LAN address to send from; may throw (no route). Empty: the host's get_local_ip.
    std::function<std::string()> local_ip;
};

// One search: the location of the first answer whose LOCATION names its sender, or "" (none in
// time, any failure, the run no longer wanted). Answers whose LOCATION names another host, or
// that have none, are passed over and the search goes on within its bounds. Never throws.
std::string ssdp_search(std::string_view search_target, double timeout, const SsdpTarget& target);

std::string _upnp_ssdp_discover(const std::string& service_type = ST_WANIPV6_FIREWALL, double timeout = 2.0);

// ---- Device description ----

// (control URL, base URL, service type); all empty when nothing matched.
struct ServiceTriple {
    std::string control_url;
    std::string base_url;
    std::string service_type;
    bool empty() const { return control_url.empty(); }
};

// Scheme, host and port of a location: its first three "/"-separated pieces joined again.
std::string base_url_of(std::string_view location);
// The base URL followed by the control URL, with one "/" between them unless the control
// URL begins with one.
std::string join_control_url(std::string_view base_url, std::string_view control_url);

// The control URL and service type of the first `service` element, in document order, whose
// type contains `match` and whose control URL is not empty; nothing when the document is not
// well-formed XML or no service matches. Tags compare by local name. No DTD is read and no
// entity other than XML's five is expanded.
std::optional<std::pair<std::string, std::string>> find_service(std::string_view xml, std::string_view match);

ServiceTriple _upnp_get_control_url(const std::string& location, const std::string& service_match = "WANIPv6FirewallControl");

// ---- HTTP ----

struct HttpAnswer {
    long status = 0;
    std::string body;            // as received, at most the bound
    bool body_complete = false;  // the whole body was read within the bound and the time-out
};

// GET (no body) or POST of `body` to a plain http:// URL, 5-second time-out, no redirects,
// no proxy; at most `max_body` bytes of the answer are kept. Throws RouterHttpError when no
// answer head arrived, and for a success status whose body could not be read whole.
HttpAnswer http_request(const std::string& url, const std::optional<std::string>& body,
                        const std::vector<std::string>& headers, std::size_t max_body);

// ---- SOAP ----

// The one-line SOAP 1.1 envelope for an action; nothing in it is escaped.
std::string soap_envelope(std::string_view action, std::string_view service_type, std::string_view args);
// The two headers of an action: Content-Type and the quoted SOAPAction.
std::vector<std::string> soap_headers(std::string_view service_type, std::string_view action);

// Posts one action. A success status gives the body as text (undecodable bytes replaced).
// An error status gives the body as well when it holds a UPnP fault; otherwise (no fault in
// it, empty, or unreadable) "<errorCode>HTTP{status}</errorCode>", so that an error answer is
// never taken for success. Every other failure throws RouterHttpError.
std::string _upnp_soap(const std::string& url, const std::string& service_type, const std::string& action,
                       const std::string& body_args = "");

struct UpnpFault {
    std::string code;
    std::string description;
    bool operator==(const UpnpFault&) const = default;
};

// The fault in a response text (read as UTF-8, undecodable bytes replaced): the code of the first <errorCode ...>word</errorCode> (a word
// of letters, digits and "_" of any script) and the trimmed text of the first one-line
// <errorDescription ...>...</errorDescription>; nothing without a code.
std::optional<UpnpFault> _upnp_fault(std::string_view resp);

// The text of the first <name>...</name> written exactly so and on one line, trimmed; ""
// when there is none.
std::string element_text(std::string_view resp, std::string_view name);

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
