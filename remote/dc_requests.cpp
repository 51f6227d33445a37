/*
 * Turns one request message into one response frame, in stages that decide how a failure is
 * answered. handle_dc_message parses the message, looks the device up by its token, reads the
 * members and then dispatches on the type to one of the serve functions. Until the members are
 * read, failures are answered 400 with id 0. After that the answer carries the request's own id:
 * 401 for a token without a device, 500 for an exception while serving. Nothing here keeps state
 * between calls; devices, books and images come from the functions called.
 */
#include "remote/dc_requests.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "api/auth.h"
#include "api/book_service.h"
#include "api/discovery.h"
#include "api/library_routes.h"
#include "api/listing.h"
#include "core/bounded_json.h"
#include "core/json_text.h"
#include "core/text.h"
#include "library/books.h"
#include "library/cache.h"
#include "library/images.h"
#include "library/readers.h"
#include "library/workers.h"
#include "remote/dc_framing.h"

namespace pagora::remote {

namespace {

constexpr const char* JSON_TYPE = "application/json";
constexpr const char* JPEG_TYPE = "image/jpeg";
// The longest piece of a request value quoted back in an error text.
constexpr std::size_t QUOTE_MAX = 100;

// ---- integers ---------------------------------------------------------------------------

DcInteger of_value(long long v) { return {v, std::to_string(v)}; }

// The exact decimal text of an integral double too large for long long.
std::string exact_integer_text(double d) {
    const bool negative = d < 0;
    int exp = 0;
    const double frac = std::frexp(std::fabs(d), &exp);  // |d| = frac * 2^exp, frac in [0.5, 1)
    // A double holds 53 significant bits, so scaling the fraction by 2^53 gives a whole number and
    // loses nothing. For 2^63, frac is 0.5 and exp is 64: the mantissa is 2^52, and doubling it 64
    // - 53 = 11 times gives 9223372036854775808.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    std::string digits = std::to_string(mantissa);
    for (int i = 53; i < exp; ++i) {  // times two, exp - 53 times
        int carry = 0;
        // Doubles the decimal text from its last digit to its first. The carry is at most 1, since
        // 9 * 2 + 1 = 19, so one extra leading digit is enough.
        for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
            const int v = (*it - '0') * 2 + carry;
            *it = static_cast<char>('0' + v % 10);
            carry = v / 10;
        }
        if (carry) digits.insert(digits.begin(), static_cast<char>('0' + carry));
    }
    return negative ? "-" + digits : digits;
}

DcInteger of_text(const std::string& s) {
    std::string_view t = trim_ascii(s);
    bool negative = false;
    // The sign is taken off here and only a minus is put back later, because std::from_chars
    // accepts no leading plus.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw DcRequestError("not an integer: " + utf8_prefix(to_valid_utf8(s), QUOTE_MAX));
    while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
    // Brings the text to one form: "+007" becomes "7", "-007" becomes "-7" and "-0" becomes "0".
    const std::string text = (negative && t != "0" ? "-" : "") + std::string(t);
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The text is known to be digits with an optional minus, so a failure here can only mean that
    // it is outside long long. "9223372036854775808" therefore keeps its text and has no value.
    if (ec == std::errc() && end == text.data() + text.size()) return of_value(v);
    return {std::nullopt, text};
}

// ---- answers ----------------------------------------------------------------------------

std::string json_answer(long long id, int status, const Json& body) {
    return _dc_response(id, status, JSON_TYPE, json_ascii_spaced(body));
}

std::string error_answer(long long id, int status, const std::string& text) {
    Json body = Json::object();
    // An exception's message may hold any bytes, so it is made valid UTF-8 before it becomes a
    // JSON string.
    body["error"] = to_valid_utf8(text);
    return json_answer(id, status, body);
}

// The body is a bare JSON string, not the object with an "error" member that error_answer builds.
std::string not_found(long long id) { return _dc_response(id, 404, JSON_TYPE, "\"not found\""); }

std::string jpeg_answer(long long id, std::string_view bytes) { return _dc_response(id, 200, JPEG_TYPE, bytes); }

std::string failure_text(const std::exception& e) {
    std::string what = to_valid_utf8(e.what());
    return what.empty() ? failure_kind(e) : what;
}

// ---- the request --------------------------------------------------------------------------

struct DcRequest {
    long long id = 0;
    // The type, bid and path stay as raw JSON, so a wrong kind of value is judged by the function
    // that uses it, under the request's own id, and is ignored by request types that do not need
    // it.
    Json type = "";
    Json bid = "";
    DcInteger n{0, "0"};
    Json path = "";
    std::string token;
};

// The member `key` of the request, or `fallback` when it has none: looked at where it lies.
const Json& member(const Json& request, const char* key, const Json& fallback) {
    // The result may refer to `fallback`, often a temporary made in the call itself. Use it within
    // the same full expression; a reference kept longer would dangle.
    const auto it = request.find(key);
    return it == request.end() ? fallback : *it;
}

// The member `key` moved out of the request (a member of any size is never copied), or
// `fallback`.
Json take_member(Json& request, const char* key, Json fallback) {
    const auto it = request.find(key);
    // A moved-from value stays behind under the key, so take each member once and after any other
    // use of it.
    return it == request.end() ? std::move(fallback) : std::move(*it);
}

DcInteger integer_member(const Json& request, const char* key) {
    try {
        // A missing member counts as 0. The key is put before the error text so that the device
        // can tell a bad id from a bad n.
        return dc_integer(member(request, key, 0));
    } catch (const DcRequestError& e) {
        throw DcRequestError(std::string(key) + ": " + e.what());
    }
}

DcRequest read_members(Json& request) {
    DcRequest r;
    const DcInteger id = integer_member(request, "id");
    // The answer must carry the id; one beyond 64 bits could never be sent back.
    if (!id.value) throw DcRequestError("id: out of range: " + utf8_prefix(id.text, QUOTE_MAX));
    r.id = *id.value;
    r.type = take_member(request, "type", "");
    r.bid = take_member(request, "bid", "");
    // Unlike the id, a page number beyond 64 bits is accepted here: serve_page answers it with 404
    // and quotes its exact digits.
    r.n = integer_member(request, "n");
    r.path = take_member(request, "path", "");
    r.token = dc_text_form(member(request, "token", ""));
    return r;
}

// The approved device holding `token`, or nothing. A token the lookup cannot compare (text
// outside ASCII) matches no device, like any other wrong token: the device gets its 401
// rather than no answer at all.
std::optional<std::pair<std::string, Json>> approved_device(const std::string& token) {
    try {
        return _find_device_by_token(token);
    } catch (...) {
        return std::nullopt;
    }
}

std::string device_label(const std::optional<std::pair<std::string, Json>>& device) {
    if (!device) return "不明なトークンで認証失敗";
    const auto& [device_id, record] = *device;
    const auto name = record.find("name");
    // A name that is missing or null is shown as "?"; one of another JSON kind is shown as its
    // JSON text.
    const std::string shown = name == record.end() || name->is_null() ? "?" : dc_text_form(*name);
    // Names and ids came from the devices' own registrations: escaped before the log.
    return "端末「" + escape_for_log(shown) + "」(" + escape_for_log(utf8_prefix(device_id, 8)) + ") として認証成功";
}

// The book identifier `bid` stands for, or nothing: numbers, true, false and null name no
// book; arrays and objects are refused.
std::optional<std::string> requested_bid(const Json& bid) {
    // The exception leaves the serve function and becomes a 500 answer in handle_dc_message, while
    // the kinds that name no book end as 404.
    if (bid.is_array() || bid.is_object())
        throw std::invalid_argument(std::string("bid must be text, not ") + (bid.is_array() ? "an array" : "an object"));
    if (!bid.is_string()) return std::nullopt;
    return bid.get<std::string>();
}

// ---- the request types --------------------------------------------------------------------

std::string serve_status(long long id) {
    Json body = Json::object();
    body["service"] = SERVICE_NAME;
    body["version"] = "2.0";
    return json_answer(id, 200, body);
}

std::string serve_connection_info(long long id) { return json_answer(id, 200, _connection_info()); }

// The same listing as the web API's folder route, over the same snapshot of the index.
std::string serve_folders(long long id, const Json& path) {
    // A path that is not text is an error only when there are books to list. With an empty index
    // it is echoed back in an empty listing.
    if (!path.is_string()) {
        if (!books()->empty()) throw std::invalid_argument("path must be text");
        Json body = Json::object();
        body["path"] = path;
        body["folders"] = Json::array();
        body["books"] = Json::array();
        return json_answer(id, 200, body);
    }
    return json_answer(id, 200, folder_listing_at(path.get<std::string>()));
}

std::string serve_books(long long id) {
    // `entries` refers into this index, so the pointer is held until the list is built.
    const BookIndexPtr index = books();
    const auto& entries = index->entries();
    // Sorts pairs of key and position: each title's key is computed once instead of at every
    // comparison, and the shared entries are not moved.
    std::vector<std::pair<NaturalKey, std::size_t>> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) order.emplace_back(natural_key(entries[i].record->title), i);
    // Books whose titles compare equal keep their order in the index.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return natural_less(a.first, b.first); });
    Json list = Json::array();
    for (const auto& [key, i] : order) {
        Json entry = Json::object();
        entry["id"] = entries[i].id;
        entry["title"] = entries[i].record->title;
        entry["rel"] = entries[i].record->rel;
        list.push_back(std::move(entry));
    }
    return json_answer(id, 200, list);
}

