// Fuzz target: one message on a data channel. Without any approved device, every message
// must be answered with exactly one frame (never an exception), the frame must read back as
// a header with id, status and content type, and its chunks must join back into it.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "fuzz/fuzz_support.h"
#include "remote/dc_framing.h"
#include "remote/dc_requests.h"

namespace {

using namespace pagora;
using namespace pagora::remote;

bool init() {
    replace_config(Json{{"devices", Json::object()}});
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = init();
    (void)ready;
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    try {
        (void)read_dc_request(message);
    } catch (const DcRequestError&) {
    }
    const std::string frame = _handle_dc_request(message);
    FUZZ_CHECK(frame.size() >= 4, pagora::fuzz::shown(message));
    std::uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(frame[i]);
    FUZZ_CHECK(len <= frame.size() - 4, pagora::fuzz::shown(message));
    const Json head = Json::parse(frame.substr(4, len));
    FUZZ_CHECK(head.size() == 3 && head.contains("id") && head.contains("status") && head.contains("content_type"),
               head.dump());
    const int status = head["status"].get<int>();
    FUZZ_CHECK(status == 400 || status == 401, head.dump());
    std::string joined;
    try {
        _dc_send_chunked([&](std::string m) { joined += m.substr(8); }, frame);
        FUZZ_CHECK(joined == frame, head.dump());
    } catch (const DcFrameError&) {
        // An id outside 32 bits is answered in a frame that cannot be sent.
        FUZZ_CHECK(joined.empty(), head.dump());
    }
    while (_log_queue.try_take()) {
    }
    return 0;
}
