// The signaling loop's decisions over stand-ins for the database and the event stream (each
// connection's items scripted, a wall clock the test moves), and the signaling thread's
// checks and single start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "clients/fb_stream.h"
#include "core/config.h"
#include "core/log_queue.h"
#include "fixtures.h"
#include "remote/peer_session.h"
#include "remote/session_places.h"
#include "remote/webrtc_stack.h"
#include "remote/signaling.h"

using namespace pagora;
using namespace pagora::clients;
using namespace pagora::remote;
using pagora::testing::drain_log;
using pagora::testing::wait_until;

namespace {

constexpr double T0 = 1.7e9;  // the stand-in clock's start, seconds

// A push id made at `ms` (milliseconds since the epoch).
std::string push_id(std::int64_t ms, const std::string& tail = "abcdefghijkl") {
    std::string head(8, '-');
    for (int i = 7; i >= 0; --i) {
        head[i] = PUSH_CHARS[ms % 64];
        ms /= 64;
    }
    return head + tail;
}

StreamItem session(const std::string& sid, Json value) { return {StreamItemKind::session, sid, std::move(value), ""}; }
StreamItem unreadable(const std::string& sid) {
    StreamItem item{StreamItemKind::session, sid, nullptr, ""};
    item.unreadable = true;
    return item;
}
// A data channel's offer as a phone writes it, which the stack takes.
const std::string PHONE_OFFER =
    "v=0\r\no=- 3912345678 3912345678 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 DTLS/SCTP 5000\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\na=ice-ufrag:Wq3x\r\na=ice-pwd:9b1Zs0cKq8mT4yHf2rVn7p\r\n"
    "a=fingerprint:sha-256 "
    "6D:1A:3F:52:0B:9C:E4:11:87:20:A5:6E:4C:D3:F0:29:B8:75:13:6A:C2:9E:04:DF:58:31:7B:AA:E6:0F:94:C5\r\n"
    "a=setup:actpass\r\n";


Json offer(const std::string& sdp) { return Json{{"offer", {{"sdp", sdp}, {"type", "offer"}}}}; }

// One connection of the stand-in stream: its items, then what the listener does.
struct Script {
    std::vector<StreamItem> items;
    enum End { end, hold } how = end;  // end: return at once; hold: until asked to stop
    double advance = 0;               // seconds added to the clock before returning
    double linger = 0.2;              // seconds an ending listener stays after its items
};

struct Stand {
    std::mutex m;
    std::deque<Script> scripts;
    std::atomic<double> clock{T0};
    std::atomic<bool> running{true};
    std::atomic<int> listens{0}, signins{0}, reauths{0};
    std::atomic<int> listening{0};  // listeners running now
    std::atomic<int> posted{0};     // items the listeners have handed over
    std::vector<std::size_t> batches;  // records per removal
    int delete_pause_ms = 0;
    int start_pause_ms = 0;              // each start_peer holds the loop so long
    std::vector<int> posted_at_start;    // items handed over when each session was started
    std::vector<std::size_t> deletes_at_start;
    std::deque<bool> reauth_results;
    std::deque<bool> put_results;  // the database takes every write once these are used up
    std::vector<int> reauths_at_listen;
    std::optional<std::string> token = std::string("tok-1");
    std::vector<std::string> puts, deletes, started;
    std::vector<std::string> turns;  // hold, start <id>, release: in the order the loop calls them
    std::vector<std::string> sdps;
    std::shared_ptr<FbAuth> published;
    std::string room = "R1";
    double retry = 0.05;

    SignalingDeps deps() {
        SignalingDeps d;
        d.signin = [this](const std::string&) {
            ++signins;
            return token;
        };
        d.put = [this](const std::string& db, const std::string& path, const Json& v, FbAuth& a, const AbortFn&) {
            std::lock_guard l(m);
            puts.push_back(db + "|" + path + "|" + v.dump() + "|" + a.token());
            if (put_results.empty()) return true;
            const bool ok = put_results.front();
            put_results.pop_front();
            return ok;
        };
        d.remove_records = [this](const std::string&, const std::string& sessions, const std::vector<std::string>& ids,
                                  FbAuth&) {
            if (delete_pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delete_pause_ms));
            std::lock_guard l(m);
            for (const auto& id : ids) deletes.push_back(sessions + "/" + id);
            batches.push_back(ids.size());
        };
        d.reauth = [this](FbAuth& a) {
            ++reauths;
            std::lock_guard l(m);
            bool ok = true;
            if (!reauth_results.empty()) {
                ok = reauth_results.front();
                reauth_results.pop_front();
            }
            if (ok) a.set_token("tok-" + std::to_string(reauths.load() + 1));
            return ok;
        };
        d.listen = [this](const std::string&, const std::string& path, const FbAuth&, const StreamSink& post,
                          const StopFn& stop) {
            Script s;
            {
                std::lock_guard l(m);
                reauths_at_listen.push_back(reauths);
                EXPECT_EQ(path, "rooms/" + room + "/sessions");
                if (!scripts.empty()) {
                    s = std::move(scripts.front());
                    scripts.pop_front();
                } else {
                    s.how = Script::hold;
                }
            }
            ++listens;
            ++listening;
            for (auto& item : s.items) {
                post(std::move(item));
                ++posted;
            }
            // Bounded: a listener left holding gives up after 20 s.
            // Items handed over just before the end may be dropped unread (the loop takes
            // what came while it waited): an ending listener lingers a little first.
            const int rounds = s.how == Script::hold ? 2000 : static_cast<int>(s.linger * 100);
            wait_until(stop, std::chrono::milliseconds(10 * rounds));
            --listening;
            clock = clock + s.advance;
        };
        d.now = [this] { return clock.load(); };
        d.running = [this] { return running.load(); };
        d.publish_auth = [this](std::shared_ptr<FbAuth> a) { published = std::move(a); };
        d.start_peer = [this](const std::string& sid, const std::string& sdp, std::shared_ptr<FbAuth>) {
            if (start_pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(start_pause_ms));
            std::lock_guard l(m);
            posted_at_start.push_back(posted);
            deletes_at_start.push_back(deletes.size());
            started.push_back(sid);
            sdps.push_back(sdp);
            turns.push_back("start " + sid);
        };
        d.hold_builds = [this] {
            std::lock_guard l(m);
            turns.push_back("hold");
        };
        d.release_builds = [this] {
            std::lock_guard l(m);
            turns.push_back("release");
        };
        d.times.item_wait = 0.02;
        d.times.presence_retry = 0.02;
        d.times.reconnect = 0.02;
        d.times.retry = retry;
        return d;
    }