std::string serve_book_info(long long id, const Json& bid) {
    const auto known = requested_bid(bid);
    if (!known) return not_found(id);
    try {
        const BookDetails details = book_details(*known);
        Json body = Json::object();
        body["id"] = bid;
        body["title"] = details.title;
        body["count"] = details.count;
        return json_answer(id, 200, body);
    } catch (const NoSuchBook&) {
        return not_found(id);
    }
}

std::string serve_cover(long long id, const Json& bid) {
    const auto known = requested_bid(bid);
    if (!known) return not_found(id);
    try {
        // The temporary holding the image lives until this statement ends, by which time its bytes
        // have been copied into the frame.
        return jpeg_answer(id, cover_jpeg(*known).jpeg);
    } catch (const NoSuchBook&) {
        return not_found(id);
    }
}

std::string serve_page(long long id, const Json& bid, const DcInteger& n) {
    const auto known = requested_bid(bid);
    if (!known) return not_found(id);
    try {
        if (!n.value) {
            book_details(*known);  // an unknown book is "not found" before any page number
            return error_answer(id, 404, "page " + n.text + " out of range");
        }
        return jpeg_answer(id, page_jpeg(*known, *n.value));
    } catch (const NoSuchBook&) {
        return not_found(id);
    } catch (const PageOutOfRange&) {
        return error_answer(id, 404, "page " + n.text + " out of range");
    }
}

