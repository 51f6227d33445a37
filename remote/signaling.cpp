#include "remote/signaling.h"

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "core/background.h"
#include "core/log_queue.h"
#include "core/settings.h"
#include "core/text.h"
#include "remote/offer_origin.h"
#include "remote/peer_session.h"
#include "remote/webrtc_stack.h"

namespace pagora::remote {

std::atomic<bool> _signaling_running{false};

namespace {

void log(const std::string& line) { _log_queue.put(line); }

std::string sid8(const std::string& sid) { return escape_for_log(utf8_prefix(to_valid_utf8(sid), 8)); }

std::mutex auth_lock;
std::shared_ptr<FbAuth> auth_record;

// Each start of the signaling thread takes a run number. A run that has been asked to end
// (the flag cleared) while a new start already began another run neither goes on with the
// new run's flag nor clears it when it finally ends.
std::mutex run_lock;
unsigned current_run = 0;

bool run_is_current(unsigned run) {
    std::lock_guard lk(run_lock);
    return _signaling_running && current_run == run;
}

// The thread of `run` ends: the flag is cleared unless a later start owns it.
void end_run(unsigned run) {
    std::lock_guard lk(run_lock);
    if (current_run == run) _signaling_running = false;
}

std::mutex hooks_lock;
SignalingTestHooks hooks;

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

// One event-stream connection as the loop sees it: the items the listener handed over,
// and whether its worker has ended. Touched on the loop's thread only.
struct Connection {
    explicit Connection(asio::io_context& io) : wake(io) {}
    std::deque<StreamItem> items;
    bool done = false;
    asio::steady_timer wake;
};

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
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
        const bool taken = co_await on_pool(loop.pool, [&] { return d.put(db_url, presence, Json{{"host", true}}, *auth); });
        if (taken) {
            log("[WebRTC] Firebase接続完了。セッション待機中...");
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

SignalingDeps program_signaling_deps() {
    SignalingDeps d;
    d.signin = [](const std::string& key) { return _firebase_anon_signin(key); };
    d.put = [](const std::string& db, const std::string& path, const Json& v, FbAuth& a) {
        return _fb_put_retry(db, path, v, a);
    };
    d.del = [](const std::string& db, const std::string& path, FbAuth& a) { _fb_delete_retry(db, path, a); };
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

asio::awaitable<void> signaling_loop(LoopContext loop, SignalingDeps d, std::string api_key, std::string db_url,
                                     std::string room_id) {
    auto& io = loop.io;
    auto& pool = loop.pool;
    const auto& t = d.times;

    // Sign-in and presence.
    const auto token = co_await on_pool(pool, [&] { return d.signin(api_key); });
    if (!token || token->empty()) {
        log("[WebRTC] Firebase認証失敗");
        co_return;
    }
    auto auth = std::make_shared<FbAuth>(api_key, *token);
    d.publish_auth(auth);
    const std::string presence = "rooms/" + room_id + "/presence";
    const bool announced = co_await on_pool(pool, [&] { return d.put(db_url, presence, Json{{"host", true}}, *auth); });
    if (announced) {
        log("[WebRTC] Firebase接続完了。セッション待機中...");
    } else {
        // Sessions are watched all the same; the announcement is tried again until it is taken.
        log("[WebRTC] presenceの書き込みに失敗しました。再試行します");
        asio::co_spawn(io, announce_until_taken(loop, d, auth, db_url, presence), log_failure("[WebRTC] presence: "));
    }

    std::set<std::string> known;
    UnreadableSessions unreadable;
    double next_refresh = d.now() + t.renewal;
    const std::string sessions = "rooms/" + room_id + "/sessions";
    asio::steady_timer pause_timer(io);

    while (d.running()) {
        if (d.now() >= next_refresh) {
            const bool ok = co_await on_pool(pool, [&] { return d.reauth(*auth); });
            next_refresh = d.now() + (ok ? t.renewal : t.retry);
        }

        // A new connection with its own queue; its listener runs on a worker for as long
        // as the stream stays open, and tells the loop when it has ended.
        auto conn = std::make_shared<Connection>(io);
        auto bound = std::make_shared<ItemBound>();
        asio::post(pool, [conn, bound, &io, listen = d.listen, running = d.running, db_url, sessions, auth] {
            const StreamSink sink = [conn, bound, &io, running](StreamItem item) {
                bound->wait_for_room([&running] { return !running(); });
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

        bool reauth_needed = false;
        bool leave = false;
        while (!leave && d.running() && !conn->done) {
            if (conn->items.empty()) {
                boost::system::error_code ec;
                conn->wake.expires_after(seconds(t.item_wait));
                co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                // An item that came while waiting is taken even when the worker has ended
                // since; items left over when the loop comes back later are dropped.
                if (conn->items.empty()) continue;
            }
            StreamItem item = std::move(conn->items.front());
            conn->items.pop_front();
            bound->taken();

            if (item.kind == StreamItemKind::reauth) {
                log("[WebRTC] Firebase token期限切れ、再認証中...");
                reauth_needed = true;
                leave = true;
                continue;
            }
            if (item.kind == StreamItemKind::error) {
                log("[WebRTC] シグナリングエラー: " + escape_for_log(to_valid_utf8(item.text)));
                leave = true;
                continue;
            }
            if (item.kind == StreamItemKind::skipped) {
                log("[WebRTC] 大きすぎて読めないイベントを読み飛ばしました (この接続で計" + std::to_string(item.count) +
                    "件)");
                continue;
            }
            const std::string& sid = item.session_id;
            if (known.count(sid)) continue;
            std::optional<std::string> offer_sdp;
            if (!item.unreadable) {
                offer_sdp = accepted_offer(item.value);
                if (!offer_sdp) continue;
            }
            const auto created = _push_id_time_ms(sid);
            const auto now_ms = static_cast<std::int64_t>(d.now() * 1000.0);
            const bool stale = created && now_ms - *created > t.stale_ms;
            if (item.unreadable && !stale) {
                // Too large or too deep to read: left alone while fresh, and not known, so
                // that a later stream still finds it once it is stale.
                if (auto line = unreadable.sighted(sid)) log(*line);
                continue;
            }
            known.insert(sid);
            if (stale) {
                log("[WebRTC] 古いセッションを破棄: " + sid8(sid));
                co_await on_pool(pool, [&] {
                    d.del(db_url, sessions + "/" + sid, *auth);
                    return 0;
                });
                continue;
            }
            log("[WebRTC] 新セッション: " + sid8(sid) + "  接続元: " + escape_for_log(to_valid_utf8(_offer_origin(*offer_sdp))));
            d.start_peer(sid, *offer_sdp, auth);
        }

        bound->abandon();
        // The listener's worker ends at its next line or its stop test.
        while (!conn->done) {
            boost::system::error_code ec;
            conn->wake.expires_after(std::chrono::seconds(1));
            co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!d.running()) co_return;
        if (reauth_needed) {
            const bool ok = co_await on_pool(pool, [&] { return d.reauth(*auth); });
            if (ok) {
                next_refresh = d.now() + t.renewal;
                continue;
            }
            co_await pause(pause_timer, seconds(t.retry));
            continue;
        }
        co_await pause(pause_timer, seconds(t.reconnect));
    }
}

// --- the thread --------------------------------------------------------------------------

void start_webrtc_signaling() {
    unsigned run;
    {
        std::lock_guard lk(run_lock);
        if (_signaling_running) return;
        _signaling_running = true;
        run = ++current_run;
    }
    try {
        start_background("シグナリング", [run] { _signaling_thread_main(run); });
    } catch (...) {
        end_run(run);
        throw;
    }
}

void _signaling_thread_main(unsigned run) {
    SignalingTestHooks h;
    {
        std::lock_guard lk(hooks_lock);
        h = hooks;
    }
    try {
        const auto fb = _fb_cfg();
        if (!fb) {
            log("[WebRTC] Firebase未設定のためP2Pシグナリングを無効化します");
            end_run(run);
            return;
        }
        std::string missing;
        const bool stack = h.stack_available ? h.stack_available(&missing) : webrtc_stack_available(&missing);
        if (!stack) {
            log("[WebRTC] WebRTCスタック (GStreamer webrtcbin) がインストールされていません (" + escape_for_log(missing) +
                " がありません)。sudo apt install gstreamer1.0-plugins-bad gstreamer1.0-nice でインストールしてください");
            end_run(run);
            return;
        }
        const std::string api_key = fb->api_key;
        const std::string db_url = strip_trailing_slashes(fb->database_url);
        const std::string room_id = setting_room_id();
        if (room_id.empty()) {
            log("[WebRTC] room_id未設定");
            end_run(run);
            return;
        }
        log("[WebRTC] シグナリング開始 (room: " + escape_for_log(utf8_prefix(to_valid_utf8(room_id), 8)) + "…)");

        asio::io_context io;
        {
            const std::size_t workers =
                h.pool_threads ? *h.pool_threads : std::min<std::size_t>(32, std::thread::hardware_concurrency() + 4);
            asio::thread_pool pool(workers);
            // The devices' requests have workers of their own.
            asio::thread_pool requests(workers);
            auto gate = std::make_shared<LoopGate>(io);
            auto resolver = std::make_shared<CachedResolver>();
            // However the run ends (also when a handler throws): the flag goes to a later
            // run, no callback of the stack reaches the loop any more, and the blocking calls
            // still running finish before the loop goes.
            struct Ending {
                unsigned run;
                LoopGate& gate;
                asio::thread_pool& pool;
                asio::thread_pool& requests;
                ~Ending() {
                    end_run(run);
                    gate.close();
                    requests.join();
                    pool.join();
                }
            } ending{run, *gate, pool, requests};
            SessionRegistry registry;
            LoopContext loop{io, pool};

            SignalingDeps deps = program_signaling_deps();
            deps.running = [run] { return run_is_current(run); };
            deps.start_peer = [loop, gate, &registry, &requests, resolver, db_url, room_id,
                               before_build = h.before_build](const std::string& sid, const std::string& sdp,
                                                              std::shared_ptr<FbAuth> auth) {
                PeerRun peer{loop, gate, &registry, {}, &requests, resolver, before_build};
                // A failure escaping a session ends only that session.
                asio::co_spawn(loop.io, _run_peer_async(sid, sdp, db_url, room_id, std::move(auth), peer),
                               log_failure("[WebRTC] ピアエラー (" + sid8(sid) + "): "));
            };
            if (h.adjust) h.adjust(deps);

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
                    io.stop();
                },
                asio::detached);
            // A handler that throws costs its own work only: the loop goes on.
            for (int failures = 0;; ++failures) {
                try {
                    io.run();
                    break;
                } catch (const std::exception& e) {
                    if (failures < 10) log("[WebRTC] シグナリング処理エラー: " + escape_for_log(to_valid_utf8(e.what())));
                } catch (...) {
                    if (failures < 10) log("[WebRTC] シグナリング処理エラー");
                }
            }
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    log("[WebRTC] シグナリング終了: " + escape_for_log(to_valid_utf8(e.what())));
                } catch (...) {
                    log("[WebRTC] シグナリング終了: ");
                }
            }
        }
    } catch (const std::exception& e) {
        end_run(run);
        log("[WebRTC] シグナリング終了: " + escape_for_log(to_valid_utf8(e.what())));
    }
    end_run(run);
}

// --- quit --------------------------------------------------------------------------------

void _delete_presence() {
    try {
        const auto fb = _fb_cfg();
        if (!fb) return;
        const auto auth = signaling_auth();
        if (!auth) return;
        _fb_delete(strip_trailing_slashes(fb->database_url), "rooms/" + setting_room_id() + "/presence",
                   auth->token());
    } catch (...) {
    }
}

void quit_remote_access(std::chrono::milliseconds wait) {
    _signaling_running = false;
    if (!signaling_auth()) return;
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    try {
        start_background("", [done] {
            _delete_presence();
            std::lock_guard lk(done->m);
            done->done = true;
            done->cv.notify_all();
        });
    } catch (...) {
        return;
    }
    std::unique_lock lk(done->m);
    done->cv.wait_for(lk, wait, [&] { return done->done; });
}

}  // namespace pagora::remote
