// device_store.h - key devices kept as folders in the home.
//
// A device at reader R, port P is the folder <home>/devices/readerR-portP
// (mode 0700; every file 0600, replaced atomically):
//
//   device.conf        options and, per slot, a password verifier
//                      (PBKDF2-HMAC-SHA256 with its own salt and
//                      iteration count; never the password)
//   slot<k>/0 .. 3     the numbered device files of slot k
//   slot<k>/keypair    the slot's own key pair (RSA, or EC on P-256 or
//                      P-384), encrypted under a key derived from the slot
//                      password (AES-256-GCM)
//
// This layer knows files, passwords and key pairs; the driver and CSP
// entry points (exports.cpp) and the contexts (device_session.cpp) are
// built on it. Results are the QNT_DEVICE_E_* values of qnt/device.h.
// Passwords and plain key pairs are held in the self-wiping SecretString
// and SecretBytes of platform/secure.h.
#ifndef QNT_MODULES_DEVICE_DEVICE_STORE_H
#define QNT_MODULES_DEVICE_DEVICE_STORE_H

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secure.h"
#include "qnt/device.h"

namespace qnt::device {

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct DeviceId {
    std::uint16_t port = 0;
    std::uint16_t reader = 0;
};

enum class FailMode { kNone, kVersion, kOther };

// Files of a slot.
enum DeviceFile : int { kCertFile = 0, kKeyFile = 1, kInfoFile = 2, kChainFile = 3 };

// KeyPairInfo is what a key pair file says of its key without opening
// it: the type and the size (RSA modulus bits, or the EC curve's 256 or
// 384); bits 0 when there is no readable key pair.
enum class KeyPairType { kRsa, kEc };
struct KeyPairInfo {
    KeyPairType type = KeyPairType::kRsa;
    std::uint32_t bits = 0;
};
// KeyPairName is how QntDevice_Describe names a pair: "rsa2048",
// "ec-p256".
std::string KeyPairName(KeyPairInfo info);

// Longest password accepted (bytes, without the terminator).
constexpr std::size_t kMaxPassword = 1024;
// PBKDF2 rounds for new verifiers and key pair keys (about 10 ms).
constexpr std::uint32_t kPbkdf2Iterations = 25000;
// Size of the device information file made for a slot.
constexpr std::size_t kInfoFileSize = 16;

// PasswordVerifier is what device.conf keeps for a slot password.
struct PasswordVerifier {
    std::uint32_t iterations = 0;
    std::string salt;      // 16 bytes
    std::string verifier;  // 32 bytes of PBKDF2 output
};

// DeviceConfig is device.conf in memory.
struct DeviceConfig {
    bool oncard = false;
    bool exportForbidden = false;
    FailMode fail = FailMode::kNone;
    std::array<std::optional<PasswordVerifier>, QNT_DEVICE_SLOT_MAX> slots;
};

// PasswordArg checks a caller's password pointer: null or longer than
// kMaxPassword gives nothing.
std::optional<std::string_view> PasswordArg(const char *password);

// ValidSlot is true for slots 1 to QNT_DEVICE_SLOT_MAX; ValidFile for 0-3.
bool ValidSlot(std::uint32_t slot);
bool ValidFile(std::int32_t file);

// DevicesDir is <home>/devices; DeviceDir the folder of one device.
std::string DevicesDir();
std::string DeviceDir(DeviceId id);

// PublicFilePassword reads DevicePublicPassword of [Solvanta CertMgr] in
// the home's SolvantaQNTConfig.ini ("vemla" when missing). An empty value
// turns password-free access to the public files off.
std::string PublicFilePassword();

// MakeVerifier derives a new verifier (fresh salt) for |password|;
// CheckVerifier compares in constant time.
bool MakeVerifier(std::string_view password, PasswordVerifier *out);
bool CheckVerifier(const PasswordVerifier &v, std::string_view password);

// Device is one loaded device: its folder and its configuration. Changes
// to the configuration are written by SaveConfig.
class Device {
  public:
    // Load reads the device at |id|: QNT_DEVICE_E_NO_DEVICE when there is
    // none, QNT_DEVICE_E_IO when device.conf cannot be read or is damaged.
    static int Load(DeviceId id, Device *out);
    // Create makes the folder and device.conf with slots 1 and 2 set to
    // |password| and their device information files; refuses an existing
    // device. A failure removes what was made.
    static int Create(DeviceId id, std::string_view password, bool oncard);
    // Remove deletes the device folder and all it holds.
    static int Remove(DeviceId id);

