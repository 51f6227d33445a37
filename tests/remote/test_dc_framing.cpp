// Data-channel frames and their chunks, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "remote/dc_framing.h"

using namespace pagora::remote;

namespace {

// Builds frames with _dc_response or by hand, feeds them to _dc_send_chunked and captures the
// messages in memory instead of on a channel. A frame is a 4-byte big-endian header length, a JSON
// header and the body; a chunk is a 4-byte id, a 2-byte sequence number and a 2-byte chunk count,
// then up to DC_CHUNK_SIZE bytes of the frame. Refusals are checked together with the number of
// sends, so an exception after a partial transmission would fail too.
std::vector<std::string> chunks_of(const std::string& frame) {
    std::vector<std::string> sent;
    _dc_send_chunked([&](std::string m) { sent.push_back(std::move(m)); }, frame);
    return sent;
}

// Reads a big-endian number. The cast to unsigned char matters: where char is signed, a byte such
// as 0xFF would otherwise spread ones over the bytes already read.
unsigned be(const std::string& s, std::size_t at, int bytes) {
    unsigned v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

}  // namespace

TEST(DcFraming, NotFoundAnswerForRequestSeven) {
    const std::string frame = _dc_response(7, 404, "application/json", "{\"error\":1}");
    const std::string header = R"({"id": 7, "status": 404, "content_type": "application/json"})";
    ASSERT_EQ(header.size(), 60u);
    // The explicit length 4 is needed because the literal starts with NUL bytes. 0x3C is 60, so
    // the frame is 4 + 60 + 11 = 75 bytes.
    EXPECT_EQ(frame, std::string("\x00\x00\x00\x3C", 4) + header + "{\"error\":1}");
    EXPECT_EQ(frame.size(), 75u);
    const auto sent = chunks_of(frame);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::string("\x00\x00\x00\x07\x00\x00\x00\x01", 8) + frame);
}

TEST(DcFraming, ChunkBoundaries) {
    struct Case {
        std::size_t frame_size;
        std::vector<std::size_t> payloads;
    };
    // An exact multiple of the chunk size must not produce an empty last chunk, and one byte more
    // must open a second chunk with a payload of 1.
    const std::vector<Case> cases = {
        {DC_CHUNK_SIZE, {DC_CHUNK_SIZE}},
        {DC_CHUNK_SIZE + 1, {DC_CHUNK_SIZE, 1}},
        {3 * DC_CHUNK_SIZE, {DC_CHUNK_SIZE, DC_CHUNK_SIZE, DC_CHUNK_SIZE}},
    };
    for (const auto& c : cases) {
        const std::string head = _dc_response(4294967295LL, 200, "image/jpeg", "");
        // Pads the body so that the whole frame, header included, has exactly the wanted size.
        std::string frame = head + std::string(c.frame_size - head.size(), 'x');
        const auto sent = chunks_of(frame);
        ASSERT_EQ(sent.size(), c.payloads.size());
        std::string joined;
        for (std::size_t seq = 0; seq < sent.size(); ++seq) {
            EXPECT_EQ(be(sent[seq], 0, 4), 4294967295u);
            EXPECT_EQ(be(sent[seq], 4, 2), seq);
            EXPECT_EQ(be(sent[seq], 6, 2), sent.size());
            EXPECT_EQ(sent[seq].size() - 8, c.payloads[seq]);
            joined += sent[seq].substr(8);
        }
        EXPECT_EQ(joined, frame);
    }
}

TEST(DcFraming, IdsThatDoNotFitSendNothing) {
    for (long long id : {0LL, 4294967295LL}) EXPECT_EQ(chunks_of(_dc_response(id, 400, "application/json", "{}")).size(), 1u);
    for (long long id : {-1LL, 4294967296LL}) {
        const std::string frame = _dc_response(id, 200, "application/json", "{}");
        std::vector<std::string> sent;
        // _dc_response builds a frame for these ids without complaint; the sender reads the id
        // back from the header and refuses it there.
        EXPECT_THROW(_dc_send_chunked([&](std::string m) { sent.push_back(m); }, frame), DcFrameError);
        EXPECT_TRUE(sent.empty());
    }
    // More than 65535 chunks: refused before the first. The frame is reserved address space
    // (nothing is touched past its header), not 3 GB of memory.
    const std::size_t size = 65535 * DC_CHUNK_SIZE + 1;
    // One byte past 65535 full chunks would need chunk 65536, which the 2-byte count cannot
    // express.
    void* area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    const std::string head = _dc_response(1, 200, "image/jpeg", "");
    std::memcpy(area, head.data(), head.size());
    std::size_t sends = 0;
    EXPECT_THROW(_dc_send_chunked([&](std::string) { ++sends; }, std::string_view(static_cast<char*>(area), size)),
                 DcFrameError);
    EXPECT_EQ(sends, 0u);
    ::munmap(area, size);
}

TEST(DcFraming, HeadersThatCannotBeReadSendNothing) {
    auto frame_with = [](const std::string& header) {
        std::string frame;
        for (int i = 3; i >= 0; --i) frame.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xFF));
        return frame + header + "body";
    };
    // The outer object is a level of its own, so 64 brackets make 65 levels and 63 make 64.
    const std::string deep = R"({"id": 1, "x": )" + std::string(64, '[') + std::string(64, ']') + "}";
    const std::string large = R"({"id": 1, "x": ")" + std::string(64 * 1024, 'x') + "\"}";
    for (const std::string& header : {deep, large, std::string("[1]"), std::string("{\"id\": 1"), std::string("{}")}) {
        std::size_t sends = 0;
        EXPECT_THROW(_dc_send_chunked([&](std::string) { ++sends; }, frame_with(header)), DcFrameError) << header.size();
        EXPECT_EQ(sends, 0u);
    }
    // One level less deep is read.
    EXPECT_EQ(chunks_of(frame_with(R"({"id": 1, "x": )" + std::string(63, '[') + std::string(63, ']') + "}")).size(), 1u);
}

TEST(DcFraming, NonAsciiInTheHeaderIsEscaped) {
    const std::string frame = _dc_response(3, 200, "テキスト", "body");
    // The length counts the escaped bytes, so the body begins right after them.
    const unsigned len = be(frame, 0, 4);
    EXPECT_EQ(frame.substr(4, len), R"({"id": 3, "status": 200, "content_type": "\u30c6\u30ad\u30b9\u30c8"})");
    EXPECT_EQ(frame.substr(4 + len), "body");
}
