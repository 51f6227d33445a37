// The places of a signaling run's sessions: who gives a place up when every place is taken,
// who is never displaced, how displacements are logged, and the proof a session owes for
// its place, given while its first request is still being served. Sessions and the request
// handler are stand-ins; the idle deadline and a phone served beside idle strangers are in
// the end-to-end suite (tests/integration/test_remote_strangers.py).
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "remote/peer_session.h"
#include "remote/session_places.h"
#include "remote/webrtc_stack.h"
#include <gst/sdp/sdp.h>

using namespace pagora::remote;
using pagora::testing::wait_until;

namespace {

struct StandInSession : SessionPlace {
    explicit StandInSession(std::string name, bool approved = false) : name(std::move(name)) {
        if (approved) prove();
    }
    std::string tag() const override { return name; }
    void displace() override { displaced = true; }
    void abandon() override { abandoned = true; }
    asio::awaitable<void> close() override {
        closed = true;
        co_return;
    }
    std::string name;
    bool displaced = false, abandoned = false, closed = false;
};

using Sessions = std::vector<std::shared_ptr<StandInSession>>;

// `pattern`: one session per letter, oldest first; 'a' for an approved device's, 'c' for a
// stranger whose connection has come up (its first channel), 's' for one not connected yet.
Sessions fill(SessionRegistry& r, const std::string& pattern) {
    Sessions out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        out.push_back(std::make_shared<StandInSession>(std::string(1, pattern[i]) + std::to_string(i), pattern[i] == 'a'));
        if (pattern[i] == 'c') out.back()->start_deadline({}, std::chrono::seconds(20));
        EXPECT_TRUE(r.add(out.back()));
    }
    return out;
}

// A registry whose lines the test holds, and its clock unless it runs on a loop.
struct Places {
    std::vector<std::string> lines;
    SessionPlace::Clock::time_point clock{};
    SessionRegistry registry;
    explicit Places(std::size_t most, asio::io_context* io = nullptr,
                    SessionPlace::Clock::duration interval = DC_DROP_LOG_INTERVAL)
        : registry(options(most, io, interval)) {}
    SessionRegistry::Options options(std::size_t most, asio::io_context* io, SessionPlace::Clock::duration interval) {
        SessionRegistry::Options o;
        o.most = most;
        o.line_interval = interval;
        o.log = [this](const std::string& l) { lines.push_back(l); };
        if (!io) o.now = [this] { return clock; };
        o.io = io;
        return o;
    }
};

const std::string DISPLACED = "[WebRTC] 未承認のセッションを切断 (新しいセッションのため): ";

}  // namespace

// Places go by progress: a new offer takes the place of the session that has held its place
// longest without connecting; a stranger whose connection has come up gives way only when
// every place is connected, and an approved device never.
TEST(SessionPlaces, ANewOfferTakesTheOldestUnconnectedPlaceThenAConnectedStrangers) {
    struct Case {
        std::string held;  // the four places, oldest first
        bool taken;        // the new offer gets a place
        int displaced;     // which session gave its place up (-1: none)
    };
    const std::vector<Case> cases = {
        {"ss", true, -1},     // places free: nobody goes
        {"ssss", true, 0},    // the oldest
        {"asss", true, 1},    // approved devices are passed over
        {"aaas", true, 3},
        {"saaa", true, 0},
        {"csss", true, 1},    // so are strangers whose connection has come up
        {"ccsc", true, 2},
        {"cacs", true, 3},
        {"ccac", true, 0},    // every place connected: the oldest stranger
        {"acca", true, 1},
        {"aaaa", false, -1},  // every place an approved device's: refused
    };
    for (const auto& c : cases) {
        Places p(4);
        const Sessions held = fill(p.registry, c.held);
        auto fresh = std::make_shared<StandInSession>("new");
        EXPECT_EQ(p.registry.add(fresh), c.taken) << c.held;
        for (std::size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(held[i]->displaced, static_cast<int>(i) == c.displaced) << c.held << " session " << i;
            EXPECT_EQ(p.registry.holds(held[i].get()), static_cast<int>(i) != c.displaced) << c.held << " session " << i;
        }
        EXPECT_EQ(p.registry.size(), std::min<std::size_t>(4, c.held.size() + (c.taken ? 1 : 0))) << c.held;
        EXPECT_EQ(p.lines, c.displaced < 0 ? std::vector<std::string>{}
                                           : std::vector<std::string>{DISPLACED + held[c.displaced]->name})
            << c.held;
    }
}

