#include "remote/peer_session.h"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/log_queue.h"
#include "core/settings.h"
#include "core/text.h"
#include "remote/dc_framing.h"
#include "remote/dc_requests.h"
#include "remote/webrtc_stack.h"

namespace pagora::remote {

// The database client's and the event stream's names (clients/).
using clients::_fb_delete_retry;
using clients::_fb_put_retry;
using clients::FbAuth;
using clients::RoomPaths;

namespace {

std::string sid8(const std::string& sid) { return escape_for_log(utf8_prefix(to_valid_utf8(sid), 8)); }

}  // namespace

// --- the session ---------------------------------------------------------------------------

// The connection handed from the worker that builds it to the loop. A session closed or
// displaced while it waits for its build, or while it is built, marks the slot: a build not
// started yet is skipped, and a worker that built the connection already stops it itself, so
// that a close never waits on a build and no built connection is left running.
struct BuildSlot {
    std::mutex m;
    bool closed = false;
    bool displaced = false;
    std::shared_ptr<PeerConnection> conn;
};

// One device session: negotiation, the wait for its channel, the watch of the connection,
// and its close. Loop thread only; the stack's events arrive as StackListener calls.
class PeerSession : public std::enable_shared_from_this<PeerSession>, public StackListener, public SessionPlace {
public:
    PeerSession(std::string sid, std::shared_ptr<FbAuth> auth, PeerRun run)
        : sid_(std::move(sid)),
          tag_(sid8(sid_)),
          auth_(std::move(auth)),
          run_(std::move(run)),
          slot_(std::make_shared<BuildSlot>()),
          wake_(run_.loop.io),
          retry_(run_.loop.io) {}

    ~PeerSession() override {
        if (layer_) layer_->close();
    }

    std::string tag() const override { return tag_; }

    // The channel layer; once, right after the session is made.
    void start_layer();

    // On the worker, before the build: false when the session was closed or displaced
    // meanwhile (nothing is built then).
    bool wants_build() const {
        std::lock_guard lk(slot_->m);
        return !slot_->closed && !slot_->displaced;
    }
    // On the worker that built `conn`: false when the session was closed or displaced
    // meanwhile (the worker then stops `conn` itself).
    bool connect(std::shared_ptr<PeerConnection> conn) {
        std::lock_guard lk(slot_->m);
        if (slot_->closed || slot_->displaced) return false;
        slot_->conn = std::move(conn);
        return true;
    }
    // On the loop once the build is over.
    void built() {
        building_ = false;
        if (!closed_) {
            std::lock_guard lk(slot_->m);
            conn_ = std::move(slot_->conn);
        }
        wake();
    }

    void displace() override {
        {
            std::lock_guard lk(slot_->m);
            slot_->displaced = true;
        }
        displaced_ = true;
        wake();
    }
    bool displaced() const { return displaced_; }

    // --- what the stack tells ---
    void on_step(StackStep step, std::string error, Description answer) override;
    void on_gathering(GstWebRTCICEGatheringState st) override {
        gathering_ = st;
        wake();
    }
    void on_connection_state(GstWebRTCPeerConnectionState st) override {
        conn_state_ = st;
        wake();
    }
    void on_bus_error(const std::string& element, const std::string& text) override {
        // The SCTP association fails when the device closes its peer connection: the
        // connection is over. Any other error of the stack ends the session as an error.
        if (element.rfind("sctpenc", 0) == 0) {
            ended_ = true;
        } else if (!failure_) {
            failure_ = text;
        }
        wake();
    }
    void on_channel(int index, GstRef<GstWebRTCDataChannel> channel) override;
    void on_message(int index, std::string message) override {
        if (!closed_ && layer_) layer_->message(index, std::move(message));
    }
    void on_dropped(std::size_t count) override {
        if (!closed_ && layer_) layer_->dropped_before(count);
    }
    void on_channel_closed(int index) override;
    void on_low(int) override {
        if (!closed_ && layer_) layer_->pump();
    }

