#include "remote/webrtc_stack.h"

#include <gst/sdp/sdp.h>
#include <malloc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/log_queue.h"
#include "remote/dc_requests.h"

namespace pagora::remote {

namespace {

std::atomic<int> pipelines_playing{0};
std::atomic<int> pipelines_started{0};
std::atomic<int> elements_alive{0};  // webrtcbins made and not finalized yet

// What a callback of the stack needs to reach its listener: the loop's gate and the
// listener, which may be gone. Freed by GLib when the handler goes with its object.
struct Hub {
    std::shared_ptr<LoopGate> gate;
    std::weak_ptr<StackListener> listener;
    int index = -1;                    // the channel, for channel signals
    std::atomic<int>* next = nullptr;  // the element's channel counter
    StackStep step{};
    std::shared_ptr<MessageInbox> inbox;  // the connection's, for channel signals

    template <class F>
    bool post(F fn) {
        return gate->post([w = listener, fn = std::move(fn)]() mutable {
            if (auto l = w.lock()) fn(*l);
        });
    }
};
void free_hub(gpointer data, GClosure*) { delete static_cast<Hub*>(data); }
void free_hub_plain(gpointer data) { delete static_cast<Hub*>(data); }

template <class Cb>
void connect(gpointer instance, const char* signal, Cb cb, Hub* hub) {
    g_signal_connect_data(instance, signal, G_CALLBACK(cb), hub, free_hub, GConnectFlags(0));
}

// A message as the request handling reads it: a longer one than it takes is cut one byte
// past that length, which it answers as too long.
std::string bounded(const char* data, std::size_t n) { return std::string(data, std::min(n, DC_REQUEST_MAX + 1)); }

// Hands one message to the loop within the connection's inbox bound; past it, the message
// is dropped and counted, and the count follows on its own.
void deliver(Hub* hub, std::string msg) {
    MessageInbox& in = *hub->inbox;
    if (!in.admit(msg.size())) {
        if (in.note_due())
            hub->post([inbox = hub->inbox](StackListener& l) { l.on_dropped(inbox->take_dropped()); });
        return;
    }
    hub->post([i = hub->index, inbox = hub->inbox, msg = std::move(msg)](StackListener& l) mutable {
        inbox->taken(msg.size());
        l.on_message(i, std::move(msg));
    });
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    deliver(hub, text ? bounded(text, std::strlen(text)) : std::string());
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    gsize n = 0;
    const void* p = bytes ? g_bytes_get_data(bytes, &n) : nullptr;
    deliver(hub, p ? bounded(static_cast<const char*>(p), n) : std::string());
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    hub->post([i = hub->index](StackListener& l) { l.on_channel_closed(i); });
}

void on_channel_error(GstWebRTCDataChannel*, GError*, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    hub->post([i = hub->index](StackListener& l) { l.on_channel_closed(i); });
}

void on_buffered_low(GstWebRTCDataChannel*, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    hub->post([i = hub->index](StackListener& l) { l.on_low(i); });
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    const int index = hub->next->fetch_add(1);
    g_object_set(ch, "buffered-amount-low-threshold", static_cast<guint64>(DC_SEND_LOW), nullptr);
    // The channel reaches the loop before any of its messages can. The handle travels in a
    // shared holder (posted closures are copied); a closure that never runs gives it back.
    auto held = std::make_shared<GstRef<GstWebRTCDataChannel>>(gst_ref(ch));
    if (!hub->post([index, held](StackListener& l) { l.on_channel(index, std::move(*held)); })) return;
    auto make = [&] { return new Hub{hub->gate, hub->listener, index, nullptr, {}, hub->inbox}; };
    connect(ch, "on-message-string", on_message_string, make());
    connect(ch, "on-message-data", on_message_data, make());
    connect(ch, "on-close", on_channel_close, make());
    connect(ch, "on-error", on_channel_error, make());
    connect(ch, "on-buffered-amount-low", on_buffered_low, make());
}

void on_gathering_notify(GstElement* wb, GParamSpec*, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    GstWebRTCICEGatheringState st{};
    g_object_get(wb, "ice-gathering-state", &st, nullptr);
    hub->post([st](StackListener& l) { l.on_gathering(st); });
}

void on_connection_notify(GstElement* wb, GParamSpec*, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    GstWebRTCPeerConnectionState st{};
    g_object_get(wb, "connection-state", &st, nullptr);
    hub->post([st](StackListener& l) { l.on_connection_state(st); });
}

// Every message of the pipeline passes here and ends here: a message holds its source (the
// pipeline, the webrtcbin, their elements), and a dropped one is the handler's to free.
GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer data) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        auto* hub = static_cast<Hub*>(data);
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        std::string text = gerror_text(err);
        std::string element = GST_MESSAGE_SRC_NAME(msg) ? GST_MESSAGE_SRC_NAME(msg) : "";
        hub->post([element, text](StackListener& l) { l.on_bus_error(element, text); });
    }
    gst_message_unref(msg);
    return GST_BUS_DROP;
}

