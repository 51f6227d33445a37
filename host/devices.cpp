#include "host/devices.h"

#include "api/devices.h"

namespace pagora::host {

Json list_devices() { return pagora::list_devices(); }

void approve_device(const std::string& device_id) {
    try {
        pagora::approve_device(device_id);
    } catch (const DeviceError& e) {
        throw DeviceChangeError(e.what());
    }
}

bool revoke_device(const std::string& device_id) {
    try {
        return pagora::revoke_device(device_id);
    } catch (const DeviceError& e) {
        throw DeviceChangeError(e.what());
    }
}

}  // namespace pagora::host
