#include "remote/signaling.h"

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/background.h"
#include "core/run_gate.h"
#include "core/log_queue.h"
#include "core/settings.h"
#include "core/text.h"
#include "remote/offer_origin.h"
#include "remote/peer_session.h"
#include "remote/webrtc_stack.h"

namespace pagora::remote {

// The database client's and the event stream's names (clients/).
using clients::_fb_cfg;
using clients::_fb_delete;
using clients::_http_json;
using clients::_fb_put_retry;
using clients::_fb_sse_listen;
using clients::_firebase_anon_signin;
using clients::_push_id_time_ms;
using clients::_reauth;
using clients::database_base;
using clients::fb_url;
using clients::FbAuthError;
using clients::FbAuth;
using clients::RoomPaths;
using clients::STREAM_QUEUE_MAX;
using clients::StopFn;
using clients::StreamItem;
using clients::StreamItemKind;
using clients::StreamSink;

std::atomic<bool> _signaling_running{false};

namespace {

std::string sid8(const std::string& sid) { return escape_for_log(utf8_prefix(to_valid_utf8(sid), 8)); }

// New sessions named in the log per interval: more than a household's phones.
constexpr std::size_t NEW_SESSION_LINES = 8;

std::mutex auth_lock;
std::shared_ptr<FbAuth> auth_record;

// One signaling run at a time, over the program's flag (quit clears it).
RunGate& signaling_gate() {
    static auto* gate = new RunGate(_signaling_running);
    return *gate;
}

std::mutex hooks_lock;
SignalingTestHooks hooks;

// Held by a run across its "still running?" test and its presence write, and taken by quit
// after it has cleared the flag: a presence write is either over (done or broken off) before
// quit deletes the record, or never sent, or (slower than quit's wait for it) followed by a
// second deletion once it ends.
std::timed_mutex presence_lock;

// The presence write of a run that is still current, broken off when the run ends: whether the
// database took it, or nothing when the run is no longer current (nothing was sent, or the
// write was broken off).
std::optional<bool> announce_once(const SignalingDeps& d, const std::string& db_url, const std::string& presence,
                                  FbAuth& auth) {
    std::lock_guard lk(presence_lock);
    if (!d.running()) return std::nullopt;
    const bool taken = d.put(db_url, presence, Json{{"host", true}}, auth, [&d] { return !d.running(); });
    if (!taken && !d.running()) return std::nullopt;
    return taken;
}

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(0.0, s)));
}


// Writes the presence record again and again, each pause twice the last up to the most,
// until the database takes it or the run ends.
asio::awaitable<void> announce_until_taken(LoopContext loop, SignalingDeps d, std::shared_ptr<FbAuth> auth,
                                           std::string db_url, std::string presence) {
    asio::steady_timer timer(loop.io);
    double wait = d.times.presence_retry;
    while (d.running()) {
        co_await pause(timer, seconds(wait));
        if (!d.running()) co_return;
        const auto taken = co_await on_pool(loop.pool, [&] { return announce_once(d, db_url, presence, *auth); });
        if (!taken) co_return;
        if (*taken) {
            log_line("[WebRTC] Firebase接続完了。セッション待機中...");
            co_return;
        }
        wait = std::min(wait * 2, d.times.presence_retry_most);
    }
}