    // Runs the loop on a loop of its own until it ends; `during` runs meanwhile on this
    // thread. Fails the test when the loop does not end within 20 s.
    void run(const std::function<void()>& during = {}) {
        asio::io_context io;
        asio::thread_pool pool(4);
        std::atomic<bool> done{false};
        std::exception_ptr failure;
        asio::co_spawn(io, signaling_loop({io, pool}, deps(), "KEY", "https://db.test", "R1"),
                       [&](std::exception_ptr e) {
                           failure = e;
                           done = true;
                       });
        std::thread t([&] { io.run(); });
        if (during) during();
        if (!wait_until([&] { return done.load(); }, std::chrono::seconds(20))) {
            running = false;
            ADD_FAILURE() << "the loop did not end";
            wait_until([&] { return done.load(); }, std::chrono::seconds(30));
        }
        t.join();
        pool.join();
        if (failure) std::rethrow_exception(failure);
    }

    void wait_listens(int n) {
        wait_until([&] { return listens >= n; });
        ASSERT_GE(listens.load(), n);
    }
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SignalingLoop : public ::testing::Test {
protected:
    void SetUp() override { drain_log(); }
    Stand s;
};

}  // namespace

TEST_F(SignalingLoop, FreshSessionsAreTakenOnceStaleOnesDeleted) {
    const std::int64_t now_ms = static_cast<std::int64_t>(T0 * 1000);
    const std::string fresh = push_id(now_ms - 1000), both = push_id(now_ms - 2000, "bothbothboth");
    const std::string stale = push_id(now_ms - 90001), edge = push_id(now_ms - 90000, "edgeedgeedge");
    const std::string ahead = push_id(now_ms + 60000), odd = "!not-a-push-id!";
    const std::string no_sdp = push_id(now_ms, "nosdpnosdpno");
    s.scripts.push_back({{
        session(fresh, offer("v=0 fresh")),
        session(both, Json{{"offer", {{"sdp", "x"}}}, {"answer", {{"sdp", "y"}, {"type", "answer"}}}}),
        session(fresh, Json{{"answer", {{"sdp", "mine"}, {"type", "answer"}}}}),
        session(stale, offer("v=0 stale")),
        session(stale, offer("v=0 stale again")),
        session(edge, offer("v=0 edge")),
        session(ahead, offer("v=0 ahead")),
        session(odd, offer("v=0 odd")),
        session(push_id(now_ms, "textofferxxx"), Json{{"offer", "v=0"}}),
        session(push_id(now_ms, "listofferxxx"), Json{{"offer", Json::array({1})}}),
        session(push_id(now_ms, "numbersdpxxx"), Json{{"offer", {{"sdp", 5}}}}),
        session(push_id(now_ms, "objectsdpxxx"), Json{{"offer", {{"sdp", Json::object()}}}}),
        session(push_id(now_ms, "emptyofferxx"), Json{{"offer", Json::object()}}),
        session(no_sdp, Json{{"offer", {{"type", "offer"}}}}),
        session("__reauth__", offer("v=0 named like a signal")),
        session("__error__", Json::array()),
    }});
    // The next connection delivers everything again, the fresh one written anew.
    s.scripts.push_back({{session(fresh, offer("v=0 fresh again")),
                          session(both, Json{{"offer", {{"sdp", "x"}}}, {"answer", {{"sdp", "y"}}}}),
                          session(both, offer("v=0 now without answer"))},
                         Script::end});
    s.run([&] {
        s.wait_listens(3);
        s.running = false;
    });

    EXPECT_EQ(s.started, (std::vector<std::string>{fresh, edge, ahead, odd, no_sdp, "__reauth__", both}));
    EXPECT_EQ(s.sdps, (std::vector<std::string>{"v=0 fresh", "v=0 edge", "v=0 ahead", "v=0 odd", "", "v=0 named like a signal",
                                                "v=0 now without answer"}));
    EXPECT_EQ(s.deletes, std::vector<std::string>{"rooms/R1/sessions/" + stale});
    EXPECT_EQ(s.reauths, 0);
    ASSERT_EQ(s.puts.size(), 1u);
    EXPECT_EQ(s.puts[0], "https://db.test|rooms/R1/presence|{\"host\":true}|tok-1");
    ASSERT_TRUE(s.published);
    EXPECT_EQ(s.published->token(), "tok-1");

    const auto lines = drain_log();
    EXPECT_TRUE(has_line(lines, "[WebRTC] Firebase接続完了。セッション待機中..."));
    EXPECT_TRUE(has_line(lines, "[WebRTC] 古いセッションを破棄: " + stale.substr(0, 8)));
    EXPECT_TRUE(has_line(lines, "[WebRTC] 新セッション: " + fresh.substr(0, 8) + "  接続元: 不明"));
    EXPECT_TRUE(has_line(lines, "[WebRTC] 新セッション: __reauth  接続元: 不明"));
    EXPECT_FALSE(has_line(lines, "[WebRTC] Firebase token期限切れ、再認証中..."));
}