void on_promise(GstPromise* promise, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    std::string error;
    GstWebRTCSessionDescription* answer = nullptr;
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        error = "WebRTC stack gave no reply";
    } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
        if (gst_structure_has_field(reply, "error")) {
            GError* e = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
            error = gerror_text(e);
            if (error.empty()) error = "WebRTC stack error";
        } else if (hub->step == StackStep::answer_made) {
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
            if (!answer) error = "no answer was made";
        }
    }
    // Freed with the last holder, also when the listener has gone meanwhile.
    Description held = hold_description(answer);
    hub->post([step = hub->step, error, held](StackListener& l) { l.on_step(step, error, held); });
    gst_promise_unref(promise);
}

}  // namespace

Description hold_description(GstWebRTCSessionDescription* desc) {
    return Description(desc, [](GstWebRTCSessionDescription* d) {
        if (d) gst_webrtc_session_description_free(d);
    });
}

std::string gerror_text(GError* e) {
    std::string s = e && e->message ? e->message : "";
    if (e) g_error_free(e);
    return s;
}

int live_pipelines() { return pipelines_playing.load(); }
int started_pipelines() { return pipelines_started.load(); }
int live_elements() { return elements_alive.load(); }

bool webrtc_stack_available(std::string* missing) {
    static std::once_flag once;
    static bool initialised = false;
    std::call_once(once, [] {
        GError* err = nullptr;
        initialised = gst_init_check(nullptr, nullptr, &err);
        if (err) g_error_free(err);
    });
    if (!initialised) {
        if (missing) *missing = "gstreamer";
        return false;
    }
    for (const char* name : {"webrtcbin", "nicesrc", "nicesink", "dtlsenc", "dtlsdec", "sctpenc", "sctpdec"}) {
        GstElementFactory* f = gst_element_factory_find(name);
        if (!f) {
            if (missing) *missing = name;
            return false;
        }
        gst_object_unref(f);
    }
    return true;
}

// --- a channel's sending side ----------------------------------------------------------------

std::size_t StackChannelSender::buffered_amount() {
    guint64 buffered = 0;
    g_object_get(channel_, "buffered-amount", &buffered, nullptr);
    return static_cast<std::size_t>(buffered);
}

bool StackChannelSender::send(std::string message, std::string& error) {
    auto* chunk = new std::string(std::move(message));
    GBytes* bytes = g_bytes_new_with_free_func(chunk->data(), chunk->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, chunk);
    GError* err = nullptr;
    const bool ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &err);
    g_bytes_unref(bytes);
    if (!ok)
        error = gerror_text(err);
    else if (err)
        g_error_free(err);
    return ok;
}

// --- the connection --------------------------------------------------------------------------