// The items one listener has handed over that its loop has not taken yet. The listener
// waits while STREAM_QUEUE_MAX of them wait, so that a loop held up (awaiting deletes of
// stale records, say) never lets the queue grow with the stream.
class ItemBound {
public:
    // On the listener's thread, before an item is handed over: waits for room, for `stop`
    // or for the loop to have left; then counts the item.
    void wait_for_room(const std::function<bool()>& stop) {
        std::unique_lock lk(m_);
        while (queued_ >= STREAM_QUEUE_MAX && !abandoned_ && !stop()) cv_.wait_for(lk, std::chrono::milliseconds(200));
        ++queued_;
    }
    // On the loop's thread: one item taken.
    void taken() {
        std::lock_guard lk(m_);
        if (queued_ > 0) --queued_;
        cv_.notify_all();
    }
    // On the loop's thread: no more items will be taken.
    void abandon() {
        std::lock_guard lk(m_);
        abandoned_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t queued_ = 0;
    bool abandoned_ = false;
};

// One event-stream connection as the loop sees it: the items the listener handed over,
// and whether its worker has ended. Touched on the loop's thread only.
struct Connection {
    explicit Connection(asio::io_context& io) : wake(io) {}
    std::deque<StreamItem> items;
    bool done = false;
    asio::steady_timer wake;
    ItemBound bound;  // shared with the listener's thread
};

// The log's word on fresh sessions too large or too deep to read, which stay in the stream
// until they are stale: the first few are named, each once; later ones are counted, the
// count written whenever it has doubled. The ids remembered are the latest few hundred.
class UnreadableSessions {
public:
    // The log line for this sighting of `sid`, or nothing.
    std::optional<std::string> sighted(const std::string& sid) {
        if (!remembered_.insert(sid).second) return std::nullopt;
        order_.push_back(sid);
        if (order_.size() > 256) {
            remembered_.erase(order_.front());
            order_.pop_front();
        }
        ++count_;
        const std::string head = "[WebRTC] 大きすぎるか深すぎるセッションを無視: ";
        if (count_ <= 16) return head + sid8(sid);
        if (count_ < next_total_) return std::nullopt;
        next_total_ *= 2;
        return head + "計" + std::to_string(count_) + "件";
    }

private:
    std::set<std::string> remembered_;
    std::deque<std::string> order_;
    std::uint64_t count_ = 0;
    std::uint64_t next_total_ = 32;
};

}  // namespace

std::shared_ptr<FbAuth> signaling_auth() {
    std::lock_guard lk(auth_lock);
    return auth_record;
}

void set_signaling_auth(std::shared_ptr<FbAuth> auth) {
    std::lock_guard lk(auth_lock);
    auth_record = std::move(auth);
}

void set_signaling_test_hooks(SignalingTestHooks h) {
    std::lock_guard lk(hooks_lock);
    hooks = std::move(h);
}

namespace {

// One request for them all: a PATCH of the sessions node that sets each record to null.
// A refused token is renewed once and the request made again; any other failure is logged by
// the client and the records stay, to be found stale later.
void remove_session_records(const std::string& db_url, const std::string& sessions_path,
                            const std::vector<std::string>& ids, FbAuth& auth) {
    if (ids.empty()) return;
    Json nulls = Json::object();
    for (const auto& id : ids) nulls[id] = nullptr;
    const std::string url = fb_url(db_url, sessions_path);
    try {
        _http_json(url, "PATCH", nulls, auth.token());
    } catch (const FbAuthError&) {
        if (!_reauth(auth)) return;
        try {
            _http_json(url, "PATCH", nulls, auth.token());
        } catch (const FbAuthError&) {
        }
    }
}

}  // namespace

void KnownSessions::forget(std::int64_t now_ms) {
    while (!taken_.empty() && now_ms - taken_.front().first > stale_ms_) {
        ids_.erase(taken_.front().second);
        taken_.pop_front();
    }
}

void KnownSessions::add(const std::string& sid, std::int64_t now_ms) {
    if (!ids_.insert(sid).second) return;
    taken_.emplace_back(now_ms, sid);
}

SignalingDeps program_signaling_deps() {
    SignalingDeps d;
    d.signin = [](const std::string& key) { return _firebase_anon_signin(key); };
    d.put = [](const std::string& db, const std::string& path, const Json& v, FbAuth& a,
               const clients::AbortFn& abort) { return _fb_put_retry(db, path, v, a, abort); };
    d.remove_records = remove_session_records;
    d.reauth = [](FbAuth& a) { return _reauth(a); };
    d.listen = [](const std::string& db, const std::string& path, const FbAuth& a, const StreamSink& post,
                  const StopFn& stop) { _fb_sse_listen(db, path, a, post, stop); };
    d.now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    d.running = [] { return _signaling_running.load(); };
    d.publish_auth = set_signaling_auth;
    return d;
}

std::optional<std::string> accepted_offer(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto offer = value.find("offer");
    if (offer == value.end() || json_is_empty(*offer) || !offer->is_object()) return std::nullopt;
    const auto answer = value.find("answer");
    if (answer != value.end() && !json_is_empty(*answer)) return std::nullopt;
    const auto sdp = offer->find("sdp");
    if (sdp == offer->end() || sdp->is_null()) return std::string();
    if (!sdp->is_string()) return std::nullopt;
    return sdp->get<std::string>();
}

