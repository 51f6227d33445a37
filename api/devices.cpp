#include "api/devices.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/auth.h"
#include "api/discovery.h"
#include "core/bounded_json.h"
#include "core/identifiers.h"
#include "core/log_queue.h"
#include "core/summed_count.h"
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

// Waiting for approval: "pending", or no status at all.
bool is_pending(const Json& rec) {
    if (!rec.is_object()) return false;
    auto st = rec.find("status");
    return st == rec.end() || (st->is_string() && st->get_ref<const std::string&>() == "pending");
}

// Who asked for each registration taken since the program started, kept beside its record
// (the file keeps the record's fields only): the address it came from and the order in
// which registrations were taken. An entry stands for the record only while the record
// waits with the reg_token noted; it is dropped once it no longer does. Touched only by
// registrations, inside their change of the record (holding _config_lock).
struct Requester {
    std::string reg_token;
    std::string address;
    std::uint64_t order;
};

struct Requesters {
    std::unordered_map<std::string, Requester> by_id;
    std::uint64_t taken = 0;

    // The requester of a waiting record, or null when it is not known (from the file).
    const Requester* of(const std::string& id, const Json& rec) const {
        auto it = by_id.find(id);
        if (it == by_id.end()) return nullptr;
        auto rt = rec.find("reg_token");
        if (rt == rec.end() || !rt->is_string() || rt->get_ref<const std::string&>() != it->second.reg_token)
            return nullptr;
        return &it->second;
    }
};

Requesters& requesters() {
    static Requesters* r = new Requesters();
    return *r;
}

// Where a registration of `device_id` from `address` stands: the requests of that address to
// drop (its oldest, past PENDING_PER_ADDRESS), or refused when the waiting ones would still
// be MAX_PENDING_DEVICES. The record under `device_id` is replaced, so it counts for nobody.
struct Admission {
    bool refused = false;
    std::unordered_set<std::string> dropped;
};

Admission admit(const Json& devs, const std::string& device_id, const std::string& address) {
    std::size_t waiting = 0;
    std::vector<std::pair<std::uint64_t, std::string>> own;
    for (const auto& [id, rec] : devs.items()) {
        if (id == device_id || !is_pending(rec)) continue;
        ++waiting;
        if (const Requester* r = requesters().of(id, rec); r && r->address == address) own.emplace_back(r->order, id);
    }
    Admission a;
    if (own.size() >= PENDING_PER_ADDRESS) {
        std::sort(own.begin(), own.end());
        for (std::size_t i = 0; i + PENDING_PER_ADDRESS <= own.size(); ++i) a.dropped.insert(own[i].second);
    }
    a.refused = waiting - a.dropped.size() >= MAX_PENDING_DEVICES;
    return a;
}

// Removes the records named; the others keep their order. Rebuilt in one pass: erasing one by
// one would move the records behind each one. The ids are distinct already, so each record is
// appended without looking for its id.
void drop_records(Json& devs, const std::unordered_set<std::string>& dropped) {
    if (dropped.empty()) return;
    Json kept = Json::object();
    Json::object_t::Container& records = *kept.get_ptr<Json::object_t*>();
    records.reserve(devs.size());
    for (auto& [id, rec] : devs.items())
        if (!dropped.count(id)) records.emplace_back(id, std::move(rec));
    devs = std::move(kept);
}

// Notes who asked for the record just stored under `device_id`, and forgets the requesters of
// records that no longer wait (approved, revoked, dropped or registered again).
void note_requester(const Json& devs, const std::string& device_id, const std::string& reg_token,
                    const std::string& address) {
    Requesters& r = requesters();
    r.by_id[device_id] = Requester{reg_token, address, ++r.taken};
    std::erase_if(r.by_id, [&](const auto& entry) {
        auto rec = devs.find(entry.first);
        if (rec == devs.end() || !is_pending(*rec)) return true;
        auto rt = rec->find("reg_token");
        return rt == rec->end() || !rt->is_string() || rt->template get_ref<const std::string&>() != entry.second.reg_token;
    });
}

// Registrations refused because MAX_PENDING_DEVICES wait, summed in the log: the first at once,
// then at most one line every REGISTRATION_REFUSAL_LOG_INTERVAL. Once a registration is taken
// again, what was not told yet is told, and the next refusal is told at once.
class RefusalLog {
public:
    void refused() { write(count(false)); }
    void taken() { write(count(true)); }

private:
    std::size_t count(bool room) {
        std::lock_guard lk(lock_);
        const auto now = SummedCount::Clock::now();
        if (!room) return sum_.count(1, now);
        const std::size_t n = sum_.flush(now);
        sum_ = SummedCount(REGISTRATION_REFUSAL_LOG_INTERVAL);
        return n;
    }
    static void write(std::size_t n) {
        if (n == 0) return;
        _log_queue.put("[認証] 承認待ちの端末が" + std::to_string(MAX_PENDING_DEVICES) + "台に達したため接続要求を断りました" +
                       (n > 1 ? "（" + std::to_string(n) + "件）" : std::string()) +
                       " — GUIの「端末管理」ボタンで不要な要求を抹消してください");
    }

    std::mutex lock_;
    SummedCount sum_{REGISTRATION_REFUSAL_LOG_INTERVAL};
};

RefusalLog& refusal_log() {
    static RefusalLog* log = new RefusalLog();
    return *log;
}

// Requests that took the place of their own address's oldest: an address past its bound is
// registering over and over, so its lines are summed like refusals (the first at once, then at
// most one line every REGISTRATION_REFUSAL_LOG_INTERVAL, with how many came since). How many
// to tell now, or 0 for no line.
std::size_t replaced_own_oldest() {
    static std::mutex* lock = new std::mutex();
    static SummedCount* sum = new SummedCount(REGISTRATION_REFUSAL_LOG_INTERVAL);
    std::lock_guard lk(*lock);
    return sum->count(1, SummedCount::Clock::now());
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
    // A nonce never issued, used or expired is refused before the registry is looked at.
    if (!_nonce_tables.usable(nonce)) throw http::HttpError(403, "Invalid or expired registration nonce");

    const std::string address = _client_ip(request);
    std::string reg_token = random_urlsafe(32);
    Json rec = Json::object();
    rec["name"] = name;
    rec["status"] = "pending";
    rec["reg_token"] = reg_token;
    rec["requested_at"] = local_timestamp();
    bool full = false;
    bool replaced_own = false;
    change_devices("端末登録", [&](Json& devs) {
        const Admission admission = admit(devs, device_id, address);
        // Taken, the nonce is used in the same holding as the record is stored; refused, it
        // stays for the next attempt.
        if (admission.refused ? !_nonce_tables.usable(nonce) : !_nonce_tables.consume(nonce))
            throw http::HttpError(403, "Invalid or expired registration nonce");
        if (admission.refused) {
            full = true;
            return false;
        }
        replaced_own = !admission.dropped.empty();
        drop_records(devs, admission.dropped);
        devs[device_id] = std::move(rec);  // replaces in place, keeping its position
        note_requester(devs, device_id, reg_token, address);
        return true;
    });
    if (full) {
        refusal_log().refused();
        throw http::HttpError(503, "Too many pending registrations");
    }
    refusal_log().taken();
    const std::size_t told = replaced_own ? replaced_own_oldest() : 1;
    if (told > 0)
        _log_queue.put("[認証] 新端末が接続要求中: " + escape_for_log(name) + " (" +
                       escape_for_log(utf8_prefix(device_id, 8)) + ")" +
                       (told > 1 ? "（" + std::to_string(told) + "件）" : std::string()) +
                       " — GUIの「端末管理」ボタンで承認してください");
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
