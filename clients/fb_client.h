// The client of the hosted realtime database and its identity service: which database to
// use, anonymous sign-up for an id token, and writes and deletes of values at database
// paths, with one renewal of a refused token.
//
// Every call blocks its thread for the length of its HTTPS requests (at most 10 s of
// silence each); callers keep them off event-loop threads. Failures stay inside: status 401
// travels as FbAuthError, a URL without a scheme as FbUrlError, everything else is logged
// and gives nothing. No log line shows an id token or the API key: URLs are logged without
// their query, where both travel. Answers are read through the bounded JSON reader.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "clients/http_client.h"
#include "core/bounded_json.h"
#include "core/config.h"
#include "core/product.h"
#include "core/settings.h"

namespace pagora::clients {

// The database built into the program: two build settings (PAGORA_FIREBASE_API_KEY and
// PAGORA_FIREBASE_DATABASE_URL), empty unless the builder set them.
extern const FirebaseSettings DEFAULT_FIREBASE;

// The identity service's base URL; the environment variable PAGORA_IDENTITY_URL replaces it
// (scheme, host and port, no trailing "/").
inline constexpr const char* IDENTITY_BASE_URL = "https://identitytoolkit.googleapis.com";
std::string identity_base_url();

// Longest answer body read from the database or the identity service.
inline constexpr std::size_t MAX_ANSWER_BYTES = 4 * 1024 * 1024;

// The effective settings: each of `api_key` and `database_url` from the configuration's
// `firebase` object when not empty, else from DEFAULT_FIREBASE; nothing when either stays
// empty (remote access is then off). Values are used as written.
std::optional<FirebaseSettings> _fb_cfg();
// The same rule over given values.
std::optional<FirebaseSettings> fb_cfg_from(const FirebaseSettings& configured, const FirebaseSettings& defaults);

// The database answered 401: the id token is expired or refused. Its text is the request
// URL without its query.
struct FbAuthError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The signing record of one run of the signaling code or of the address monitor, shared by
// reference by every call of that run. A renewal replaces the token in place; readers on
// other threads see either the old token or the new one, whole.
class FbAuth {
public:
    FbAuth(std::string api_key, std::string token) : api_key_(std::move(api_key)), token_(std::move(token)) {}
    FbAuth(const FbAuth&) = delete;
    FbAuth& operator=(const FbAuth&) = delete;

    // The web API key used for every sign-up of the run; fixed.
    const std::string& api_key() const { return api_key_; }
    // The current id token, read now.
    std::string token() const {
        std::lock_guard lock(mutex_);
        return token_;
    }
    void set_token(std::string token) {
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
    }

private:
    const std::string api_key_;
    mutable std::mutex mutex_;
    std::string token_;
};

// Asked while a call's request is under way, and before a renewal or a repeated request after
// it: true breaks the call off there (its transfer ends within about a second), without a log
// line; the call then gives what a failed one gives.
using AbortFn = std::function<bool()>;

// The database URL as paths are joined to it: without its trailing "/"s.
std::string database_base(std::string url);

// The places of one room in the database.
struct RoomPaths {
    std::string room_id;
    std::string presence() const { return "rooms/" + room_id + "/presence"; }  // {"host": true}
    std::string sessions() const { return "rooms/" + room_id + "/sessions"; }
    std::string session(const std::string& sid) const { return sessions() + "/" + sid; }
    std::string answer(const std::string& sid) const { return session(sid) + "/answer"; }
    std::string host() const { return "rooms/" + room_id + "/host"; }  // the host's addresses
};

// A database path for a URL: each "/"-separated piece percent-encoded, letters, digits, "-"
// and "_" kept as they are (so room ids and push ids are unchanged), every other byte as %XX.
// Keys written by devices thus never add a query, a fragment or a path level.
std::string fb_encode_path(std::string_view path);
// "{db_url}/{path}.json" with the path encoded; `db_url` is joined as it is.
std::string fb_url(std::string_view db_url, std::string_view path);


// An answer body as the client reads it: at most `limits.max_bytes` of UTF-8 holding one
// JSON value nested at most `limits.max_depth` deep, white space around it allowed. `value`
// is nothing for an empty or "null" body and after a failure, whose description (which
// never quotes the body) is then in `failure`.
struct FbAnswer {
    std::optional<Json> value;
    std::string failure;
};
FbAnswer read_fb_answer(std::string_view body, const JsonLimits& limits = {MAX_ANSWER_BYTES, JSON_MAX_DEPTH});

// One JSON request. With a token, "auth=" and the token are appended after "?" (or "&" when
// the URL has a query already). Every request carries "Content-Type: application/json"; a
// body only when `data` is given, in the one-line JSON form. Gives the parsed answer, or
// nothing for an empty or "null" answer and after a logged failure:
//   401                     -> throws FbAuthError, logs nothing
//   another error status    -> "[WebRTC] Firebase HTTP {code}: {url without query}"
//   any other failure       -> "[WebRTC] 通信エラー: {description}", also for a URL that
//                              cannot be parsed though it has a scheme (a blank or a control
//                              character in it, no host), shown escaped and without its query
// Throws FbUrlError for a URL without a scheme.
std::optional<Json> _http_json(const std::string& url, const std::string& method = "GET",
                               const std::optional<Json>& data = std::nullopt, const std::string& token = "",
                               const AbortFn& abort = {});

// PUT of `data` at the path / DELETE of the path: true when the database answered 2xx with
// a readable answer (nothing was logged). Throw FbAuthError on 401.
bool _fb_put(const std::string& db_url, const std::string& path, const Json& data, const std::string& token,
             const AbortFn& abort = {});
bool _fb_delete(const std::string& db_url, const std::string& path, const std::string& token);

// Anonymous sign-up: the answer's `idToken` text, or nothing (a 401 is logged as
// "[WebRTC] 匿名認証が401。api_key/匿名認証の有効化を確認してください").
std::optional<std::string> _firebase_anon_signin(const std::string& api_key, const AbortFn& abort = {});

// Signs up again and, on success, replaces the record's token and logs
// "[WebRTC] トークンを再認証しました". False leaves the record as it was.
bool _reauth(FbAuth& auth, const AbortFn& abort = {});

// _fb_put / _fb_delete with the record's current token; on 401 one renewal and, when it
// succeeded, one repetition with the new token. A second 401 and a failed renewal end the
// call silently. True when the last request made was answered 2xx (as for _fb_put). Throw
// nothing but FbUrlError. `abort` breaks the put off, its renewal and its repetition included.
bool _fb_put_retry(const std::string& db_url, const std::string& path, const Json& data, FbAuth& auth,
                   const AbortFn& abort = {});
bool _fb_delete_retry(const std::string& db_url, const std::string& path, FbAuth& auth);

}  // namespace pagora::clients
