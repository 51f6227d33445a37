#include "remote/peer_session.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/log_queue.h"
#include "core/settings.h"
#include "core/text.h"
#include "remote/dc_framing.h"
#include "remote/dc_requests.h"
#include "remote/ice_servers.h"

namespace pagora::remote {

namespace {

void log(const std::string& line) { _log_queue.put(line); }

std::string sid8(const std::string& sid) { return escape_for_log(utf8_prefix(to_valid_utf8(sid), 8)); }

std::atomic<int> pipelines_playing{0};

std::string gerror_text(GError* e) {
    std::string s = e && e->message ? e->message : "";
    if (e) g_error_free(e);
    return s;
}

}  // namespace

int live_pipelines() { return pipelines_playing.load(); }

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

// --- the session ---------------------------------------------------------------------------

namespace {

// A channel's sending side over the stack. The session holds the channel's reference for
// longer than the layer holds this.
class StackChannelSender final : public ChannelSender {
public:
    explicit StackChannelSender(GstWebRTCDataChannel* ch) : ch_(ch) {}
    std::size_t buffered_amount() override {
        guint64 buffered = 0;
        g_object_get(ch_, "buffered-amount", &buffered, nullptr);
        return static_cast<std::size_t>(buffered);
    }
    bool send(std::string message, std::string& error) override {
        auto* chunk = new std::string(std::move(message));
        GBytes* bytes = g_bytes_new_with_free_func(chunk->data(), chunk->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, chunk);
        GError* err = nullptr;
        const bool ok = gst_webrtc_data_channel_send_data_full(ch_, bytes, &err);
        g_bytes_unref(bytes);
        if (!ok)
            error = gerror_text(err);
        else if (err)
            g_error_free(err);
        return ok;
    }

private:
    GstWebRTCDataChannel* ch_;
};

}  // namespace

class PeerSession : public std::enable_shared_from_this<PeerSession> {
public:
    enum class Step { remote_set, answer_made, local_set };

    PeerSession(std::string sid, std::shared_ptr<FbAuth> auth, PeerRun run)
        : sid_(std::move(sid)),
          tag_(sid8(sid_)),
          auth_(std::move(auth)),
          run_(std::move(run)),
          wake_(run_.loop.io),
          close_wake_(run_.loop.io),
          retry_(run_.loop.io) {}

    ~PeerSession() {
        // Closed sessions hold nothing; one that never got closed (its loop is going away)
        // lets go of its objects without stopping them, which cannot block.
        if (layer_) layer_->close();
        for (auto& [index, ch] : channels_) gst_object_unref(ch);
        if (pipeline_) gst_object_unref(pipeline_);
    }

    const std::string& sid() const { return sid_; }
    const std::string& tag() const { return tag_; }

    // The channel layer; once, right after the session is made.
    void start_layer();

    // Builds the pipeline with its webrtcbin, the ICE servers set, and starts it. Blocking
    // (plugin loading): on a worker, while `building_` is true.
    void build(const StackIceConfig& ice);
    void built() {
        building_ = false;
        wake();
    }

    // --- callbacks of the stack, on the loop ---
    using Description = std::shared_ptr<GstWebRTCSessionDescription>;
    void on_step(Step step, std::string error, Description answer);
    void on_gathering(GstWebRTCICEGatheringState st) {
        gathering_ = st;
        wake();
    }
    void on_connection_state(GstWebRTCPeerConnectionState st) {
        conn_state_ = st;
        wake();
    }
    void on_bus_error(const std::string& element, const std::string& text) {
        // The SCTP association fails when the device closes its peer connection: the
        // connection is over. Any other error of the stack ends the session as an error.
        if (element.rfind("sctpenc", 0) == 0) {
            ended_ = true;
        } else if (!failure_) {
            failure_ = text;
        }
        wake();
    }
    void on_channel(int index, GstWebRTCDataChannel* ch);
    void on_message(int index, std::string message) {
        if (!closed_ && layer_) layer_->message(index, std::move(message));
    }
    void on_channel_closed(int index);
    void on_low(int) {
        if (!closed_ && layer_) layer_->pump();
    }

