/*
 * Turns the location of a device description into a control URL, a base URL and a service type.
 * _upnp_get_control_url fetches the document, cuts the base from the location and lets
 * find_service parse the body and walk its elements. The control URL is returned as the document
 * gives it; join_control_url is the separate step that puts it behind the base. No state is kept
 * between calls.
 */
#include "reachability/device_description.h"

#include <pugixml.hpp>

#include "reachability/router_http.h"

namespace pagora::reachability {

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
    // The empty test must come first, as front() needs a character.
    if (control_url.empty() || control_url.front() != '/') url += '/';
    url += control_url;
    return url;
}

namespace {

std::string_view local_name(const char* name) {
    std::string_view n(name);
    // Drops a namespace prefix: "u:service" compares as "service". The result is a view into the
    // given name and lives no longer than it.
    const std::size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// An element's own text: the character data before its first child element.
std::string element_own_text(const pugi::xml_node& el) {
    std::string text;
    for (pugi::xml_node c = el.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) break;
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
    }
    return text;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> find_service(std::string_view xml, std::string_view match) {
    pugi::xml_document doc;
    // Character data, CDATA and XML's own five entities; no DOCTYPE, so nothing it declares.
    const unsigned options = pugi::parse_escapes | pugi::parse_cdata | pugi::parse_ws_pcdata_single |
                             pugi::parse_wconv_attribute;
    const auto result = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_auto);
    if (!result) return std::nullopt;
    if (!doc.document_element()) return std::nullopt;

    // Depth first, root first, without recursion.
    pugi::xml_node node = doc.document_element();
    while (node) {
        if (node.type() == pugi::node_element && local_name(node.name()) == "service") {
            // Fresh for each service element, so the type of one service is never paired with the
            // control URL of another.
            std::string stype, ctrl;
            for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
                if (c.type() != pugi::node_element) continue;
                const auto ln = local_name(c.name());
                if (ln == "serviceType") stype = element_own_text(c);
                else if (ln == "controlURL") ctrl = element_own_text(c);
            }
            if (stype.find(match) != std::string::npos && !ctrl.empty()) return std::make_pair(ctrl, stype);
        }
        pugi::xml_node child = node.first_child();
        while (child && child.type() != pugi::node_element) child = child.next_sibling();
        if (child) {
            node = child;
            continue;
        }
        // With no child element to enter, climbs until a node has a following element sibling. For
        // a holding b and d, with c inside b, the step after c goes up to b and across to d.
        while (node && node != doc) {
            pugi::xml_node next = node.next_sibling();
            while (next && next.type() != pugi::node_element) next = next.next_sibling();
            if (next) {
                node = next;
                break;
            }
            node = node.parent();
        }
        // The climb reached the document node, so the walk is over. Going on would enter its first
        // child and start again at the root.
        if (node == doc) break;
    }
    return std::nullopt;
}

ServiceTriple _upnp_get_control_url(const std::string& location, const std::string& service_match) {
    try {
        const HttpAnswer a = http_request(location, std::nullopt, {}, MAX_DESCRIPTION_BYTES);
        // A partial body is dropped even with a 2xx status.
        if (a.status < 200 || a.status >= 300 || !a.body_complete) return {};
        const std::string base = base_url_of(location);
        auto found = find_service(a.body, service_match);
        if (!found) return {};
        return {found->first, base, found->second};
    } catch (...) {
        return {};
    }
}

}  // namespace pagora::reachability
