// device_seam.cpp - the key device factory. No device layer is built into
// this engine yet, so no device can be bound.
#include "device_seam.h"

#include <cstring>

namespace qnt::engine {

std::unique_ptr<DeviceKeys> OpenDeviceKeys(int /*device*/, const char * /*password*/,
                                           uint16_t /*port*/, uint16_t /*reader*/,
                                           uint32_t /*slot*/) {
    return nullptr;
}

bool IsDeviceContainer(const char *container) {
    if (container == nullptr) return false;
    static const char kPrefix[] = "keypair.db";
    const size_t n = sizeof(kPrefix) - 1;
    return std::strncmp(container, kPrefix, n) == 0 && container[n] >= '1' &&
           container[n] <= '5' && container[n + 1] == '\0';
}

}  // namespace qnt::engine
