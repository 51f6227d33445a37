// The channel layer of a peer session against stand-in senders: its per-session budgets
// (places, waiting requests, queued answers, the stack's buffer summed over channels), its
// pacing and its failures, without a WebRTC stack.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "remote/dc_channels.h"

using namespace pagora::remote;

namespace {

// A channel's sending side: what it was handed, how much the "stack" holds, and whether it
// refuses.
struct StandInSender : ChannelSender {
    struct State {
        std::vector<std::string> sent;
        std::size_t buffered = 0;
        bool refuse = false;
    };
    explicit StandInSender(State& s) : s(s) {}
    std::size_t buffered_amount() override { return s.buffered; }
    bool send(std::string message, std::string& error) override {
        if (s.refuse) {
            error = "refused by the stand-in";
            return false;
        }
        s.buffered += message.size();
        s.sent.push_back(std::move(message));
        return true;
    }
    State& s;
};

struct Rig {
    std::map<int, StandInSender::State> senders;
    struct Request {
        int channel;
        std::string message;
        std::optional<ChannelLayer::Ticket> ticket;
    };
    std::deque<Request> handled;  // started, not answered yet
    std::vector<int> closed_by_layer;
    int floods = 0;
    std::string flood_reason;
    std::vector<std::string> lines;
    std::vector<std::pair<bool, std::string>> ends;
    int retries = 0;
    std::chrono::steady_clock::time_point clock{};
    std::shared_ptr<ChannelLayer> layer;