    // --- the session's steps ---
    // From the offer to the end of the connection, then the close and the record's deletion.
    asio::awaitable<void> run(std::string offer_sdp, std::string db_url, std::string room_id);
    // Closes the channels, then the connection; on a worker, awaited. Once; a session still
    // being built leaves the stop to its build.
    asio::awaitable<void> close() override;
    void abandon() override { abandoned_ = true; }
    bool closed() const { return closed_; }
    // The line that tells why the session ended, when it ended for its own lack of proof;
    // written once. (The registry tells of sessions that gave their place up.)
    void log_end_note() {
        if (end_note_) log_line(*std::exchange(end_note_, std::nullopt));
    }

protected:
    void proved() override {
        if (layer_) layer_->prove();
        wake();
    }

private:
    void wake() { wake_.cancel(); }
    void end_for(std::string note) {
        if (over()) return;
        end_note_ = std::move(note);
        wake();
    }
    // Waits until `ready` gives true or `limit` has passed; false on the time-out.
    asio::awaitable<bool> wait_for(std::function<bool()> ready, std::chrono::steady_clock::duration limit);
    // Negotiation: one step emitted on a worker and its reply awaited. `keep` holds `desc`
    // for as long as the worker uses it.
    asio::awaitable<void> negotiate(StackStep step, GstWebRTCSessionDescription* desc, Description keep = {});
    // The answer, once gathering is over, written at `path`: whether the database took it.
    asio::awaitable<bool> send_answer(const std::string& db_url, const std::string& path);
    // The wait for the device's channel, then the watch of the connection until it ends.
    asio::awaitable<void> watch();
    // One request of a channel, from its handling to its answer handed to the layer.
    asio::awaitable<void> process(int index, std::string message, ChannelLayer::Ticket ticket);
    // Closes one channel of the device's (the layer refused it).
    void close_channel(int index);
    // Ended from outside the connection: closed by the run, or displaced.
    bool stopped() const { return closed_ || displaced_; }
    bool over() const {
        return stopped() || ended_ || failure_ || end_note_ ||
               conn_state_ == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
               conn_state_ == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED ||
               conn_state_ == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED;
    }

    const std::string sid_;
    const std::string tag_;  // for log lines
    std::shared_ptr<FbAuth> auth_;
    PeerRun run_;
    std::shared_ptr<BuildSlot> slot_;  // shared with the worker that builds the connection
    asio::steady_timer wake_;   // the session's own steps wait on it
    asio::steady_timer retry_;  // the layer's next look at the stack's buffer