    // --- the steps of the session, on the loop ---
    asio::awaitable<void> run(std::string offer_sdp, std::string db_url, std::string room_id);
    // Closes the channels, then the connection; on a worker, awaited. Once; a session still
    // being built is closed once its build is done.
    asio::awaitable<void> close();
    void abandon() { abandoned_ = true; }
    bool closed() const { return closed_; }

private:
    void wake() {
        wake_.cancel();
        close_wake_.cancel();
    }
    // Waits on `timer` until `ready` gives true or `limit` has passed; false on the time-out.
    // One waiter per timer.
    asio::awaitable<bool> wait_for(asio::steady_timer& timer, std::function<bool()> ready,
                                   std::chrono::steady_clock::duration limit);
    asio::awaitable<bool> wait_for(std::function<bool()> ready, std::chrono::steady_clock::duration limit) {
        return wait_for(wake_, std::move(ready), limit);
    }
    // `keep` holds `desc` for as long as the worker uses it.
    asio::awaitable<void> emit_step(Step step, GstWebRTCSessionDescription* desc, Description keep = {});
    // One request of a channel, from its handling to its answer handed to the layer.
    asio::awaitable<void> process(int index, std::string message, ChannelLayer::Ticket ticket);
    // Closes one channel of the device's (the layer gave up on it).
    void close_channel(int index);
    bool over() const {
        return closed_ || ended_ || failure_ ||
               conn_state_ == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
               conn_state_ == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED ||
               conn_state_ == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED;
    }

    const std::string sid_;
    const std::string tag_;  // for log lines
    std::shared_ptr<FbAuth> auth_;
    PeerRun run_;
    asio::steady_timer wake_;        // the session's own steps wait on it
    asio::steady_timer close_wake_;  // a close waiting for the build
    asio::steady_timer retry_;       // the layer's next look at the stack's buffer

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;  // owned by the pipeline

    std::optional<std::string> step_error_[3];
    bool step_done_[3] = {false, false, false};
    Description answer_;
    GstWebRTCICEGatheringState gathering_ = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    GstWebRTCPeerConnectionState conn_state_ = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    bool ended_ = false;                  // the device closed its side
    std::optional<std::string> failure_;  // an error of the stack
    std::map<int, GstWebRTCDataChannel*> channels_;  // our references, also of refused channels
    std::shared_ptr<ChannelLayer> layer_;
    std::set<int> device_logged_;
    bool too_many_channels_logged_ = false;
    bool retry_armed_ = false;
    bool dc_ready_ = false;
    bool building_ = true;
    bool closed_ = false;
    bool abandoned_ = false;
};

namespace {

// What a callback of the stack needs to reach its session: the loop's gate and the session,
// which may be gone. Freed by GLib when the signal handler goes with its object.
struct Hub {
    std::shared_ptr<LoopGate> gate;
    std::weak_ptr<PeerSession> session;
    int index = -1;                 // the channel, for channel signals
    std::atomic<int>* next = nullptr;  // the element's channel counter
    PeerSession::Step step{};