    // A proven session (its device sent an approved request) unless `stranger`.
    explicit Rig(ChannelLimits limits = {}, bool stranger = false) {
        ChannelLayer::Hooks h;
        h.handle = [this](int ch, std::string m, ChannelLayer::Ticket t) {
            handled.push_back({ch, std::move(m), std::move(t)});
        };
        h.close_channel = [this](int ch) { closed_by_layer.push_back(ch); };
        h.flooded = [this](const std::string& why) {
            ++floods;
            flood_reason = why;
        };
        h.retry_later = [this] { ++retries; };
        h.log = [this](const std::string& l) { lines.push_back(l); };
        h.now = [this] { return clock; };
        layer = ChannelLayer::make("sess1234", h, limits);
        if (!stranger) layer->prove();
    }
    bool open(int ch) { return layer->add(ch, std::make_unique<StandInSender>(senders[ch])); }
    // Answers the oldest started request with `parts` messages of `size` bytes.
    void answer_oldest(int parts = 1, std::size_t size = 10) {
        Request r = std::move(handled.front());
        handled.pop_front();
        layer->answer(std::move(*r.ticket), std::vector<std::string>(parts, std::string(size, 'x')),
                      [this](bool ok, const std::string& e) { ends.emplace_back(ok, e); });
    }
    std::size_t started_on(int ch) const {
        std::size_t n = 0;
        for (const auto& r : handled) n += r.channel == ch;
        return n;
    }
};

// One request served at a time and one waiting, so that the rest are dropped; past 500
// drops a flood.
ChannelLimits dropping_limits() {
    ChannelLimits limits;
    limits.max_busy = 1;
    limits.max_waiting = 1;
    limits.max_drops = 500;
    return limits;
}

TEST(ChannelLayer, PlacesAndWaitingRequestsAreCountedPerSessionNotPerChannel) {
    ChannelLimits limits;
    limits.max_busy = 4;
    limits.max_waiting = 6;
    Rig rig(limits);
    for (int ch = 0; ch < 3; ++ch) ASSERT_TRUE(rig.open(ch));
    for (int i = 0; i < 10; ++i)
        for (int ch = 0; ch < 3; ++ch) rig.layer->message(ch, "req");
    // 30 requests over three channels: 4 handled, 6 waiting, the other 20 dropped.
    EXPECT_EQ(rig.handled.size(), 4u);
    EXPECT_EQ(rig.layer->busy(), 4);
    EXPECT_EQ(rig.layer->waiting(), 6u);
    EXPECT_EQ(rig.layer->dropped(), 20u);

    // Answers give places back; waiting requests start in turn over the channels.
    std::map<int, int> started;
    for (int i = 0; i < 10; ++i) {
        ++started[rig.handled.front().channel];
        rig.answer_oldest();
    }
    EXPECT_EQ(rig.layer->busy(), 0);
    EXPECT_EQ(rig.layer->waiting(), 0u);
    for (int ch = 0; ch < 3; ++ch) EXPECT_GE(started[ch], 3) << ch;
    EXPECT_EQ(rig.ends.size(), 10u);
}

TEST(ChannelLayer, DropsAreLoggedSummedPerIntervalAndTooManyEndTheSession) {
    Rig rig(dropping_limits());
    ASSERT_TRUE(rig.open(0));
    ASSERT_TRUE(rig.open(1));
    rig.lines.clear();
    for (int i = 0; i < 300; ++i) rig.layer->message(0, "x");
    // One line at the first drop; the rest are summed until the interval has passed.
    ASSERT_EQ(rig.lines.size(), 1u);
    EXPECT_NE(rig.lines[0].find("sess1234: too many requests waiting; 1 dropped"), std::string::npos) << rig.lines[0];
    rig.clock += DC_DROP_LOG_INTERVAL;
    rig.layer->message(1, "x");  // the sum is the session's, whichever channel
    ASSERT_EQ(rig.lines.size(), 2u);
    EXPECT_NE(rig.lines[1].find("298 dropped"), std::string::npos) << rig.lines[1];
    EXPECT_EQ(rig.floods, 0);

    // Past the hard limit within one interval the session ends, once.
    for (int i = 0; i < 600; ++i) rig.layer->message(i % 2, "x");
    EXPECT_EQ(rig.floods, 1);
    EXPECT_EQ(rig.flood_reason, "more than 500 requests dropped within 10 s");
    EXPECT_LE(rig.lines.size(), 3u);
    EXPECT_NE(rig.lines.back().find("session closed"), std::string::npos) << rig.lines.back();
    // What was summed since the last line is written when the session ends.
    rig.layer->close();
    EXPECT_NE(rig.lines.back().find("dropped"), std::string::npos) << rig.lines.back();
}

// Drops are the session's however the device spreads them: over every channel it holds, or
// over channels it opens, floods and closes in turn.
TEST(ChannelLayer, TheFloodLimitCountsTheSessionsDropsAcrossChannels) {
    struct Case {
        const char* name;
        bool cycle;  // open, flood, close, over and over; else all channels at once
    };
    for (const Case c : {Case{"spread", false}, Case{"cycled", true}}) {
        ChannelLimits limits;
        limits.max_busy = 1;
        limits.max_waiting = 1;
        limits.max_drops = 1000;
        limits.max_open_burst = 1000;
        Rig rig(limits);
        int channel = 0;
        if (!c.cycle) {
            for (; channel < 8; ++channel) ASSERT_TRUE(rig.open(channel)) << c.name;
        }
        for (int round = 0; round < 50 && rig.floods == 0; ++round) {
            if (c.cycle) {
                ASSERT_TRUE(rig.open(channel)) << c.name;
            }
            for (int i = 0; i < 100; ++i) rig.layer->message(c.cycle ? channel : i % 8, "x");
            if (c.cycle) rig.layer->closed(channel++);
        }
        EXPECT_EQ(rig.floods, 1) << c.name;
        EXPECT_LE(rig.layer->dropped(), 1100u) << c.name;
        EXPECT_LE(rig.lines.size(), 12u) << c.name;
    }
}

TEST(ChannelLayer, MessagesDroppedOnTheirWayCountTowardTheSessionsLimit) {
    ChannelLimits limits;
    limits.max_drops = 100;
    Rig rig(limits);
    ASSERT_TRUE(rig.open(0));
    rig.layer->dropped_before(60);
    EXPECT_EQ(rig.layer->dropped(), 60u);
    EXPECT_EQ(rig.floods, 0);
    rig.layer->dropped_before(60);
    EXPECT_EQ(rig.floods, 1);
}

TEST(ChannelLayer, RequestsBeyondTheSessionsRateAreDropped) {
    ChannelLimits limits;
    limits.max_rate = 10;
    limits.max_burst = 30;
    limits.max_busy = 1000;
    limits.max_waiting = 1000;
    Rig rig(limits);
    ASSERT_TRUE(rig.open(0));
    ASSERT_TRUE(rig.open(1));  // a second channel gets no allowance of its own
    for (int i = 0; i < 20; ++i) rig.layer->message(0, "r");
    for (int i = 0; i < 20; ++i) rig.layer->message(1, "r");
    EXPECT_EQ(rig.handled.size(), 30u);
    EXPECT_EQ(rig.layer->dropped(), 10u);
    rig.clock += std::chrono::milliseconds(500);  // five more
    for (int i = 0; i < 10; ++i) rig.layer->message(0, "r");
    EXPECT_EQ(rig.handled.size(), 35u);
    rig.clock += std::chrono::seconds(60);  // refilled up to the burst, not beyond
    for (int i = 0; i < 40; ++i) rig.layer->message(1, "r");
    EXPECT_EQ(rig.handled.size(), 65u);
}

TEST(ChannelLayer, HandingOverPausesOnTheStacksBufferSummedOverChannels) {
    ChannelLimits limits;
    limits.send_high = 100;
    limits.send_low = 40;
    Rig rig(limits);
    for (int ch = 0; ch < 3; ++ch) ASSERT_TRUE(rig.open(ch));
    rig.layer->message(0, "a");
    rig.layer->message(1, "b");
    rig.senders[2].buffered = 100;  // the stack is full
    rig.answer_oldest(10, 10);
    rig.answer_oldest(10, 10);
    EXPECT_TRUE(rig.senders[0].sent.empty());
    EXPECT_EQ(rig.layer->queued_bytes(), 200u);
    EXPECT_EQ(rig.retries, 0);  // channel 2 is above its low mark and will report it

    // It drains: the two answers share what the stack takes, one message each in turn.
    rig.senders[2].buffered = 0;
    rig.layer->pump();
    EXPECT_EQ(rig.senders[0].sent.size(), 5u);
    EXPECT_EQ(rig.senders[1].sent.size(), 5u);
    EXPECT_EQ(rig.layer->queued_bytes(), 100u);

    // 105 bytes held with no channel above its low mark: none will report one, so the layer
    // asks to be pumped again by itself.
    for (int ch = 0; ch < 3; ++ch) rig.senders[ch].buffered = 35;
    rig.layer->pump();
    EXPECT_EQ(rig.retries, 1);
    for (int i = 0; i < 10 && rig.ends.size() < 2; ++i) {
        for (int ch = 0; ch < 3; ++ch) rig.senders[ch].buffered = 0;
        rig.layer->pump();
    }
    EXPECT_EQ(rig.ends.size(), 2u);
    EXPECT_EQ(rig.layer->queued_bytes(), 0u);
    EXPECT_EQ(rig.layer->busy(), 0);
}

TEST(ChannelLayer, QueuedAnswerBytesHoldBackNewRequests) {
    ChannelLimits limits;
    limits.send_high = 10;  // the stack takes one message, then stays full
    limits.max_queued_bytes = 250;
    Rig rig(limits);
    ASSERT_TRUE(rig.open(0));
    for (int i = 0; i < 5; ++i) rig.layer->message(0, "page");
    EXPECT_EQ(rig.handled.size(), 5u);
    for (int i = 0; i < 3; ++i) rig.answer_oldest(10, 10);  // 300 bytes, 10 of them sent
    rig.layer->message(0, "page");
    EXPECT_EQ(rig.handled.size(), 2u);  // the new request waits: 290 bytes are queued
    EXPECT_EQ(rig.layer->waiting(), 1u);
    rig.senders[0].buffered = 0;
    for (int i = 0; i < 10; ++i) {
        rig.layer->pump();
        rig.senders[0].buffered = 0;
    }
    EXPECT_EQ(rig.layer->waiting(), 0u);
    EXPECT_EQ(rig.handled.size(), 3u);
}

TEST(ChannelLayer, ARefusedSendEndsThatAnswerAndGivesItsPlaceBack) {
    Rig rig;
    ASSERT_TRUE(rig.open(0));
    rig.layer->message(0, "a");
    rig.senders[0].refuse = true;
    rig.answer_oldest(3, 10);
    ASSERT_EQ(rig.ends.size(), 1u);
    EXPECT_FALSE(rig.ends[0].first);
    EXPECT_EQ(rig.ends[0].second, "refused by the stand-in");
    EXPECT_EQ(rig.layer->busy(), 0);
    EXPECT_EQ(rig.layer->queued_bytes(), 0u);
}

TEST(ChannelLayer, ChannelsBeyondTheCapAreRefusedAndAClosedChannelGivesEverythingBack) {
    ChannelLimits limits;
    limits.max_channels = 2;
    limits.send_high = 5;
    Rig rig(limits);
    EXPECT_TRUE(rig.open(0));
    EXPECT_TRUE(rig.open(1));
    EXPECT_FALSE(rig.open(2));
    EXPECT_EQ(rig.closed_by_layer, std::vector<int>{2});  // the session closes it
    for (int i = 0; i < 20; ++i) rig.layer->message(0, "r");
    rig.layer->message(2, "ignored");  // a refused channel's messages are not read
    EXPECT_EQ(rig.started_on(2), 0u);
    rig.answer_oldest(4, 10);  // one message sent, the rest queued
    rig.layer->closed(0);
    EXPECT_EQ(rig.layer->waiting(), 0u);
    EXPECT_EQ(rig.layer->queued_bytes(), 0u);
    rig.handled.clear();  // their tickets come back
    EXPECT_EQ(rig.layer->busy(), 0);
    EXPECT_EQ(rig.layer->open_channels(), 1u);
    EXPECT_TRUE(rig.open(2));  // a place is free again

    rig.layer->close();
    rig.layer->message(1, "after");
    EXPECT_TRUE(rig.handled.empty());
    EXPECT_FALSE(rig.open(3));
}

// A device that opens and closes channels over and over: opens beyond the rate are refused,
// past the most a session may open it ends (the stack keeps something of every channel until
// the connection goes), and the log stays a few lines however many it opens.
TEST(ChannelLayer, ChannelOpensAreLimitedInRateAndInAllAndTheirLinesAreBounded) {
    ChannelLimits limits;
    limits.max_open_rate = 1;
    limits.max_open_burst = 16;
    limits.max_opens = 40;
    limits.logged_opens = 4;
    Rig rig(limits);
    int taken = 0;
    for (int ch = 0; ch < 30; ++ch) {
        if (rig.open(ch)) {
            ++taken;
            rig.layer->closed(ch);
        }
    }
    EXPECT_EQ(taken, 16);
    EXPECT_EQ(rig.closed_by_layer.size(), 14u);
    EXPECT_EQ(rig.layer->dropped(), 14u);
    EXPECT_EQ(rig.layer->open_channels(), 0u);
    rig.clock += std::chrono::seconds(3);  // three more
    for (int ch = 30; ch < 40; ++ch) taken += rig.open(ch) ? 1 : 0;
    EXPECT_EQ(taken, 19);
    EXPECT_EQ(rig.floods, 0);
    // Only channels announced one by one get their device's line.
    EXPECT_FALSE(rig.layer->take_device_line(39));

    rig.clock += std::chrono::seconds(10);
    EXPECT_FALSE(rig.open(40));  // the 41st
    EXPECT_EQ(rig.floods, 1);
    EXPECT_EQ(rig.flood_reason, "more than 40 channels opened");
    std::size_t opened_lines = 0, refused_lines = 0;
    for (const auto& l : rig.lines) {
        opened_lines += l.find("P2P接続確立") != std::string::npos;
        refused_lines += l.find("channels refused") != std::string::npos;
    }
    EXPECT_EQ(opened_lines, 5u) << "four one by one, then one sum";
    EXPECT_EQ(refused_lines, 1u);
    EXPECT_LE(rig.lines.size(), 8u);
    EXPECT_NE(rig.lines.back().find("more than 40 channels opened; session closed"), std::string::npos) << rig.lines.back();
}

// A stranger's requests share one small budget, whichever of its channels they come on.
TEST(ChannelLayer, AStrangersSessionIsServedAHandfulAtATimeOverAllItsChannelsUntilItProvesItself) {
    ChannelLimits limits;
    limits.stranger.max_messages = 10000;  // the budget in all is the next tests'
    Rig rig(limits, /*stranger=*/true);
    const StrangerLimits stranger;
    ASSERT_TRUE(rig.open(0));
    ASSERT_TRUE(rig.open(1));
    for (int i = 0; i < 5; ++i) rig.layer->message(1, "on the second channel");
    for (int i = 0; i < 500; ++i) rig.layer->message(0, "r");
    EXPECT_EQ(rig.layer->busy(), stranger.max_busy);
    EXPECT_EQ(rig.started_on(1), 2u);
    EXPECT_EQ(rig.layer->waiting(), DC_MAX_WAITING);
    EXPECT_EQ(rig.layer->dropped(), 505 - DC_MAX_WAITING - stranger.max_busy);
    // Past its burst, a stranger's requests come at its own lower rate.
    while (!rig.handled.empty()) rig.answer_oldest();
    const std::size_t dropped = rig.layer->dropped();
    rig.clock += std::chrono::seconds(1);
    for (int i = 0; i < 100; ++i) rig.layer->message(0, "r");
    EXPECT_EQ(rig.layer->dropped() - dropped, 100u - static_cast<std::size_t>(stranger.max_rate));

    // The first approved request: the full budgets from then on.
    rig.layer->prove();
    EXPECT_TRUE(rig.layer->proven());
    EXPECT_EQ(rig.layer->busy(), DC_MAX_BUSY);
}

// A phone may keep its first channel for something else (or leave it idle) and ask on
// another: a session not yet proved is served on whichever channel asks, at once.
TEST(ChannelLayer, AStrangersRequestOnItsSecondChannelIsServedAtOnceBesideAnIdleFirst) {
    for (const bool first_closes : {false, true}) {
        Rig rig({}, /*stranger=*/true);
        ASSERT_TRUE(rig.open(0));
        ASSERT_TRUE(rig.open(1));
        if (first_closes) rig.layer->closed(0);
        rig.layer->message(1, "status");
        EXPECT_EQ(rig.started_on(1), 1u) << first_closes;
    }
}

// However long an approved device reads, no count that only grows ends its session: its
// drops count per interval and its channel openings in rate (in all only past a bound far
// above a day of reading). A stranger's count in all.
TEST(ChannelLayer, AnApprovedDevicesDropsAndChannelOpensOverALongTimeNeverEndItsSessionAStrangersDo) {
    struct Case {
        const char* name;
        bool proven;
        bool floods;
    };
    for (const Case c : {Case{"approved", true, false}, Case{"stranger", false, true}}) {
        // Drops: 400 every 10 s for 1,000 s (40,000 in all); the hard limit is 500.
        ChannelLimits limits = dropping_limits();
        limits.stranger.max_drops = 500;
        limits.stranger.max_messages = 1u << 30;
        Rig rig(limits, !c.proven);
        ASSERT_TRUE(rig.open(0));
        for (int interval = 0; interval < 100 && rig.floods == 0; ++interval) {
            for (int i = 0; i < 400; ++i) rig.layer->message(0, "x");
            rig.clock += DC_DROP_LOG_INTERVAL;
        }
        EXPECT_EQ(rig.floods, c.floods ? 1 : 0) << c.name;
        if (!c.floods) {
            EXPECT_GE(rig.layer->dropped(), 39000u) << c.name;
        }
        // The session's lines stay one per interval.
        EXPECT_LE(rig.lines.size(), 102u) << c.name;

        // A channel per request, one a second, far past a stranger's most.
        Rig opener({}, !c.proven);
        const StrangerLimits stranger;
        std::size_t taken = 0;
        for (std::size_t ch = 0; ch < 2 * stranger.max_opens && opener.floods == 0; ++ch) {
            if (opener.open(static_cast<int>(ch))) {
                ++taken;
                opener.layer->closed(static_cast<int>(ch));
            }
            opener.clock += std::chrono::seconds(1);
        }
        EXPECT_EQ(opener.floods, c.floods ? 1 : 0) << c.name;
        EXPECT_EQ(taken, c.floods ? stranger.max_opens : 2 * stranger.max_opens) << c.name;
    }
    // Drops of an approved device past the limit within one interval are a flood.
    Rig flood(dropping_limits());
    ASSERT_TRUE(flood.open(0));
    for (int i = 0; i < 600; ++i) flood.layer->message(0, "x");
    EXPECT_EQ(flood.floods, 1);
}

// Past a phone's opening burst, a session that has not proved itself ends: by count (a flood
// of tiny messages) or by bytes (large ones). A proved session is held to the drop limit only.
TEST(ChannelLayer, AStrangerSendingMoreThanAPhonesOpeningBurstEndsItsSession) {
    struct Case {
        const char* name;
        bool proven;
        std::size_t size;  // of each message
        int count;
        int floods;
    };
    const StrangerLimits stranger;
    for (const Case c : {Case{"a phone's burst", false, 200, 500, 0},
                         Case{"tiny flood", false, 1, static_cast<int>(stranger.max_messages) + 1, 1},
                         Case{"large messages", false, 64 << 10, 5, 1},
                         Case{"a proved device's large messages", true, 64 << 10, 50, 0}}) {
        ChannelLimits limits;
        limits.max_rate = limits.stranger.max_rate = 1e9;
        limits.max_burst = limits.stranger.max_burst = 1e9;
        Rig rig(limits, !c.proven);
        ASSERT_TRUE(rig.open(0));
        for (int i = 0; i < c.count; ++i) rig.layer->message(0, std::string(c.size, 'r'));
        EXPECT_EQ(rig.floods, c.floods) << c.name;
        if (c.floods) {
            EXPECT_NE(rig.flood_reason.find("before an approved request"), std::string::npos) << c.name;
        }
    }
}

// A loop that takes nothing: what waits for it stays within the bound, the rest is counted,
// and one note at a time carries the count.
TEST(MessageInbox, AStalledLoopHoldsAtMostTheBoundAndCountsTheRest) {
    MessageInbox inbox(1000);
    std::size_t admitted = 0, notes = 0;
    for (int i = 0; i < 500; ++i) {
        if (inbox.admit(100)) {
            ++admitted;
        } else if (inbox.note_due()) {
            ++notes;
        }
        EXPECT_LE(inbox.bytes(), 1000u);
    }
    EXPECT_EQ(admitted, 10u);
    EXPECT_EQ(notes, 1u);
    EXPECT_EQ(inbox.take_dropped(), 490u);
    inbox.taken(100);
    EXPECT_TRUE(inbox.admit(0));  // an empty message counts one byte
    EXPECT_TRUE(inbox.admit(99));
    EXPECT_FALSE(inbox.admit(1));
    EXPECT_TRUE(inbox.note_due());  // the next note, once the loop took the last
    EXPECT_EQ(inbox.take_dropped(), 1u);
}

}  // namespace