namespace {

// One run of the signaling loop, in its named steps: sign in, announce the host, open the
// event stream, handle each item it gives, and decide after the stream's end.
class SignalingRun {
public:
    SignalingRun(LoopContext loop, SignalingDeps d, std::string api_key, std::string db_url, std::string room_id)
        : loop_(loop),
          d_(std::move(d)),
          api_key_(std::move(api_key)),
          db_url_(std::move(db_url)),
          room_id_(room_id),
          presence_(RoomPaths{room_id}.presence()),
          sessions_(RoomPaths{room_id}.sessions()),
          pause_timer_(loop.io),
          known_(d_.times.stale_ms),
          stale_lines_(lines(loop.io, 1),
                       [](std::size_t n, const std::string&) {
                           return "[WebRTC] 古いセッションを破棄: " + std::to_string(n) + "件";
                       }),
          new_lines_(lines(loop.io, NEW_SESSION_LINES), [](std::size_t n, const std::string&) {
              return "[WebRTC] 新セッション: " + std::to_string(n) + "件";
          }) {
        if (!d_.sweep) {
            // No sweeper of the program's: stale records go on this loop's pool, beside the
            // intake all the same.
            own_sweeper_.emplace(loop.io, loop.pool,
                                 [remove = d_.remove_records, db_url = db_url_, sessions = sessions_](
                                     const std::vector<std::string>& ids, FbAuth& auth) {
                                     if (remove) remove(db_url, sessions, ids, auth);
                                 });
        }
    }

    asio::awaitable<void> run() {
        if (!co_await sign_in()) co_return;
        co_await announce();
        next_refresh_ = d_.now() + d_.times.renewal;
        while (d_.running()) {
            if (d_.now() >= next_refresh_) {
                const bool ok = co_await on_pool(loop_.pool, [&] { return d_.reauth(*auth_); });
                next_refresh_ = d_.now() + (ok ? d_.times.renewal : d_.times.retry);
            }
            const StreamEnd end = co_await read_stream(open_stream());
            if (!co_await after_stream(end)) co_return;
        }
    }

private:
    // How a stream's reading ended.
    enum class StreamEnd { closed, refused_token };
    // What an item asks of the stream's reading.
    enum class Next { go_on, leave, renew };

    // An id token for the run, published for quit's presence deletion; false ends the run.
    asio::awaitable<bool> sign_in() {
        const auto token = co_await on_pool(loop_.pool, [&] { return d_.signin(api_key_); });
        if (!token || token->empty()) {
            log_line("[WebRTC] Firebase認証失敗");
            co_return false;
        }
        auth_ = std::make_shared<FbAuth>(api_key_, *token);
        d_.publish_auth(auth_);
        co_return true;
    }

    // The presence record; a refused write is tried again on its own while sessions are watched.
    asio::awaitable<void> announce() {
        const auto announced = co_await on_pool(loop_.pool, [&] { return announce_once(d_, db_url_, presence_, *auth_); });
        if (!announced) co_return;  // quit came first: nothing was written, or the write was broken off
        if (*announced) {
            log_line("[WebRTC] Firebase接続完了。セッション待機中...");
            co_return;
        }
        log_line("[WebRTC] presenceの書き込みに失敗しました。再試行します");
        asio::co_spawn(loop_.io, announce_until_taken(loop_, d_, auth_, db_url_, presence_),
                       log_failure("[WebRTC] presence: "));
    }

    // A new connection with its own queue; its listener runs on a worker for as long as the
    // stream stays open, hands its items over within a bound, and tells the loop when it has
    // ended.
    std::shared_ptr<Connection> open_stream() {
        auto conn = std::make_shared<Connection>(loop_.io);
        asio::post(loop_.pool, [conn, &io = loop_.io, listen = d_.listen, running = d_.running, db_url = db_url_,
                                sessions = sessions_, auth = auth_] {
            const StreamSink sink = [conn, &io, running](StreamItem item) {
                conn->bound.wait_for_room([&running] { return !running(); });
                asio::post(io, [conn, item = std::move(item)]() mutable {
                    conn->items.push_back(std::move(item));
                    conn->wake.cancel();
                });
            };
            try {
                listen(db_url, sessions, *auth, sink, [running] { return !running(); });
            } catch (...) {
                // The listener's own failure is not reported here.
            }
            asio::post(io, [conn] {
                conn->done = true;
                conn->wake.cancel();
            });
        });
        return conn;
    }