// Builds are held around the sessions of one database write: before each start, released at
// the write's end and, when the stream ends before that end came, with the stream.
TEST_F(SignalingLoop, BuildsAreHeldUntilTheWritesLastSession) {
    const std::int64_t now_ms = static_cast<std::int64_t>(T0 * 1000);
    const std::string a = push_id(now_ms, "aaaaaaaaaaaa"), b = push_id(now_ms, "bbbbbbbbbbbb");
    const std::string c = push_id(now_ms, "cccccccccccc");
    const StreamItem write_end{StreamItemKind::batch_end, "", nullptr, ""};
    s.scripts.push_back({{session(a, offer("v=0 a")), session(b, offer("v=0 b")), write_end,
                          session(a, offer("v=0 a again")), write_end, session(c, offer("v=0 c"))},
                         Script::end});
    s.run([&] {
        s.wait_listens(2);
        s.running = false;
    });
    const std::vector<std::string> first(s.turns.begin(), s.turns.begin() + std::min<std::size_t>(s.turns.size(), 9));
    EXPECT_EQ(first, (std::vector<std::string>{"hold", "start " + a, "hold", "start " + b, "release", "release", "hold",
                                               "start " + c, "release"}));
}

TEST_F(SignalingLoop, AFailedPresenceWriteIsLoggedAndTriedAgainUntilTaken) {
    s.put_results = {false, false, true};
    s.run([&] {
        wait_until([&] {
            std::lock_guard l(s.m);
            return s.puts.size() >= 3;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.running = false;
    });
    EXPECT_EQ(s.puts.size(), 3u);
    const auto lines = drain_log();
    const auto failed = std::find(lines.begin(), lines.end(), "[WebRTC] presenceの書き込みに失敗しました。再試行します");
    const auto taken = std::find(lines.begin(), lines.end(), "[WebRTC] Firebase接続完了。セッション待機中...");
    ASSERT_NE(failed, lines.end());
    ASSERT_NE(taken, lines.end());
    EXPECT_LT(failed, taken);  // announced only once the database took it
    EXPECT_EQ(std::count(lines.begin(), lines.end(), *taken), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), *failed), 1);
}

TEST_F(SignalingLoop, UnreadableSessionsAreDeletedOnceStaleAndLeftAloneWhileFresh) {
    const std::int64_t now_ms = static_cast<std::int64_t>(T0 * 1000);
    const std::string stale = push_id(now_ms - 90001), fresh = push_id(now_ms - 1000), odd = "!not-a-push-id!";
    const std::string readable = push_id(now_ms, "readablexxxx");
    StreamItem note{StreamItemKind::skipped, "", nullptr, ""};
    note.count = 4;
    // The first connection ends 100 s later; the next one finds the fresh record stale (and
    // the stale one again, whose deletion the stand-in database never made: it is deleted
    // again, its id long forgotten).
    s.scripts.push_back({{unreadable(stale), unreadable(fresh), unreadable(odd), unreadable(fresh), note,
                          session(readable, offer("v=0 readable"))},
                         Script::end, 100});
    s.scripts.push_back({{unreadable(fresh), unreadable(stale)}, Script::end});
    s.run([&] {
        s.wait_listens(3);
        s.running = false;
    });
    // (Deletions go two requests at a time: in any order.)
    EXPECT_EQ(std::multiset<std::string>(s.deletes.begin(), s.deletes.end()),
              (std::multiset<std::string>{"rooms/R1/sessions/" + stale, "rooms/R1/sessions/" + fresh,
                                          "rooms/R1/sessions/" + stale}));
    EXPECT_EQ(s.started, std::vector<std::string>{readable});
    const auto lines = drain_log();
    const std::string ignored = "[WebRTC] 大きすぎるか深すぎるセッションを無視: ";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ignored + fresh.substr(0, 8)), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ignored + "!not-a-p"), 1);
    // The first named, the two of the next stream summed.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[WebRTC] 古いセッションを破棄: " + stale.substr(0, 8)), 1);
    EXPECT_TRUE(has_line(lines, "[WebRTC] 古いセッションを破棄: 2件"));
    EXPECT_TRUE(has_line(lines, "[WebRTC] 大きすぎて読めないイベントを読み飛ばしました (この接続で計4件)"));
}

TEST_F(SignalingLoop, ManyUnreadableSessionsAreNamedFirstThenCounted) {
    const std::int64_t now_ms = static_cast<std::int64_t>(T0 * 1000);
    Script script;
    for (int i = 0; i < 70; ++i) script.items.push_back(unreadable(push_id(now_ms, "unreadable" + std::to_string(100 + i))));
    s.scripts.push_back(std::move(script));
    s.run([&] {
        s.wait_listens(2);
        s.running = false;
    });
    const auto lines = drain_log();
    const std::string ignored = "[WebRTC] 大きすぎるか深すぎるセッションを無視: ";
    std::vector<std::string> said;
    for (const auto& l : lines)
        if (l.rfind(ignored, 0) == 0) said.push_back(l.substr(ignored.size()));
    ASSERT_EQ(said.size(), 16u + 2u) << ::testing::PrintToString(said);
    EXPECT_EQ(said[16], "計32件");
    EXPECT_EQ(said[17], "計64件");
    EXPECT_TRUE(s.deletes.empty());
}