    std::shared_ptr<PeerConnection> conn_;  // workers that use it hold it too
    std::optional<std::string> step_error_[3];
    bool step_done_[3] = {false, false, false};
    Description answer_;
    GstWebRTCICEGatheringState gathering_ = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    GstWebRTCPeerConnectionState conn_state_ = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    bool ended_ = false;                    // the device closed its side
    std::optional<std::string> failure_;    // an error of the stack
    std::optional<std::string> end_note_;   // ended for want of proof
    bool displaced_ = false;                // ended for a newer session
    // The device's channels until they close, those the layer refused included.
    std::map<int, GstRef<GstWebRTCDataChannel>> channels_;
    std::shared_ptr<ChannelLayer> layer_;
    std::optional<std::chrono::steady_clock::time_point> connected_at_;  // the first channel
    bool retry_armed_ = false;
    bool building_ = true;
    bool closed_ = false;
    bool abandoned_ = false;
};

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
    hooks.flooded = [weak](const std::string& why) {
        auto self = weak.lock();
        if (!self || self->failure_) return;
        self->failure_ = why;
        self->wake();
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
    hooks.log = [](const std::string& line) { log_line(line); };
    layer_ = ChannelLayer::make(tag_, std::move(hooks));
}

void PeerSession::on_step(StackStep step, std::string error, Description answer) {
    const int i = static_cast<int>(step);
    step_done_[i] = true;
    if (!error.empty()) step_error_[i] = error;
    if (answer) answer_ = std::move(answer);
    wake();
}

void PeerSession::on_channel(int index, GstRef<GstWebRTCDataChannel> channel) {
    if (closed_) return;
    GstWebRTCDataChannel* ch = channel.get();
    if (!channels_.emplace(index, std::move(channel)).second) return;
    // A channel refused (one too many, or opened too fast) is closed by the layer's hook.
    if (!layer_->add(index, std::make_unique<StackChannelSender>(ch))) return;
    if (!connected_at_) {
        // The device's time to prove itself runs from its first channel.
        connected_at_ = std::chrono::steady_clock::now();
        start_deadline(*connected_at_, run_.timings.prove);
    }
    wake();
}

void PeerSession::close_channel(int index) {
    const auto it = channels_.find(index);
    if (it == channels_.end() || closed_) return;
    auto held = std::make_shared<GstRef<GstWebRTCDataChannel>>(gst_ref(it->second.get()));
    asio::post(run_.loop.pool, [held] { gst_webrtc_data_channel_close(held->get()); });
}

void PeerSession::on_channel_closed(int index) {
    // The channel's entry goes with it, refused channels' too: a device that opens and
    // closes channels leaves nothing behind. The session goes on without it, also with no
    // channel left: the device may open another on the same connection (a view opened
    // again). It ends with its connection (the device closing it fails the SCTP
    // association, on_bus_error), or for a stranger at its deadline.
    if (closed_) return;
    channels_.erase(index);
    if (layer_ && layer_->is_open(index)) layer_->closed(index);
}

asio::awaitable<void> PeerSession::process(int index, std::string message, ChannelLayer::Ticket ticket) {
    auto self = shared_from_this();
    asio::thread_pool& requests = run_.requests ? *run_.requests : run_.loop.pool;
    // The message is read once, on the worker, for the answer, the device's proof and its
    // label; the session is proved as soon as the token is found good, before the request
    // is served.
    DcHandled handled =
        co_await handle_proving(requests, run_.gate, weak_from_this(), std::move(message), handle_dc_message);
    if (closed_ || !layer_->is_open(index)) co_return;
    if (handled.approved) prove();
    std::vector<std::string> chunks;
    _dc_send_chunked([&](std::string m) { chunks.push_back(std::move(m)); }, handled.frame);
    handled.frame.clear();
    layer_->answer(std::move(ticket), std::move(chunks),
                   [weak = weak_from_this(), index, label = std::move(handled.device_label)](bool ok,
                                                                                             const std::string& error) {
                       if (!ok) {
                           log_line("[WebRTC] DCエラー: " + escape_for_log(to_valid_utf8(error)));
                           return;
                       }
                       // The device's line comes once per channel, after its first answer has gone.
                       auto self = weak.lock();
                       if (!self || self->closed_ || !self->layer_->take_device_line(index)) return;
                       log_line("[WebRTC] " + self->tag_ + ": " + label);
                   });
}

asio::awaitable<bool> PeerSession::wait_for(std::function<bool()> ready, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        boost::system::error_code ec;
        wake_.expires_at(deadline);
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return true;
}

asio::awaitable<void> PeerSession::negotiate(StackStep step, GstWebRTCSessionDescription* desc, Description keep) {
    if (!conn_ || over()) throw std::runtime_error("the connection is closed");
    auto emit = [conn = conn_, step, desc, keep] { conn->emit(step, desc); };
    co_await on_pool(run_.loop.pool, std::move(emit));
    const int i = static_cast<int>(step);
    // The stack always replies; a minute without one is a failure of its own.
    if (!co_await wait_for([&] { return step_done_[i] || over(); }, std::chrono::seconds(60)))
        throw std::runtime_error("WebRTC stack gave no reply");
    if (failure_) throw std::runtime_error(*failure_);
    if (step_error_[i]) throw std::runtime_error(*step_error_[i]);
    if (!step_done_[i]) throw std::runtime_error("the connection ended during negotiation");
}

asio::awaitable<bool> PeerSession::send_answer(const std::string& db_url, const std::string& path) {
    // ICE gathering: the answer carries what has been gathered when it completes, or when
    // the wait ends.
    co_await wait_for([&] { return gathering_ == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || over(); },
                      run_.timings.gathering);
    if (failure_) throw std::runtime_error(*failure_);
    if (!conn_ || stopped() || end_note_) throw std::runtime_error("the connection is closed");
    auto read_answer = [conn = conn_] { return conn->local_sdp(); };
    std::string answer_sdp = co_await on_pool(run_.loop.pool, std::move(read_answer));
    auto write_answer = [db_url, path, answer_sdp, auth = auth_] {
        Json value = Json::object();
        value["sdp"] = answer_sdp;
        value["type"] = "answer";
        return _fb_put_retry(db_url, path, value, *auth);
    };
    co_return co_await on_pool(run_.loop.pool, std::move(write_answer));
}

asio::awaitable<void> PeerSession::watch() {
    // The wait for the device's first channel ends early only when the session is displaced
    // or closed. The connection's state is watched from the first channel on: the stack
    // calls a connection "failed" a few seconds after the answer when the device has not
    // started its checks yet, and a device on a slow network that reads its answer later
    // still connects.
    if (!co_await wait_for([&] { return connected_at_.has_value() || stopped(); }, run_.timings.channel)) {
        if (run_.lines)
            run_.lines->timed_out("[WebRTC] タイムアウト: " + tag_);
        else
            log_line("[WebRTC] タイムアウト: " + tag_);
        co_return;
    }
    // Every test period, and at once when the stack tells of an end. A session whose
    // device has not proved itself in time ends.
    while (!over()) {
        auto limit = std::chrono::steady_clock::duration(run_.timings.watch);
        if (const auto deadline = this->deadline()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *deadline) {
                end_for("[WebRTC] 未承認のセッションを切断 (承認済み端末からの要求なし): " + tag_);
                break;
            }
            limit = std::min(limit, *deadline - now);
        }
        co_await wait_for([&] { return over(); }, limit);
    }
    if (failure_ && !ended_ && !end_note_ && !displaced_) throw std::runtime_error(*failure_);
}