TEST(SessionPlaces, StrangersOfferingOverAndOverNeverReachAPhonesPlaceOnceItIsProven) {
    Places p(4);
    Sessions held = fill(p.registry, "ssss");
    auto phone = std::make_shared<StandInSession>("phone");
    ASSERT_TRUE(p.registry.add(phone));
    phone->prove();  // its first request
    for (int i = 0; i < 20; ++i) {
        auto stranger = std::make_shared<StandInSession>("stranger");
        ASSERT_TRUE(p.registry.add(stranger));
        held.push_back(stranger);
    }
    EXPECT_FALSE(phone->displaced);
    std::size_t displaced = 0;
    for (const auto& s : held) displaced += s->displaced;
    EXPECT_EQ(displaced, held.size() - 3);
    EXPECT_EQ(p.registry.displaced(), displaced);
}

// A flood of offers (one database write of hundreds) costs a line or two per interval: the
// first displacement is named at once, the rest summed, and the sum is written when its
// interval is over, also when no further offer comes.
TEST(SessionPlaces, DisplacementsAreLoggedSummedPerInterval) {
    asio::io_context io;
    const auto interval = std::chrono::milliseconds(300);
    Places p(2, &io, interval);
    fill(p.registry, "ss");
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(p.registry.add(std::make_shared<StandInSession>("o" + std::to_string(i))));
    EXPECT_EQ(p.registry.displaced(), 200u);
    EXPECT_EQ(p.lines, std::vector<std::string>{DISPLACED + "s0"});
    // The sum comes when the interval is over, on the loop.
    for (int i = 0; i < 100 && p.lines.size() < 2; ++i) io.run_one_for(std::chrono::milliseconds(100));
    ASSERT_EQ(p.lines.size(), 2u);
    EXPECT_EQ(p.lines[1], DISPLACED + "199件");

    // One more after a quiet interval is named again.
    std::this_thread::sleep_for(interval);
    ASSERT_TRUE(p.registry.add(std::make_shared<StandInSession>("late")));
    ASSERT_EQ(p.lines.size(), 3u);
    EXPECT_EQ(p.lines[2], DISPLACED + "o198");
}

TEST(SessionPlaces, TheRunsCloseClosesSessionsThatGaveTheirPlaceUpToo) {
    asio::io_context io;
    Places p(2);
    const Sessions held = fill(p.registry, "sa");
    auto fresh = std::make_shared<StandInSession>("new");
    ASSERT_TRUE(p.registry.add(fresh));
    ASSERT_TRUE(held[0]->displaced);
    auto another = std::make_shared<StandInSession>("another");
    ASSERT_TRUE(p.registry.add(another));  // summed, written at the close
    asio::co_spawn(io, p.registry.close_all(), asio::detached);
    io.run();
    for (const auto& s : {held[0], held[1], fresh, another}) {
        EXPECT_TRUE(s->closed) << s->name;
        EXPECT_TRUE(s->abandoned) << s->name;
    }
    EXPECT_FALSE(p.registry.add(std::make_shared<StandInSession>("late")));
    EXPECT_EQ(p.lines, (std::vector<std::string>{DISPLACED + "s0", DISPLACED + "new"}));
}