TEST_F(SignalingLoop, ALoopHeldUpHoldsTheListenerBack) {
    // Every session's start takes the loop a while; the listener hands its items over far
    // faster. It may run ahead of the loop by the queue's bound, never by the whole stream.
    const std::int64_t now_ms = static_cast<std::int64_t>(T0 * 1000);
    Script script;
    for (int i = 0; i < 80; ++i) script.items.push_back(session(push_id(now_ms, "fresh" + std::to_string(1000 + i)), offer("v=0")));
    // The listener stays until the loop has taken everything (items still queued when a
    // stream ends are dropped, to come again with the next stream).
    script.linger = 2.0;
    s.scripts.push_back(std::move(script));
    s.start_pause_ms = 3;
    s.run([&] {
        s.wait_listens(2);
        s.running = false;
    });
    std::lock_guard l(s.m);
    ASSERT_EQ(s.started.size(), 80u);
    for (std::size_t i = 0; i < s.posted_at_start.size(); ++i)
        EXPECT_LE(static_cast<std::size_t>(s.posted_at_start[i]), i + 1 + STREAM_QUEUE_MAX) << "start " << i;
}

// One write of 400 stale records, then a fresh offer, with a database that takes its time
// over every deletion: the deletions go on beside the intake, many records in one request,
// and the fresh offer is started before they are done. Two lines tell of the 400.
TEST_F(SignalingLoop, StaleRecordsAreDeletedTogetherBesideTheIntake) {
    const std::int64_t now_ms = static_cast<std::int64_t>(T0 * 1000);
    Script script;
    std::vector<std::string> stale;
    for (int i = 0; i < 400; ++i) {
        stale.push_back(push_id(0, "stale" + std::to_string(1000000 + i)));
        script.items.push_back(session(stale.back(), offer("v=0")));
    }
    const std::string fresh = push_id(now_ms, "freshfreshfr");
    script.items.push_back(session(fresh, offer("v=0 fresh")));
    script.linger = 2.0;
    s.scripts.push_back(std::move(script));
    s.delete_pause_ms = 50;
    s.run([&] {
        wait_until([&] {
            std::lock_guard l(s.m);
            return s.deletes.size() == stale.size();
        });
        s.running = false;
    });
    std::lock_guard l(s.m);
    EXPECT_EQ(s.started, std::vector<std::string>{fresh});
    ASSERT_EQ(s.deletes_at_start.size(), 1u);
    EXPECT_LT(s.deletes_at_start[0], stale.size());
    EXPECT_EQ(std::set<std::string>(s.deletes.begin(), s.deletes.end()).size(), stale.size());
    // The first ones go at once, the rest together as requests end: far fewer requests
    // than records, however the items come in.
    EXPECT_LT(s.batches.size(), stale.size() / 10);
    const auto lines = drain_log();
    const std::string head = "[WebRTC] 古いセッションを破棄: ";
    std::vector<std::string> said;
    for (const auto& line : lines)
        if (line.rfind(head, 0) == 0) said.push_back(line.substr(head.size()));
    EXPECT_EQ(said, (std::vector<std::string>{stale[0].substr(0, 8), "399件"}));
}

// The ids taken up are forgotten once any record of them would be stale: the set holds the
// last 90 seconds' only. Within them a record that comes again is skipped; later it is
// stale and deleted (never served twice), and an id without a push time is taken again.
TEST_F(SignalingLoop, TakenIdsAreForgottenOnceTheirRecordsWouldBeStale) {
    const std::int64_t now_ms = static_cast<std::int64_t>(T0 * 1000);
    const std::string fresh = push_id(now_ms - 1000), odd = "!not-a-push-id!";
    const auto both = [&] { return std::vector<StreamItem>{session(fresh, offer("v=0 a")), session(odd, offer("v=0 b"))}; };
    s.scripts.push_back({both(), Script::end, 50});
    s.scripts.push_back({both(), Script::end, 41});
    s.scripts.push_back({both(), Script::end});
    s.run([&] {
        s.wait_listens(4);
        s.running = false;
    });
    EXPECT_EQ(s.started, (std::vector<std::string>{fresh, odd, odd}));
    EXPECT_EQ(s.deletes, std::vector<std::string>{"rooms/R1/sessions/" + fresh});
}

KnownSessions known_after(const std::vector<std::pair<std::string, std::int64_t>>& taken, std::int64_t now_ms) {
    KnownSessions k(90000);
    for (const auto& [sid, at] : taken) k.add(sid, at);
    k.forget(now_ms);
    return k;
}

TEST(KnownSessionIds, AnIdIsForgottenMoreThan90SecondsAfterItWasTaken) {
    const auto k = known_after({{"a", 0}, {"b", 1000}, {"c", 5000}}, 91000);
    EXPECT_FALSE(k.contains("a"));
    EXPECT_TRUE(k.contains("b"));  // exactly 90 s
    EXPECT_TRUE(k.contains("c"));
    EXPECT_EQ(k.size(), 2u);
    // A flood of ids leaves the last 90 seconds' only.
    KnownSessions flood(90000);
    for (std::int64_t t = 0; t < 600000; t += 125) {
        flood.forget(t);
        flood.add("id" + std::to_string(t), t);
    }
    EXPECT_EQ(flood.size(), 90000u / 125 + 1);
}

