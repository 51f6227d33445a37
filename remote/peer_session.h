// Peer sessions: one WebRTC peer connection per device session, on the signaling thread's
// event loop. The device's offer is answered (without trickle: the answer carries the
// candidates gathered by then), the answer is written into the database, the channel the
// device opens is served request by request, and when the connection ends the session
// closes it and deletes its record.
//
// Three layers: the WebRTC stack's glue (remote/webrtc_stack.h: GStreamer's webrtcbin, whose
// callbacks come on its own threads and are only handed to the loop), the channel layer
// (remote/dc_channels.h: admission, budgets and pacing, counted per session), and the session
// here (negotiation, the waits and the watch, the close). Its place among the run's sessions
// and the proof it owes for it are in remote/session_places.h.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/fb_client.h"
#include "remote/dc_channels.h"
#include "remote/event_loop.h"
#include "remote/ice_servers.h"
#include "remote/session_places.h"

namespace pagora::remote {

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
    // For tests: runs on the worker just before a session's pipeline is made (once the
    // session is found to still hold its place).
    std::function<void()> before_build;
    // The run's deletion of records beside the work (each on the pool when none), and its
    // sums of the lines that offers alone cause (each logged when none).
    RecordSweeper* sweeper = nullptr;
    SessionLines* lines = nullptr;
};

// Why the WebRTC stack would refuse an offer, found before the offer takes a place (the
// text, parsed, with a media section, each with its mid, ICE credentials, fingerprint and
// setup role); nothing for an offer it takes.
std::optional<std::string> offer_refusal(const std::string& offer_sdp);

// Deletes a session's record: handed to the run's sweeper when it has one (not awaited;
// `keep`: never left behind, for a session that was built), else on the pool (one renewal
// of a refused token), awaited. Never fails.
asio::awaitable<void> delete_record(const PeerRun& run, std::string db_url, std::string room_id,
                                    std::string session_id, std::shared_ptr<clients::FbAuth> auth,
                                    bool keep = false);

// One session, from the offer to the deletion of its record. Started as an independent
// task on the loop by the signaling loop; never awaited.
asio::awaitable<void> _run_peer_async(std::string session_id, std::string offer_sdp, std::string db_url,
                                      std::string room_id, std::shared_ptr<clients::FbAuth> auth, PeerRun run);

}  // namespace pagora::remote
