// devices.h - key media: StoreMedium codes, port names, device selection
// and the media driver / CSP libraries of the configured device types.
//
// A key lives in the database, in a key file, or on a key device. A device
// is reached only through the library that the card configuration names
// for its type ("Card lib" for the media driver, "CSP lib" for devices that
// compute with their own key), loaded by name for one operation and
// released before the operation returns (DeviceLibrary owns it).
#ifndef QNT_KEYS_DEVICES_H
#define QNT_KEYS_DEVICES_H

#include <cstdint>
#include <string>

#include "qnt/device.h"
#include "platform/module.h"

namespace qnt {

// StoreMedium code fields.
constexpr std::uint32_t MediumNumber(std::uint32_t code) { return code & 0xFF; }
constexpr std::uint32_t MediumReader(std::uint32_t code) { return (code >> 8) & 0xFF; }
constexpr std::uint32_t MediumSlot(std::uint32_t code) { return ((code >> 16) & 0xFF) + 1; }
// Device number of a medium: medium number - 1, 0 when there is no device.
constexpr std::uint32_t MediumDevice(std::uint32_t code) {
    return MediumNumber(code) > 1 ? MediumNumber(code) - 1 : 0;
}

// Device file numbers of a key slot.
constexpr std::int32_t kDeviceFileCertificate = 0;
constexpr std::int32_t kDeviceFileKey = 1;
constexpr std::int32_t kDeviceFileInfo = 2;
constexpr std::int32_t kDeviceFileChain = 3;
// Caller-supplied read buffers: 2048 bytes (1024 for the on-card
// identifier's key read); the driver is given no capacity.
constexpr std::uint32_t kDeviceReadBuffer = 2048;

// Port name tables. Names compare exactly (case-sensitive, whole text);
// any other text is port 0.
//   adding:  "com1" 1, "com2" 2, "usb1".."usb5" 1..5
//   loading: "com1"/"COM1" 1, "com2"/"COM2" 2
enum class PortTable { kAdding, kLoading };
std::uint16_t PortNumberOf(const char *name, PortTable table);

// SelectKeyDevice fills Device() (frame/session.h) for StoreMedium |code|
// and |port|: algorithm and save-certificate flags of device type
// MediumNumber(code) - 1 from the card configuration, reader, key slot,
// port, onCardDevice (the device number when "Algorithm" >= 1, else 0).
// Copies "Card lib" / "CSP lib" (up to 15 characters, zero-terminated)
// into |cardLib| / |cspLib| (16 bytes each) when they are not null, and
// the reader into |reader|. Always succeeds; an unknown type gives empty
// names.
void SelectKeyDevice(std::uint32_t code, std::uint16_t port, char *cardLib, char *cspLib,
                     std::uint32_t *reader);

// Driver generations.
enum class MediaGeneration { kNone = 0, kBase = 1, kEx = 2 };

// DeviceLibrary owns one media driver or CSP library for one operation.
class DeviceLibrary {
  public:
    // Load loads |name| (a Windows file name from the configuration) and
    // works out its generation: Ex if it exports MediaReadEx; else base if
    // MediaRead; else Ex if CSP_InitEx; else base if CSP_Init; else none.
    // QNT_E_LIBRARY_LOAD when nothing loads.
    int Load(const std::string &name);
    MediaGeneration generation() const { return generation_; }
    const Module &module() const { return module_; }

    // Each call below looks up the entry point of the library's generation
    // (QNT_E_LIBRARY_LOAD when missing) and returns the driver's own result
    // otherwise (map it with MapDriverResult). |slot| is ignored by the
    // base generation, which always means slot 1.
    int Read(std::uint16_t port, std::uint32_t slot, const char *password, std::int32_t file,
             unsigned char *buffer, std::uint32_t *length, std::uint16_t reader) const;
    int Write(std::uint16_t port, std::uint32_t slot, const char *password, std::int32_t file,
              const unsigned char *buffer, std::uint32_t length, std::uint16_t reader) const;
    int ChangePassword(std::uint16_t port, std::uint32_t slot, const char *oldPassword,
                       const char *newPassword, std::uint16_t reader) const;
    int Init(std::uint16_t port, std::uint32_t slot, const char *password) const;
    // CheckPassword: CSP_InitEx(port, reader, slot, 0, password) or
    // CSP_Init(0, password), then always the matching CSP_End…. Returns 0
    // when the password opens the device, QNT_E_BAD_KEY when it does not,
    // QNT_E_LIBRARY_LOAD when either entry point of the pair is missing.
    int CheckPassword(std::uint16_t port, std::uint16_t reader, std::uint32_t slot,
                      const char *password) const;

  private:
    Module module_;
    MediaGeneration generation_ = MediaGeneration::kNone;
};

// MapDriverResult maps a driver result to a library result:
// 0x80020000 -> QNT_E_DRIVER_VERSION, 0x80020003 -> QNT_E_BAD_KEY, -20
// -> QNT_E_DRIVER_VERSION when |minus20IsVersion|, success -> 0 (any
// value >= 0 when |loading|, else only 0), anything else ->
// QNT_E_MEDIUM_IO.
int MapDriverResult(int driverResult, bool loading, bool minus20IsVersion);

// DevicePublicPassword is the password under which public device files
// (certificate 0, chain 3) are read when a certificate is installed:
// "DevicePublicPassword" of [Solvanta CertMgr] in the home's
// configuration, default "vemla".
std::string DevicePublicPassword();

}  // namespace qnt

#endif  // QNT_KEYS_DEVICES_H
