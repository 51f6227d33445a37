/*
 * Finds the router's WAN IPv4 service and carries SOAP actions to it. Discovery goes from an SSDP
 * search to a description URL, from there through http_request to XML, and from the XML to a
 * control URL and service type; _upnp_soap later posts to such a URL and reads faults from the
 * answer. The search, the transfers and the steps between them all consult the same thread-local
 * check, which RunCheck sets. Discovery turns failures into empty results, while http_request and
 * _upnp_soap throw.
 */
#include "reachability/upnp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pugixml.hpp>
#include <sys/socket.h>
#include <unicode/uchar.h>
#include <unistd.h>
#include <vector>

#include "core/addresses.h"
#include "core/text.h"
#include "remote/fb_client.h"

namespace pagora::reachability {

namespace {

// ---- text ----

// Whether the code point counts as a word character of Python's `re` on text: a letter or a
// number of any script, or "_".
bool is_word(char32_t c) {
    // ASCII is answered without ICU; other characters go by their general category. An accented
    // letter counts as a word character, while a combining mark is neither letter nor number and
    // ends the word.
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// The first match of `<{open}[^>]*>(BODY)</{close}>` where BODY is a run of word characters
// (word = true) or the shortest run without a line feed (word = false). `attrs` allows the
// [^>]* part; without it the open tag must be written exactly "<{open}>".
std::optional<std::string_view> first_element(std::string_view text, std::string_view open, bool attrs, bool word) {
    // Left without its ">" because attributes may stand between the name and the bracket.
    const std::string open_tag = "<" + std::string(open);
    const std::string close_tag = "</" + std::string(open) + ">";
    // A rejected start moves the search on by one character, so a malformed first element does not
    // hide a good one after it.
    for (std::size_t at = text.find(open_tag); at != std::string_view::npos; at = text.find(open_tag, at + 1)) {
        std::size_t p = at + open_tag.size();
        if (attrs) {
            p = text.find('>', p);
            if (p == std::string_view::npos) return std::nullopt;  // no later start can close either
        } else if (p >= text.size() || text[p] != '>') {
            continue;
        }
        const std::size_t start = p + 1;
        if (word) {
            std::size_t q = start;
            while (q < text.size()) {
                std::size_t len = 1;
                if (!is_word(utf8_code_point_at(text, q, len))) break;
                q += len;
            }
            // The body must be at least one character long and the close tag must follow it
            // directly. A body of "718" is returned as it stands; "7 18" stops at the blank, and
            // the search goes on.
            if (q > start && text.substr(q, close_tag.size()) == close_tag) return text.substr(start, q - start);
        } else {
            const std::size_t close = text.find(close_tag, start);
            // No close tag after this start means none after a later one, so the search can end.
            if (close == std::string_view::npos) return std::nullopt;
            const std::size_t lf = text.find('\n', start);
            // The nearest close tag gives the shortest body. If a line feed comes before it, a
            // longer body would hold that line feed too, so this start is given up.
            if (lf == std::string_view::npos || lf > close) return text.substr(start, close - start);
        }
    }
    return std::nullopt;
}

// Matches the header name together with its colon, so a header that merely begins with the same
// word, such as "Location-Id:", is not taken.
bool starts_with_icase_location(std::string_view line) {
    static constexpr std::string_view key = "LOCATION:";
    if (line.size() < key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = line[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != key[i]) return false;
    }
    return true;
}

// Closes the socket on every way out of ssdp_search, exceptions included. A negative fd owns
// nothing. Don't copy a filled one: both copies would close the same descriptor.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// ---- HTTP over libcurl ----

void curl_init_once() {
    // Threads that make their first request at the same time wait here until the one
    // initialisation is done, so no handle is created before it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by http_request and on_body during one transfer. too_large records that the bound ended
// the transfer, which libcurl itself would report only as a write error.
struct Sink {
    std::string body;
    std::size_t max = 0;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    // A piece that would pass the bound is dropped whole, not cut. With max 65536 and 60000 bytes
    // held, a piece of 8000 leaves the body at 60000 and ends the transfer.
    if (sink->body.size() + len > sink->max) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, len);
    return len;
}

// Ends a transfer once this thread's run no longer wants it.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return router_work_wanted() ? 0 : 1; }

bool is_plain_http(std::string_view url) {
    static constexpr std::string_view scheme = "http://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

// Keeps the promise that a RouterHttpError text is one line, whatever libcurl wrote. Each CR and
// each LF becomes a blank, so a CR LF pair gives two.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

}  // namespace

// ---- The run the router work is for ----

namespace {
// Points into the innermost living RunCheck of this thread and owns nothing. Work handed to
// another thread does not see it.
thread_local const std::function<bool()>* current_check = nullptr;
}  // namespace

// previous_ takes the old pointer before the body replaces it. The stored address is that of a
// member, so the object must stay where it is, which is why copying is deleted.
RunCheck::RunCheck(std::function<bool()> wanted) : wanted_(std::move(wanted)), previous_(current_check) {
    current_check = &wanted_;
}

RunCheck::~RunCheck() { current_check = previous_; }

bool router_work_wanted() {
    const std::function<bool()>* check = current_check;
    if (!check || !*check) return true;
    try {
        return (*check)();
    } catch (...) {
        // This function also runs inside libcurl's progress callback, and an exception must not
        // travel through C code. Answering "no" ends the transfer in the normal way.
        return false;
    }
}

// ---- SSDP ----

bool location_names_sender(std::string_view location, std::string_view sender) {
    static constexpr std::string_view scheme = "http://";
    if (sender.empty() || location.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = location[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    std::string_view rest = location.substr(scheme.size());
    // The sender must be matched character for character, so a host name, or user information
    // before the host, fails here even if it would lead to the same machine.
    if (rest.substr(0, sender.size()) != sender) return false;
    rest.remove_prefix(sender.size());
    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
        std::size_t digits = 0;
        long value = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 5) {
            value = value * 10 + (rest[digits] - '0');
            ++digits;
        }
        // A colon without digits is refused, as is a port above 65535. ":5000/desc.xml" passes and
        // leaves "/desc.xml" for the last check.
        if (digits == 0 || value > 65535) return false;
        rest.remove_prefix(digits);
    }
    // The host (and port) end here: at the end, or where the path, query or fragment begins.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string ssdp_request(std::string_view search_target) {
    std::string r;
    r += "M-SEARCH * HTTP/1.1\r\n";
    r += "HOST: 239.255.255.250:1900\r\n";
    r += "MAN: \"ssdp:discover\"\r\n";
    // Asks devices to spread their answers over up to two seconds, so a search with a shorter
    // timeout can miss late ones.
    r += "MX: 2\r\n";
    r += "ST: ";
    r += search_target;
    // The first CR LF ends the ST line, the second is the empty line that closes the header block.
    r += "\r\n\r\n";
    return r;
}

std::optional<std::string> ssdp_location(std::string_view datagram) {
    const std::string text = to_valid_utf8(datagram);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + pos, end - pos);
        if (starts_with_icase_location(line)) {
            // The first colon is the one that ends the header name, so the colons inside the URL
            // stay in the value.
            const std::size_t colon = line.find(':');
            return std::string(remote::strip_text_space(line.substr(colon + 1)));
        }
        pos = end + 2;
    }
    return std::nullopt;
}

// Works in four stages: prepare the socket, choose the interface if possible, send once, then
// listen. The request is not repeated, so a lost datagram costs this search its result.
std::string ssdp_search(std::string_view search_target, double timeout, const SsdpTarget& target) {
    try {
        if (!router_work_wanted()) return "";
        const std::string request = ssdp_request(search_target);
        Fd s;
        s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s.fd < 0) return "";
        if (!(timeout > 0)) timeout = 0.001;
        const auto wait = std::chrono::duration<double>(timeout);
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout);
        // The fraction of a second goes into microseconds: a timeout of 2.5 gives tv_sec 2 and
        // tv_usec 500000.
        tv.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(tv.tv_sec)) * 1e6);
        ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        unsigned char ttl = SSDP_TTL;
        // Unlike the choice of interface below, this setting is required: without it the search is
        // given up.
        if (::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return "";

        // Leave from the LAN address when there is a usable one; any failure here leaves the
        // choice to the system.
        try {
            // local_ip may throw when there is no route; the inner try keeps that from ending the
            // whole search.
            const std::string lan = target.local_ip ? target.local_ip() : get_local_ip();
            in_addr a{};
            if (!lan.empty() && lan.rfind("169.254", 0) != 0 && ::inet_pton(AF_INET, lan.c_str(), &a) == 1) {
                if (::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0) {
                    sockaddr_in local{};
                    local.sin_family = AF_INET;
                    local.sin_addr = a;
                    // Port 0 lets the system pick a free one. Answers come back to that port, so
                    // this socket receives them without joining the multicast group.
                    local.sin_port = 0;
                    ::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
                }
            }
        } catch (...) {
        }

        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(static_cast<uint16_t>(target.port));
        if (::inet_pton(AF_INET, target.address.c_str(), &dest.sin_addr) != 1) return "";
        if (::sendto(s.fd, request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&dest),
                     sizeof dest) < 0)
            return "";

        // Each wait for a datagram lasts `timeout`, all of them together at most
        // SSDP_TOTAL_TIMEOUTS times that; the waits are cut into slices so that a run that is
        // no longer wanted is noticed.
        using clock = std::chrono::steady_clock;
        const auto per_wait = std::chrono::duration_cast<clock::duration>(wait);
        // Fixed once before the loop. A host that keeps sending useless answers can extend the
        // single waits but not push the search past this point.
        const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(wait * SSDP_TOTAL_TIMEOUTS);
        auto wait_end = std::min(clock::now() + per_wait, deadline);
        std::vector<char> buf(SSDP_MAX_DATAGRAM);
        for (int n = 0; n < SSDP_MAX_DATAGRAMS;) {
            if (!router_work_wanted()) return "";
            const auto now = clock::now();
            // This is where a quiet search ends: poll's own time-out only leads back to the top of
            // the loop.
            if (now >= wait_end) return "";
            const int ms = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(wait_end - now).count(), 1, STOP_LOOK_MS));
            pollfd p{s.fd, POLLIN, 0};
            const int r = ::poll(&p, 1, ms);
            // A signal that interrupts poll is no failure; the next pass works out the remaining
            // time again.
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return "";
            if (r == 0) continue;
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t got = ::recvfrom(s.fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &from_len);
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return "";
            }
            ++n;
            // Every datagram restarts the wait, even one that turns out to be useless, but never
            // beyond the deadline.
            wait_end = std::min(clock::now() + per_wait, deadline);
            auto loc = ssdp_location(std::string_view(buf.data(), static_cast<std::size_t>(got)));
            // An empty location is still a value and passes this test; location_names_sender then
            // refuses it.
            if (!loc || from.sin_family != AF_INET) continue;
            char sender[INET_ADDRSTRLEN] = {0};
            if (!::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender)) continue;
            // Another host named (or none): not this sender's to give; keep listening.
            if (location_names_sender(*loc, sender)) return *loc;
        }
        return "";
    } catch (...) {
        return "";
    }
}

