// device_files_fuzz.cpp - arbitrary bytes as the files of a key device
// kept in the home by the device modules: device.conf (options and slot
// password verifiers), a slot's encrypted key pair file and a slot's device
// information file (file 2).
//
// The device modules are run-time modules; their store is compiled
// straight into this program. A key pair file's iteration count inside the
// accepted range but above a few thousand is lowered in a copy, so each
// run stays fast.
//
// Checks: a configuration that parses serialises to a text that parses to
// the same configuration; a device whose device.conf is the input loads
// exactly when the text parses; a key pair file that is not the one the
// slot password sealed never opens; file 2 reads back padded to 16 bytes
// with the export flag the device says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../modules/device/device_store.cpp"
#include "fuzz_home.h"

namespace {

using qnt::fuzz::Check;
namespace dev = qnt::device;

constexpr dev::DeviceId kDevice{1, 1};      // made once with slots 1 and 2
constexpr dev::DeviceId kConfigDevice{2, 2};  // its device.conf is the input

const dev::Device &TheDevice() {
    static const dev::Device *device = [] {
        qnt::fuzz::Home();
        Check(dev::Device::Create(kDevice, "pw", false) == 0, "device made");
        auto *d = new dev::Device;
        Check(dev::Device::Load(kDevice, d) == 0, "device loads");
        return d;
    }();
    return *device;
}

bool SameConfig(const dev::DeviceConfig &a, const dev::DeviceConfig &b) {
    return dev::SerializeConfig(a) == dev::SerializeConfig(b);
}

void Config(std::string_view text) {
    dev::DeviceConfig config;
    const bool parsed = dev::ParseConfig(text, &config);
    if (parsed) {
        dev::DeviceConfig again;
        Check(dev::ParseConfig(dev::SerializeConfig(config), &again), "serialised text parses");
        Check(SameConfig(config, again), "serialised text differs");
    }
    const std::string dir = dev::DeviceDir(kConfigDevice);
    Check(qnt::EnsureDir(dev::DevicesDir(), 0700) && qnt::EnsureDir(dir, 0700), "device folder");
    Check(qnt::fuzz::WriteRaw(dir + "/device.conf", text), "device.conf written");
    dev::Device loaded;
    const int rc = dev::Device::Load(kConfigDevice, &loaded);
    Check((rc == 0) == parsed, "load disagrees with parse");
    if (rc == 0) Check(SameConfig(loaded.config(), config), "loaded configuration");
}

void KeyPair(std::string_view bytes) {
    std::string file(bytes);
    constexpr size_t kIterationsAt = 12;  // magic (8), bits (4)
    if (file.size() >= kIterationsAt + 4) {
        auto at = [&](size_t i) { return uint32_t{static_cast<unsigned char>(file[i])}; };
        uint32_t n = at(12) << 24 | at(13) << 16 | at(14) << 8 | at(15);
        if (n > 4000 && n <= 10000000) {
            file[12] = file[13] = 0;
            file[14] = static_cast<char>(1000 >> 8);
            file[15] = static_cast<char>(1000 & 0xFF);
        }
    }
    const dev::Device &d = TheDevice();
    Check(qnt::fuzz::WriteRaw(d.dir() + "/slot1/keypair", file), "key pair written");
    dev::PkeyPtr key;
    Check(d.LoadKeyPair(1, "pw", &key) != 0, "a planted key pair opened");
    (void)d.KeyPairBits(1);
    Check(d.HasKeyPair(1), "key pair file present");
}

void InfoFile(std::string_view bytes) {
    const dev::Device &d = TheDevice();
    Check(qnt::fuzz::WriteRaw(d.dir() + "/slot1/2", bytes), "file 2 written");
    std::string out;
    const int rc = d.ReadFile(1, dev::kInfoFile, &out);
    if (bytes.size() > QNT_DEVICE_FILE_MAX) {
        Check(rc != 0, "long file read");
        return;
    }
    Check(rc == 0, "file 2 read");
    Check(out.size() == std::max(bytes.size(), dev::kInfoFileSize), "file 2 length");
    // Every byte as stored (zero past the end), except the export bit,
    // which is the device's: off for this device.
    for (size_t i = 0; i < out.size(); ++i) {
        auto want = static_cast<unsigned char>(i < bytes.size() ? bytes[i] : 0);
        if (i == QNT_DEVICE_INFO_FLAGS_OFFSET)
            want &= static_cast<unsigned char>(~QNT_DEVICE_INFO_EXPORT_FORBIDDEN);
        Check(static_cast<unsigned char>(out[i]) == want, "file 2 bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    TheDevice();  // the home and the device, made on the first run
    Config(bytes);
    KeyPair(bytes);
    InfoFile(bytes);
    return 0;
}
