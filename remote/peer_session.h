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
#include <set>
#include <string>

#include "clients/fb_client.h"
#include "remote/dc_channels.h"
#include "remote/event_loop.h"
#include "remote/ice_servers.h"

namespace pagora::remote {

// Sessions served at once; an offer beyond is refused (the peer-error line, its record
// deleted). A household's phones stay far below it.
inline constexpr std::size_t DC_MAX_SESSIONS = 8;

// The session's fixed timings.
struct PeerTimings {
    std::chrono::milliseconds gathering{10000};  // longest wait for ICE gathering
    std::chrono::milliseconds channel{30000};    // longest wait for the device's channel
    std::chrono::milliseconds watch{5000};       // connection test period
};

class PeerSession;

// The sessions of one signaling run that are still open, so that the run can close them
// before its loop goes away. Loop thread only.
class SessionRegistry {
public:
    explicit SessionRegistry(std::size_t most = DC_MAX_SESSIONS) : max_(most) {}
    // A session from its start (before its pipeline is built) to its close: false when the
    // run holds `most()` sessions already or is closing.
    bool add(const std::shared_ptr<PeerSession>& s);
    void remove(const PeerSession* s);
    std::size_t size() const { return sessions_.size(); }
    std::size_t most() const { return max_; }
    // Closes every session (its channels first, then the connection) without deleting its
    // record, waiting for those still being built; sessions started afterwards are refused.
    asio::awaitable<void> close_all();
    bool closing() const { return closing_; }

private:
    const std::size_t max_;
    std::set<std::shared_ptr<PeerSession>> sessions_;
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
