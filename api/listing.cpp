/*
 * Labels client addresses by how they reach the host, logs changes of those labels, and builds one
 * level of the folder view from a flat list of books. The labelling and the listing keep no state;
 * note_connection alone holds some, a locked map from address to last label. A caller first
 * obtains a label from _conn_type and then hands it to note_connection.
 */
#include "api/listing.h"

#include <algorithm>
#include <arpa/inet.h>
#include <map>
#include <mutex>
#include <netinet/in.h>

#include "core/addresses.h"
#include "core/log_queue.h"

namespace pagora {

namespace {

// Cuts the text at colons, without parsing the address: "2001:db8:1:2::5" gives 2001, db8, 1 and
// 2. Shorter input gives fewer parts.
std::vector<std::string> first_four(const std::string& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (out.size() < 4) {
        std::size_t c = s.find(':', pos);
        out.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
        if (c == std::string::npos) break;
        pos = c + 1;
    }
    return out;
}

std::mutex conn_log_lock;
// To be used with conn_log_lock held; not deleted, so that it outlasts threads still running at
// exit.
std::map<std::string, std::string>& http_conn_log() {  // _http_conn_log
    static auto* m = new std::map<std::string, std::string>();
    return *m;
}

}  // namespace

std::string _conn_type(const std::string& ip_in, const std::function<std::string()>& own_ipv6) {
    std::string ip = ip_in;
    if (ip == "127.0.0.1" || ip == "::1" || ip == "unknown") return "ローカル";
    in6_addr a6{};
    // An IPv4 client on an IPv6 socket appears as ::ffff:192.168.1.5. Its last four bytes, from
    // index 12, are the IPv4 address; left as it was, the colons below would class it as IPv6.
    if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
        char buf[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
        ip = buf;
    }
    if (ip.find(':') != std::string::npos) {
        // Asked for only when the client is on IPv6. Equal first four groups, the usual 64-bit
        // network prefix, count as the same LAN; with no address of its own to compare, the host
        // calls the client direct.
        std::string own = own_ipv6();
        if (!own.empty() && first_four(ip) == first_four(own)) return "LAN(IPv6)";
        return "IPv6直結";
    }
    return _is_global_ipv4(ip) ? "IPv4外部" : "LAN";
}

std::string _conn_type(const std::string& ip) { return _conn_type(ip, _detect_global_ipv6); }

void note_connection(const std::string& ip, const std::string& label) {
    {
        std::lock_guard lk(conn_log_lock);
        auto& log = http_conn_log();
        auto it = log.find(ip);
        // A label already noted for the address ends the call. A change overwrites it, so
        // switching back later is logged again.
        if (it != log.end() && it->second == label) return;
        log[ip] = label;
    }
    _log_queue.put("[HTTP] 接続: " + ip + " (" + label + ")");
}

Json folder_listing(const std::vector<ListedBook>& books, const std::string& path, const TextLess& less) {
    struct Folder {
        std::string name, full;
        int count = 0;
        std::vector<std::string> ids;
    };
    std::vector<Folder> folders;  // in insertion order
    std::map<std::string, std::size_t> index;
    std::vector<const ListedBook*> direct;
    auto add = [&](const std::string& name, const std::string& full, const std::string& id) {
        // folders.size() is the position a new folder is about to take; for a known name emplace
        // ignores it. Positions are stored because pointers would break when the vector grows.
        auto [it, inserted] = index.emplace(name, folders.size());
        if (inserted) folders.push_back(Folder{name, full, 0, {}});
        Folder& f = folders[it->second];
        ++f.count;
        // The count covers every book below the folder, the ids just the first four in input
        // order: six books give a count of 6 and four ids.
        if (f.ids.size() < 4) f.ids.push_back(id);
    };
    for (const ListedBook& b : books) {
        const std::string rel = b.rel.empty() ? "." : b.rel;
        if (path.empty()) {
            if (rel == ".") {
                direct.push_back(&b);
            } else {
                std::string top = rel.substr(0, rel.find('/'));
                add(top, top, b.id);
            }
        } else if (rel == path) {
            direct.push_back(&b);
        } else if (rel.size() > path.size() && rel.compare(0, path.size(), path) == 0 && rel[path.size()] == '/') {
            // For path "a", a book in "a/b/c" counts under folder "b" with full path "a/b". The
            // test for '/' after the prefix keeps "ab" from passing as a subfolder of "a".
            std::string rest = rel.substr(path.size() + 1);
            std::string sub = rest.substr(0, rest.find('/'));
            add(sub, path + "/" + sub, b.id);
        }
    }
    // Stable sorting keeps entries that compare equal in the order the books came.
    std::stable_sort(folders.begin(), folders.end(), [&](const Folder& x, const Folder& y) { return less(x.name, y.name); });
    std::stable_sort(direct.begin(), direct.end(),
                     [&](const ListedBook* x, const ListedBook* y) { return less(x->title, y->title); });
    Json out = Json::object();
    out["path"] = path;
    out["folders"] = Json::array();
    for (auto& f : folders)
        out["folders"].push_back(Json{{"name", f.name}, {"path", f.full}, {"count", f.count}, {"ids", f.ids}});
    out["books"] = Json::array();
    for (auto* b : direct) out["books"].push_back(Json{{"id", b->id}, {"title", b->title}});
    return out;
}

}  // namespace pagora
