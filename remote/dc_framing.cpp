/*
 * Builds a response frame and cuts a finished frame into numbered messages. The two functions meet
 * only in the frame's bytes: _dc_send_chunked takes the request id from the header that
 * _dc_response wrote, so no id is passed beside the frame. All checks come before the sending
 * loop, and no state is kept between calls.
 */
#include "remote/dc_framing.h"

#include <algorithm>

#include "core/bounded_json.h"
#include "core/json_text.h"

namespace pagora::remote {

namespace {

// The longest frame header read back (ours are a few dozen bytes).
constexpr std::size_t HEADER_MAX = 64 * 1024;

// Writes the low `bytes` bytes of v, highest first: 258 in two bytes gives 0x01 0x02. Higher bits
// are dropped silently, so a value must fit its field beforehand.
void put_be(std::string& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string _dc_response(long long req_id, int status, std::string_view content_type, std::string_view body) {
    Json head = Json::object();
    head["id"] = req_id;
    head["status"] = status;
    head["content_type"] = std::string(content_type);
    const std::string header = json_ascii_spaced(head);
    std::string frame;
    frame.reserve(4 + header.size() + body.size());
    put_be(frame, header.size(), 4);
    frame.append(header);
    frame.append(body);
    return frame;
}

void _dc_send_chunked(const std::function<void(std::string)>& send, std::string_view resp) {
    if (resp.size() < 4) throw DcFrameError("frame without a header");
    std::uint64_t header_len = 0;
    // Without the cast, a byte of 0x80 or more could be sign-extended and spoil the length.
    for (int i = 0; i < 4; ++i) header_len = (header_len << 8) | static_cast<unsigned char>(resp[i]);
    if (header_len > resp.size() - 4) throw DcFrameError("frame shorter than its header");
    // The header is ours, but it is read as outside JSON is: bounded, never quoted.
    const JsonRead head = read_json(resp.substr(4, header_len), {HEADER_MAX});
    if (!head) throw DcFrameError("unreadable frame header: " + head.failure->describe());
    if (!head.value->is_object() || !head.value->contains("id")) throw DcFrameError("frame header without an id");
    const Json& id = head.value->at("id");
    if (!id.is_number_integer() && !id.is_number_unsigned()) throw DcFrameError("request id is not an integer");
    if (id.is_number_integer() && id.get<std::int64_t>() < 0) throw DcFrameError("request id out of range");
    const std::uint64_t req_id = id.get<std::uint64_t>();
    if (req_id > 0xFFFFFFFFull) throw DcFrameError("request id out of range");
    // Division rounded up: 49152 bytes give one chunk, 49153 give (49153 + 49151) / 49152 = 2.
    const std::size_t total = std::max<std::size_t>(1, (resp.size() + DC_CHUNK_SIZE - 1) / DC_CHUNK_SIZE);
    if (total > 0xFFFF) throw DcFrameError("frame too large for one answer");
    for (std::size_t seq = 0; seq < total; ++seq) {
        // Cuts ignore the border between header and body; substr shortens the last piece to what
        // is left.
        const std::string_view payload = resp.substr(seq * DC_CHUNK_SIZE, DC_CHUNK_SIZE);
        std::string msg;
        msg.reserve(8 + payload.size());
        put_be(msg, req_id, 4);
        put_be(msg, seq, 2);
        put_be(msg, total, 2);
        msg.append(payload);
        send(std::move(msg));
    }
}

}  // namespace pagora::remote