// A first request whose handling takes longer than the session's time to prove itself (an
// uncached page of a large book, or a request queued behind other work): its token is found
// good at once, and from then on the session has proved itself, while the request is still
// being served. Its deadline is gone and no new offer takes its place.
TEST(SessionPlaces, AFirstRequestProvesTheSessionBeforeItsSlowHandlingEnds) {
    asio::io_context io;
    asio::thread_pool pool(2);
    auto gate = std::make_shared<LoopGate>(io);
    Places p(2);
    auto phone = std::make_shared<StandInSession>("phone");
    ASSERT_TRUE(p.registry.add(phone));
    ASSERT_TRUE(p.registry.add(std::make_shared<StandInSession>("stranger")));
    phone->start_deadline(p.clock, std::chrono::seconds(20));

    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> served{false};
    // The stand-in handler: the token check, then a page that takes as long as the test says.
    const RequestHandler handler = [&](std::string_view message, const std::function<void()>& approved) {
        EXPECT_EQ(message, "first request");
        approved();
        std::unique_lock lk(m);
        cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
        served = true;
        return DcHandled{"frame", true, "label"};
    };
    std::optional<DcHandled> answer;
    asio::co_spawn(io, handle_proving(pool, gate, phone, "first request", handler),
                   [&](std::exception_ptr, DcHandled h) { answer = std::move(h); });
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });

    // Everything below runs on the loop, as the session's own checks do.
    auto on_loop = [&](auto fn) {
        std::promise<decltype(fn())> result;
        asio::post(io, [&] { result.set_value(fn()); });
        return result.get_future().get();
    };
    const bool proved = wait_until([&] { return on_loop([&] { return phone->proven(); }); });
    EXPECT_TRUE(proved);
    EXPECT_FALSE(served);
    // Long past the 20 s: no deadline is left to end it, and newer offers pass it over.
    EXPECT_FALSE(on_loop([&] { return phone->deadline().has_value(); }));
    for (int i = 0; i < 3; ++i) {
        on_loop([&] { return p.registry.add(std::make_shared<StandInSession>("newer")); });
    }
    EXPECT_FALSE(phone->displaced);
    EXPECT_TRUE(on_loop([&] { return p.registry.holds(phone.get()); }));

    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    wait_until([&] { return on_loop([&] { return answer.has_value(); }); });
    work.reset();
    gate->close();
    loop.join();
    pool.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->frame, "frame");
}

namespace {

// Starts a session as the signaling run does (its start posted on the loop), and notes it
// as built when its turn comes while it still holds a place; `turns` notes every turn.
void start(asio::io_context& io, SessionRegistry& r, std::shared_ptr<StandInSession> s, std::vector<std::string>& built,
           int* turns = nullptr) {
    r.hold_builds();
    asio::co_spawn(
        io,
        [&r, s, &built, turns]() -> asio::awaitable<void> {
            if (!r.add(s)) co_return;
            const bool holds = co_await r.build_turn(*s);
            if (turns) ++*turns;
            EXPECT_EQ(holds, r.holds(s.get()));
            if (holds) built.push_back(s->name);
        },
        asio::detached);
}

}  // namespace

// Offers written together: the stream hands them on as it reads them, with the loop free to
// run between two reads. However the write is split, a build waits for its last session, so
// that only the sessions that keep a place are built; a later write waits for its own end.
TEST(SessionPlaces, OffersWrittenTogetherAreAllPlacedBeforeAnyIsBuilt) {
    for (const std::size_t pieces : {1, 2, 5}) {
        SCOPED_TRACE(pieces);
        asio::io_context io;
        Places p(2, &io);
        std::vector<std::string> built;
        const auto loop_turn = [&io] {
            io.restart();
            io.poll();
        };
        for (int i = 0; i < 10; ++i) {
            start(io, p.registry, std::make_shared<StandInSession>("w" + std::to_string(i)), built);
            if ((i + 1) % (10 / pieces) == 0) loop_turn();
            EXPECT_TRUE(built.empty());
        }
        p.registry.release_builds();
        loop_turn();
        EXPECT_EQ(built, (std::vector<std::string>{"w8", "w9"}));
        // The next write, one offer, waits for its own end only.
        built.clear();
        start(io, p.registry, std::make_shared<StandInSession>("later"), built);
        loop_turn();
        EXPECT_TRUE(built.empty());
        p.registry.release_builds();
        loop_turn();
        EXPECT_EQ(built, (std::vector<std::string>{"later"}));
        EXPECT_EQ(p.registry.size(), 2u);
    }
}