TEST_F(SignalingLoop, RefusedTokenRenewsAndReconnectsAtOnce) {
    s.scripts.push_back({{StreamItem{StreamItemKind::reauth, "", nullptr, ""}}, Script::end});
    s.run([&] {
        s.wait_listens(2);
        s.running = false;
    });
    EXPECT_EQ(s.reauths, 1);
    EXPECT_EQ(s.reauths_at_listen, (std::vector<int>{0, 1}));
    const auto lines = drain_log();
    EXPECT_TRUE(has_line(lines, "[WebRTC] Firebase token期限切れ、再認証中..."));
}

TEST_F(SignalingLoop, StreamErrorIsLoggedAndReconnects) {
    s.scripts.push_back({{StreamItem{StreamItemKind::error, "", nullptr, "HTTP 503"}}, Script::end});
    s.scripts.push_back({{}, Script::end});  // ended without an item
    s.run([&] {
        s.wait_listens(3);
        s.running = false;
    });
    const auto lines = drain_log();
    EXPECT_TRUE(has_line(lines, "[WebRTC] シグナリングエラー: HTTP 503"));
    EXPECT_EQ(s.reauths, 0);
}

TEST_F(SignalingLoop, RenewalScheduleAtCycleStarts) {
    // Each connection ends at once after moving the clock; the renewal due 3300 s after the
    // start, 60 s after a failed one, 3300 s after a successful one.
    s.reauth_results = {false, true};
    s.retry = 60;
    s.scripts.push_back({{}, Script::end, 3301});
    s.scripts.push_back({{}, Script::end, 30});
    s.scripts.push_back({{}, Script::end, 31});
    s.scripts.push_back({{}, Script::end, 3000});
    s.scripts.push_back({{}, Script::end, 301});
    s.run([&] {
        s.wait_listens(6);
        s.running = false;
    });
    std::lock_guard l(s.m);
    ASSERT_GE(s.reauths_at_listen.size(), 6u);
    EXPECT_EQ(std::vector<int>(s.reauths_at_listen.begin(), s.reauths_at_listen.begin() + 6),
              (std::vector<int>{0, 1, 1, 2, 2, 3}));
}

TEST_F(SignalingLoop, RefusedTokenWithFailedRenewalWaitsAndKeepsTheToken) {
    s.reauth_results = {false};
    s.scripts.push_back({{StreamItem{StreamItemKind::reauth, "", nullptr, ""}}, Script::end});
    s.run([&] {
        s.wait_listens(2);
        s.running = false;
    });
    EXPECT_EQ(s.reauths, 1);
    EXPECT_EQ(s.published->token(), "tok-1");
}

TEST_F(SignalingLoop, FailedSignInEndsTheRunWithoutWrites) {
    s.token = std::string();
    s.run();
    EXPECT_TRUE(s.puts.empty());
    EXPECT_EQ(s.listens, 0);
    EXPECT_FALSE(s.published);
    EXPECT_TRUE(has_line(drain_log(), "[WebRTC] Firebase認証失敗"));
}

TEST_F(SignalingLoop, ClearedFlagEndsAQuietConnection) {
    s.scripts.push_back({{}, Script::hold});
    s.run([&] {
        s.wait_listens(1);
        s.running = false;
    });
    EXPECT_EQ(s.listens, 1);
}