    DeviceId id() const { return id_; }
    const std::string &dir() const { return dir_; }
    DeviceConfig &config() { return config_; }
    const DeviceConfig &config() const { return config_; }
    int SaveConfig() const;

    // FailResult is 0, or the failure the "fail" option asks for.
    int FailResult() const;

    // CheckSlotPassword: 0 when |password| is the slot's,
    // QNT_DEVICE_E_NO_SLOT_PASSWORD when the slot has none,
    // QNT_DEVICE_E_PASSWORD otherwise.
    int CheckSlotPassword(std::uint32_t slot, std::string_view password) const;
    // CheckFileAccess: as CheckSlotPassword for files 1 and 2; files 0 and
    // 3 also open with the public-file password.
    int CheckFileAccess(std::uint32_t slot, std::int32_t file, std::string_view password) const;

    // ReadFile / WriteFile move the bytes of file |file| of |slot|. Reads
    // of file 2 and writes to it carry the export-forbidden option in byte
    // 13 (padded to 16 bytes). Files longer than QNT_DEVICE_FILE_MAX are
    // refused both ways.
    int ReadFile(std::uint32_t slot, std::int32_t file, std::string *out) const;
    int WriteFile(std::uint32_t slot, std::int32_t file, std::string_view data) const;
    // EnsureInfoFile writes file 2 of |slot| when it is missing.
    int EnsureInfoFile(std::uint32_t slot) const;
    // ApplyExportFlag rewrites every existing file 2 with the current
    // export-forbidden option.
    int ApplyExportFlag() const;

    // Key pair of a slot. LoadKeyPair decrypts it with |password|
    // (QNT_DEVICE_E_NO_KEY when there is none, QNT_DEVICE_E_CRYPTO when it
    // does not decrypt). StoreKeyPair encrypts |key| under |password|.
    bool HasKeyPair(std::uint32_t slot) const;
    int LoadKeyPair(std::uint32_t slot, std::string_view password, PkeyPtr *out) const;
    int StoreKeyPair(std::uint32_t slot, std::string_view password, EVP_PKEY *key) const;
    int RemoveKeyPair(std::uint32_t slot) const;
    // KeyPair reads the key type and size recorded beside the encrypted
    // key (public information); bits 0 when there is no key pair.
    // KeyPairBits is its size alone.
    KeyPairInfo KeyPair(std::uint32_t slot) const;
    std::uint32_t KeyPairBits(std::uint32_t slot) const { return KeyPair(slot).bits; }

    // Describe gives the "key=value" lines of QntDevice_Describe.
    std::string Describe() const;

  private:
    std::string SlotDir(std::uint32_t slot) const;
    std::string FilePath(std::uint32_t slot, std::int32_t file) const;
    std::string KeyPairPath(std::uint32_t slot) const;
    int EnsureSlotDir(std::uint32_t slot) const;
    std::string InfoFileBytes(std::uint32_t slot) const;

    DeviceId id_;
    std::string dir_;
    DeviceConfig config_;
};

// ParseConfig / SerializeConfig convert device.conf text.
bool ParseConfig(std::string_view text, DeviceConfig *out);
std::string SerializeConfig(const DeviceConfig &config);

// Failure / option names used in device.conf and by QntDevice_SetOption.
const char *FailModeName(FailMode mode);
std::optional<FailMode> ParseFailMode(std::string_view name);

}  // namespace qnt::device

#endif
