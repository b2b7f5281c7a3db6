// device_seam.cpp - the key device factory: a device number binds the
// context to a device of that card type through its CSP library
// (device_binding.h).
#include "device_seam.h"

#include <cstring>

#include "device_binding.h"

namespace qnt::engine {

std::unique_ptr<DeviceKeys> OpenDeviceKeys(int device, const char *password, uint16_t port,
                                           uint16_t reader, uint32_t slot) {
    return BindCspDevice(device, password, port, reader, slot);
}

bool IsDeviceContainer(const char *container) {
    if (container == nullptr) return false;
    static const char kPrefix[] = "keypair.db";
    const size_t n = sizeof(kPrefix) - 1;
    return std::strncmp(container, kPrefix, n) == 0 && container[n] >= '1' &&
           container[n] <= '5' && container[n + 1] == '\0';
}

}  // namespace qnt::engine