std::string _upnp_ssdp_discover(const std::string& service_type, double timeout) {
    return ssdp_search(service_type, timeout, SsdpTarget{});
}

// ---- Device description ----

std::string base_url_of(std::string_view location) {
    std::size_t pos = 0;
    for (int piece = 0; piece < 3; ++piece) {
        const std::size_t slash = location.find('/', pos);
        if (slash == std::string_view::npos) return std::string(location);
        if (piece == 2) return std::string(location.substr(0, slash));
        pos = slash + 1;
    }
    return std::string(location);
}

std::string join_control_url(std::string_view base_url, std::string_view control_url) {
    std::string url(base_url);
    // Makes sure a slash stands between host and path, since base_url_of leaves none. "ctl/IPConn"
    // and "/ctl/IPConn" give the same URL.
    if (control_url.empty() || control_url.front() != '/') url += '/';
    url += control_url;
    return url;
}

namespace {

// Drops a namespace prefix: "d:service" and "service" both give "service". The view points into
// the parsed document and is valid as long as that is.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    const std::size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// An element's own text: the character data before its first child element.
std::string element_own_text(const pugi::xml_node& el) {
    std::string text;
    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
        // Text after a child element is left out. Before it, plain text and CDATA sections are
        // joined in document order.
        if (c.type() == pugi::node_element) break;
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
    }
    return text;
}

}  // namespace

