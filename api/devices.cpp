#include "api/devices.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "api/auth.h"
#include "api/discovery.h"
#include "core/bounded_json.h"
#include "core/identifiers.h"
#include "core/log_queue.h"
#include "core/text.h"
#include "core/turns.h"

namespace pagora {

namespace {

// The longest registration body read (the server takes no longer body either).
constexpr std::size_t REGISTRATION_BODY_MAX = 64 * 1024;

// The "devices" object of a record, made an empty one when it is missing or damaged.
Json& devices_of(Json& cfg) {
    auto it = cfg.find("devices");
    if (it == cfg.end() || !it->is_object()) {
        cfg["devices"] = Json::object();
        it = cfg.find("devices");
    }
    return *it;
}

// Changes the registry through change_config; a failed save is logged and becomes a
// DeviceError (the change stays in force). `what` names the change in the log line.
bool change_devices(const char* what, const std::function<bool(Json&)>& change) {
    try {
        return change_config([&](Json& cfg) { return change(devices_of(cfg)); });
    } catch (const ConfigSaveError& e) {
        _log_queue.put(std::string("[ERROR] 設定を保存できませんでした（") + what + "）: " + escape_for_log(e.what()));
        throw DeviceError(std::string("configuration not saved: ") + e.what());
    }
}

bool is_pending(const Json& rec) {
    if (!rec.is_object()) return false;
    auto st = rec.find("status");
    return st != rec.end() && st->is_string() && st->get_ref<const std::string&>() == "pending";
}

// Keeps at most MAX_PENDING_DEVICES registrations waiting, `newest` among them: the oldest
// others (by requested_at, then by their place in the registry) are dropped. Devices that
// are not pending are never touched, and the others keep their order.
void bound_pending(Json& devs, const std::string& newest) {
    struct Waiting {
        std::string requested_at;
        std::size_t place;
        std::string id;
    };
    std::vector<Waiting> waiting;
    std::size_t place = 0;
    for (const auto& [id, rec] : devs.items()) {
        if (id != newest && is_pending(rec)) {
            auto at = rec.find("requested_at");
            waiting.push_back({at != rec.end() && at->is_string() ? at->get<std::string>() : std::string(), place, id});
        }
        ++place;
    }
    if (waiting.size() < MAX_PENDING_DEVICES) return;
    const std::size_t excess = waiting.size() + 1 - MAX_PENDING_DEVICES;
    std::sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
        return std::tie(a.requested_at, a.place) < std::tie(b.requested_at, b.place);
    });
    std::unordered_set<std::string> dropped;
    for (std::size_t i = 0; i < excess; ++i) dropped.insert(waiting[i].id);
    // Rebuilt in one pass: erasing one by one would move the records behind each one. The ids
    // are distinct already, so each record is appended without looking for its id.
    Json kept = Json::object();
    Json::object_t::Container& records = *kept.get_ptr<Json::object_t*>();
    records.reserve(devs.size() - excess);
    for (auto& [id, rec] : devs.items())
        if (!dropped.count(id)) records.emplace_back(id, std::move(rec));
    devs = std::move(kept);
}

}  // namespace

// Registration bodies larger than a phone's are read one at a time, in the order they came.
// Anyone on the LAN may post them without a token, as fast as they like: however many do,
// reading them takes one of the server's threads, and the bodies waiting for it hold at most
// REGISTRATION_WAITING of the server's workers, each for at most REGISTRATION_WAIT.
Turns& registration_turns() {
    static Turns* turns = new Turns(REGISTRATION_WAITING);
    return *turns;
}

namespace {

struct Registration {
    std::string nonce;
    std::string device_id;
    std::string name;
};

http::HttpError registration_busy() {
    return http::HttpError(503, "Service Unavailable", {{"Retry-After", std::to_string(REGISTRATION_RETRY_AFTER.count())}});
}

// A body that waits for its turn to be read: larger than a phone's (whose reading costs about
// what receiving it did, whatever its shape) and not too large to read.
bool waits_its_turn(const std::string& text) {
    return text.size() > REGISTRATION_QUICK_BYTES && text.size() <= REGISTRATION_BODY_MAX;
}

// The registration's fields from its body; 400 for a body that is not an object or whose
// fields are not text.
Registration read_registration(const std::string& text) {
    // Too large: unreadable, without waiting for a turn.
    if (text.size() > REGISTRATION_BODY_MAX) throw http::HttpError(400, "Invalid JSON");
    std::optional<Turns::Turn> turn;
    if (waits_its_turn(text)) {
        turn.emplace(registration_turns(), REGISTRATION_WAIT);
        if (!turn->held()) throw registration_busy();
    }
    // A turn is kept, once the body is read (and let go), as long again as that took: bodies
    // posted back to back take at most half of one thread's time.
    struct Rest {
        bool after_turn;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        ~Rest() {
            if (after_turn) std::this_thread::sleep_for(std::chrono::steady_clock::now() - started);
        }
    } rest{turn.has_value()};
    // Too deep or not JSON: unreadable alike.
    JsonRead read = read_json(text, {REGISTRATION_BODY_MAX});
    if (!read) throw http::HttpError(400, "Invalid JSON");
    const Json body = std::move(*read.value);
    // The phone sends an object of strings; anything else is not a registration.
    if (!body.is_object()) throw http::HttpError(400, "Invalid JSON");
    auto text_field = [&](const char* key, const std::string& missing) {
        auto it = body.find(key);
        if (it == body.end()) return missing;
        if (!it->is_string()) throw http::HttpError(400, "Invalid JSON");
        return it->get<std::string>();
    };
    Registration r;
    r.nonce = text_field("reg_nonce", "");
    r.device_id = utf8_prefix(text_field("device_id", ""), DEVICE_ID_MAX);
    r.name = utf8_prefix(text_field("device_name", "Android"), DEVICE_NAME_MAX);
    return r;
}

}  // namespace