std::string dispatch(const DcRequest& r) {
    // A type that is not text skips the comparisons and gets the same 400 as an unknown name: 5
    // gives "unknown type: 5".
    if (r.type.is_string()) {
        const std::string& type = r.type.get_ref<const std::string&>();
        if (type == "status") return serve_status(r.id);
        if (type == "connection_info") return serve_connection_info(r.id);
        if (type == "folders") return serve_folders(r.id, r.path);
        if (type == "books") return serve_books(r.id);
        if (type == "book_info") return serve_book_info(r.id, r.bid);
        if (type == "cover") return serve_cover(r.id, r.bid);
        if (type == "page") return serve_page(r.id, r.bid, r.n);
    }
    return error_answer(r.id, 400, "unknown type: " + dc_text_form(r.type));
}

}  // namespace

DcInteger dc_integer(const Json& value) {
    if (value.is_boolean()) return of_value(value.get<bool>() ? 1 : 0);
    // Must come before the is_number_integer test, which is also true for unsigned values. 2^63
    // would pass there and turn negative when read as a signed number.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return of_value(static_cast<long long>(u));
        return {std::nullopt, std::to_string(u)};
    }
    if (value.is_number_integer()) return of_value(value.get<std::int64_t>());
    if (value.is_number_float()) {
        // Cuts toward zero before the range test: 2.9 gives 2 and -2.9 gives -2. The range is
        // tested before the cast because converting a double that does not fit long long is
        // undefined.
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d)) throw DcRequestError("not a finite number");
        // [-2^63, 2^63): exactly the doubles that fit long long.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return of_value(static_cast<long long>(d));
        return {std::nullopt, exact_integer_text(d)};
    }
    if (value.is_string()) return of_text(value.get_ref<const std::string&>());
    throw DcRequestError("not an integer: " + utf8_prefix(json_ascii_spaced(value), QUOTE_MAX));
}

