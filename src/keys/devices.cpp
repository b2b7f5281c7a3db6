// devices.cpp - key media: port name tables, the device selection, the
// media driver and CSP libraries of the configured device types, and the
// mapping of their results (contracts in devices.h).
//
// A driver library is loaded by its configured file name for one
// operation; DeviceLibrary owns it and works out which generation of entry
// points it offers. Every call looks its entry point up by name, so a
// library that lacks one fails that call with QNT_E_LIBRARY_LOAD instead
// of being called through a null pointer. What a driver answers is kept
// apart from the library's own result codes (DriverResult) until
// MapDriverResult, the one place that translates it.
#include "keys/devices.h"

#include <cstring>
#include <string>
#include <vector>

#include "frame/session.h"
#include "keys/cardcfg.h"
#include "platform/home.h"
#include "platform/ini.h"
#include "platform/secure.h"
#include "qnt.h"

namespace qnt {
namespace {

struct PortName {
    const char *name;
    std::uint16_t port;
};

// The adding operations know the lower-case names of serial and USB ports.
constexpr PortName kAddingPorts[] = {
    {"com1", 1}, {"com2", 2}, {"usb1", 1}, {"usb2", 2}, {"usb3", 3}, {"usb4", 4}, {"usb5", 5},
};

// The loading operations know the serial ports in either case.
constexpr PortName kLoadingPorts[] = {
    {"com1", 1}, {"COM1", 1}, {"com2", 2}, {"COM2", 2},
};

template <std::size_t N>
std::uint16_t LookUpPort(const char *name, const PortName (&table)[N]) {
    for (const PortName &entry : table)
        if (std::strcmp(name, entry.name) == 0) return entry.port;
    return 0;
}

// CopyLibraryName copies a 16-byte configuration field into a 16-byte
// output: at most 15 characters and a terminator.
void CopyLibraryName(const char (&field)[16], char *out) {
    std::size_t n = strnlen(field, sizeof field - 1);
    std::memcpy(out, field, n);
    out[n] = '\0';
}

// ReadDescription reads the configuration of device type |type| into a
// zero-filled description; a type that is not configured stays all zero.
ICCardDescription ReadDescription(int type) {
    ICCardDescription d;
    std::memset(&d, 0, sizeof d);
    if (type >= 0) ReadCardDescription(type, &d);
    return d;
}

// The constant arguments of the device preparation calls.
constexpr std::int32_t kInitReader = 0;
constexpr std::int32_t kInitReserved = 0;
constexpr std::int32_t kInitMode = 1;
// The reserved argument of the base read and write calls.
constexpr std::int32_t kMediaReserved = 0;
// CSP_Init's port argument: 0, the library's default port.
constexpr std::int32_t kCspDefaultPort = 0;
constexpr std::int32_t kCspReserved = 0;
// The older drivers' MediaRead answers -20 for a driver of another version.
constexpr int kOlderVersionResult = -20;

constexpr char kPublicPasswordKey[] = "DevicePublicPassword";
constexpr char kDefaultPublicPassword[] = "vemla";

}  // namespace

std::uint16_t PortNumberOf(const char *name, PortTable table) {
    if (name == nullptr) return 0;
    return table == PortTable::kAdding ? LookUpPort(name, kAddingPorts)
                                       : LookUpPort(name, kLoadingPorts);
}

void SelectKeyDevice(std::uint32_t code, std::uint16_t port, char *cardLib, char *cspLib,
                     std::uint32_t *reader) {
    const int type = static_cast<int>(MediumNumber(code)) - 1;
    const ICCardDescription d = ReadDescription(type);
    DeviceSelection &dev = Device();
    dev.algorithm = d.algorithm;
    dev.saveCertEnabled = d.saveCertEnabled;
    dev.reader = MediumReader(code);
    dev.keySlot = MediumSlot(code);
    dev.port = port;
    dev.onCardDevice = d.algorithm >= 1 ? MediumDevice(code) : 0;
    if (reader != nullptr) *reader = dev.reader;
    if (cardLib != nullptr) CopyLibraryName(d.cardLib, cardLib);
    if (cspLib != nullptr) CopyLibraryName(d.cspLib, cspLib);
}

Status DeviceLibrary::Load(const std::string &name) {
    generation_ = MediaGeneration::kNone;
    if (!module_.Load(name)) return kStatusLibrary;
    if (module_.RawSymbol("MediaReadEx") != nullptr) {
        generation_ = MediaGeneration::kEx;
    } else if (module_.RawSymbol("MediaRead") != nullptr) {
        generation_ = MediaGeneration::kBase;
    } else if (module_.RawSymbol("CSP_InitEx") != nullptr) {
        generation_ = MediaGeneration::kEx;
    } else if (module_.RawSymbol("CSP_Init") != nullptr) {
        generation_ = MediaGeneration::kBase;
    } else {
        // Neither generation: the library is of no use and is let go now.
        module_.Close();
        return Status::Code(QNT_E_UNSUPPORTED_DEVICE);
    }
    return Status::Ok();
}

template <typename ReadCall>
DriverResult DeviceLibrary::ReadWith(ReadCall read, unsigned char *buffer,
                                     std::uint32_t *length) const {
    // The driver is given no capacity. It reads into a scratch buffer of
    // the largest device file, and only a length that fits the caller's
    // kDeviceReadBuffer bytes is copied on.
    static_assert(kDeviceReadBuffer == QNT_DEVICE_FILE_MAX, "callers' buffers hold any device file");
    unsigned char scratch[QNT_DEVICE_FILE_MAX];
    WipeOnExit<unsigned char[QNT_DEVICE_FILE_MAX]> wipeScratch(&scratch);  // file 1 is key material
    std::uint32_t got = 0;
    int rc = read(scratch, &got);
    if (rc < 0) return DriverResult::Returned(rc);
    if (got > kDeviceReadBuffer) return DriverResult::Returned(QNT_DEVICE_E_TOO_LARGE);
    if (got != 0) std::memcpy(buffer, scratch, got);
    *length = got;
    return DriverResult::Returned(rc);
}

DriverResult DeviceLibrary::Read(std::uint16_t port, std::uint32_t slot, const char *password,
                                 std::int32_t file, unsigned char *buffer, std::uint32_t *length,
                                 std::uint16_t reader) const {
    if (password == nullptr || buffer == nullptr || length == nullptr)
        return DriverResult::NotCalled(kStatusParam);
    if (generation_ == MediaGeneration::kBase)
        return ReadBase(port, password, file, buffer, length, reader);
    auto read = module_.Symbol<MediaReadEx_fn>("MediaReadEx");
    if (generation_ != MediaGeneration::kEx || read == nullptr)
        return DriverResult::NotCalled(kStatusLibrary);
    return ReadWith(
        [&](unsigned char *scratch, std::uint32_t *got) {
            return read(port, slot, password, file, got, scratch, reader);
        },
        buffer, length);
}

DriverResult DeviceLibrary::ReadBase(std::uint16_t port, const char *password, std::int32_t file,
                                     unsigned char *buffer, std::uint32_t *length,
                                     std::uint16_t reader) const {
    if (password == nullptr || buffer == nullptr || length == nullptr)
        return DriverResult::NotCalled(kStatusParam);
    auto read = module_.Symbol<MediaRead_fn>("MediaRead");
    if (read == nullptr) return DriverResult::NotCalled(kStatusLibrary);
    return ReadWith(
        [&](unsigned char *scratch, std::uint32_t *got) {
            return read(port, password, file, kMediaReserved, got, scratch, reader);
        },
        buffer, length);
}

DriverResult DeviceLibrary::Write(std::uint16_t port, std::uint32_t slot, const char *password,
                                  std::int32_t file, const unsigned char *buffer,
                                  std::uint32_t length, std::uint16_t reader) const {
    if (password == nullptr || (buffer == nullptr && length != 0))
        return DriverResult::NotCalled(kStatusParam);
    if (generation_ == MediaGeneration::kEx) {
        auto write = module_.Symbol<MediaWriteEx_fn>("MediaWriteEx");
        if (write == nullptr) return DriverResult::NotCalled(kStatusLibrary);
        return DriverResult::Returned(write(port, slot, password, file, length, buffer, reader));
    }
    if (generation_ == MediaGeneration::kBase) {
        auto write = module_.Symbol<MediaWrite_fn>("MediaWrite");
        if (write == nullptr) return DriverResult::NotCalled(kStatusLibrary);
        return DriverResult::Returned(
            write(port, password, file, kMediaReserved, length, buffer, reader));
    }
    return DriverResult::NotCalled(kStatusLibrary);
}

DriverResult DeviceLibrary::ChangePassword(std::uint16_t port, std::uint32_t slot,
                                           const char *oldPassword, const char *newPassword,
                                           std::uint16_t reader) const {
    if (oldPassword == nullptr || newPassword == nullptr)
        return DriverResult::NotCalled(kStatusParam);
    if (generation_ == MediaGeneration::kEx) {
        auto change = module_.Symbol<MediaChangePasswordEx_fn>("MediaChangePasswordEx");
        if (change == nullptr) return DriverResult::NotCalled(kStatusLibrary);
        return DriverResult::Returned(change(port, slot, oldPassword, newPassword, reader));
    }
    if (generation_ == MediaGeneration::kBase) {
        auto change = module_.Symbol<MediaChangePassword_fn>("MediaChangePassword");
        if (change == nullptr) return DriverResult::NotCalled(kStatusLibrary);
        return DriverResult::Returned(change(port, oldPassword, newPassword, reader));
    }
    return DriverResult::NotCalled(kStatusLibrary);
}

DriverResult DeviceLibrary::Init(std::uint16_t port, std::uint32_t slot,
                                 const char *password) const {
    if (password == nullptr) return DriverResult::NotCalled(kStatusParam);
    if (generation_ == MediaGeneration::kEx) {
        auto init = module_.Symbol<MediaInitEx_fn>("MediaInitEx");
        if (init == nullptr) return DriverResult::NotCalled(kStatusLibrary);
        return DriverResult::Returned(
            init(port, slot, kInitReader, kInitReserved, password, kInitMode));
    }
    if (generation_ == MediaGeneration::kBase) {
        auto init = module_.Symbol<MediaInit_fn>("MediaInit");
        if (init == nullptr) return DriverResult::NotCalled(kStatusLibrary);
        return DriverResult::Returned(init(port, kInitReader, kInitReserved, password, kInitMode));
    }
    return DriverResult::NotCalled(kStatusLibrary);
}

Status DeviceLibrary::CheckPassword(std::uint16_t port, std::uint16_t reader, std::uint32_t slot,
                                    const char *password) const {
    if (password == nullptr) return kStatusParam;
    std::uint32_t context = 0;
    int rc;
    if (generation_ == MediaGeneration::kEx) {
        auto init = module_.Symbol<CSP_InitEx_fn>("CSP_InitEx");
        auto end = module_.Symbol<CSP_EndEx_fn>("CSP_EndEx");
        if (init == nullptr || end == nullptr) return kStatusLibrary;
        rc = init(&context, port, reader, slot, kCspReserved, password);
        end(&context);  // whatever the result: a failed open may still hold a context
    } else if (generation_ == MediaGeneration::kBase) {
        auto init = module_.Symbol<CSP_Init_fn>("CSP_Init");
        auto end = module_.Symbol<CSP_End_fn>("CSP_End");
        if (init == nullptr || end == nullptr) return kStatusLibrary;
        rc = init(&context, kCspDefaultPort, password);
        end(&context);
    } else {
        return kStatusLibrary;
    }
    // Whatever the CSP refuses for, the password did not open the device.
    return MapDriverResult(rc, DriverRule::kExact).OrElse(QNT_E_BAD_KEY);
}

Status MapDriverResult(int driverResult, DriverRule rule) {
    if (driverResult == 0 || (rule != DriverRule::kExact && driverResult > 0)) return Status::Ok();
    if (driverResult == QNT_DEVICE_E_VERSION) return Status::Code(QNT_E_DRIVER_VERSION);
    if (driverResult == QNT_DEVICE_E_PASSWORD) return Status::Code(QNT_E_BAD_KEY);
    if (driverResult == kOlderVersionResult && rule == DriverRule::kOlderLoading)
        return Status::Code(QNT_E_DRIVER_VERSION);
    return Status::Code(QNT_E_MEDIUM_IO);
}

Status ReadSelectedDeviceFile(const DeviceLibrary &lib, std::uint32_t slot, const char *password,
                              std::int32_t file, DriverRule rule,
                              std::vector<unsigned char> *bytes) {
    const DeviceSelection &dev = Device();
    std::vector<unsigned char> buffer(kDeviceReadBuffer, 0);
    std::uint32_t length = 0;
    const DriverResult read = lib.Read(dev.port, slot, password, file, buffer.data(), &length,
                                       static_cast<std::uint16_t>(dev.reader));
    const Status status = read.Map(rule);
    if (status.ok()) {
        buffer.resize(length);
        bytes->swap(buffer);
    }
    SecureWipe(buffer.data(), buffer.size());  // file 1 is key material
    return status;
}

std::string DevicePublicPassword() {
    IniDocument doc;
    IniLoad(HomePath(kConfigIniName), &doc);  // unreadable reads as empty: the default
    return doc.Find(kCertMgrSection, kPublicPasswordKey).value_or(kDefaultPublicPassword);
}

}  // namespace qnt
