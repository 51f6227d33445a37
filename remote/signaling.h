// Signaling: the host's side of the offer/answer exchange through the realtime database.
// One signaling thread at a time runs an event loop with a worker pool; on it the
// signaling loop signs in, announces the host (presence), watches the room's sessions
// through the event stream and starts a peer session for every fresh offer; stale offers
// are deleted unanswered. The loop reconnects the stream whenever it ends and renews the
// id token on a schedule and whenever the stream refuses it.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "clients/fb_client.h"
#include "clients/fb_stream.h"
#include "core/config.h"
#include "remote/event_loop.h"

namespace pagora::remote {

// Set while a signaling thread runs (or is starting); clearing it asks the thread to end.
extern std::atomic<bool> _signaling_running;

// The signing record of the latest signaling run that signed in; never cleared.
std::shared_ptr<clients::FbAuth> signaling_auth();
void set_signaling_auth(std::shared_ptr<clients::FbAuth> auth);

// The loop's timings, in seconds of the wall clock (staleness in milliseconds).
struct SignalingTimes {
    double renewal = 3300;   // a scheduled renewal is due this long after the last one
    double retry = 60;       // after a failed renewal
    double item_wait = 1.0;  // longest wait for a stream item before the flag is tested again
    double reconnect = 3;    // pause after a stream that ended without a renewal request
    double presence_retry = 5;       // first pause before a failed presence write is tried again
    double presence_retry_most = 60; // the pause doubles up to this
    std::int64_t stale_ms = 90000;
};

// What the loop calls. The blocking ones (signin, put, del, reauth, listen) run on the
// pool; now, running and start_peer on the loop's thread.
struct SignalingDeps {
    std::function<std::optional<std::string>(const std::string& api_key)> signin;
    // True when the database took the write. `abort` turns true when the run ends: the write,
    // any renewal of the token after it and its repetition are broken off then.
    std::function<bool(const std::string& db_url, const std::string& path, const Json& value, clients::FbAuth& auth,
                       const clients::AbortFn& abort)>
        put;
    // Deletes the records of these sessions (under `sessions_path`) together, in one request.
    std::function<void(const std::string& db_url, const std::string& sessions_path, const std::vector<std::string>& ids,
                       clients::FbAuth& auth)>
        remove_records;
    std::function<bool(clients::FbAuth& auth)> reauth;
    std::function<void(const std::string& db_url, const std::string& path, const clients::FbAuth& auth,
                       const clients::StreamSink& post, const clients::StopFn& stop)>
        listen;
    std::function<double()> now;  // seconds since the Unix epoch
    std::function<bool()> running;
    std::function<void(std::shared_ptr<clients::FbAuth>)> publish_auth;
    // Starts one peer session as an independent task on the loop; returns at once.
    std::function<void(const std::string& sid, const std::string& offer_sdp, std::shared_ptr<clients::FbAuth> auth)>
        start_peer;
    // Around the sessions one database write gives: hold_builds before each is started,
    // release_builds after the last (and when the stream ends). Either may be empty.
    std::function<void()> hold_builds;
    std::function<void()> release_builds;
    // Hands the record of a stale session to the run's sweeper, beside the intake. When
    // empty, the loop sweeps with remove_records on its own pool.
    std::function<void(const std::string& sid, std::shared_ptr<clients::FbAuth> auth)> sweep;
    SignalingTimes times;
};

// The session ids a run has taken up, so that none is taken twice, each forgotten once any
// record of it would be stale anyway: more than the staleness after it was taken up (a
// record whose push id was made before that is stale by then, and is deleted when it comes
// back). An id without a push time, or made ahead of the host's clock, is taken again when
// its record comes back after that. So it holds the ids of the last 90 seconds only.
class KnownSessions {
public:
    explicit KnownSessions(std::int64_t stale_ms = 90000) : stale_ms_(stale_ms) {}
    // Forgets what is old enough at `now_ms` (the wall clock, in milliseconds).
    void forget(std::int64_t now_ms);
    bool contains(const std::string& sid) const { return ids_.count(sid) != 0; }
    void add(const std::string& sid, std::int64_t now_ms);
    std::size_t size() const { return ids_.size(); }

private:
    std::int64_t stale_ms_;
    std::unordered_set<std::string> ids_;
    std::deque<std::pair<std::int64_t, std::string>> taken_;  // in the order taken up
};

// The program's own calls (the database client, the event stream, the wall clock, the
// flag, `_signaling_auth`); start_peer is left empty.
SignalingDeps program_signaling_deps();

// The acceptance test of one session value: the offer's SDP ("" when it has none), or
// nothing when the value is not an object, its `offer` is empty or not an object, its
// `sdp` is there but not text, or it has a non-empty `answer`.
std::optional<std::string> accepted_offer(const Json& value);

// The signaling loop, run to its end on the loop of `loop`: ends when the sign-in gives no
// token or the flag is found cleared; other failures leave it.
asio::awaitable<void> signaling_loop(LoopContext loop, SignalingDeps deps, std::string api_key, std::string db_url,
                                     std::string room_id);

// Starts the signaling thread unless one runs (the test and the setting of the flag are
// one step); returns at once.
void start_webrtc_signaling();
// The signaling thread's body for run `number`: the checks (database settings, the
// WebRTC stack, a room id), then the loop on a new event loop, and the flag cleared at its
// end unless a later start has taken it meanwhile.
void _signaling_thread_main(unsigned number);

// The presence deletion: the effective settings, the room id, the token of
// `_signaling_auth` now; the plain delete (no renewal). Swallows every failure.
void _delete_presence();
// Quit's part, within `wait` in all: clears the flag, which breaks off a presence write under
// way (its request, and any renewal and repetition after it), waits for that write's end (half
// of `wait` at most) and, when a run has signed in, deletes this host's presence record
// (`delete_presence`) on a thread of its own in the time left, so that the deletion comes after
// the write and always has half of `wait` at least. A write that was still under way is
// followed by a second deletion when it ends in time.
void quit_remote_access(std::chrono::milliseconds wait = std::chrono::seconds(3),
                        std::function<void()> delete_presence = _delete_presence);

// For tests: replaces the check of the WebRTC stack and adjusts the loop's calls.
struct SignalingTestHooks {
    std::function<bool(std::string* missing)> stack_available;
    std::function<void(SignalingDeps&)> adjust;
    std::optional<std::size_t> pool_threads;
    // Runs on the worker that builds a session's pipeline, just before it does.
    std::function<void()> before_build;
    // Runs on the loop once the run has closed its sessions, before the loop ends.
    std::function<void()> sessions_closed;
    // Sessions served at once instead of DC_MAX_SESSIONS.
    std::optional<std::size_t> places;
};
void set_signaling_test_hooks(SignalingTestHooks hooks);

}  // namespace pagora::remote