// A write whose end never comes (its stream broke off, say) holds builds for a short while
// only; the run's close lets every waiting build go at once, which then finds its session
// closed.
TEST(SessionPlaces, AHoldEndsByItselfAndAtTheRunsClose) {
    struct Case {
        const char* name;
        bool close;
    };
    for (const Case c : {Case{"no end comes", false}, Case{"the run closes", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        SessionRegistry::Options o;
        o.io = &io;
        o.log = [](const std::string&) {};
        o.longest_hold = c.close ? std::chrono::hours(1) : std::chrono::milliseconds(200);
        SessionRegistry r(o);
        std::vector<std::string> built;
        int turns = 0;
        auto s = std::make_shared<StandInSession>("s");
        start(io, r, s, built, &turns);
        if (c.close) {
            io.poll();
            EXPECT_EQ(turns, 0);
            asio::co_spawn(io, r.close_all(), asio::detached);
        }
        io.run_for(std::chrono::seconds(60));
        EXPECT_EQ(turns, 1);
        EXPECT_EQ(s->closed, c.close);
        EXPECT_EQ(built, c.close ? std::vector<std::string>{} : std::vector<std::string>{"s"});
    }
}

// A session that gives its place up while it waits for its build leaves at once, not when
// the write's hold ends: it holds nothing for the rest of the flood.
TEST(SessionPlaces, ASessionDisplacedWhileItWaitsForItsBuildLeavesAtOnce) {
    asio::io_context io;
    SessionRegistry::Options o;
    o.io = &io;
    o.most = 1;
    o.log = [](const std::string&) {};
    o.longest_hold = std::chrono::hours(1);
    SessionRegistry r(o);
    std::vector<std::string> built;
    int turns = 0;
    auto first = std::make_shared<StandInSession>("first");
    start(io, r, first, built, &turns);
    io.restart();
    io.poll();
    EXPECT_EQ(turns, 0);  // held: the write's last offer has not come
    start(io, r, std::make_shared<StandInSession>("second"), built, &turns);
    io.restart();
    io.poll();
    EXPECT_TRUE(first->displaced);
    EXPECT_EQ(turns, 1);  // the first left its wait, not built
    EXPECT_TRUE(built.empty());
    r.release_builds();
    io.restart();
    io.poll();
    EXPECT_EQ(built, std::vector<std::string>{"second"});
}

// At most `most_starting` sessions are started at once, the others wait their turn in the
// order they came; one that gives its place up while it waits leaves the line at once, and
// the line moves on as sessions are started, give their place up or close.
TEST(SessionPlaces, SessionsAreStartedAFewAtATimeInTheOrderTheyCame) {
    asio::io_context io;
    SessionRegistry::Options o;
    o.io = &io;
    o.most = 4;
    o.most_starting = 2;
    o.log = [](const std::string&) {};
    SessionRegistry r(o);
    std::vector<std::string> turned;
    std::map<std::string, bool> got;
    const auto ask = [&](const std::shared_ptr<StandInSession>& s) {
        ASSERT_TRUE(r.add(s));
        asio::co_spawn(
            io,
            [&r, &turned, &got, s]() -> asio::awaitable<void> {
                const bool turn = co_await r.start_turn(*s);
                got[s->name] = turn;
                if (turn) turned.push_back(s->name);
            },
            asio::detached);
        io.restart();
        io.poll();
    };
    Sessions s;
    for (const char* name : {"s0", "s1", "s2", "s3"}) {
        s.push_back(std::make_shared<StandInSession>(name));
        ask(s.back());
    }
    EXPECT_EQ(turned, (std::vector<std::string>{"s0", "s1"}));
    EXPECT_EQ(r.starting(), 2u);
    // A new offer displaces the oldest unconnected session, s0, which was being started: its
    // turn goes to s2. The new one waits behind s3.
    s.push_back(std::make_shared<StandInSession>("s4"));
    ask(s.back());
    EXPECT_TRUE(s[0]->displaced);
    EXPECT_EQ(turned, (std::vector<std::string>{"s0", "s1", "s2"}));
    // s1 is started (its answer written): s3 next.
    r.started(*s[1]);
    io.restart();
    io.poll();
    EXPECT_EQ(turned, (std::vector<std::string>{"s0", "s1", "s2", "s3"}));
    // s1 and s2 connect; s5 displaces s3, which was being started, and s4 gets the turn.
    s[1]->start_deadline({}, std::chrono::seconds(20));
    s[2]->start_deadline({}, std::chrono::seconds(20));
    s.push_back(std::make_shared<StandInSession>("s5"));
    ask(s.back());
    EXPECT_TRUE(s[3]->displaced);
    EXPECT_EQ(turned.back(), "s4");
    // s6 displaces s4 (the oldest unconnected), and s5 gets the turn; the close of s2, which
    // was never told it was started, gives s6 its turn.
    s.push_back(std::make_shared<StandInSession>("s6"));
    ask(s.back());
    EXPECT_TRUE(s[4]->displaced);
    EXPECT_EQ(turned.back(), "s5");
    EXPECT_EQ(r.starting(), 2u);  // s2 (never told it was started) and s5
    r.remove(s[2].get());
    io.restart();
    io.poll();
    EXPECT_EQ(turned.back(), "s6");
    EXPECT_EQ(got.size(), 7u);
    // The run's close lets nothing wait.
    auto late = std::make_shared<StandInSession>("late");
    s[6]->start_deadline({}, std::chrono::seconds(20));
    ask(late);
    EXPECT_EQ(got.count("late"), 0u);
    asio::co_spawn(io, r.close_all(), asio::detached);
    io.restart();
    io.run_for(std::chrono::seconds(5));
    EXPECT_FALSE(got.at("late"));
}

// Lines of one kind that a flood causes: a few named as they come, the rest counted and the
// count written when the interval is over, one line an interval while the flood lasts.
TEST(SessionPlaces, LinesAreNamedAFewAtATimeThenSummed) {
    std::vector<std::string> lines;
    SummedLines::Clock::time_point clock{};
    SummedLines::Options o;
    o.named = 3;
    o.interval = std::chrono::seconds(10);
    o.log = [&](const std::string& l) { lines.push_back(l); };
    o.now = [&] { return clock; };
    SummedLines sum(o, [](std::size_t n, const std::string& last) { return std::to_string(n) + " after " + last; });
    for (int i = 0; i < 10; ++i) sum.add("line " + std::to_string(i));
    EXPECT_EQ(lines, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
    clock += std::chrono::seconds(10);
    sum.add("line 10");  // the interval is over: its count, and the flood goes on counted
    EXPECT_EQ(lines, (std::vector<std::string>{"line 0", "line 1", "line 2", "7 after line 9"}));
    // One line an interval while it lasts.
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 50; ++i) sum.add("more");
        clock += std::chrono::seconds(10);
        sum.flush();
    }
    EXPECT_EQ(lines.size(), 4u + 3u);
    EXPECT_EQ(lines[4], "51 after more");
    // After a quiet interval the next lines are named again.
    clock += std::chrono::seconds(11);
    sum.add("phone");
    EXPECT_EQ(lines.back(), "phone");
    EXPECT_EQ(sum.total(), 10u + 1u + 150u + 1u);
}

namespace {

// A data channel's offer as a phone writes it (aiortc's form), and the same with one part
// taken out or spoiled.
const std::string OFFER =
    "v=0\r\no=- 3912345678 3912345678 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\nm=application 9 DTLS/SCTP 5000\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\na=max-message-size:65536\r\n"
    "a=candidate:1 1 UDP 2130706431 198.18.0.2 40000 typ host\r\na=end-of-candidates\r\n"
    "a=ice-ufrag:Wq3x\r\na=ice-pwd:9b1Zs0cKq8mT4yHf2rVn7p\r\n"
    "a=fingerprint:sha-256 "
    "6D:1A:3F:52:0B:9C:E4:11:87:20:A5:6E:4C:D3:F0:29:B8:75:13:6A:C2:9E:04:DF:58:31:7B:AA:E6:0F:94:C5\r\n"
    "a=setup:actpass\r\n";

std::string without(const std::string& sdp, const std::string& line_start) {
    std::string out;
    std::size_t at = 0;
    while (at < sdp.size()) {
        const std::size_t end = sdp.find("\r\n", at);
        const std::string line = sdp.substr(at, end - at);
        if (line.rfind(line_start, 0) != 0) out += line + "\r\n";
        at = end + 2;
    }
    return out;
}

struct StepListener : StackListener {
    void on_step(StackStep, std::string e, Description) override {
        done = true;
        error = std::move(e);
    }
    void on_gathering(GstWebRTCICEGatheringState) override {}
    void on_connection_state(GstWebRTCPeerConnectionState) override {}
    void on_bus_error(const std::string&, const std::string&) override {}
    void on_channel(int, GstRef<GstWebRTCDataChannel>) override {}
    void on_message(int, std::string) override {}
    void on_dropped(std::size_t) override {}
    void on_channel_closed(int) override {}
    void on_low(int) override {}
    bool done = false;
    std::string error;
};

// What the stack itself says of `sdp` as a remote offer: "" when it takes it.
std::string stack_says(const std::string& sdp) {
    GstSDPMessage* parsed = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &parsed) != GST_SDP_OK || !parsed) {
        if (parsed) gst_sdp_message_free(parsed);
        return "unparsable";
    }
    asio::io_context io;
    auto gate = std::make_shared<LoopGate>(io);
    auto listener = std::make_shared<StepListener>();
    PeerConnection conn(StackIceConfig{}, gate, listener);
    const Description offer = hold_description(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, parsed));
    conn.emit(StackStep::remote_set, offer.get());
    auto work = asio::make_work_guard(io);
    for (int i = 0; i < 100 && !listener->done; ++i) io.run_one_for(std::chrono::milliseconds(100));
    gate->close();
    conn.stop({});
    return listener->done ? listener->error : "no reply";
}

}  // namespace

