// Requests that devices send over a data channel: one JSON object per message, carrying
// the device token, answered with one response frame from the same library and API
// functions the web API uses.
//
// Differences from the web API: no viewing activity is recorded and no page warming is
// started; a wrong token is not counted and blocks nothing; "status" has a body of its
// own; the book list is sorted by title; a cover for an unknown book is 404 and a cover
// that cannot be made is 500 (no placeholder); the page-range error has its own wording.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/config.h"

namespace pagora::remote {

// The largest request message read; a longer one is answered 400 with id 0 unread.
// Real requests are a few hundred bytes; this is also the peers' usual message limit.
inline constexpr std::size_t DC_REQUEST_MAX = 64 * 1024;
// The deepest nesting of arrays and objects a request may hold.
inline constexpr int DC_REQUEST_MAX_DEPTH = 32;

// A request that cannot be read: answered 400 with id 0 and the error's text.
struct DcRequestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The integer a request member stands for. Values beyond 64 bits keep only their
// decimal text.
struct DcInteger {
    std::optional<long long> value;  // nothing when outside the range of long long
    std::string text;                // decimal, "-" for negatives, no leading zeros
};

// The conversion of `id` and `n`: a JSON integer as it is; a number with a fraction cut
// toward zero; text holding a decimal integer with an optional sign and optional white
// space around it; true and false as 1 and 0. Throws DcRequestError for anything else.
DcInteger dc_integer(const Json& value);

// The JSON object of one request message (text messages as their UTF-8 bytes): at most
// DC_REQUEST_MAX bytes of strict UTF-8 holding one JSON object nested at most
// DC_REQUEST_MAX_DEPTH deep. Throws DcRequestError.
Json read_dc_request(std::string_view message);

// The text form of a member that may be any JSON value: a string as it is, anything else
// as its one-line JSON text.
std::string dc_text_form(const Json& value);

// What one request message gave: its answer, whether its token is an approved device's,
// and the label of that device for the channel's log line (see _device_label_for_message).
// The message is read once for all three.
struct DcHandled {
    std::string frame;
    bool approved = false;
    std::string device_label;
};

// Answers one request message with one response frame. Blocking (archives, image work,
// cache files): run it off the event loop. A token that matches no approved device, or
// whose lookup fails, is answered 401. `approved`, when given, is called as soon as the
// token is found to be an approved device's, before the request is served.
DcHandled handle_dc_message(std::string_view message, const std::function<void()>& approved = {});
std::string _handle_dc_request(std::string_view message);

// The label of the device whose token the message carries, for the channel's log line:
// "端末「{name}」({id8}) として認証成功", "不明なトークンで認証失敗", or "解析失敗" for a
// message that cannot be read. The name and id are escaped for the log.
std::string _device_label_for_message(std::string_view message);

}  // namespace pagora::remote
