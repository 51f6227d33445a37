// The WebRTC stack's glue where the stack's threads hand the device's messages to the loop: a
// real webrtcbin whose channel signals the test emits from a thread of its own, as the stack's
// threads do, while the loop takes nothing. What waits for the loop stays within the
// connection's bound, the rest is dropped and counted, one note at a time.
//
// And what a connection builds, its stop and release give back: connections made, told of a
// channel and of an error on their bus, and stopped, one after another, leave no element and
// no thread behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "remote/dc_requests.h"
#include "remote/webrtc_stack.h"

using namespace pagora::remote;

namespace {

struct StandInListener : StackListener {
    void on_step(StackStep, std::string, Description) override {}
    void on_gathering(GstWebRTCICEGatheringState) override {}
    void on_connection_state(GstWebRTCPeerConnectionState) override {}
    void on_bus_error(const std::string&, const std::string&) override {}
    void on_channel(int index, GstRef<GstWebRTCDataChannel> channel) override {
        channels.push_back(index);
        if (keep) held.push_back(std::move(channel));
    }
    void on_message(int, std::string message) override {
        ++messages;
        bytes += message.size();
    }
    void on_dropped(std::size_t count) override {
        ++notes;
        dropped += count;
    }
    void on_channel_closed(int) override {}
    void on_low(int) override {}
    std::vector<int> channels;
    std::size_t messages = 0, bytes = 0, notes = 0, dropped = 0;
    bool keep = false;  // keeps the channels handed over, as a session does
    std::vector<GstRef<GstWebRTCDataChannel>> held;
};

// Threads of this process now.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One connection as a session uses it, from its start to its release: a channel of the
// device's handed to the listener and kept, an error on its bus, the stop with the channel.
// `finalized` counts its webrtcbin's end.
void one_connection(std::atomic<int>& finalized) {
    asio::io_context io;
    auto gate = std::make_shared<LoopGate>(io);
    auto listener = std::make_shared<StandInListener>();
    listener->keep = true;
    {
        PeerConnection conn(StackIceConfig{}, gate, listener);
        g_object_weak_ref(
            G_OBJECT(conn.element()), [](gpointer data, GObject*) { ++*static_cast<std::atomic<int>*>(data); },
            &finalized);
        GstWebRTCDataChannel* ch = nullptr;
        g_signal_emit_by_name(conn.element(), "create-data-channel", "data", nullptr, &ch);
        ASSERT_NE(ch, nullptr);
        g_signal_emit_by_name(conn.element(), "on-data-channel", ch);
        gst_object_unref(ch);
        GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "association failed");
        gst_element_post_message(conn.element(), gst_message_new_error(GST_OBJECT(conn.element()), err, "test"));
        g_error_free(err);
        io.poll();
        ASSERT_EQ(listener->held.size(), 1u);
        gate->close();
        conn.stop(std::move(listener->held));
    }
    io.restart();
    io.poll();  // what the stack posted meanwhile goes with the loop
}

// Emits the channel's message signal `count` times with `size` bytes, from a thread of its own.
void deliver_from_a_stack_thread(GstWebRTCDataChannel* ch, int count, std::size_t size) {
    std::thread([=] {
        const std::string data(size, 'm');
        for (int i = 0; i < count; ++i) {
            GBytes* bytes = g_bytes_new(data.data(), data.size());
            g_signal_emit_by_name(ch, "on-message-data", bytes);
            g_bytes_unref(bytes);
        }
    }).join();
}

}  // namespace

TEST(StackHandover, MessagesWaitingForAStalledLoopStayWithinTheConnectionsBound) {
    std::string missing;
    if (!webrtc_stack_available(&missing)) GTEST_SKIP() << "no WebRTC stack: " << missing;
    asio::io_context io;  // not run until the test says: a loop held up
    auto gate = std::make_shared<LoopGate>(io);
    auto listener = std::make_shared<StandInListener>();
    PeerConnection conn(StackIceConfig{}, gate, listener);

    // A channel as the stack announces one the device opened.
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(conn.element(), "create-data-channel", "data", nullptr, &ch);
    ASSERT_NE(ch, nullptr);
    g_signal_emit_by_name(conn.element(), "on-data-channel", ch);

    // 100 request-sized messages (6.4 MiB) while the loop takes nothing.
    const std::size_t size = DC_REQUEST_MAX;
    deliver_from_a_stack_thread(ch, 100, size);
    io.restart();
    io.poll();
    EXPECT_EQ(listener->channels, std::vector<int>{0});
    EXPECT_LE(listener->bytes, DC_MAX_INBOX_BYTES);
    EXPECT_EQ(listener->messages, DC_MAX_INBOX_BYTES / size);
    EXPECT_EQ(listener->messages + listener->dropped, 100u);
    EXPECT_EQ(listener->notes, 1u);

    // Once the loop has taken them, messages pass again.
    deliver_from_a_stack_thread(ch, 3, size);
    io.restart();
    io.poll();
    EXPECT_EQ(listener->messages, DC_MAX_INBOX_BYTES / size + 3);

    gate->close();
    conn.stop({});
    gst_object_unref(ch);
}

TEST(StackRelease, ConnectionsStoppedOneAfterAnotherLeaveNoElementOrThreadBehind) {
    std::string missing;
    if (!webrtc_stack_available(&missing)) GTEST_SKIP() << "no WebRTC stack: " << missing;
    // The first connection of the process starts what GStreamer keeps for good (its clock).
    std::atomic<int> finalized{0};
    one_connection(finalized);
    ASSERT_TRUE(wait_until([&] { return finalized == 1; }, std::chrono::seconds(10)))
        << "the first connection's element was never finalized";
    // Each webrtcbin runs two threads of its own (its peer connection's and its ICE agent's)
    // until it is finalized.
    const int threads = thread_count();
    constexpr int rounds = 4;
    for (int i = 0; i < rounds; ++i) one_connection(finalized);
    EXPECT_TRUE(wait_until([&] { return finalized == 1 + rounds; }, std::chrono::seconds(10)))
        << finalized - 1 << " of " << rounds << " elements finalized";
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads; }, std::chrono::seconds(10)))
        << thread_count() << " threads, " << threads << " before";
}
