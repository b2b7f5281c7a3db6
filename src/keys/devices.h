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
#include <vector>

#include "platform/module.h"
#include "platform/status.h"
#include "qnt/device.h"

namespace qnt {

// StoreMedium code fields.
constexpr std::uint32_t MediumNumber(std::uint32_t code) { return code & 0xFF; }
constexpr std::uint32_t MediumReader(std::uint32_t code) { return (code >> 8) & 0xFF; }
constexpr std::uint32_t MediumSlot(std::uint32_t code) { return ((code >> 16) & 0xFF) + 1; }
// MediumCodeOf is the StoreMedium code of card type |card| at reader
// |reader|, key slot 1: reader * 256 + card + 1 (QNT_PKI_GetDeviceParam).
constexpr int MediumCodeOf(int card, int reader) { return reader * 256 + card + 1; }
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

// How a driver result reads as success. Every result of a media driver or
// CSP library (the QNT_DEVICE_E_* codes of qnt/device.h and whatever else
// a driver returns) becomes a library result code through
// MapDriverResult, under one of these rules.
enum class DriverRule {
    kExact,         // only 0 is success
    kLoading,       // any value >= 0 is success (the key loaders)
    kOlderLoading,  // as kLoading, and -20 is a version error (the older
                    // loader's MediaRead)
};

// MapDriverResult is the one mapping from driver results to library
// results: success under |rule| -> Ok; QNT_DEVICE_E_VERSION (0x80020000)
// -> QNT_E_DRIVER_VERSION; QNT_DEVICE_E_PASSWORD (0x80020003) ->
// QNT_E_BAD_KEY; -20 under kOlderLoading -> QNT_E_DRIVER_VERSION;
// anything else -> QNT_E_MEDIUM_IO.
Status MapDriverResult(int driverResult, DriverRule rule);

// DriverResult is the outcome of one driver call: either the driver ran
// and gave its own result, or the library did not call it (a null
// argument, a missing entry point) and says why.
class DriverResult {
  public:
    static DriverResult Returned(int driverResult) { return DriverResult(Status::Ok(), driverResult); }
    static DriverResult NotCalled(Status why) { return DriverResult(why, 0); }

    // called tells whether the driver ran; driver is its result then.
    bool called() const { return why_.ok(); }
    int driver() const { return driver_; }
    // Map is the library result: the reason the driver was not called,
    // else the driver's result under |rule|.
    Status Map(DriverRule rule) const { return called() ? MapDriverResult(driver_, rule) : why_; }

  private:
    DriverResult(Status why, int driverResult) : why_(why), driver_(driverResult) {}
    Status why_;
    int driver_;
};

// DeviceLibrary owns one media driver or CSP library for one operation.
class DeviceLibrary {
  public:
    // Load loads |name| (a Windows file name from the configuration) and
    // works out its generation: Ex if it exports MediaReadEx; else base if
    // MediaRead; else Ex if CSP_InitEx; else base if CSP_Init. Returns Ok,
    // QNT_E_LIBRARY_LOAD when nothing loads, QNT_E_UNSUPPORTED_DEVICE
    // (the library released again) when it offers neither generation.
    Status Load(const std::string &name);
    MediaGeneration generation() const { return generation_; }
    const Module &module() const { return module_; }

    // Each call below looks up the entry point of the library's generation
    // and gives the driver's own result (read it with DriverResult::Map);
    // it does not call the driver for a null argument (QNT_E_PARAM) or a
    // missing entry point (QNT_E_LIBRARY_LOAD). |slot| is ignored by the
    // base generation, which always means slot 1.
    //
    // Read: the driver reads into a wiped scratch buffer of the largest
    // device file; a non-negative result copies the bytes to |buffer|
    // (kDeviceReadBuffer bytes) and sets |*length|, a failure leaves both
    // untouched, and a length beyond the buffer reads as
    // QNT_DEVICE_E_TOO_LARGE.
    DriverResult Read(std::uint16_t port, std::uint32_t slot, const char *password,
                      std::int32_t file, unsigned char *buffer, std::uint32_t *length,
                      std::uint16_t reader) const;
    // ReadBase is Read through the base generation's MediaRead whatever the
    // library's generation (the older loader wants nothing else).
    DriverResult ReadBase(std::uint16_t port, const char *password, std::int32_t file,
                          unsigned char *buffer, std::uint32_t *length, std::uint16_t reader) const;
    DriverResult Write(std::uint16_t port, std::uint32_t slot, const char *password,
                       std::int32_t file, const unsigned char *buffer, std::uint32_t length,
                       std::uint16_t reader) const;
    DriverResult ChangePassword(std::uint16_t port, std::uint32_t slot, const char *oldPassword,
                                const char *newPassword, std::uint16_t reader) const;
    DriverResult Init(std::uint16_t port, std::uint32_t slot, const char *password) const;
    // CheckPassword: CSP_InitEx(port, reader, slot, 0, password) or
    // CSP_Init(0, password), then always the matching CSP_End…. Returns Ok
    // when the password opens the device, QNT_E_BAD_KEY when it does not
    // (whatever the CSP answered), QNT_E_LIBRARY_LOAD when either entry
    // point of the pair is missing, QNT_E_PARAM for a null password.
    Status CheckPassword(std::uint16_t port, std::uint16_t reader, std::uint32_t slot,
                         const char *password) const;

  private:
    // ReadWith runs one read call |read| (the driver's result, with its
    // length out) through the scratch buffer.
    template <typename ReadCall>
    DriverResult ReadWith(ReadCall read, unsigned char *buffer, std::uint32_t *length) const;

    Module module_;
    MediaGeneration generation_ = MediaGeneration::kNone;
};

// ReadSelectedDeviceFile reads |file| of key slot |slot| on the selected
// device (the port and reader of Device()) through |lib| into |*bytes|,
// resized to what was read. Returns the library result: the driver's
// result under |rule| (DriverResult::Map).
Status ReadSelectedDeviceFile(const DeviceLibrary &lib, std::uint32_t slot, const char *password,
                              std::int32_t file, DriverRule rule,
                              std::vector<unsigned char> *bytes);

// DevicePublicPassword is the password under which public device files
// (certificate 0, chain 3) are read when a certificate is installed:
// "DevicePublicPassword" of [Solvanta CertMgr] in the home's
// configuration, default "vemla".
std::string DevicePublicPassword();

}  // namespace qnt

#endif  // QNT_KEYS_DEVICES_H