std::optional<http::Response> register_device_at_once(const http::Request& request) {
    if (waits_its_turn(request.body) && registration_turns().full()) throw registration_busy();
    return std::nullopt;
}

http::Response register_device(const http::Request& request) {
    const Registration fields = read_registration(request.body);
    const std::string& nonce = fields.nonce;
    const std::string& device_id = fields.device_id;
    const std::string& name = fields.name;
    // The program's own devices cannot be registered over: a record under the browser's id
    // would replace the built-in viewer's, and approving it would hand its token out.
    if (device_id.empty() || is_program_device(device_id)) throw http::HttpError(400, "device_id required");
    if (!_nonce_tables.consume(nonce)) throw http::HttpError(403, "Invalid or expired registration nonce");

    std::string reg_token = random_urlsafe(32);
    Json rec = Json::object();
    rec["name"] = name;
    rec["status"] = "pending";
    rec["reg_token"] = reg_token;
    rec["requested_at"] = local_timestamp();
    change_devices("端末登録", [&](Json& devs) {
        devs[device_id] = std::move(rec);  // replaces in place, keeping its position
        bound_pending(devs, device_id);
        return true;
    });
    _log_queue.put("[認証] 新端末が接続要求中: " + escape_for_log(name) + " (" +
                   escape_for_log(utf8_prefix(device_id, 8)) + ") — GUIの「端末管理」ボタンで承認してください");
    Json answer = Json::object();
    answer["status"] = "pending";
    answer["reg_token"] = reg_token;
    return http::Response::json(answer);
}

http::Response device_status(const http::Request& request) {
    std::string ip = _client_ip(request);
    std::string given = request.query("reg_token").value_or("");
    if (given.empty()) throw http::HttpError(400, "reg_token required");
    bool ascii = true;
    for (unsigned char c : given) ascii &= c < 0x80;
    // The record found, looked at in the snapshot (which stays while it is held), not copied.
    const Json* match = nullptr;
    const std::shared_ptr<const Json> devs = device_records();
    if (ascii) {
        for (const auto& [id, rec] : devs->items()) {
            if (!rec.is_object()) continue;
            auto rt = rec.find("reg_token");
            if (rt == rec.end() || !rt->is_string() || rt->get_ref<const std::string&>().empty()) continue;
            if (constant_time_equals(given, rt->get_ref<const std::string&>())) {
                match = &rec;
                break;
            }
        }
    }
    if (match) {
        _clear_auth_failures(ip);
        std::string status = "pending";
        if (auto st = match->find("status"); st != match->end() && st->is_string()) status = st->get<std::string>();
        Json answer = Json::object();
        if (status == "pending") {
            answer["status"] = "pending";
        } else if (status == "approved") {
            answer["status"] = "approved";
            auto tk = match->find("token");
            answer["token"] = (tk != match->end() && tk->is_string()) ? tk->get<std::string>() : std::string();
        } else {
            throw http::HttpError(403, "Device revoked");
        }
        return http::Response::json(answer);
    }
    if (int blocked_for = _is_blocked(ip); blocked_for > 0)
        throw http::HttpError(429, "Too many failed attempts", {{"Retry-After", std::to_string(blocked_for)}});
    _record_auth_failure(ip);
    throw http::HttpError(404, "Not found");
}

Json list_devices() { return *device_records(); }

std::string approve_device(const std::string& device_id) {
    const std::string token = _new_token();
    change_devices("端末承認", [&](Json& devs) {
        auto it = devs.find(device_id);
        if (it == devs.end() || !it->is_object()) throw DeviceError("no such device: " + device_id);
        (*it)["token"] = token;
        (*it)["status"] = "approved";
        (*it)["approved_at"] = local_timestamp();
        return true;
    });
    return token;
}

bool revoke_device(const std::string& device_id) {
    return change_devices("端末抹消", [&](Json& devs) {
        if (devs.find(device_id) == devs.end()) return false;
        devs.erase(device_id);  // ordered: the other records keep their order
        return true;
    });
}

}  // namespace pagora