PeerConnection::PeerConnection(const StackIceConfig& ice, std::shared_ptr<LoopGate> gate,
                               std::weak_ptr<StackListener> listener)
    : gate_(std::move(gate)), listener_(std::move(listener)) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    if (!pipeline) throw std::runtime_error("webrtcbin cannot be made");
    pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(pipeline)));
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) throw std::runtime_error("webrtcbin cannot be made");
    ++elements_alive;
    g_object_weak_ref(G_OBJECT(webrtc_), [](gpointer, GObject*) { --elements_alive; }, nullptr);
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!ice.stun_server.empty()) g_object_set(webrtc_, "stun-server", ice.stun_server.c_str(), nullptr);
    for (std::size_t i = 0; i < ice.turn_servers.size(); ++i) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", ice.turn_servers[i].c_str(), &ok);
        // The URL holds the credential: only its place in the list is told.
        if (!ok) _log_queue.put("[WebRTC] TURNサーバーを設定できません (" + std::to_string(i + 1) + "番目)");
    }
    // A device that vanishes without a word is noticed only through ICE keep-alive checks.
    GstWebRTCICE* ice_agent = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice_agent, nullptr);
    if (ice_agent) {
        NiceAgent* agent = nullptr;
        g_object_get(ice_agent, "agent", &agent, nullptr);
        if (agent) {
            g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
            g_object_unref(agent);
        }
        gst_object_unref(ice_agent);
    }

    auto hub = [&] { return new Hub{gate_, listener_, -1, nullptr, {}, {}}; };
    Hub* dc_hub = hub();
    // The counter lives as long as the handler that uses it.
    dc_hub->next = new std::atomic<int>(0);
    dc_hub->inbox = std::make_shared<MessageInbox>();
    g_signal_connect_data(
        webrtc_, "on-data-channel", G_CALLBACK(on_data_channel), dc_hub,
        [](gpointer d, GClosure*) {
            auto* h = static_cast<Hub*>(d);
            delete h->next;
            delete h;
        },
        GConnectFlags(0));
    connect(webrtc_, "notify::ice-gathering-state", on_gathering_notify, hub());
    connect(webrtc_, "notify::connection-state", on_connection_notify, hub());
    GstRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    gst_bus_set_sync_handler(bus.get(), on_bus, hub(), free_hub_plain);

    ++pipelines_playing;
    ++pipelines_started;
    playing_ = true;
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        stop({});
        throw std::runtime_error("the WebRTC pipeline cannot start");
    }
}

PeerConnection::~PeerConnection() {
    // A connection never stopped (its loop went away first) lets go of its objects without
    // stopping them, which cannot block.
    if (playing_) return;
    // The pipeline's last reference: the webrtcbin and its ICE agent end their threads, and
    // what the connection's threads allocated goes back to the system. They allocate in
    // arenas of their own, which keep what was freed (a few hundred KiB a session, until
    // every arena has grown); the trim takes some milliseconds, and while one runs, another
    // connection's end leaves it to that one.
    pipeline_.reset();
    static std::atomic<bool> trimming{false};
    if (!trimming.exchange(true)) {
        malloc_trim(0);
        trimming = false;
    }
}

void PeerConnection::emit(StackStep step, GstWebRTCSessionDescription* desc) {
    auto* hub = new Hub{gate_, listener_, -1, nullptr, step, {}};
    GstPromise* promise = gst_promise_new_with_change_func(on_promise, hub, free_hub_plain);
    if (step == StackStep::remote_set)
        g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
    else if (step == StackStep::answer_made)
        g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    else
        g_signal_emit_by_name(webrtc_, "set-local-description", desc, promise);
}

std::string PeerConnection::local_sdp() {
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    const Description held = hold_description(local);
    if (!held) return "";
    gchar* t = gst_sdp_message_as_text(held->sdp);
    std::string text = t ? t : "";
    g_free(t);
    return text;
}

void PeerConnection::stop(std::vector<GstRef<GstWebRTCDataChannel>> channels) {
    // The device learns at once that its channels closed; then the connection goes.
    for (auto& ch : channels) gst_webrtc_data_channel_close(ch.get());
    for (int i = 0; i < 25 && !channels.empty(); ++i) {
        bool all = true;
        for (auto& ch : channels) {
            GstWebRTCDataChannelState st{};
            g_object_get(ch.get(), "ready-state", &st, nullptr);
            if (st != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) all = false;
        }
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!playing_) return;
    playing_ = false;
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    --pipelines_playing;
}

}  // namespace pagora::remote
