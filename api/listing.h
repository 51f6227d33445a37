// Pure views of the book index used by the library routes: the connection-type label of a
// client address and the one-level folder listing.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"

namespace pagora {

// The connection-type label of a client address: "ローカル", "LAN(IPv6)", "IPv6直結",
// "IPv4外部" or "LAN". `own_ipv6` gives the host's global IPv6 address (asked only for
// IPv6 clients).
std::string _conn_type(const std::string& ip, const std::function<std::string()>& own_ipv6);
std::string _conn_type(const std::string& ip);

// Logs "[HTTP] 接続: {ip} ({label})" when the label for the address is new or changed.
void note_connection(const std::string& ip, const std::string& label);

struct ListedBook {
    std::string id;
    std::string title;
    std::string rel;  // "." for the top folder
};

using TextLess = std::function<bool(const std::string&, const std::string&)>;

// One level of the folder tree below `path` ("/"-separated, "" for the top): subfolders
// with their book counts and up to four book ids, and the books placed directly there;
// folders ordered by name, books by title, both stably with `less`.
Json folder_listing(const std::vector<ListedBook>& books, const std::string& path, const TextLess& less);

}  // namespace pagora