TEST(AcceptedOffer, Table) {
    struct Case {
        Json value;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {offer("a"), "a"},
        {Json{{"offer", {{"type", "offer"}}}}, ""},
        {Json{{"offer", {{"sdp", nullptr}}}}, ""},
        {Json{{"offer", {{"sdp", "a"}}}, {"answer", nullptr}}, "a"},
        {Json{{"offer", {{"sdp", "a"}}}, {"answer", ""}}, "a"},
        {Json{{"offer", {{"sdp", "a"}}}, {"answer", Json::object()}}, "a"},
        {Json{{"offer", {{"sdp", "a"}}}, {"answer", {{"sdp", "b"}}}}, std::nullopt},
        {Json{{"offer", {{"sdp", "a"}}}, {"answer", 1}}, std::nullopt},
        {Json{{"offer", nullptr}}, std::nullopt},
        {Json{{"offer", false}}, std::nullopt},
        {Json{{"offer", 0}}, std::nullopt},
        {Json{{"offer", 3}}, std::nullopt},
        {Json{{"offer", "sdp"}}, std::nullopt},
        {Json{{"offer", {{"sdp", true}}}}, std::nullopt},
        {Json{{"answer", {{"sdp", "b"}}}}, std::nullopt},
        {Json::array(), std::nullopt},
        {Json("text"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(accepted_offer(c.value), c.want) << c.value.dump();
}

// --- the thread ----------------------------------------------------------------------------

namespace {

class SignalingThread : public ::testing::Test {
protected:
    void SetUp() override {
        drain_log();
        _signaling_running = false;
    }
    void TearDown() override {
        _signaling_running = false;
        wait_clear();
        set_signaling_test_hooks({});
    }
    // The record the signaling thread reads; the one before comes back after the test.
    pagora::testing::ScopedConfig config_scope;
    static void config(Json cfg) { replace_config(std::move(cfg)); }
    static void wait_clear() {
        wait_until([] { return !_signaling_running; });
    }
    // A thread's checks run on that thread: start it, wait for it to end, give its lines.
    static std::vector<std::string> start_and_wait() {
        start_webrtc_signaling();
        wait_clear();
        EXPECT_FALSE(_signaling_running);
        return drain_log();
    }
};

const Json DB = {{"api_key", "K"}, {"database_url", "https://db.test//"}};

}  // namespace

TEST_F(SignalingThread, ChecksInOrderEachStartAgain) {
    config(Json{{"room_id", ""}});
    if (_fb_cfg()) GTEST_SKIP() << "a built-in database is configured";
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(start_and_wait(), std::vector<std::string>{"[WebRTC] Firebase未設定のためP2Pシグナリングを無効化します"});

    set_signaling_test_hooks({[](std::string* missing) {
                                  *missing = "nicesrc";
                                  return false;
                              },
                              {},
                              {},
                              {}, {}, {}});
    config(Json{{"firebase", DB}, {"room_id", ""}});
    auto lines = start_and_wait();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[WebRTC] ", 0), 0u);
    EXPECT_NE(lines[0].find("nicesrc"), std::string::npos);
    EXPECT_NE(lines[0].find("gstreamer1.0-nice"), std::string::npos);

    set_signaling_test_hooks({[](std::string*) { return true; }, {}, {}, {}, {}, {}});
    EXPECT_EQ(start_and_wait(), std::vector<std::string>{"[WebRTC] room_id未設定"});
}

TEST_F(SignalingThread, StartsOnceRunsUntilClearedThenStartsAgain) {
    config(Json{{"firebase", DB}, {"room_id", "abc"}});
    auto stand = std::make_shared<Stand>();
    stand->room = "abc";
    set_signaling_test_hooks({[](std::string*) { return true; },
                              [stand](SignalingDeps& d) {
                                  auto mine = stand->deps();
                                  mine.running = d.running;  // the program's flag
                                  mine.now = d.now;
                                  mine.publish_auth = d.publish_auth;
                                  d = mine;
                                  d.times = SignalingTimes{};
                              },
                              2,
                              {}, {}, {}});
    start_webrtc_signaling();
    start_webrtc_signaling();
    stand->wait_listens(1);
    start_webrtc_signaling();
    EXPECT_EQ(stand->signins, 1);
    EXPECT_TRUE(_signaling_running);
    {
        std::lock_guard l(stand->m);
        ASSERT_EQ(stand->puts.size(), 1u);
        // The database URL without its trailing "/".
        EXPECT_EQ(stand->puts[0].rfind("https://db.test|rooms/abc/presence|", 0), 0u) << stand->puts[0];
    }
    EXPECT_TRUE(has_line(drain_log(), "[WebRTC] シグナリング開始 (room: abc…)"));

    _signaling_running = false;  // as quit does
    wait_clear();
    // The thread may still be closing: a new start begins a new run with a new sign-in.
    start_webrtc_signaling();
    wait_until([&] { return stand->signins >= 2; }, std::chrono::seconds(5));
    EXPECT_EQ(stand->signins, 2);
    ASSERT_TRUE(signaling_auth());
    EXPECT_EQ(signaling_auth()->token(), "tok-1");
    // The first run ends although the flag is set again (it is not that run's any more), and
    // its end leaves the flag to the new run: one run listens.
    stand->wait_listens(2);
    wait_until([&] { return stand->listening == 1; }, std::chrono::seconds(3));
    EXPECT_EQ(stand->listening, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(_signaling_running);
    start_webrtc_signaling();
    EXPECT_EQ(stand->signins, 2);
}

TEST_F(SignalingThread, FailedSignInLetsTheNextStartTryAgain) {
    config(Json{{"firebase", DB}, {"room_id", "room-identifier-long"}});
    auto stand = std::make_shared<Stand>();
    stand->room = "room-identifier-long";
    stand->token = std::nullopt;
    set_signaling_test_hooks({[](std::string*) { return true; },
                              [stand](SignalingDeps& d) {
                                  auto mine = stand->deps();
                                  mine.running = d.running;
                                  d = mine;
                              },
                              2,
                              {}, {}, {}});
    auto lines = start_and_wait();
    EXPECT_TRUE(has_line(lines, "[WebRTC] シグナリング開始 (room: room-ide…)"));
    EXPECT_TRUE(has_line(lines, "[WebRTC] Firebase認証失敗"));
    start_and_wait();
    EXPECT_EQ(stand->signins, 2);
}

// The run ends while a session's pipeline is being built, and the build takes as long as the
// test holds it: the run's close does not wait for the build (it returns while the build is
// still held), and the connection built afterwards is stopped by its build.
TEST_F(SignalingThread, ARunEndingWhileASessionIsBuiltClosesItWithoutWaitingForTheBuild) {
    std::string missing;
    if (!webrtc_stack_available(&missing)) GTEST_SKIP() << "no WebRTC stack: " << missing;
    config(Json{{"firebase", DB}, {"room_id", "abc"}});
    auto stand = std::make_shared<Stand>();
    stand->room = "abc";
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    stand->scripts.push_back({{session(push_id(now_ms), offer(PHONE_OFFER))}, Script::hold});
    struct Held {
        std::atomic<bool> building{false}, release{false}, closed{false}, closed_while_held{false};
    };
    auto held = std::make_shared<Held>();
    const int live = live_pipelines(), started = started_pipelines(), elements = live_elements();
    set_signaling_test_hooks({[](std::string*) { return true; },
                              [stand](SignalingDeps& d) {
                                  auto mine = stand->deps();
                                  mine.running = d.running;
                                  mine.now = d.now;
                                  mine.start_peer = d.start_peer;  // real sessions
                                  d = mine;
                              },
                              2,
                              [held] {
                                  // The run is asked to end while this session's pipeline is
                                  // still to be built; the build waits for the test.
                                  held->building = true;
                                  _signaling_running = false;
                                  wait_until([&] { return held->release.load(); }, std::chrono::seconds(30));
                              },
                              [held] {
                                  held->closed_while_held = !held->release;
                                  held->closed = true;
                              }, {}});
    start_webrtc_signaling();
    wait_until([&] { return held->building.load(); }, std::chrono::seconds(10));
    ASSERT_TRUE(held->building);
    wait_until([&] { return held->closed.load(); }, std::chrono::seconds(10));
    EXPECT_TRUE(held->closed_while_held) << "the run's close waited for the build";
    held->release = true;
    // The build goes on, makes its connection and stops it.
    wait_until([&] { return started_pipelines() > started && live_pipelines() == live; }, std::chrono::seconds(10));
    EXPECT_GT(started_pipelines(), started);
    EXPECT_EQ(live_pipelines(), live);
    // And lets go of it: the element and its threads go.
    EXPECT_TRUE(wait_until([&] { return live_elements() == elements; }, std::chrono::seconds(10)));
    wait_clear();
}

// Quit while a run is still signing in: there is no token to delete a record with yet, so
// the run must not write one afterwards.
TEST_F(SignalingThread, QuitDuringTheSignInLeavesNoPresenceRecord) {
    config(Json{{"firebase", DB}, {"room_id", "abc"}});
    set_signaling_auth(nullptr);
    auto stand = std::make_shared<Stand>();
    stand->room = "abc";
    auto signing = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    set_signaling_test_hooks({[](std::string*) { return true; },
                              [stand, signing, release](SignalingDeps& d) {
                                  auto mine = stand->deps();
                                  mine.running = d.running;
                                  mine.publish_auth = d.publish_auth;
                                  auto signin = mine.signin;
                                  mine.signin = [signin, signing, release](const std::string& key) {
                                      *signing = true;
                                      wait_until([&] { return release->load(); }, std::chrono::seconds(5));
                                      return signin(key);
                                  };
                                  d = mine;
                              },
                              2,
                              {}, {}, {}});
    start_webrtc_signaling();
    wait_until([&] { return signing->load(); }, std::chrono::seconds(5));
    ASSERT_TRUE(*signing);
    quit_remote_access(std::chrono::milliseconds(200));
    *release = true;
    wait_clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard l(stand->m);
    EXPECT_TRUE(stand->puts.empty()) << stand->puts.front();
    EXPECT_EQ(stand->listens, 0);
}

// Quit while the run's presence write is slow to end: the wait for it takes half of quit's
// wait at most, and the deletion (a stand-in as slow as a round trip to a distant database) is
// done within the other half. A write that ends within the wait is followed by a deletion.
TEST_F(SignalingThread, QuitGivesThePresenceDeletionHalfItsWaitWhileAWriteIsSlow) {
    struct Case {
        int write_ms;              // how long the presence write takes
        bool deleted_after_write;  // the write ends early enough for a deletion after it
    };
    const std::vector<Case> cases = {{2900, false}, {2000, true}};
    for (const auto& c : cases) {
        config(Json{{"firebase", DB}, {"room_id", "abc"}});
        set_signaling_auth(nullptr);
        auto stand = std::make_shared<Stand>();
        stand->room = "abc";
        struct Seen {
            std::atomic<bool> writing{false}, written{false};
            std::atomic<int> deleted{0};
            std::atomic<bool> deleted_after_write{false};
        };
        auto seen = std::make_shared<Seen>();
        const int write_ms = c.write_ms;
        set_signaling_test_hooks({[](std::string*) { return true; },
                                  [stand, seen, write_ms](SignalingDeps& d) {
                                      auto mine = stand->deps();
                                      mine.running = d.running;
                                      mine.publish_auth = d.publish_auth;
                                      // A write that does not stop when it is broken off.
                                      mine.put = [put = mine.put, seen, write_ms](
                                                     const std::string& db, const std::string& path,
                                                     const Json& v, FbAuth& a, const AbortFn& abort) {
                                          seen->writing = true;
                                          std::this_thread::sleep_for(std::chrono::milliseconds(write_ms));
                                          const bool taken = put(db, path, v, a, abort);
                                          seen->written = true;
                                          return taken;
                                      };
                                      d = mine;
                                  },
                                  2,
                                  {},
                                  {}, {}});
        start_webrtc_signaling();
        wait_until([&] { return seen->writing.load(); }, std::chrono::seconds(10));
        ASSERT_TRUE(seen->writing) << c.write_ms;
        quit_remote_access(std::chrono::seconds(3), [seen] {
            if (seen->written) seen->deleted_after_write = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ++seen->deleted;
        });
        EXPECT_GE(seen->deleted.load(), 1) << c.write_ms;
        EXPECT_FALSE(_signaling_running) << c.write_ms;
        wait_until([&] { return seen->written.load(); }, std::chrono::seconds(10));
        if (c.deleted_after_write) {
            wait_until([&] { return seen->deleted_after_write.load(); }, std::chrono::seconds(10));
            EXPECT_TRUE(seen->deleted_after_write) << c.write_ms;
        }
        std::lock_guard l(stand->m);
        EXPECT_EQ(stand->puts.size(), 1u) << c.write_ms;
    }
}

// Quit while the presence write would take longer than quit's whole wait (a database slow to
// answer, or a renewal of the token and a second request after a refusal): the write is broken
// off, and it takes a moment to end, as a transfer does. The deletion is sent once it has
// ended, so that the deletion is the last word, and is done before quit returns.
TEST_F(SignalingThread, QuitBreaksOffAPresenceWriteAndDeletesAfterIt) {
    config(Json{{"firebase", DB}, {"room_id", "abc"}});
    set_signaling_auth(nullptr);
    auto stand = std::make_shared<Stand>();
    stand->room = "abc";
    struct Seen {
        std::mutex m;
        std::vector<std::string> events;  // "write ended", "deleted", "quit returned", in order
        std::atomic<bool> writing{false}, broken_off{false};
        void add(const std::string& e) {
            std::lock_guard l(m);
            events.push_back(e);
        }
    };
    auto seen = std::make_shared<Seen>();
    set_signaling_test_hooks({[](std::string*) { return true; },
                              [stand, seen](SignalingDeps& d) {
                                  auto mine = stand->deps();
                                  mine.running = d.running;
                                  mine.publish_auth = d.publish_auth;
                                  mine.put = [seen](const std::string&, const std::string&, const Json&, FbAuth&,
                                                    const AbortFn& abort) {
                                      seen->writing = true;
                                      // Answered after 10 s unless broken off before.
                                      seen->broken_off = wait_until(abort, std::chrono::seconds(10));
                                      if (seen->broken_off) std::this_thread::sleep_for(std::chrono::milliseconds(500));
                                      seen->add("write ended");
                                      return !seen->broken_off;
                                  };
                                  d = mine;
                              },
                              2,
                              {},
                              {}});
    start_webrtc_signaling();
    wait_until([&] { return seen->writing.load(); }, std::chrono::seconds(10));
    ASSERT_TRUE(seen->writing);
    quit_remote_access(std::chrono::seconds(3), [seen] { seen->add("deleted"); });
    seen->add("quit returned");
    EXPECT_TRUE(seen->broken_off);
    EXPECT_FALSE(_signaling_running);
    wait_clear();
    std::lock_guard l(seen->m);
    EXPECT_EQ(seen->events, (std::vector<std::string>{"write ended", "deleted", "quit returned"}));
    // A write broken off by quit is no failure to report or to try again.
    for (const auto& line : drain_log()) EXPECT_EQ(line.find("presence"), std::string::npos) << line;
}

TEST_F(SignalingThread, QuitWithoutASignedInRunDeletesNothing) {
    set_signaling_auth(nullptr);
    _signaling_running = true;
    quit_remote_access(std::chrono::milliseconds(100));
    EXPECT_FALSE(_signaling_running);
}


// The records left behind by stale offers and by sessions that gave their place up are
// deleted on workers of their own: a database that never answers those deletions holds up
// no build. One write of 40 stale records and 5 fresh offers for 2 places: the 2 sessions
// that keep a place are built while every deletion still waits.
TEST_F(SignalingThread, DeletionsOfRecordsLeftBehindNeverStandBeforeABuild) {
    std::string missing;
    if (!webrtc_stack_available(&missing)) GTEST_SKIP() << "no WebRTC stack: " << missing;
    config(Json{{"firebase", DB}, {"room_id", "abc"}, {"stun_servers", Json::array()}});
    auto stand = std::make_shared<Stand>();
    stand->room = "abc";
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    Script script;
    for (int i = 0; i < 40; ++i) script.items.push_back(session(push_id(0, "stale" + std::to_string(1000000 + i)), offer("v=0")));
    std::vector<std::string> fresh;
    for (int i = 0; i < 5; ++i) {
        fresh.push_back(push_id(now_ms, "fresh" + std::to_string(1000000 + i)));
        script.items.push_back(session(fresh.back(), offer(PHONE_OFFER)));
    }
    script.items.push_back(StreamItem{StreamItemKind::batch_end, "", nullptr, ""});
    script.how = Script::hold;
    stand->scripts.push_back(std::move(script));
    struct Seen {
        std::atomic<bool> release{false};
        std::atomic<int> removals{0}, removed{0}, builds_while_held{0}, builds{0};
    };
    auto seen = std::make_shared<Seen>();
    set_signaling_test_hooks({[](std::string*) { return true; },
                              [stand, seen](SignalingDeps& d) {
                                  auto mine = stand->deps();
                                  mine.running = d.running;
                                  mine.now = d.now;
                                  mine.start_peer = d.start_peer;  // real sessions
                                  mine.hold_builds = d.hold_builds;
                                  mine.release_builds = d.release_builds;
                                  // The database never answers a deletion until the test says.
                                  mine.remove_records = [seen](const std::string&, const std::string&,
                                                               const std::vector<std::string>& ids, FbAuth&) {
                                      ++seen->removals;
                                      wait_until([&] { return seen->release.load(); }, std::chrono::seconds(30));
                                      seen->removed += static_cast<int>(ids.size());
                                  };
                                  d = mine;
                              },
                              2,
                              [seen] {
                                  ++seen->builds;
                                  if (!seen->release) ++seen->builds_while_held;
                              },
                              {},
                              2});
    start_webrtc_signaling();
    wait_until([&] { return seen->builds >= 2; }, std::chrono::seconds(20));
    EXPECT_EQ(seen->builds_while_held.load(), 2);
    EXPECT_EQ(seen->removed.load(), 0);
    EXPECT_LE(seen->removals.load(), static_cast<int>(DC_SWEEPS_AT_ONCE));
    seen->release = true;
    // 40 stale and 3 displaced records, together.
    wait_until([&] { return seen->removed >= 43; }, std::chrono::seconds(20));
    EXPECT_EQ(seen->removed.load(), 43);
    EXPECT_LE(seen->removals.load(), 43 / static_cast<int>(DC_SWEEP_BATCH) + 2 * static_cast<int>(DC_SWEEPS_AT_ONCE));
    EXPECT_EQ(seen->builds.load(), 2);
    _signaling_running = false;
    wait_clear();
}