// An offer the stack would refuse takes no place: it is found before the place is taken.
// The check refuses only what the stack refuses too (each case is put to a real webrtcbin).
TEST(SessionPlaces, AnOfferTheStackRefusesIsFoundBeforeItTakesAPlace) {
    std::string missing;
    if (!webrtc_stack_available(&missing)) GTEST_SKIP() << "no WebRTC stack: " << missing;
    EXPECT_EQ(offer_refusal(OFFER), std::nullopt);
    EXPECT_EQ(stack_says(OFFER), "");
    std::string session_level = without(without(OFFER, "a=fingerprint"), "a=setup");
    session_level.insert(session_level.find("m=application"),
                         "a=setup:actpass\r\n" + OFFER.substr(OFFER.find("a=fingerprint"), OFFER.find("a=setup") - OFFER.find("a=fingerprint")));
    EXPECT_EQ(offer_refusal(session_level), std::nullopt) << session_level;
    struct Case {
        const char* name;
        std::string sdp;
        bool stack_refuses;  // else the stack answers it with no media: no channel can come
    };
    std::string holdconn = OFFER;
    holdconn.replace(holdconn.find("actpass"), 7, "holdconn");
    const std::vector<Case> refused = {
        {"not an offer", "not an offer", false},
        {"no media", without(OFFER, "m="), false},
        {"no mid", without(OFFER, "a=mid"), true},
        {"no ICE user", without(OFFER, "a=ice-ufrag"), true},
        {"no ICE password", without(OFFER, "a=ice-pwd"), true},
        {"no fingerprint", without(OFFER, "a=fingerprint"), true},
        {"no setup role", without(OFFER, "a=setup"), true},
        {"holdconn", holdconn, true},
    };
    for (const auto& c : refused) {
        EXPECT_TRUE(offer_refusal(c.sdp).has_value()) << c.name;
        if (c.stack_refuses) {
            EXPECT_NE(stack_says(c.sdp), "") << c.name;
        }
    }
}

