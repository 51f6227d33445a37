// The WebRTC stack's glue: one GStreamer webrtcbin as one peer connection. It makes and
// starts the pipeline, emits the negotiation signals, reads the local description, and
// stops everything again; every callback of the stack (promise replies, state changes,
// channels and their messages, bus errors) is handed through the loop's gate to a listener
// on the loop, which may be gone by then. No session state lives here.
//
// The stack's objects are held through small owning handles, so that every reference taken
// is given back on every path.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "remote/dc_channels.h"
#include "remote/event_loop.h"
#include "remote/ice_servers.h"

namespace pagora::remote {

// A GStreamer object reference, given back when the handle goes.
struct GstObjectUnref {
    void operator()(gpointer object) const {
        if (object) gst_object_unref(object);
    }
};
template <class T>
using GstRef = std::unique_ptr<T, GstObjectUnref>;
// A new reference to `object` (which the caller holds).
template <class T>
GstRef<T> gst_ref(T* object) {
    return GstRef<T>(static_cast<T*>(gst_object_ref(object)));
}

// A session description, freed with its last holder.
using Description = std::shared_ptr<GstWebRTCSessionDescription>;
Description hold_description(GstWebRTCSessionDescription* desc);

// The text of a GError, which it frees ("" for none).
std::string gerror_text(GError* e);

// Initialises GStreamer once and checks that the elements a data channel needs are there
// (webrtcbin with the nice, DTLS and SCTP elements). `missing` gets the first one absent.
bool webrtc_stack_available(std::string* missing = nullptr);

// Pipelines started and not yet stopped, in the whole process; and started in all.
int live_pipelines();
int started_pipelines();
// webrtcbin elements made and not yet finalized, in the whole process: each holds two
// threads (its own and its ICE agent's) until then.
int live_elements();

// The negotiation steps, each answered by the stack through a promise.
enum class StackStep { remote_set, answer_made, local_set };

// What the stack tells, always on the loop's thread.
class StackListener {
public:
    virtual ~StackListener() = default;
    // A step's reply: an error text, or "" (and for answer_made the answer made).
    virtual void on_step(StackStep step, std::string error, Description answer) = 0;
    virtual void on_gathering(GstWebRTCICEGatheringState state) = 0;
    virtual void on_connection_state(GstWebRTCPeerConnectionState state) = 0;
    // An error posted on the pipeline's bus by the element named `element`.
    virtual void on_bus_error(const std::string& element, const std::string& text) = 0;
    // A channel the device opened, numbered in the order they came; its messages follow.
    virtual void on_channel(int index, GstRef<GstWebRTCDataChannel> channel) = 0;
    // A message of a channel, text or binary, cut one byte past DC_REQUEST_MAX.
    virtual void on_message(int index, std::string message) = 0;
    // Messages of the connection dropped on their way because DC_MAX_INBOX_BYTES were
    // already on theirs (summed until the loop takes the count).
    virtual void on_dropped(std::size_t count) = 0;
    virtual void on_channel_closed(int index) = 0;
    // The channel's buffered amount fell below DC_SEND_LOW.
    virtual void on_low(int index) = 0;
};

// A data channel's sending side as the channel layer uses it. The channel outlives it.
class StackChannelSender final : public ChannelSender {
public:
    explicit StackChannelSender(GstWebRTCDataChannel* channel) : channel_(channel) {}
    std::size_t buffered_amount() override;
    bool send(std::string message, std::string& error) override;

private:
    GstWebRTCDataChannel* channel_;
};

// One peer connection. Every call blocks (the stack takes its own locks and may wait on its
// threads): on a worker, never on the loop.
class PeerConnection {
public:
    // Makes the pipeline with its webrtcbin (bundle policy, the STUN and TURN servers, ICE
    // keep-alive checks, every signal connected to `listener` through `gate`) and starts it.
    // Throws when the stack cannot make or start it.
    PeerConnection(const StackIceConfig& ice, std::shared_ptr<LoopGate> gate, std::weak_ptr<StackListener> listener);
    // A stopped connection's end releases the pipeline, the webrtcbin and its ICE agent (their
    // threads are joined here) and gives the freed memory back: it may block a little, so
    // its last holder lets go of it on a worker.
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Emits one step; its reply comes as on_step. `desc` for remote_set and local_set.
    void emit(StackStep step, GstWebRTCSessionDescription* desc);
    // The local description's SDP text ("" when there is none yet).
    std::string local_sdp();
    // Closes `channels` (the device learns at once), waits a little for them to be closed,
    // then stops the pipeline. Once; later calls do nothing.
    void stop(std::vector<GstRef<GstWebRTCDataChannel>> channels);
    // The webrtcbin, for tests that play the stack's part (emit its signals).
    GstElement* element() const { return webrtc_; }

private:
    std::shared_ptr<LoopGate> gate_;
    std::weak_ptr<StackListener> listener_;
    GstRef<GstElement> pipeline_;
    GstElement* webrtc_ = nullptr;  // held by the pipeline
    bool playing_ = false;
};

}  // namespace pagora::remote