    template <class F>
    bool post(F fn) {
        return gate->post([w = session, fn = std::move(fn)]() mutable {
            if (auto s = w.lock()) fn(*s);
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

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    std::string msg = text ? bounded(text, std::strlen(text)) : std::string();
    hub->post([i = hub->index, msg = std::move(msg)](PeerSession& s) mutable { s.on_message(i, std::move(msg)); });
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    gsize n = 0;
    const void* p = bytes ? g_bytes_get_data(bytes, &n) : nullptr;
    std::string msg = p ? bounded(static_cast<const char*>(p), n) : std::string();
    hub->post([i = hub->index, msg = std::move(msg)](PeerSession& s) mutable { s.on_message(i, std::move(msg)); });
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    hub->post([i = hub->index](PeerSession& s) { s.on_channel_closed(i); });
}

void on_channel_error(GstWebRTCDataChannel*, GError*, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    hub->post([i = hub->index](PeerSession& s) { s.on_channel_closed(i); });
}

void on_buffered_low(GstWebRTCDataChannel*, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    hub->post([i = hub->index](PeerSession& s) { s.on_low(i); });
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    const int index = hub->next->fetch_add(1);
    g_object_set(ch, "buffered-amount-low-threshold", static_cast<guint64>(DC_SEND_LOW), nullptr);
    gst_object_ref(ch);
    // The channel reaches the loop before any of its messages can.
    if (!hub->post([index, ch](PeerSession& s) { s.on_channel(index, ch); })) {
        gst_object_unref(ch);
        return;
    }
    auto make = [&] { return new Hub{hub->gate, hub->session, index, nullptr, {}}; };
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
    hub->post([st](PeerSession& s) { s.on_gathering(st); });
}

void on_connection_notify(GstElement* wb, GParamSpec*, gpointer data) {
    auto* hub = static_cast<Hub*>(data);
    GstWebRTCPeerConnectionState st{};
    g_object_get(wb, "connection-state", &st, nullptr);
    hub->post([st](PeerSession& s) { s.on_connection_state(st); });
}

GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer data) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        auto* hub = static_cast<Hub*>(data);
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        std::string text = gerror_text(err);
        std::string element = GST_MESSAGE_SRC_NAME(msg) ? GST_MESSAGE_SRC_NAME(msg) : "";
        hub->post([element, text](PeerSession& s) { s.on_bus_error(element, text); });
    }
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
        } else if (hub->step == PeerSession::Step::answer_made) {
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
            if (!answer) error = "no answer was made";
        }
    }
    // Freed with the last holder, also when the session has gone meanwhile.
    PeerSession::Description held(answer, [](GstWebRTCSessionDescription* d) {
        if (d) gst_webrtc_session_description_free(d);
    });
    hub->post([step = hub->step, error, held](PeerSession& s) { s.on_step(step, error, held); });
    gst_promise_unref(promise);
}

}  // namespace

void PeerSession::build(const StackIceConfig& ice) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) {
        if (webrtc_) gst_object_unref(webrtc_);
        webrtc_ = nullptr;
        throw std::runtime_error("webrtcbin cannot be made");
    }
    gst_object_ref_sink(pipeline_);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!ice.stun_server.empty()) g_object_set(webrtc_, "stun-server", ice.stun_server.c_str(), nullptr);
    for (std::size_t i = 0; i < ice.turn_servers.size(); ++i) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", ice.turn_servers[i].c_str(), &ok);
        // The URL holds the credential: only its place in the list is told.
        if (!ok) log("[WebRTC] TURNサーバーを設定できません (" + std::to_string(i + 1) + "番目)");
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

    auto hub = [&] { return new Hub{run_.gate, weak_from_this(), -1, nullptr, {}}; };
    Hub* dc_hub = hub();
    // The counter lives as long as the handler that uses it.
    dc_hub->next = new std::atomic<int>(0);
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
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, on_bus, hub(), free_hub_plain);
    gst_object_unref(bus);

    ++pipelines_playing;
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        --pipelines_playing;
        gst_object_unref(std::exchange(pipeline_, nullptr));
        webrtc_ = nullptr;
        throw std::runtime_error("the WebRTC pipeline cannot start");
    }
}

void PeerSession::start_layer() {
    ChannelLayer::Hooks hooks;
    const std::weak_ptr<PeerSession> weak = weak_from_this();
    hooks.handle = [weak](int index, std::string message, ChannelLayer::Ticket ticket) {
        auto self = weak.lock();
        if (!self) return;
        // co_spawn only posts the coroutine's start: the handling never runs inside the layer.
        asio::co_spawn(self->run_.loop.io, self->process(index, std::move(message), std::move(ticket)),
                       log_failure("[WebRTC] DCエラー: "));
    };
    hooks.close_channel = [weak](int index) {
        if (auto self = weak.lock()) self->close_channel(index);
    };
    hooks.retry_later = [weak] {
        auto self = weak.lock();
        if (!self || self->retry_armed_) return;
        self->retry_armed_ = true;
        self->retry_.expires_after(std::chrono::milliseconds(10));
        self->retry_.async_wait([weak](const boost::system::error_code&) {
            if (auto s = weak.lock()) {
                s->retry_armed_ = false;
                s->on_low(-1);
            }
        });
    };
    hooks.log = [](const std::string& line) { log(line); };
    layer_ = ChannelLayer::make(tag_, std::move(hooks));
}