// The records to delete wait in a bounded queue and go together, a few requests at a time:
// one already queued is not queued twice, one beyond the bound is left behind (to be found
// stale later) unless it is to be kept, and the run's end sends nothing more.
TEST(SessionPlaces, RecordsToDeleteGoTogetherWithinTheirBound) {
    asio::io_context io;
    asio::thread_pool pool(2);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::vector<std::string>> requests;
    RecordSweeper::Options o;
    o.most_queued = 4;
    o.batch = 3;
    o.at_once = 1;
    RecordSweeper sweeper(
        io, pool,
        [&](const std::vector<std::string>& ids, pagora::clients::FbAuth&) {
            std::unique_lock lk(m);
            requests.push_back(ids);
            cv.wait_for(lk, std::chrono::seconds(30), [&] { return release; });
        },
        o);
    auto auth = std::make_shared<pagora::clients::FbAuth>("key", "token");
    EXPECT_TRUE(sweeper.sweep("a", auth));  // sent at once, and held by the database
    for (const char* id : {"b", "c", "d", "e"}) EXPECT_TRUE(sweeper.sweep(id, auth)) << id;
    EXPECT_FALSE(sweeper.sweep("c", auth));        // queued already
    EXPECT_FALSE(sweeper.sweep("f", auth));        // beyond the bound: left behind
    EXPECT_TRUE(sweeper.sweep("g", auth, true));   // a served session's record: kept
    EXPECT_EQ(sweeper.left_behind(), 1u);
    EXPECT_EQ(sweeper.pending(), 6u);
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    auto work = asio::make_work_guard(io);
    for (int i = 0; i < 100 && sweeper.pending() > 0; ++i) io.run_one_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sweeper.pending(), 0u);
    EXPECT_EQ(requests, (std::vector<std::vector<std::string>>{{"a"}, {"b", "c", "d"}, {"e", "g"}}));
    // Once deleted, the same record may be handed over again (a later stream found it stale).
    EXPECT_TRUE(sweeper.sweep("a", auth));
    for (int i = 0; i < 100 && sweeper.pending() > 0; ++i) io.run_one_for(std::chrono::milliseconds(100));
    EXPECT_EQ(requests.size(), 4u);
    // The run's end: nothing more.
    sweeper.close();
    EXPECT_FALSE(sweeper.sweep("h", auth));
    work.reset();
    pool.join();
}