asio::awaitable<void> PeerSession::run(std::string offer_sdp, std::string db_url, std::string room_id) {
    auto self = shared_from_this();
    try {
        // The stack's parser takes any text; an offer without a media section (a data
        // channel's "m=application") is refused here instead of being answered empty.
        GstSDPMessage* sdp = nullptr;
        if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp) != GST_SDP_OK || !sdp ||
            gst_sdp_message_medias_len(sdp) == 0) {
            if (sdp) gst_sdp_message_free(sdp);
            throw std::runtime_error("the offer is not a session description with a media section");
        }
        const Description offer = hold_description(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp));
        co_await negotiate(StackStep::remote_set, offer.get(), offer);
        co_await negotiate(StackStep::answer_made, nullptr);
        co_await negotiate(StackStep::local_set, answer_.get(), answer_);
        const std::string answer_path = RoomPaths{room_id}.answer(sid_);
        const bool sent = co_await send_answer(db_url, answer_path);
        if (run_.registry) run_.registry->started(*this);  // the next session may start
        if (sent) {
            if (run_.lines)
                run_.lines->answered("[WebRTC] Answer送信完了: " + tag_);
            else
                log_line("[WebRTC] Answer送信完了: " + tag_);
            co_await watch();
        } else {
            // The device never learns of this session: it ends here.
            log_line("[WebRTC] Answer送信失敗: " + tag_);
        }
    } catch (const std::exception& e) {
        // A session ended on purpose says why instead.
        if (!end_note_ && !displaced_)
            log_line("[WebRTC] ピアエラー (" + tag_ + "): " + escape_for_log(to_valid_utf8(e.what())));
    }
    log_end_note();
    if (abandoned_) co_return;
    co_await close();
    if (abandoned_) co_return;
    co_await delete_record(run_, db_url, room_id, sid_, auth_, true);
}