// Returns the control URL first and the service type second, for the first service in document
// order that fits. A document that can't be parsed, or has no fitting service, gives nothing.
std::optional<std::pair<std::string, std::string>> find_service(std::string_view xml, std::string_view match) {
    pugi::xml_document doc;
    // Character data, CDATA and XML's own five entities; no DOCTYPE, so nothing it declares.
    const unsigned options = pugi::parse_escapes | pugi::parse_cdata | pugi::parse_ws_pcdata_single |
                             pugi::parse_wconv_attribute;
    // Takes the bytes as received and lets the parser detect the encoding, so the caller must not
    // convert them to UTF-8 beforehand.
    const auto result = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_auto);
    if (!result) return std::nullopt;
    if (!doc.document_element()) return std::nullopt;

    // Depth first, root first, without recursion.
    pugi::xml_node node = doc.document_element();
    while (node) {
        if (node.type() == pugi::node_element && local_name(node.name()) == "service") {
            // Declared inside the branch, so a service that lacks one of the two values can't
            // inherit it from the service before.
            std::string stype, ctrl;
            for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
                if (c.type() != pugi::node_element) continue;
                const auto ln = local_name(c.name());
                if (ln == "serviceType") stype = element_own_text(c);
                else if (ln == "controlURL") ctrl = element_own_text(c);
            }
            // match is a part of the type, so "WANIPConnection" fits both version 1 and version 2
            // of that service. The full type is returned because the SOAP action must name the
            // version the router has. A service without a control URL is passed over.
            if (stype.find(match) != std::string::npos && !ctrl.empty()) return std::make_pair(ctrl, stype);
        }
        // Going down comes first, which is how services of devices nested inside other devices are
        // reached.
        pugi::xml_node child = node.first_child();
        while (child && child.type() != pugi::node_element) child = child.next_sibling();
        if (child) {
            node = child;
            continue;
        }
        // With no child left, goes to the next sibling element, or climbs until an ancestor has
        // one.
        while (node && node != doc) {
            pugi::xml_node next = node.next_sibling();
            while (next && next.type() != pugi::node_element) next = next.next_sibling();
            if (next) {
                node = next;
                break;
            }
            node = node.parent();
        }
        // Having climbed to the document node means that every element has been visited.
        if (node == doc) break;
    }
    return std::nullopt;
}