    // Items in order until the stream ends, asks to leave or the run stops; then waits for
    // the listener's worker, which ends at its next line or its stop test.
    asio::awaitable<StreamEnd> read_stream(std::shared_ptr<Connection> conn) {
        Next next = Next::go_on;
        while (next == Next::go_on && d_.running() && !conn->done) {
            if (conn->items.empty()) {
                boost::system::error_code ec;
                conn->wake.expires_after(seconds(d_.times.item_wait));
                co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                // An item that came while waiting is taken even when the worker has ended
                // since; items left over when the loop comes back later are dropped.
                if (conn->items.empty()) continue;
            }
            StreamItem item = std::move(conn->items.front());
            conn->items.pop_front();
            conn->bound.taken();
            next = co_await handle(std::move(item));
        }
        conn->bound.abandon();
        release_builds();
        while (!conn->done) {
            boost::system::error_code ec;
            conn->wake.expires_after(std::chrono::seconds(1));
            co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return next == Next::renew ? StreamEnd::refused_token : StreamEnd::closed;
    }

    // One item: a signal, a note, or a session (new, known, stale, unreadable or no offer).
    asio::awaitable<Next> handle(StreamItem item) {
        if (item.kind == StreamItemKind::reauth) {
            log_line("[WebRTC] Firebase token期限切れ、再認証中...");
            co_return Next::renew;
        }
        if (item.kind == StreamItemKind::error) {
            log_line("[WebRTC] シグナリングエラー: " + escape_for_log(to_valid_utf8(item.text)));
            co_return Next::leave;
        }
        if (item.kind == StreamItemKind::batch_end) {
            release_builds();
            co_return Next::go_on;
        }
        if (item.kind == StreamItemKind::skipped) {
            log_line("[WebRTC] 大きすぎて読めないイベントを読み飛ばしました (この接続で計" + std::to_string(item.count) + "件)");
            co_return Next::go_on;
        }
        const std::string& sid = item.session_id;
        const auto now_ms = static_cast<std::int64_t>(d_.now() * 1000.0);
        known_.forget(now_ms);
        if (known_.contains(sid)) co_return Next::go_on;
        std::optional<std::string> offer_sdp;
        if (!item.unreadable) {
            offer_sdp = accepted_offer(item.value);
            if (!offer_sdp) co_return Next::go_on;
        }
        const auto created = _push_id_time_ms(sid);
        const bool stale = created && now_ms - *created > d_.times.stale_ms;
        if (item.unreadable && !stale) {
            // Too large or too deep to read: left alone while fresh, and not known, so that
            // a later stream still finds it once it is stale.
            if (auto line = unreadable_.sighted(sid)) log_line(*line);
            co_return Next::go_on;
        }
        known_.add(sid, now_ms);
        if (stale) {
            // Deleted beside the intake, together with others: the next item comes at once.
            stale_lines_.add("[WebRTC] 古いセッションを破棄: " + sid8(sid));
            if (d_.sweep)
                d_.sweep(sid, auth_);
            else
                own_sweeper_->sweep(sid, auth_);
            co_return Next::go_on;
        }
        new_lines_.add("[WebRTC] 新セッション: " + sid8(sid) + "  接続元: " +
                       escape_for_log(to_valid_utf8(_offer_origin(*offer_sdp))));
        if (d_.hold_builds) d_.hold_builds();
        d_.start_peer(sid, *offer_sdp, auth_);
        co_return Next::go_on;
    }

    void release_builds() {
        if (d_.release_builds) d_.release_builds();
    }

    // After a stream's end: false when the run stops; else the token renewed at once when the
    // stream refused it (a failed renewal waits), or a short pause before the next stream.
    asio::awaitable<bool> after_stream(StreamEnd end) {
        if (!d_.running()) co_return false;
        if (end == StreamEnd::refused_token) {
            const bool ok = co_await on_pool(loop_.pool, [&] { return d_.reauth(*auth_); });
            if (ok) {
                next_refresh_ = d_.now() + d_.times.renewal;
                co_return true;
            }
            co_await pause(pause_timer_, seconds(d_.times.retry));
            co_return true;
        }
        co_await pause(pause_timer_, seconds(d_.times.reconnect));
        co_return true;
    }

    LoopContext loop_;
    SignalingDeps d_;
    const std::string api_key_, db_url_, room_id_, presence_, sessions_;
    static SummedLines::Options lines(asio::io_context& io, std::size_t named) {
        SummedLines::Options o;
        o.io = &io;
        o.named = named;
        return o;
    }

    std::shared_ptr<FbAuth> auth_;
    UnreadableSessions unreadable_;
    double next_refresh_ = 0;
    asio::steady_timer pause_timer_;
    KnownSessions known_;
    // Lines outside parties can cause by the thousand (a write of many offers), summed.
    SummedLines stale_lines_, new_lines_;
    std::optional<RecordSweeper> own_sweeper_;
};

}  // namespace

asio::awaitable<void> signaling_loop(LoopContext loop, SignalingDeps d, std::string api_key, std::string db_url,
                                     std::string room_id) {
    SignalingRun run(loop, std::move(d), std::move(api_key), std::move(db_url), std::move(room_id));
    co_await run.run();
}

// --- the thread --------------------------------------------------------------------------

void start_webrtc_signaling() {
    const auto run = signaling_gate().start_if_idle();
    if (!run) return;
    try {
        start_background("シグナリング", [run = *run] { _signaling_thread_main(run); });
    } catch (...) {
        signaling_gate().end(*run);
        throw;
    }
}

void _signaling_thread_main(unsigned number) {
    // Ended once, however the thread ends: the flag goes unless a later start took it.
    RunGate::Run run(signaling_gate(), number);
    SignalingTestHooks h;
    {
        std::lock_guard lk(hooks_lock);
        h = hooks;
    }
    try {
        const auto fb = _fb_cfg();
        if (!fb) {
            log_line("[WebRTC] Firebase未設定のためP2Pシグナリングを無効化します");
            return;
        }
        std::string missing;
        const bool stack = h.stack_available ? h.stack_available(&missing) : webrtc_stack_available(&missing);
        if (!stack) {
            log_line("[WebRTC] WebRTCスタック (GStreamer webrtcbin) がインストールされていません (" + escape_for_log(missing) +
                " がありません)。sudo apt install gstreamer1.0-plugins-bad gstreamer1.0-nice でインストールしてください");
            return;
        }
        const std::string api_key = fb->api_key;
        const std::string db_url = database_base(fb->database_url);
        const std::string room_id = setting_room_id();
        if (room_id.empty()) {
            log_line("[WebRTC] room_id未設定");
            return;
        }
        log_line("[WebRTC] シグナリング開始 (room: " + escape_for_log(utf8_prefix(to_valid_utf8(room_id), 8)) + "…)");

        asio::io_context io;
        {
            const std::size_t workers =
                h.pool_threads ? *h.pool_threads : std::min<std::size_t>(32, std::thread::hardware_concurrency() + 4);
            asio::thread_pool pool(workers);
            // The devices' requests have workers of their own, and so do the deletions of
            // records that sessions never served left behind.
            asio::thread_pool requests(workers);
            asio::thread_pool sweeps(DC_SWEEPS_AT_ONCE);
            auto gate = std::make_shared<LoopGate>(io);
            auto resolver = std::make_shared<CachedResolver>();
            // However the run ends (also when a handler throws): the flag goes to a later
            // run, no callback of the stack reaches the loop any more, and the blocking calls
            // still running finish before the loop goes.
            struct Ending {
                RunGate::Run& run;
                LoopGate& gate;
                asio::thread_pool& pool;
                asio::thread_pool& requests;
                asio::thread_pool& sweeps;
                ~Ending() {
                    run.end();
                    gate.close();
                    requests.join();
                    pool.join();
                    sweeps.join();
                }
            } ending{run, *gate, pool, requests, sweeps};
            SessionRegistry::Options places;
            places.io = &io;
            if (h.places) places.most = *h.places;
            SessionRegistry registry(places);
            LoopContext loop{io, pool};
            SessionLines lines(&io);
            std::optional<RecordSweeper> sweeper;  // once the loop's calls are settled

            SignalingDeps deps = program_signaling_deps();
            deps.running = [number] { return signaling_gate().current(number); };
            deps.start_peer = [loop, gate, &registry, &requests, &sweeper, &lines, resolver, db_url, room_id,
                               before_build = h.before_build](const std::string& sid, const std::string& sdp,
                                                              std::shared_ptr<FbAuth> auth) {
                PeerRun peer{loop, gate, &registry, {}, &requests, resolver, before_build, &*sweeper, &lines};
                // A failure escaping a session ends only that session.
                asio::co_spawn(loop.io, _run_peer_async(sid, sdp, db_url, room_id, std::move(auth), peer),
                               log_failure("[WebRTC] ピアエラー (" + sid8(sid) + "): "));
            };
            deps.hold_builds = [&registry] { registry.hold_builds(); };
            deps.release_builds = [&registry] { registry.release_builds(); };
            if (h.adjust) h.adjust(deps);
            sweeper.emplace(io, sweeps,
                            [remove = deps.remove_records, db_url, sessions = RoomPaths{room_id}.sessions()](
                                const std::vector<std::string>& ids, FbAuth& auth) {
                                if (remove) remove(db_url, sessions, ids, auth);
                            });
            if (!deps.sweep)
                deps.sweep = [&sweeper](const std::string& sid, std::shared_ptr<FbAuth> auth) {
                    sweeper->sweep(sid, std::move(auth));
                };

            std::exception_ptr failure;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    try {
                        co_await signaling_loop(loop, deps, api_key, db_url, room_id);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    // Every session of the run is closed before its loop goes away, also
                    // those still being built; their records stay.
                    try {
                        co_await registry.close_all();
                    } catch (...) {
                    }
                    if (h.sessions_closed) h.sessions_closed();
                    io.stop();
                },
                asio::detached);
            // A handler that throws costs its own work only: the loop goes on.
            for (int failures = 0;; ++failures) {
                try {
                    io.run();
                    break;
                } catch (const std::exception& e) {
                    if (failures < 10) log_line("[WebRTC] シグナリング処理エラー: " + escape_for_log(to_valid_utf8(e.what())));
                } catch (...) {
                    if (failures < 10) log_line("[WebRTC] シグナリング処理エラー");
                }
            }
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    log_line("[WebRTC] シグナリング終了: " + escape_for_log(to_valid_utf8(e.what())));
                } catch (...) {
                    log_line("[WebRTC] シグナリング終了: ");
                }
            }
        }
    } catch (const std::exception& e) {
        run.end();
        log_line("[WebRTC] シグナリング終了: " + escape_for_log(to_valid_utf8(e.what())));
    }
}

