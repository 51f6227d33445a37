// Peer sessions: one WebRTC peer connection per device session, on the signaling thread's
// event loop. The device's offer is answered (without trickle: the answer carries the
// candidates gathered by then), the answer is written into the database, the channel the
// device opens is served request by request, and when the connection ends the session
// closes it and deletes its record.
//
// The stack is GStreamer's webrtcbin. Its callbacks come on its own threads and are only
// handed to the loop; answers leave through a sender of our own that keeps at most
// DC_SEND_HIGH bytes queued in the stack per channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "remote/event_loop.h"
#include "remote/fb_client.h"

namespace pagora::remote {

// Sending pauses while more than DC_SEND_HIGH bytes wait in the stack, and goes on once
// they have fallen to DC_SEND_LOW.
inline constexpr std::size_t DC_SEND_HIGH = 8u << 20;
inline constexpr std::size_t DC_SEND_LOW = 2u << 20;
// Per channel, at most DC_MAX_BUSY requests are handled or have their answer waiting to be
// handed to the stack; later ones wait, at most DC_MAX_WAITING of them and
// DC_MAX_WAITING_BYTES in all. A request beyond that is dropped and logged: one device
// asking for everything at once cannot make the program hold every answer at once.
inline constexpr int DC_MAX_BUSY = 16;
inline constexpr std::size_t DC_MAX_WAITING = 256;
inline constexpr std::size_t DC_MAX_WAITING_BYTES = 1u << 20;

// Initialises GStreamer once and checks that the elements a data channel needs are there
// (webrtcbin with the nice, DTLS and SCTP elements). `missing` gets the first one absent.
bool webrtc_stack_available(std::string* missing = nullptr);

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
    void add(const std::shared_ptr<PeerSession>& s);
    void remove(const PeerSession* s);
    std::size_t size() const { return sessions_.size(); }
    // Closes every open session (its channels first, then the connection) without
    // deleting its record; sessions started afterwards are closed as they start.
    asio::awaitable<void> close_all();
    bool closing() const { return closing_; }

private:
    std::set<std::shared_ptr<PeerSession>> sessions_;
    bool closing_ = false;
};

// Everything a session needs from its run.
struct PeerRun {
    LoopContext loop;
    std::shared_ptr<LoopGate> gate;
    SessionRegistry* registry = nullptr;
    PeerTimings timings;
};

// One session, from the offer to the deletion of its record. Started as an independent
// task on the loop by the signaling loop; never awaited.
asio::awaitable<void> _run_peer_async(std::string session_id, std::string offer_sdp, std::string db_url,
                                      std::string room_id, std::shared_ptr<FbAuth> auth, PeerRun run);

}  // namespace pagora::remote