ServiceTriple _upnp_get_control_url(const std::string& location, const std::string& service_match) {
    try {
        const HttpAnswer a = http_request(location, std::nullopt, {}, MAX_DESCRIPTION_BYTES);
        // http_request returns error statuses instead of throwing, so they are sorted out here. An
        // error page must not be searched for a service.
        if (a.status < 200 || a.status >= 300 || !a.body_complete) return {};
        const std::string base = base_url_of(location);
        auto found = find_service(a.body, service_match);
        if (!found) return {};
        return {found->first, base, found->second};
    } catch (...) {
        // A stopped run also ends here as an empty result; discover_wan_ipv4_at asks the check
        // itself before its next step.
        return {};
    }
}

// ---- HTTP ----

HttpAnswer http_request(const std::string& url, const std::optional<std::string>& body,
                        const std::vector<std::string>& headers, std::size_t max_body) {
    // All refusals come before a handle exists, so they need no clean-up and send nothing.
    if (!is_plain_http(url)) throw RouterHttpError("unsupported URL (only http:// is followed)");
    // Text from the router's description reaches the URL and the SOAPAction header: nothing
    // in it may end a line or start another header.
    for (const unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) throw RouterHttpError("URL can't contain control characters or spaces");
    // A tab is allowed inside a header value, and bytes from 0x80 up pass as well, which lets
    // UTF-8 text through.
    for (const auto& h : headers)
        for (const unsigned char c : h)
            if ((c < 0x20 && c != '\t') || c == 0x7F) throw RouterHttpError("invalid header value");
    // The progress callback acts once a transfer is running; this look keeps an unwanted one from
    // starting.
    if (!router_work_wanted()) throw RouterWorkStopped();
    curl_init_once();
    CURL* c = curl_easy_init();
    if (!c) throw RouterHttpError("HTTP client unavailable");
    // Frees the header list and the handle on every return and throw below. libcurl does not copy
    // the list, so it has to live until the transfer is over.
    struct Cleanup {
        CURL* c;
        curl_slist* h = nullptr;
        ~Cleanup() {
            curl_slist_free_all(h);
            curl_easy_cleanup(c);
        }
    } cleanup{c};

    Sink sink;
    sink.max = max_body;
    // Zeroed so that err[0] later tells whether libcurl wrote a message.
    char err[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Repeats the scheme rule inside libcurl, so the limit to http does not rest on is_plain_http
    // alone.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Together with the empty proxy below, this overrides proxy settings from the environment. A
    // proxy could not be expected to reach a router on this LAN.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Covers the whole request, connecting included, so a router that sends its answer drop by
    // drop can't hold the thread longer.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, HTTP_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, HTTP_TIMEOUT_MS);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    // libcurl has progress reports off by default; without this line on_progress would never run
    // and a stop would have to wait for the time-out.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // Only what the request needs: no Accept, no Expect.
    cleanup.h = curl_slist_append(cleanup.h, "Accept:");
    // A name with nothing after the colon removes the header libcurl would add. Without Expect a
    // larger POST does not pause for a "100 Continue" that a simple router may never send.
    cleanup.h = curl_slist_append(cleanup.h, "Expect:");
    for (const auto& h : headers) cleanup.h = curl_slist_append(cleanup.h, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, cleanup.h);
    if (body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so the body must outlive the transfer. The
        // size is given explicitly, so a zero byte would not cut it short.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }

    const CURLcode rc = curl_easy_perform(c);
    // Comes before any look at the status, so a stop is reported as a stop even when part of an
    // answer had arrived.
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw RouterWorkStopped();
    HttpAnswer a;
    // Stays 0 when no answer head arrived, which the test below relies on.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    a.body = std::move(sink.body);
    a.body_complete = rc == CURLE_OK && !sink.too_large;
    const bool ok_status = a.status >= 200 && a.status < 300;
    // An error status with a cut body is still returned, marked incomplete, because the status
    // alone is useful to the caller. A cut 200 throws, since half a success could be misread.
    if (a.status == 0 || (ok_status && !a.body_complete)) {
        // The bound is named first because libcurl's own text would speak only of a failed write.
        // Its detailed message comes next, then the general text for the code.
        std::string why = sink.too_large ? "answer larger than " + std::to_string(max_body) + " bytes"
                          : err[0]    ? std::string(err)
                                      : std::string(curl_easy_strerror(rc));
        throw RouterHttpError(one_line(why));
    }
    return a;
}

// ---- SOAP ----

std::string soap_envelope(std::string_view action, std::string_view service_type, std::string_view args) {
    // action appears in both the opening and the closing tag and args goes in raw, so the caller
    // must pass values already escaped for XML.
    std::string b;
    b += "<?xml version=\"1.0\"?>";
    b += "<s:Envelope xmlns:s=\"";
    b += SOAP_ENVELOPE_NS;
    b += "\" s:encodingStyle=\"";
    b += SOAP_ENCODING_NS;
    b += "\">";
    b += "<s:Body>";
    b += "<u:";
    b += action;
    b += " xmlns:u=\"";
    b += service_type;
    b += "\">";
    b += args;
    b += "</u:";
    b += action;
    b += ">";
    b += "</s:Body></s:Envelope>";
    return b;
}

// The type and action are joined by "#" inside quotes, as in
// "urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress". http_request refuses the
// result if the type holds a line break.
std::vector<std::string> soap_headers(std::string_view service_type, std::string_view action) {
    return {"Content-Type: text/xml; charset=\"utf-8\"",
            "SOAPAction: \"" + std::string(service_type) + "#" + std::string(action) + "\""};
}

std::string _upnp_soap(const std::string& url, const std::string& service_type, const std::string& action,
                       const std::string& body_args) {
    // The envelope is a temporary that lives until this statement ends, which is long enough for
    // libcurl's uncopied pointer to it.
    const HttpAnswer a = http_request(url, soap_envelope(action, service_type, body_args),
                                      soap_headers(service_type, action), MAX_SOAP_BYTES);
    if (a.status >= 200 && a.status < 300) return to_valid_utf8(a.body);
    // Shaped so that _upnp_fault can read it: status 500 without a fault gives the code "HTTP500".
    // Callers can thus treat every refusal alike.
    const std::string synthetic = "<errorCode>HTTP" + std::to_string(a.status) + "</errorCode>";
    // A cut body might still hold a code but lack its description, so it is not searched.
    if (!a.body_complete) return synthetic;
    std::string text = to_valid_utf8(a.body);
    // An error answer without a fault is still a refusal.
    if (!_upnp_fault(text)) return synthetic;
    return text;
}

std::optional<UpnpFault> _upnp_fault(std::string_view resp) {
    // first_element returns views into this local copy, so each result is turned into a string of
    // its own before the function returns.
    const std::string text = is_valid_utf8(resp) ? std::string(resp) : to_valid_utf8(resp);
    const auto code = first_element(text, "errorCode", true, true);
    if (!code) return std::nullopt;
    UpnpFault f;
    f.code = std::string(*code);
    // The code alone makes a fault; a missing description, or one spread over lines, leaves this
    // field empty.
    if (auto d = first_element(text, "errorDescription", true, false))
        f.description = std::string(remote::strip_text_space(*d));
    return f;
}

std::string element_text(std::string_view resp, std::string_view name) {
    const std::string text = is_valid_utf8(resp) ? std::string(resp) : to_valid_utf8(resp);
    // No attributes are accepted here, unlike in the fault. An empty element and a missing one
    // both come out as "".
    auto v = first_element(text, name, false, false);
    return v ? std::string(remote::strip_text_space(*v)) : std::string();
}

// Tries the steps in order and returns the first service found; an empty WanService means that
// none was. Each step is a complete search and fetch, so with a timeout of 2 s the four searches
// alone can take about 24 s.
WanService discover_wan_ipv4_at(const SsdpTarget& target, double timeout) {
    // Each pair is what to search for and what to look for in the description. Direct searches for
    // the services come first; the gateway device is then asked twice, so a PPP connection is
    // preferred over an IP one there too.
    static const std::pair<const char*, const char*> steps[] = {
        {ST_WANPPP, "WANPPPConnection"},
        {ST_WANIP, "WANIPConnection"},
        {ST_IGD, "WANPPPConnection"},
        {ST_IGD, "WANIPConnection"},
    };
    for (const auto& [st, match] : steps) {
        // Needed here because a stopped search or fetch looks like an empty one, and the loop
        // would otherwise go on to the next step.
        if (!router_work_wanted()) return {};
        try {
            const std::string loc = ssdp_search(st, timeout, target);
            if (loc.empty()) continue;
            const ServiceTriple t = _upnp_get_control_url(loc, match);
            if (t.control_url.empty()) continue;
            // The type comes from the description and not from the search target, so later actions
            // name what the router announced.
            return {join_control_url(t.base_url, t.control_url), t.service_type};
        } catch (...) {
        }
    }
    return {};
}

}  // namespace pagora::reachability

namespace pagora::reachability {

// Uses the standard multicast group and port and this host's own LAN address.
WanService _upnp_discover_wan_ipv4() { return discover_wan_ipv4_at(SsdpTarget{}, 2.0); }

}  // namespace pagora::reachability
