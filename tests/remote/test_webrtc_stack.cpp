// The WebRTC stack's glue where the stack's threads hand the device's messages to the loop: a
// real webrtcbin whose channel signals the test emits from a thread of its own, as the stack's
// threads do, while the loop takes nothing. What waits for the loop stays within the
// connection's bound, the rest is dropped and counted, one note at a time.
#include <gtest/gtest.h>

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
    void on_channel(int index, GstRef<GstWebRTCDataChannel>) override { channels.push_back(index); }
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
};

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