// --- quit --------------------------------------------------------------------------------

void _delete_presence() {
    try {
        const auto fb = _fb_cfg();
        if (!fb) return;
        const auto auth = signaling_auth();
        if (!auth) return;
        _fb_delete(database_base(fb->database_url), RoomPaths{setting_room_id()}.presence(),
                   auth->token());
    } catch (...) {
    }
}

void quit_remote_access(std::chrono::milliseconds wait, std::function<void()> delete_presence) {
    const auto begun = std::chrono::steady_clock::now();
    const auto deadline = begun + wait;
    // The run ends, and a presence write under way is broken off: its request, and any renewal
    // of the token and second request after it. Later writes see the flag and are never sent.
    _signaling_running = false;
    bool write_under_way = false;
    {
        // The write's end is waited for, so that the deletion comes after it, but for half of
        // the wait at most: the deletion always has the other half, however slow the write is
        // to end.
        std::unique_lock lk(presence_lock, std::defer_lock);
        write_under_way = !lk.try_lock_until(begun + wait / 2);
    }
    if (!signaling_auth()) return;
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    try {
        start_background("", [done, deadline, write_under_way, delete_presence = std::move(delete_presence)] {
            delete_presence();
            if (write_under_way) {
                // The write still under way may land after the deletion: once it has ended,
                // within the wait, the record is deleted again.
                std::unique_lock lk(presence_lock, std::defer_lock);
                if (lk.try_lock_until(deadline)) {
                    lk.unlock();
                    delete_presence();
                }
            }
            std::lock_guard lk(done->m);
            done->done = true;
            done->cv.notify_all();
        });
    } catch (...) {
        return;
    }
    std::unique_lock lk(done->m);
    done->cv.wait_until(lk, deadline, [&] { return done->done; });
}

}  // namespace pagora::remote
