// Data-channel framing: every answer is one response frame (a length-prefixed JSON header
// naming the request, the status and the body's media type, then the body), cut into
// chunks of at most DC_CHUNK_SIZE bytes, each sent as one binary message behind an 8-byte
// envelope head (request id u32, seq u16, total u16, all big-endian).
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pagora::remote {

// The largest payload of one chunk.
inline constexpr std::size_t DC_CHUNK_SIZE = 49152;

// A frame that cannot be sent: a request id outside 32 bits, too many chunks, or a frame
// whose header cannot be read.
struct DcFrameError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The frame for these values: header length (u32 big-endian), the header
// {"id": …, "status": …, "content_type": …} in the one-line JSON form, then the body.
std::string _dc_response(long long req_id, int status, std::string_view content_type, std::string_view body);

// Hands the frame to `send` as envelope messages, seq 0 first, back to back. The request
// id is read from the frame's own header. Throws DcFrameError before anything is sent
// when the id or the chunk count does not fit its field; a failing `send` ends it there.
void _dc_send_chunked(const std::function<void(std::string)>& send, std::string_view resp);

}  // namespace pagora::remote
