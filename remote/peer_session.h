// Peer sessions: one WebRTC peer connection per device session, on the signaling thread's
// event loop. The device's offer is answered (without trickle: the answer carries the
// candidates gathered by then), the answer is written into the database, the channel the
// device opens is served request by request, and when the connection ends the session
// closes it and deletes its record.
//
// Three layers: the WebRTC stack's glue (remote/webrtc_stack.h: GStreamer's webrtcbin, whose
// callbacks come on its own threads and are only handed to the loop), the channel layer
// (remote/dc_channels.h: admission, budgets and pacing, counted per session), and the session
// here (negotiation, the watch, the close, the registry of a run's sessions).
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clients/fb_client.h"
#include "remote/dc_channels.h"
#include "remote/event_loop.h"
#include "remote/ice_servers.h"

namespace pagora::remote {

// Sessions served at once. When every place is taken, a new offer takes the place of the
// oldest session whose device has not yet proved itself (that one ends); only when every
// place is held by approved devices is the offer refused (the peer-error line, its record
// deleted). A household's phones stay far below it.
inline constexpr std::size_t DC_MAX_SESSIONS = 8;

// The session's fixed timings.
struct PeerTimings {
    std::chrono::milliseconds gathering{10000};  // longest wait for ICE gathering
    std::chrono::milliseconds channel{30000};    // longest wait for the device's channel
    std::chrono::milliseconds watch{5000};       // connection test period
    // From its first channel, the time a session has to send a request with an approved
    // device's token; a session that has not done so by then ends. A phone sends its first
    // request at once.
    std::chrono::milliseconds prove{20000};
};

// A session as its run's registry sees it.
class SessionPlace {
public:
    virtual ~SessionPlace() = default;
    // Whether the device has sent a request with an approved device's token.
    virtual bool proven() const = 0;
    // Ends the session for a newer one: its place is taken already.
    virtual void displace() = 0;
    // The run ends: the session's record stays.
    virtual void abandon() = 0;
    virtual asio::awaitable<void> close() = 0;
};

// The sessions of one signaling run that are still open, so that the run can close them
// before its loop goes away, and so that places go to devices rather than to strangers.
// Loop thread only.
class SessionRegistry {
public:
    explicit SessionRegistry(std::size_t most = DC_MAX_SESSIONS) : max_(most) {}
    // A session from its start (before its pipeline is built) to its close: false when the
    // run is closing, or holds `most()` sessions of approved devices already. When every
    // place is taken, the oldest session not yet proved gives its place up (it ends).
    bool add(const std::shared_ptr<SessionPlace>& s);
    void remove(const SessionPlace* s);
    std::size_t size() const { return sessions_.size(); }
    std::size_t most() const { return max_; }
    // Closes every session (its channels first, then the connection) without deleting its
    // record; a session still being built is stopped by its build. Sessions started
    // afterwards are refused.
    asio::awaitable<void> close_all();
    bool closing() const { return closing_; }

private:
    const std::size_t max_;
    std::vector<std::shared_ptr<SessionPlace>> sessions_;  // oldest first
    std::vector<std::shared_ptr<SessionPlace>> leaving_;   // gave their place up, not closed yet
    bool closing_ = false;
};

// Everything a session needs from its run.
struct PeerRun {
    LoopContext loop;
    std::shared_ptr<LoopGate> gate;
    SessionRegistry* registry = nullptr;
    PeerTimings timings;
    // Where the devices' requests are handled (the loop's pool when none): apart from the
    // database calls, so that a busy session never holds up another's answer or deletion.
    asio::thread_pool* requests = nullptr;
    // The run's name lookups for the STUN and TURN servers (resolve_host when none).
    std::shared_ptr<CachedResolver> resolver;
    // For tests: runs on the worker just before a session's pipeline is built.
    std::function<void()> before_build;
};

// Deletes a session's record (one renewal of a refused token) on the pool; never fails.
asio::awaitable<void> delete_record(asio::thread_pool& pool, std::string db_url, std::string path,
                                    std::shared_ptr<clients::FbAuth> auth);

// One session, from the offer to the deletion of its record. Started as an independent
// task on the loop by the signaling loop; never awaited.
asio::awaitable<void> _run_peer_async(std::string session_id, std::string offer_sdp, std::string db_url,
                                      std::string room_id, std::shared_ptr<clients::FbAuth> auth, PeerRun run);

}  // namespace pagora::remote
