#include "reachability/soap.h"

#include <unicode/uchar.h>

#include "core/text.h"

namespace pagora::reachability {

namespace {

// Whether the code point counts as a word character of Python's `re` on text: a letter or a
// number of any script, or "_".
bool is_word(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// The first match of `<{open}[^>]*>(BODY)</{close}>` where BODY is a run of word characters
// (word = true) or the shortest run without a line feed (word = false). `attrs` allows the
// [^>]* part; without it the open tag must be written exactly "<{open}>".
std::optional<std::string_view> first_element(std::string_view text, std::string_view open, bool attrs, bool word) {
    const std::string open_tag = "<" + std::string(open);
    const std::string close_tag = "</" + std::string(open) + ">";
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
            if (q > start && text.substr(q, close_tag.size()) == close_tag) return text.substr(start, q - start);
        } else {
            const std::size_t close = text.find(close_tag, start);
            if (close == std::string_view::npos) return std::nullopt;
            const std::size_t lf = text.find('\n', start);
            if (lf == std::string_view::npos || lf > close) return text.substr(start, close - start);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string soap_envelope(std::string_view action, std::string_view service_type, std::string_view args) {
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

std::vector<std::string> soap_headers(std::string_view service_type, std::string_view action) {
    return {"Content-Type: text/xml; charset=\"utf-8\"",
            "SOAPAction: \"" + std::string(service_type) + "#" + std::string(action) + "\""};
}

std::string _upnp_soap(const std::string& url, const std::string& service_type, const std::string& action,
                       const std::string& body_args) {
    const HttpAnswer a = http_request(url, soap_envelope(action, service_type, body_args),
                                      soap_headers(service_type, action), MAX_SOAP_BYTES);
    if (a.status >= 200 && a.status < 300) return to_valid_utf8(a.body);
    const std::string synthetic = "<errorCode>HTTP" + std::to_string(a.status) + "</errorCode>";
    if (!a.body_complete) return synthetic;
    std::string text = to_valid_utf8(a.body);
    // An error answer without a fault is still a refusal.
    if (!_upnp_fault(text)) return synthetic;
    return text;
}

std::optional<UpnpFault> _upnp_fault(std::string_view resp) {
    const std::string text = is_valid_utf8(resp) ? std::string(resp) : to_valid_utf8(resp);
    const auto code = first_element(text, "errorCode", true, true);
    if (!code) return std::nullopt;
    UpnpFault f;
    f.code = std::string(*code);
    if (auto d = first_element(text, "errorDescription", true, false))
        f.description = std::string(strip_text_space(*d));
    return f;
}

std::string element_text(std::string_view resp, std::string_view name) {
    const std::string text = is_valid_utf8(resp) ? std::string(resp) : to_valid_utf8(resp);
    auto v = first_element(text, name, false, false);
    return v ? std::string(strip_text_space(*v)) : std::string();
}

}  // namespace pagora::reachability
