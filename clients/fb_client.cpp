#include "clients/fb_client.h"

#include <cstdlib>

#include "core/json_text.h"
#include "core/log_queue.h"
#include "core/text.h"

#ifndef PAGORA_FIREBASE_API_KEY
#define PAGORA_FIREBASE_API_KEY ""
#endif
#ifndef PAGORA_FIREBASE_DATABASE_URL
#define PAGORA_FIREBASE_DATABASE_URL ""
#endif

namespace pagora::clients {

const FirebaseSettings DEFAULT_FIREBASE{PAGORA_FIREBASE_API_KEY, PAGORA_FIREBASE_DATABASE_URL};

namespace {

constexpr std::chrono::milliseconds REQUEST_TIMEOUT{10000};
// A whole request (connect, send, read) never takes longer than this, however its bytes trickle.
constexpr std::chrono::milliseconds REQUEST_TOTAL_TIMEOUT{60000};
// How often at most a call that can be broken off asks whether it is; libcurl reports on a
// quiet transfer about once a second, which bounds the delay more than this does.
constexpr std::chrono::milliseconds ABORT_CHECK{50};

bool is_2xx(long status) { return status >= 200 && status < 300; }

}  // namespace

std::string identity_base_url() {
    if (const char* v = std::getenv(IDENTITY_URL_ENV); v && *v) return v;
    return IDENTITY_BASE_URL;
}

std::optional<FirebaseSettings> fb_cfg_from(const FirebaseSettings& configured, const FirebaseSettings& defaults) {
    FirebaseSettings fb;
    fb.api_key = !configured.api_key.empty() ? configured.api_key : defaults.api_key;
    fb.database_url = !configured.database_url.empty() ? configured.database_url : defaults.database_url;
    if (fb.api_key.empty() || fb.database_url.empty()) return std::nullopt;
    return fb;
}

std::optional<FirebaseSettings> _fb_cfg() { return fb_cfg_from(setting_firebase(), DEFAULT_FIREBASE); }

std::string database_base(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string fb_encode_path(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || ch == '-' ||
            ch == '_') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string fb_url(std::string_view db_url, std::string_view path) {
    std::string url(db_url);
    url += '/';
    url += fb_encode_path(path);
    url += ".json";
    return url;
}

FbAnswer read_fb_answer(std::string_view body, const JsonLimits& limits) {
    FbAnswer out;
    if (body.size() > limits.max_bytes) {
        out.failure = "answer larger than " + std::to_string(limits.max_bytes) + " bytes";
        return out;
    }
    if (!is_valid_utf8(body)) {
        out.failure = "answer is not valid UTF-8";
        return out;
    }
    const std::string_view text = strip_text_space(body);
    if (text.empty() || text == "null") return out;
    JsonRead read = read_json(text, limits);
    if (!read) {
        // Offsets count from the first byte of the body, not of the stripped text.
        JsonFailure failure = *read.failure;
        if (failure.problem != JsonProblem::too_large) failure.byte += static_cast<std::size_t>(text.data() - body.data());
        out.failure = "answer is " + failure.describe();
        return out;
    }
    out.value = std::move(read.value);
    return out;
}

namespace {

// What one request gave: whether it was answered 2xx and read without a logged failure,
// and the answer's value.
struct CallResult {
    bool ok = false;
    std::optional<Json> value;
};

// The database's and the identity service's calls: HTTPS, the environment's proxy, no
// redirect, answers of at most MAX_ANSWER_BYTES, 10 s of silence and 60 s in all.
HttpPolicy database_policy() {
    HttpPolicy p;
    p.max_body = MAX_ANSWER_BYTES;
    p.connect_timeout = REQUEST_TIMEOUT;
    p.read_timeout = REQUEST_TIMEOUT;
    p.total_timeout = REQUEST_TOTAL_TIMEOUT;
    return p;
}

// The same for a call that can be broken off: asked from the start, before any answer.
HttpPolicy abortable_policy() {
    HttpPolicy p = database_policy();
    p.stop_before_answer = true;
    p.stop_check = ABORT_CHECK;
    return p;
}

bool aborted(const AbortFn& abort) { return abort && abort(); }

CallResult call_json(const std::string& url, const std::string& method, const std::optional<Json>& data,
                     const std::string& token, const AbortFn& abort = {}) {
    HttpRequest req;
    req.url = url;
    if (!token.empty()) req.url += (url.find('?') != std::string::npos ? "&auth=" : "?auth=") + token;
    req.method = method;
    req.headers = {"Content-Type: application/json"};
    if (data) req.body = json_ascii_spaced(*data);
    const std::string shown = escape_for_log(without_query(req.url));

    std::string body;
    static const HttpPolicy policy = database_policy();
    static const HttpPolicy abortable = abortable_policy();
    CallResult result;
    if (aborted(abort)) return result;
    const HttpOutcome out = http_perform(
        req, abort ? abortable : policy,
        [&](std::string_view piece) {
            body.append(piece);
            return true;
        },
        abort);

    // Broken off by the caller, who knows why: nothing to report.
    if (out.stopped) return result;
    if (out.answered && out.status == 401) throw FbAuthError(shown);
    if (out.answered && !is_2xx(out.status)) {
        log_line("[WebRTC] Firebase HTTP " + std::to_string(out.status) + ": " + shown);
        return result;
    }
    auto failed = [&](const std::string& why) {
        log_line("[WebRTC] 通信エラー: " + why);
        return result;
    };
    if (!out.complete) return failed(out.error);
    FbAnswer answer = read_fb_answer(body);
    if (!answer.failure.empty()) return failed(answer.failure);
    result.ok = true;
    result.value = std::move(answer.value);
    return result;
}

}  // namespace

std::optional<Json> _http_json(const std::string& url, const std::string& method, const std::optional<Json>& data,
                               const std::string& token, const AbortFn& abort) {
    return call_json(url, method, data, token, abort).value;
}

bool _fb_put(const std::string& db_url, const std::string& path, const Json& data, const std::string& token,
             const AbortFn& abort) {
    return call_json(fb_url(db_url, path), "PUT", data, token, abort).ok;
}

bool _fb_delete(const std::string& db_url, const std::string& path, const std::string& token) {
    return call_json(fb_url(db_url, path), "DELETE", std::nullopt, token).ok;
}

std::optional<std::string> _firebase_anon_signin(const std::string& api_key, const AbortFn& abort) {
    std::optional<Json> res;
    try {
        res = _http_json(identity_base_url() + "/v1/accounts:signUp?key=" + api_key, "POST",
                         Json{{"returnSecureToken", true}}, "", abort);
    } catch (const FbAuthError&) {
        log_line("[WebRTC] 匿名認証が401。api_key/匿名認証の有効化を確認してください");
        return std::nullopt;
    }
    // Only an object's text `idToken` is a token; any other answer gives none.
    if (!res || !res->is_object()) return std::nullopt;
    auto it = res->find("idToken");
    if (it == res->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool _reauth(FbAuth& auth, const AbortFn& abort) {
    auto tok = _firebase_anon_signin(auth.api_key(), abort);
    if (!tok || tok->empty()) return false;
    auth.set_token(std::move(*tok));
    log_line("[WebRTC] トークンを再認証しました");
    return true;
}

namespace {

template <typename Call>
bool with_one_renewal(FbAuth& auth, const Call& call, const AbortFn& abort = {}) {
    try {
        return call(auth.token());
    } catch (const FbAuthError&) {
    }
    if (aborted(abort) || !_reauth(auth, abort) || aborted(abort)) return false;
    try {
        return call(auth.token());
    } catch (const FbAuthError&) {
        // Refused again: the call ends here, without a third attempt.
    }
    return false;
}

}  // namespace

bool _fb_put_retry(const std::string& db_url, const std::string& path, const Json& data, FbAuth& auth,
                   const AbortFn& abort) {
    return with_one_renewal(
        auth, [&](const std::string& token) { return _fb_put(db_url, path, data, token, abort); }, abort);
}

bool _fb_delete_retry(const std::string& db_url, const std::string& path, FbAuth& auth) {
    return with_one_renewal(auth, [&](const std::string& token) { return _fb_delete(db_url, path, token); });
}

}  // namespace pagora::clients