void PeerSession::on_step(Step step, std::string error, Description answer) {
    const int i = static_cast<int>(step);
    step_done_[i] = true;
    if (!error.empty()) step_error_[i] = error;
    if (answer && answer.get()) answer_ = std::move(answer);
    wake();
}

void PeerSession::on_channel(int index, GstWebRTCDataChannel* ch) {
    if (!channels_.emplace(index, ch).second) {
        gst_object_unref(ch);
        return;
    }
    if (closed_) return;
    if (!layer_->add(index, std::make_unique<StackChannelSender>(ch))) {
        if (!too_many_channels_logged_) {
            too_many_channels_logged_ = true;
            log("[WebRTC] DCエラー: " + tag_ + ": more than " + std::to_string(DC_MAX_CHANNELS) +
                " channels; the others are closed");
        }
        close_channel(index);
        return;
    }
    log("[WebRTC] P2P接続確立: " + tag_);
    dc_ready_ = true;
    wake();
}

void PeerSession::close_channel(int index) {
    const auto it = channels_.find(index);
    if (it == channels_.end() || closed_) return;
    auto* ch = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(it->second));
    asio::post(run_.loop.pool, [ch] {
        gst_webrtc_data_channel_close(ch);
        gst_object_unref(ch);
    });
}

void PeerSession::on_channel_closed(int index) {
    if (!layer_ || !layer_->is_open(index)) return;
    layer_->closed(index);
    // The device closed its channel: with no channel left open, the connection is over.
    if (layer_->open_channels() == 0) ended_ = true;
    wake();
}

asio::awaitable<void> PeerSession::process(int index, std::string message, ChannelLayer::Ticket ticket) {
    auto self = shared_from_this();
    asio::thread_pool& requests = run_.requests ? *run_.requests : run_.loop.pool;
    // (Each blocking step is a named job: g++ 12 mishandles lambdas with captures made
    // inside a co_await expression.)
    auto handle = [m = message] { return _handle_dc_request(m); };
    std::string response = co_await on_pool(requests, std::move(handle));
    if (closed_ || !layer_->is_open(index)) co_return;
    std::vector<std::string> chunks;
    _dc_send_chunked([&](std::string m) { chunks.push_back(std::move(m)); }, response);
    response.clear();
    // The device's line comes once per channel, after its first answer has gone.
    std::optional<std::string> first;
    if (!device_logged_.count(index)) first = std::move(message);
    layer_->answer(std::move(ticket), std::move(chunks),
                   [weak = weak_from_this(), index, first = std::move(first)](bool ok, const std::string& error) {
                       if (!ok) {
                           log("[WebRTC] DCエラー: " + escape_for_log(to_valid_utf8(error)));
                           return;
                       }
                       auto self = weak.lock();
                       if (!self || !first || !self->device_logged_.insert(index).second) return;
                       log("[WebRTC] " + self->tag_ + ": " + _device_label_for_message(*first));
                   });
}

asio::awaitable<bool> PeerSession::wait_for(asio::steady_timer& timer, std::function<bool()> ready,
                                            std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        boost::system::error_code ec;
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return true;
}

asio::awaitable<void> PeerSession::emit_step(Step step, GstWebRTCSessionDescription* desc, Description keep) {
    if (!webrtc_) throw std::runtime_error("the connection is closed");
    auto* hub = new Hub{run_.gate, weak_from_this(), -1, nullptr, step};
    GstPromise* promise = gst_promise_new_with_change_func(on_promise, hub, free_hub_plain);
    // The worker holds its own reference: a close meanwhile does not pull it away.
    auto wb = std::shared_ptr<GstElement>(GST_ELEMENT(gst_object_ref(webrtc_)), [](GstElement* e) { gst_object_unref(e); });
    auto job2 = [wb = wb.get(), hold = wb, step, desc, promise, keep] {
        if (step == Step::remote_set)
            g_signal_emit_by_name(wb, "set-remote-description", desc, promise);
        else if (step == Step::answer_made)
            g_signal_emit_by_name(wb, "create-answer", nullptr, promise);
        else
            g_signal_emit_by_name(wb, "set-local-description", desc, promise);
        return 0;
    };
    co_await on_pool(run_.loop.pool, std::move(job2));
    const int i = static_cast<int>(step);
    // The stack always replies; a minute without one is a failure of its own.
    if (!co_await wait_for([&] { return step_done_[i] || over(); }, std::chrono::seconds(60)))
        throw std::runtime_error("WebRTC stack gave no reply");
    if (failure_) throw std::runtime_error(*failure_);
    if (step_error_[i]) throw std::runtime_error(*step_error_[i]);
    if (!step_done_[i]) throw std::runtime_error("the connection ended during negotiation");
}

