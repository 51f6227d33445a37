// SOAP 1.1 actions posted to a service's control URL (over router_http.h), and the reading of
// their answers: the UPnP fault and the text of an answer value. An answer is bounded in
// size; its text is read as UTF-8 with undecodable bytes replaced.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reachability/router_http.h"

namespace pagora::reachability {

inline constexpr const char* SOAP_ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char* SOAP_ENCODING_NS = "http://schemas.xmlsoap.org/soap/encoding/";

// Longest SOAP answer read.
inline constexpr std::size_t MAX_SOAP_BYTES = 64 * 1024;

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

}  // namespace pagora::reachability
