// The device registry as the front ends see it: listing, approval and revocation.
#pragma once

#include <stdexcept>
#include <string>

#include "core/config.h"

namespace pagora::host {

// A device change that could not be made or saved (already logged).
struct DeviceChangeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A copy of the registry (the configuration's "devices" object, in its order).
Json list_devices();
// Approves the device with a new token; throws DeviceChangeError when there is no such
// device or the change could not be saved (it stays in force in memory).
void approve_device(const std::string& device_id);
// Removes the device; false when there was none. Throws DeviceChangeError as above.
bool revoke_device(const std::string& device_id);

}  // namespace pagora::host