asio::awaitable<void> PeerSession::run(std::string offer_sdp, std::string db_url, std::string room_id) {
    auto self = shared_from_this();
    const std::string path = "rooms/" + room_id + "/sessions/" + sid_;
    try {
        // Descriptions.
        // The stack's parser takes any text; an offer without a media section (a data
        // channel's "m=application") is refused here instead of being answered empty.
        GstSDPMessage* sdp = nullptr;
        if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp) != GST_SDP_OK || !sdp ||
            gst_sdp_message_medias_len(sdp) == 0) {
            if (sdp) gst_sdp_message_free(sdp);
            throw std::runtime_error("the offer is not a session description with a media section");
        }
        GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        try {
            co_await emit_step(Step::remote_set, offer);
        } catch (...) {
            gst_webrtc_session_description_free(offer);
            throw;
        }
        gst_webrtc_session_description_free(offer);
        co_await emit_step(Step::answer_made, nullptr);
        co_await emit_step(Step::local_set, answer_.get(), answer_);

        // ICE gathering: the answer carries what has been gathered when it completes, or
        // when the wait ends.
        co_await wait_for([&] { return gathering_ == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || over(); },
                          run_.timings.gathering);
        if (failure_) throw std::runtime_error(*failure_);

        // The answer.
        if (!webrtc_) throw std::runtime_error("the connection is closed");
        auto wb = std::shared_ptr<GstElement>(GST_ELEMENT(gst_object_ref(webrtc_)), [](GstElement* e) { gst_object_unref(e); });
        auto read_answer = [wb = wb.get(), hold = wb] {
            GstWebRTCSessionDescription* local = nullptr;
            g_object_get(wb, "local-description", &local, nullptr);
            std::string text;
            if (local) {
                gchar* t = gst_sdp_message_as_text(local->sdp);
                text = t ? t : "";
                g_free(t);
                gst_webrtc_session_description_free(local);
            }
            return text;
        };
        std::string answer_sdp = co_await on_pool(run_.loop.pool, std::move(read_answer));
        auto write_answer = [db_url, path, answer_sdp, auth = auth_] {
            Json value = Json::object();
            value["sdp"] = answer_sdp;
            value["type"] = "answer";
            return _fb_put_retry(db_url, path + "/answer", value, *auth);
        };
        const bool written = co_await on_pool(run_.loop.pool, std::move(write_answer));
        if (!written) {
            // The device never learns of this session: it ends here.
            log("[WebRTC] Answer送信失敗: " + tag_);
        } else {
            log("[WebRTC] Answer送信完了: " + tag_);
            if (!co_await wait_for([&] { return dc_ready_; }, run_.timings.channel)) {
                log("[WebRTC] タイムアウト: " + tag_);
            } else {
                // Connection watch: every test period, and at once when the stack tells of an end.
                while (!over()) co_await wait_for([&] { return over(); }, run_.timings.watch);
                if (failure_ && !ended_) throw std::runtime_error(*failure_);
            }
        }
    } catch (const std::exception& e) {
        log("[WebRTC] ピアエラー (" + tag_ + "): " + escape_for_log(to_valid_utf8(e.what())));
    }
    if (abandoned_) co_return;
    co_await close();
    if (abandoned_) co_return;
    co_await delete_record(run_.loop.pool, db_url, path, auth_);
}