asio::awaitable<void> PeerSession::close() {
    if (closed_) co_return;
    closed_ = true;
    auto self = shared_from_this();
    if (run_.registry) run_.registry->remove(this);
    if (building_) {
        // The worker building the connection stops it itself once it stands; a connection
        // that stands already but has not reached the loop yet is stopped here.
        std::lock_guard lk(slot_->m);
        slot_->closed = true;
        conn_ = std::move(slot_->conn);
    }
    if (layer_) layer_->close();
    retry_.cancel();
    wake();
    auto channels = std::make_shared<std::vector<GstRef<GstWebRTCDataChannel>>>();
    for (auto& [index, ch] : channels_) channels->push_back(std::move(ch));
    channels_.clear();
    answer_.reset();
    if (auto conn = std::exchange(conn_, nullptr)) {
        // The connection goes on the worker, with its channels: its end joins the stack's
        // threads.
        auto stop = [conn = std::move(conn), channels]() mutable {
            conn->stop(std::move(*channels));
            conn.reset();
        };
        co_await on_pool(run_.loop.pool, std::move(stop));
    }
}

// --- the task ------------------------------------------------------------------------------

std::optional<std::string> offer_refusal(const std::string& offer_sdp) {
    GstSDPMessage* parsed = nullptr;
    if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &parsed) != GST_SDP_OK || !parsed) {
        if (parsed) gst_sdp_message_free(parsed);
        return "the offer is not a session description";
    }
    const std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)> sdp(parsed, gst_sdp_message_free);
    const auto filled = [](const gchar* v) { return v && *v; };
    const auto session_value = [&](const char* key) { return gst_sdp_message_get_attribute_val(sdp.get(), key); };
    const guint medias = gst_sdp_message_medias_len(sdp.get());
    // The stack's parser takes any text; an offer without a media section (a data channel's
    // "m=application") would be answered empty.
    if (medias == 0) return "the offer is not a session description with a media section";
    if (const GstSDPKey* key = gst_sdp_message_get_key(sdp.get()); key && filled(key->data))
        return "the offer carries a key line";
    const gchar* session_setup = session_value("setup");
    for (guint i = 0; i < medias; ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp.get(), i);
        const auto value = [&](const char* key) {
            const gchar* v = gst_sdp_media_get_attribute_val(media, key);
            return filled(v) ? v : session_value(key);
        };
        const std::string n = std::to_string(i);
        if (!filled(gst_sdp_media_get_attribute_val(media, "mid"))) return "media " + n + " has no mid";
        if (!filled(value("ice-ufrag")) || !filled(value("ice-pwd"))) return "media " + n + " has no ICE credentials";
        if (!filled(value("fingerprint"))) return "media " + n + " has no fingerprint";
        const gchar* setup = gst_sdp_media_get_attribute_val(media, "setup");
        if (!setup) setup = session_setup;
        const std::string_view role = setup ? setup : "";
        if (role != "actpass" && role != "active" && role != "passive") return "media " + n + " has no usable setup role";
    }
    return std::nullopt;
}

asio::awaitable<void> delete_record(const PeerRun& run, std::string db_url, std::string room_id,
                                    std::string session_id, std::shared_ptr<FbAuth> auth, bool keep) {
    if (run.sweeper) {
        // Beside the other work, together with other records; not awaited.
        run.sweeper->sweep(session_id, std::move(auth), keep);
        co_return;
    }
    try {
        auto del = [db_url = std::move(db_url), path = RoomPaths{room_id}.session(session_id), auth] {
            return _fb_delete_retry(db_url, path, *auth);
        };
        co_await on_pool(run.loop.pool, std::move(del));
    } catch (...) {
        // A database URL that cannot be read: nothing can be deleted.
    }
}