Json read_dc_request(std::string_view message) {
    // The size is checked first, so the UTF-8 scan and the parser work on a bounded number of
    // bytes.
    if (message.size() > DC_REQUEST_MAX)
        throw DcRequestError("request too large: " + std::to_string(message.size()) + " bytes (at most " +
                             std::to_string(DC_REQUEST_MAX) + ")");
    if (!is_valid_utf8(message)) throw DcRequestError("request is not valid UTF-8");
    JsonRead read = read_json(message, {DC_REQUEST_MAX, DC_REQUEST_MAX_DEPTH});
    if (!read) throw DcRequestError("request is " + read.failure->describe());
    if (!read.value->is_object()) throw DcRequestError("request is not a JSON object");
    return std::move(*read.value);
}

std::string dc_text_form(const Json& value) {
    return value.is_string() ? value.get<std::string>() : json_ascii_spaced(value);
}

DcHandled handle_dc_message(std::string_view message, const std::function<void()>& approved) {
    DcHandled out;
    Json object;
    try {
        object = read_dc_request(message);
    } catch (const std::exception& e) {
        out.frame = error_answer(0, 400, failure_text(e));
        out.device_label = "解析失敗";
        return out;
    }
    // The device is known from the token alone, also when another member cannot be read.
    std::optional<std::pair<std::string, Json>> device;
    try {
        // The token is read before read_members moves other members out of the object. If this
        // throws, `device` stays empty and the request is treated as having a wrong token.
        device = approved_device(dc_text_form(member(object, "token", "")));
    } catch (...) {
    }
    out.approved = device.has_value();
    out.device_label = device_label(device);
    // Runs before the other members are read: an approved device that sends an array as n is
    // reported as approved and still gets a 400. The call is outside the try blocks, so what the
    // callback throws reaches the caller.
    if (out.approved && approved) approved();
    DcRequest request;
    try {
        request = read_members(object);
    } catch (const std::exception& e) {
        out.frame = error_answer(0, 400, failure_text(e));
        return out;
    } catch (...) {
        out.frame = error_answer(0, 400, "unreadable request");
        return out;
    }
    // Nothing is counted, logged or blocked for a wrong token.
    if (!device) {
        // Answered only after the members are read, because the 401 carries the request's id. With
        // an unreadable id, a wrong token gets the 400 above instead.
        out.frame = error_answer(request.id, 401, "unauthorized");
        return out;
    }
    try {
        out.frame = dispatch(request);
    } catch (const std::exception& e) {
        out.frame = error_answer(request.id, 500, failure_text(e));
    } catch (...) {
        out.frame = error_answer(request.id, 500, "unknown failure");
    }
    return out;
}

std::string _handle_dc_request(std::string_view message) { return handle_dc_message(message).frame; }

std::string _device_label_for_message(std::string_view message) {
    std::string token;
    try {
        // The parsed object is a temporary that lives through this statement; dc_text_form returns
        // a string of its own, so nothing refers to it afterwards.
        token = dc_text_form(member(read_dc_request(message), "token", ""));
    } catch (...) {
        return "解析失敗";
    }
    return device_label(approved_device(token));
}

}  // namespace pagora::remote