asio::awaitable<void> PeerSession::close() {
    if (closed_) co_return;
    closed_ = true;
    auto self = shared_from_this();
    // A session still being built is closed once its pipeline stands.
    if (building_) co_await wait_for(close_wake_, [&] { return !building_; }, std::chrono::minutes(2));
    if (layer_) layer_->close();
    retry_.cancel();
    std::vector<GstWebRTCDataChannel*> chans;
    for (auto& [index, ch] : channels_) chans.push_back(ch);
    channels_.clear();
    GstElement* pipeline = std::exchange(pipeline_, nullptr);
    webrtc_ = nullptr;
    answer_.reset();
    auto teardown = [chans, pipeline] {
        // The device learns at once that its channels closed; then the connection goes.
        for (auto* ch : chans) gst_webrtc_data_channel_close(ch);
        for (int i = 0; i < 25; ++i) {
            bool all = true;
            for (auto* ch : chans) {
                GstWebRTCDataChannelState st{};
                g_object_get(ch, "ready-state", &st, nullptr);
                if (st != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) all = false;
            }
            if (all) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pipeline) {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            --pipelines_playing;
            gst_object_unref(pipeline);
        }
        for (auto* ch : chans) gst_object_unref(ch);
    };
    co_await on_pool(run_.loop.pool, std::move(teardown));
    if (run_.registry) run_.registry->remove(this);
}

// --- the registry ------------------------------------------------------------------------

bool SessionRegistry::add(const std::shared_ptr<PeerSession>& s) {
    if (closing_ || sessions_.size() >= max_) return false;
    sessions_.insert(s);
    return true;
}

void SessionRegistry::remove(const PeerSession* s) {
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
        if (it->get() == s) {
            sessions_.erase(it);
            return;
        }
}

asio::awaitable<void> SessionRegistry::close_all() {
    closing_ = true;
    while (!sessions_.empty()) {
        auto s = *sessions_.begin();
        sessions_.erase(sessions_.begin());
        s->abandon();
        co_await s->close();
    }
}

// --- the task ------------------------------------------------------------------------------

asio::awaitable<void> delete_record(asio::thread_pool& pool, std::string db_url, std::string path,
                                    std::shared_ptr<FbAuth> auth) {
    try {
        auto del = [db_url = std::move(db_url), path = std::move(path), auth] {
            return _fb_delete_retry(db_url, path, *auth);
        };
        co_await on_pool(pool, std::move(del));
    } catch (...) {
        // A database URL that cannot be read: nothing can be deleted.
    }
}

asio::awaitable<void> _run_peer_async(std::string session_id, std::string offer_sdp, std::string db_url,
                                      std::string room_id, std::shared_ptr<FbAuth> auth, PeerRun run) {
    auto session = std::make_shared<PeerSession>(session_id, auth, run);
    const std::string path = "rooms/" + room_id + "/sessions/" + session_id;
    if (run.registry && !run.registry->add(session)) {
        if (run.registry->closing()) co_return;
        // One session more than the program serves at once: refused like an unusable offer.
        log("[WebRTC] ピアエラー (" + session->tag() + "): more than " + std::to_string(run.registry->most()) +
            " sessions at once");
        co_await delete_record(run.loop.pool, db_url, path, auth);
        co_return;
    }
    session->start_layer();
    // The servers from the settings of this moment; names come from the run's lookups.
    const auto servers = ice_server_list(setting_ice_servers());
    const HostResolver resolve = run.resolver ? HostResolver([r = run.resolver](const std::string& h) { return (*r)(h); })
                                              : HostResolver(resolve_host);
    std::optional<std::string> failure;
    try {
        auto build = [servers, session, resolve, hook = run.before_build] {
            if (hook) hook();
            StackIceConfig ice = stack_ice_config(servers, resolve);
            session->build(ice);
            return ice;
        };
        StackIceConfig ice = co_await on_pool(run.loop.pool, std::move(build));
        for (const auto& note : ice.notes) log(note);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    session->built();
    if (session->closed()) co_return;  // the run ended meanwhile and closes it
    if (failure) {
        log("[WebRTC] ピアエラー (" + session->tag() + "): " + escape_for_log(to_valid_utf8(*failure)));
        co_await session->close();
        co_await delete_record(run.loop.pool, db_url, path, auth);
        co_return;
    }
    co_await session->run(std::move(offer_sdp), std::move(db_url), std::move(room_id));
}

}  // namespace pagora::remote