namespace {

// A line about an offer that is not served, summed with the others of the run when it
// has a sum.
void refusal_line(const PeerRun& run, const std::string& tag, const std::string& why) {
    std::string line = "[WebRTC] ピアエラー (" + tag + "): " + escape_for_log(to_valid_utf8(why));
    if (run.lines)
        run.lines->refused(std::move(line));
    else
        log_line(line);
}

}  // namespace

asio::awaitable<void> _run_peer_async(std::string session_id, std::string offer_sdp, std::string db_url,
                                      std::string room_id, std::shared_ptr<FbAuth> auth, PeerRun run) {
    // An offer the stack would refuse takes no place.
    if (const auto refused = offer_refusal(offer_sdp)) {
        refusal_line(run, sid8(session_id), *refused);
        co_await delete_record(run, db_url, room_id, session_id, auth);
        co_return;
    }
    auto session = std::make_shared<PeerSession>(session_id, auth, run);
    if (run.registry && !run.registry->add(session)) {
        if (run.registry->closing()) co_return;
        // Every place is held by a connected session: refused like an unusable offer.
        refusal_line(run, session->tag(),
                     "more than " + std::to_string(run.registry->most()) + " sessions at once");
        co_await delete_record(run, db_url, room_id, session_id, auth);
        co_return;
    }
    session->start_layer();
    // Offers that come together (one write of many into the database) all take their
    // places before any of them is built: the loop's other work comes first, the build
    // waits until the write's last session has been started, and a session that has given
    // its place up by then, or by the time a worker takes up its build, is never built.
    // Then it waits for its start turn. A session that gives its place up while it waits
    // ends at once.
    co_await asio::post(run.loop.io, asio::use_awaitable);
    if (run.registry) {
        const bool go_on = co_await run.registry->build_turn(*session) && co_await run.registry->start_turn(*session);
        if (!go_on) {
            if (session->closed() || run.registry->closing()) co_return;  // the run closes it
            co_await session->close();
            co_await delete_record(run, db_url, room_id, session_id, auth);
            co_return;
        }
    }
    // The servers from the settings of this moment; names come from the run's lookups.
    const auto servers = ice_server_list(setting_ice_servers());
    const HostResolver resolve = run.resolver ? HostResolver([r = run.resolver](const std::string& h) { return (*r)(h); })
                                              : HostResolver(resolve_host);
    std::optional<std::string> failure;
    if (session->wants_build()) {
        try {
            auto build = [servers, session, resolve, gate = run.gate, hook = run.before_build] {
                std::optional<StackIceConfig> ice;
                if (!session->wants_build()) return ice;
                ice = stack_ice_config(servers, resolve);
                if (hook) hook();
                auto conn = std::make_shared<PeerConnection>(*ice, gate, session);
                // A session closed or displaced while this was built leaves the stop to this
                // worker.
                if (!session->connect(conn)) conn->stop({});
                return ice;
            };
            const std::optional<StackIceConfig> ice = co_await on_pool(run.loop.pool, std::move(build));
            if (ice)
                for (const auto& note : ice->notes) log_line(note);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    session->built();
    if (session->closed()) co_return;  // the run ended meanwhile and closes it
    if (session->displaced()) {
        // Its place went to a newer offer (the registry told so): only its record goes.
        co_await session->close();
        co_await delete_record(run, db_url, room_id, session_id, auth);
        co_return;
    }
    if (failure) {
        log_line("[WebRTC] ピアエラー (" + session->tag() + "): " + escape_for_log(to_valid_utf8(*failure)));
        co_await session->close();
        co_await delete_record(run, db_url, room_id, session_id, auth, true);
        co_return;
    }
    co_await session->run(std::move(offer_sdp), std::move(db_url), std::move(room_id));
}

}  // namespace pagora::remote
