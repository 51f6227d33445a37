// The device registry: registration and approval polling (web routes), and approval,
// revocation and listing, which the desktop window's device dialog calls.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/server/http.h"
#include "core/config.h"
#include "core/text.h"
#include "core/turns.h"

namespace pagora {

inline constexpr std::size_t DEVICE_ID_MAX = 64;
inline constexpr std::size_t DEVICE_NAME_MAX = 50;
// Registrations waiting for approval: at most PENDING_PER_ADDRESS taken from one address (its
// own oldest gives way to its next one, never another address's) and MAX_PENDING_DEVICES in
// all: one more, from an address below its own bound, is refused (503 "Too many pending
// registrations", its nonce left unused; the refusals summed in the log, at most one line
// every REGISTRATION_REFUSAL_LOG_INTERVAL). A pending record the program did not take since it
// started (one from the file) has no known address: it counts towards the total, and no
// registration pushes it out. A household's phones each register from an address of their
// own, one at a time; a LAN host flooding registrations keeps at most its own five.
inline constexpr std::size_t MAX_PENDING_DEVICES = 50;
inline constexpr std::size_t PENDING_PER_ADDRESS = 5;
inline constexpr std::chrono::seconds REGISTRATION_REFUSAL_LOG_INTERVAL{10};

// Registration bodies of at most REGISTRATION_QUICK_BYTES (a phone's is a few hundred bytes:
// three short fields; a long name of escaped non-ASCII characters takes it to a few KiB, and
// reading even the costliest shape of that size takes well under a millisecond) are read at
// once. A larger one waits for its turn (registration_turns():
// one read at a time, in the order they came, each turn kept as long again as its reading
// took, so that such bodies take at most half of one thread's time) behind at most
// REGISTRATION_WAITING others and for at most REGISTRATION_WAIT; past either it is answered at
// once 503 "Service Unavailable" with Retry-After REGISTRATION_RETRY_AFTER, so that waiting
// bodies never hold more than that many of the server's workers.
inline constexpr std::size_t REGISTRATION_QUICK_BYTES = 8192;
inline constexpr std::size_t REGISTRATION_WAITING = 2;
inline constexpr std::chrono::milliseconds REGISTRATION_WAIT{500};
inline constexpr std::chrono::seconds REGISTRATION_RETRY_AFTER{1};
Turns& registration_turns();

// POST /api/devices/register (no token). An id of a device the program makes itself is
// refused as a missing id is; the registrations waiting are bounded as above.
http::Response register_device(const http::Request& request);
// The same route on the event loop, before a worker is asked: a large body that would find
// no place to wait is answered 503 right there (thrown as the HttpError); nothing otherwise.
std::optional<http::Response> register_device_at_once(const http::Request& request);
// GET /api/devices/status?reg_token= (no token).
http::Response device_status(const http::Request& request);

// A device change that could not be made or saved.
struct DeviceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A copy of the registry (the configuration's "devices" object, in its order), as of the
// last change.
Json list_devices();

// Approves the device: a new token, status "approved", approved_at now; saved at once.
// Returns the new token. Throws DeviceError when there is no such device or the save
// fails (the failure is logged; the change stays in memory and reaches the file with the
// next successful save).
std::string approve_device(const std::string& device_id);

// Revokes the device: its record is removed and the registry saved. Returns false when
// there was no such device. Throws DeviceError when the save fails (logged as above).
bool revoke_device(const std::string& device_id);

}  // namespace pagora
