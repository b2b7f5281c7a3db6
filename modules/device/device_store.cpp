// device_store.cpp - key devices kept as folders in the home: files,
// password verifiers and the encrypted key pairs of on-card slots.
#include "device_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/file.h"
#include "platform/home.h"
#include "platform/ini.h"

namespace qnt::device {
namespace {

constexpr const char *kConfigName = "device.conf";
constexpr const char *kKeyPairName = "keypair";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kVerifierSize = 32;
constexpr std::uint32_t kMinIterations = 1000;
// A device's own files name their PBKDF2 cost; a planted file must not
// make every key load take seconds (the engine caps its blobs alike).
constexpr std::uint32_t kMaxIterations = 1000000;
constexpr std::size_t kMaxConfigSize = 64 * 1024;

// Encrypted key pair file:
//   magic (8) | bits (4, big-endian) | iterations (4) | salt (16) |
//   nonce (12) | tag (16) | ciphertext of the private key DER
// The magic names the key type: "QNTDKP1\n" an RSA key (PKCS#1
// RSAPrivateKey, bits = modulus size; every older file), "QNTDKE1\n" an EC
// key (SEC 1 ECPrivateKey, bits = curve size, 256 or 384), so a module
// that knows only RSA refuses an EC file instead of misreading it.
// The header up to the nonce and the slot number are authenticated too,
// so a key pair copied into another slot does not open.
constexpr char kKeyMagic[8] = {'Q', 'N', 'T', 'D', 'K', 'P', '1', '\n'};
constexpr char kEcKeyMagic[8] = {'Q', 'N', 'T', 'D', 'K', 'E', '1', '\n'};
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Adds up to 8 + 4 + 4 + 16 + 12 = 44 bytes. The tag comes after this header, so it is not part of
// the authenticated prefix that OpenKey takes as file.substr(0, 44).
constexpr std::size_t kKeyHeaderSize = sizeof kKeyMagic + 4 + 4 + kSaltSize + kNonceSize;
// Caps how much of a key pair file LoadKeyPair and KeyPair read. Together with kMaxConfigSize,
// this keeps a large planted file from being pulled into memory.
constexpr std::size_t kMaxKeyPairFile = 16 * 1024;

// Lets CipherCtxPtr free the OpenSSL cipher context on every early return from the long condition
// chains in SealKey and OpenKey.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// ByteReader walks a byte string with bounds checks.
class ByteReader {
  public:
    explicit ByteReader(std::string_view data) : data_(data) {}
    // Fails without consuming anything when fewer than n bytes remain. A truncated header
    // therefore shows up as a false return, never as a read past the end.
    bool Take(std::size_t n, std::string_view *out) {
        if (data_.size() < n) return false;
        *out = data_.substr(0, n);
        data_.remove_prefix(n);
        return true;
    }
    // Reads four bytes big-endian. For example, bytes 00 00 08 00 become 0x800, which is 2048, the
    // same order that PutU32 writes.
    bool TakeU32(std::uint32_t *out) {
        std::string_view b;
        if (!Take(4, &b)) return false;
        *out = 0;
        for (char c : b) *out = (*out << 8) | static_cast<unsigned char>(c);
        return true;
    }
    std::string_view Rest() const { return data_; }

  private:
    std::string_view data_;
};

// Appends v most significant byte first. For example, 2048 is appended as 00 00 08 00, matching
// ByteReader::TakeU32.
void PutU32(std::string *out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((v >> shift) & 0xFF));
}

const unsigned char *Bytes(std::string_view s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// Two lowercase digits per byte, so byte 0xA7 becomes "a7". SerializeConfig relies on this to
// write salts and verifiers that Unhex reads back.
std::string Hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Accepts only an even count of lowercase hex digits. "A7" or "a" fails, so only text shaped like
// Hex output parses.
bool Unhex(std::string_view text, std::string *out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (char c : text.substr(i, 2)) {
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out->push_back(static_cast<char>(v));
    }
    return true;
}

bool ParseU32(std::string_view text, std::uint32_t *out) {
    // Rejects empty text and more than ten digits before converting. The 64-bit accumulator then
    // cannot overflow, and "4294967296" is caught by the range check below.
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// Only the exact strings "0" and "1" are flags. "true", " 1" or an empty value make ParseConfig
// reject the whole file.
bool ParseFlag(std::string_view text, bool *out) {
    if (text != "0" && text != "1") return false;
    *out = text == "1";
    return true;
}

// Derive fills |out| with PBKDF2-HMAC-SHA256 of |password|.
bool Derive(std::string_view password, std::string_view salt, std::uint32_t iterations, unsigned char *out,
            std::size_t outLen) {
    // OpenSSL takes int lengths. Password length is bounded by PasswordArg, salts are 16 bytes and
    // iterations are capped at kMaxIterations, so the casts stay in range for the values this file
    // passes.
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), Bytes(salt),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(outLen), out) == 1;
}

bool RandomBytes(std::size_t n, std::string *out) {
    out->assign(n, '\0');
    // Fills the string in place. On failure the caller gets false and must not use the bytes.
    return RAND_bytes(reinterpret_cast<unsigned char *>(&(*out)[0]), static_cast<int>(n)) == 1;
}

// Binds the ciphertext to a slot number by appending, for example, "slot=3" to the 44-byte header.
// Decrypting with another slot number fails the tag check.
std::string SlotAad(std::string_view header, std::uint32_t slot) {
    return std::string(header) + "slot=" + std::to_string(slot);
}

// KeyMagic is the magic of a key pair file for a key of |type|.
std::string_view KeyMagic(KeyPairType type) {
    // Every type other than kEc falls back to the RSA magic. Both magics are 8 bytes, so sizeof
    // kKeyMagic serves for either.
    const char *magic = type == KeyPairType::kEc ? kEcKeyMagic : kKeyMagic;
    return std::string_view(magic, sizeof kKeyMagic);
}

// TakeKeyHeaderStart reads the magic and the bits field of a key pair
// file; false when the magic is neither type's.
bool TakeKeyHeaderStart(ByteReader *r, KeyPairInfo *info) {
    std::string_view magic;
    // Compares the magic before reading bits, so an unknown magic leaves bits untouched and the
    // function reports false.
    if (!r->Take(sizeof kKeyMagic, &magic)) return false;
    if (magic == KeyMagic(KeyPairType::kRsa))
        info->type = KeyPairType::kRsa;
    else if (magic == KeyMagic(KeyPairType::kEc))
        info->type = KeyPairType::kEc;
    else
        return false;
    return r->TakeU32(&info->bits);
}

// SealKey encrypts |plain| into a key pair file for |slot|.
bool SealKey(std::string_view password, std::uint32_t slot, KeyPairInfo info, const SecretBytes &plain,
             std::string *file) {
    std::string salt, nonce;
    // Each sealing draws a fresh salt and nonce. Re-sealing the same key under the same password
    // still yields a different file and never reuses a GCM nonce with the same derived key.
    if (!RandomBytes(kSaltSize, &salt) || !RandomBytes(kNonceSize, &nonce)) return false;
    SecretBytes key(32);
    // Seals with the fixed kPbkdf2Iterations and writes that count into the header. OpenKey reads
    // the count from the file instead, so files written with another cost within the bounds still
    // open.
    if (!Derive(password, salt, kPbkdf2Iterations, key.data(), key.size())) return false;
    std::string header(KeyMagic(info.type));
    PutU32(&header, info.bits);
    PutU32(&header, kPbkdf2Iterations);
    header += salt;
    header += nonce;
    // The AAD is computed before any cipher call because GCM requires associated data to be fed
    // before the plaintext.
    const std::string aad = SlotAad(header, slot);

    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Sized with 16 bytes of slack beyond the plaintext. It is trimmed to the bytes actually
    // produced after the final call.
    std::string cipher(plain.size() + 16, '\0');
    unsigned char tag[kTagSize];
    int n = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), Bytes(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(&cipher[0]), &n, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(&cipher[0]) + n, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
        return false;
    // GCM output length equals the input length, so n + fin ends up equal to plain.size().
    cipher.resize(static_cast<std::size_t>(n + fin));
    *file = header;
    file->append(reinterpret_cast<const char *>(tag), kTagSize);
    *file += cipher;
    return true;
}

// OpenKey decrypts a key pair file of |slot| into |plain|; |info| gets
// the key's type and size.
int OpenKey(std::string_view password, std::uint32_t slot, std::string_view file, KeyPairInfo *info,
            std::unique_ptr<SecretBytes> *plain) {
    ByteReader r(file);
    std::string_view salt, nonce, tag;
    std::uint32_t iterations = 0;
    // Parses the whole fixed header before any key derivation. An iteration count outside [1000,
    // 1000000] is rejected as an I/O error, so a damaged or planted file cannot force an expensive
    // PBKDF2 run.
    if (!TakeKeyHeaderStart(&r, info) || !r.TakeU32(&iterations) || !r.Take(kSaltSize, &salt) ||
        !r.Take(kNonceSize, &nonce) ||
        !r.Take(kTagSize, &tag) || iterations < kMinIterations || iterations > kMaxIterations)
        return QNT_DEVICE_E_IO;
    const std::string_view cipher = r.Rest();
    // Rebuilds the same AAD that SealKey authenticated: the first 44 bytes of the file plus this
    // slot's number.
    const std::string aad = SlotAad(file.substr(0, kKeyHeaderSize), slot);
    SecretBytes key(32);
    if (!Derive(password, salt, iterations, key.data(), key.size())) return QNT_DEVICE_E_CRYPTO;

    auto out = std::make_unique<SecretBytes>(cipher.size() + 16);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    unsigned char tagCopy[kTagSize];
    // Copies the tag into a writable buffer because EVP_CIPHER_CTX_ctrl takes a non-const pointer,
    // while the tag here is a view into the read-only file bytes.
    std::memcpy(tagCopy, tag.data(), kTagSize);
    int n = 0, fin = 0;
    // The tag is set after the update and checked in EVP_DecryptFinal_ex. Bytes written to |out|
    // before that point are not trusted until the final call succeeds.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), Bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out->data(), &n, Bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tagCopy) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out->data() + n, &fin) != 1)
        return QNT_DEVICE_E_CRYPTO;  // wrong password or a damaged file
    // The bytes past the plain text stay in the block, which is wiped when
    // it is freed.
    out->resize(static_cast<std::size_t>(n + fin));
    *plain = std::move(out);
    return 0;
}

bool IsDir(const std::string &path) {
    struct stat st;
    // Uses lstat, so a symbolic link to a directory does not count as a device folder.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// FileSize gives the size of a regular file, or -1.
long long FileSize(const std::string &path) {
    struct stat st;
    // Also uses lstat. A symlink, a directory or a missing path all report -1, which callers treat
    // as "no file".
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}

int ReadStatusResult(ReadStatus status) {
    // Only a missing file maps to NO_FILE. Every other read failure, including a file over the
    // size cap, maps to IO.
    return status == ReadStatus::kMissing ? QNT_DEVICE_E_NO_FILE : QNT_DEVICE_E_IO;
}

}  // namespace


// Reads at most kMaxPassword + 1 bytes, so an unterminated or very long buffer is never scanned
// further. A password of exactly kMaxPassword bytes is accepted, and one byte more returns
// nullopt, as null does.
std::optional<std::string_view> PasswordArg(const char *password) {
    if (password == nullptr) return std::nullopt;
    std::size_t n = ::strnlen(password, kMaxPassword + 1);
    if (n > kMaxPassword) return std::nullopt;
    return std::string_view(password, n);
}

// Slots are numbered from 1. Every use of config_.slots indexes slot - 1, so slot 0 must be
// rejected here first.
bool ValidSlot(std::uint32_t slot) { return slot >= 1 && slot <= QNT_DEVICE_SLOT_MAX; }
bool ValidFile(std::int32_t file) { return file >= 0 && file < QNT_DEVICE_FILE_COUNT; }

std::string DevicesDir() { return HomePath("devices"); }

std::string DeviceDir(DeviceId id) {
    // The reader and port become a fixed folder name, for example reader 2, port 5 gives
    // ".../devices/reader2-port5".
    return DevicesDir() + "/reader" + std::to_string(id.reader) + "-port" + std::to_string(id.port);
}

std::string PublicFilePassword() {
    IniDocument doc;
    IniLoad(HomePath(kConfigIniName), &doc);
    // Reads the public-file password from the home configuration on every call. When the key is
    // absent, it uses the built-in default in the code.
    return doc.Find(kCertMgrSection, "DevicePublicPassword").value_or("vemla");
}

bool MakeVerifier(std::string_view password, PasswordVerifier *out) {
    PasswordVerifier v;
    v.iterations = kPbkdf2Iterations;
    // Each verifier gets its own random salt. Two slots given the same password, as Create does,
    // therefore store different verifiers.
    if (!RandomBytes(kSaltSize, &v.salt)) return false;
    unsigned char digest[kVerifierSize];
    if (!Derive(password, v.salt, v.iterations, digest, sizeof digest)) return false;
    v.verifier.assign(reinterpret_cast<const char *>(digest), sizeof digest);
    *out = std::move(v);
    return true;
}

bool CheckVerifier(const PasswordVerifier &v, std::string_view password) {
    unsigned char digest[kVerifierSize];
    // Refuses a verifier of the wrong length before deriving. CRYPTO_memcmp then compares all 32
    // bytes in time independent of where they differ.
    if (v.verifier.size() != kVerifierSize || !Derive(password, v.salt, v.iterations, digest, sizeof digest))
        return false;
    return CRYPTO_memcmp(digest, v.verifier.data(), kVerifierSize) == 0;
}

const char *FailModeName(FailMode mode) {
    switch (mode) {
        case FailMode::kVersion: return "version";
        case FailMode::kOther: return "other";
        // Any value other than the two named modes serializes as "none". This matches FailResult
        // returning 0 for it.
        default: return "none";
    }
}

// Matching is exact and case-sensitive. "None" or "VERSION" yields nullopt, and ParseConfig then
// rejects the file.
std::optional<FailMode> ParseFailMode(std::string_view name) {
    if (name == "none") return FailMode::kNone;
    if (name == "version") return FailMode::kVersion;
    if (name == "other") return FailMode::kOther;
    return std::nullopt;
}

// device.conf: one "key=value" per line; '#' lines are comments. Slot
// verifiers are "slot<k>.iterations", "slot<k>.salt" and
// "slot<k>.verifier" (hex). Unknown keys are ignored; a malformed value
// makes the whole file unusable rather than silently weaker.
bool ParseConfig(std::string_view text, DeviceConfig *out) {
    DeviceConfig config;
    struct Partial {
        std::optional<std::uint32_t> iterations;
        std::optional<std::string> salt, verifier;
    };
    // Collects the three fields of each slot separately, because they may appear on any lines in
    // any order. A repeated key simply overwrites the earlier value.
    std::array<Partial, QNT_DEVICE_SLOT_MAX> partial;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // Handles a last line without a newline by consuming the rest of the text. CRLF line
        // endings are accepted by stripping the trailing '\r' below.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        std::size_t eq = line.find('=');
        // A non-comment line without '=' is malformed and makes the whole file unusable, unlike an
        // unknown key, which is skipped.
        if (eq == std::string_view::npos) return false;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "oncard") {
            if (!ParseFlag(value, &config.oncard)) return false;
        } else if (key == "export_forbidden") {
            if (!ParseFlag(value, &config.exportForbidden)) return false;
        } else if (key == "fail") {
            auto mode = ParseFailMode(value);
            if (!mode) return false;
            config.fail = *mode;
        } else if (key.size() > 6 && key.substr(0, 4) == "slot" && key[4] >= '1' &&
                   key[4] < '1' + QNT_DEVICE_SLOT_MAX && key[5] == '.') {
            Partial &p = partial[static_cast<std::size_t>(key[4] - '1')];
            std::string_view field = key.substr(6);
            std::string bytes;
            std::uint32_t n = 0;
            if (field == "iterations") {
                if (!ParseU32(value, &n) || n < kMinIterations || n > kMaxIterations) return false;
                p.iterations = n;
            } else if (field == "salt") {
                if (!Unhex(value, &bytes) || bytes.size() != kSaltSize) return false;
                p.salt = bytes;
            } else if (field == "verifier") {
                if (!Unhex(value, &bytes) || bytes.size() != kVerifierSize) return false;
                p.verifier = bytes;
            }
        }
    }
    for (std::size_t i = 0; i < partial.size(); ++i) {
        const Partial &p = partial[i];
        // A slot must have all three fields or none. A slot with only a salt, for example, is
        // rejected rather than left half-configured.
        int present = p.iterations.has_value() + p.salt.has_value() + p.verifier.has_value();
        if (present == 0) continue;
        if (present != 3) return false;
        config.slots[i] = PasswordVerifier{*p.iterations, *p.salt, *p.verifier};
    }
    *out = std::move(config);
    return true;
}

// Produces text that ParseConfig reads back to the same options and verifiers. Slots without a
// verifier are left out and so parse back as empty.
std::string SerializeConfig(const DeviceConfig &config) {
    std::string out = "# qnt key device: options and slot password verifiers (PBKDF2-HMAC-SHA256)\n";
    out += std::string("oncard=") + (config.oncard ? "1" : "0") + "\n";
    out += std::string("fail=") + FailModeName(config.fail) + "\n";
    out += std::string("export_forbidden=") + (config.exportForbidden ? "1" : "0") + "\n";
    for (std::size_t i = 0; i < config.slots.size(); ++i) {
        if (!config.slots[i]) continue;
        // Writes slot numbers from 1, so index 0 becomes "slot1.", matching the key[4] - '1' index
        // used when parsing.
        const std::string prefix = "slot" + std::to_string(i + 1) + ".";
        out += prefix + "iterations=" + std::to_string(config.slots[i]->iterations) + "\n";
        out += prefix + "salt=" + Hex(config.slots[i]->salt) + "\n";
        out += prefix + "verifier=" + Hex(config.slots[i]->verifier) + "\n";
    }
    return out;
}

int Device::Load(DeviceId id, Device *out) {
    Device dev;
    dev.id_ = id;
    dev.dir_ = DeviceDir(id);
    // A missing folder or a missing device.conf both count as no device. A config that exists but
    // cannot be read or parsed is an I/O error instead.
    if (!IsDir(dev.dir_)) return QNT_DEVICE_E_NO_DEVICE;
    std::string text;
    ReadStatus status = ReadWholeFile(dev.dir_ + "/" + kConfigName, kMaxConfigSize, &text);
    if (status == ReadStatus::kMissing) return QNT_DEVICE_E_NO_DEVICE;
    if (status != ReadStatus::kOk || !ParseConfig(text, &dev.config_)) return QNT_DEVICE_E_IO;
    *out = std::move(dev);
    return 0;
}

int Device::Create(DeviceId id, std::string_view password, bool oncard) {
    // Creates the home and devices folders first, since mkdir of the device folder below does not
    // create parents.
    if (!EnsureDir(HomeDir(), kDirMode) || !EnsureDir(DevicesDir(), kDirMode)) return QNT_DEVICE_E_IO;
    Device dev;
    dev.id_ = id;
    dev.dir_ = DeviceDir(id);
    // mkdir fails with EEXIST when the device already exists, which is reported as EXISTS. The
    // existing folder is not touched and is not removed.
    if (::mkdir(dev.dir_.c_str(), kDirMode) != 0) return errno == EEXIST ? QNT_DEVICE_E_EXISTS : QNT_DEVICE_E_IO;
    ::chmod(dev.dir_.c_str(), kDirMode);
    dev.config_.oncard = oncard;
    int rc = 0;
    // Only slots 1 and 2 get the initial password. Other slots start without a verifier until
    // PrepareSlot or similar code sets one.
    for (std::uint32_t slot = 1; slot <= 2 && rc == 0; ++slot) {
        PasswordVerifier v;
        if (!MakeVerifier(password, &v)) rc = QNT_DEVICE_E_CRYPTO;
        dev.config_.slots[slot - 1] = v;
    }
    if (rc == 0) rc = dev.SaveConfig();
    for (std::uint32_t slot = 1; slot <= 2 && rc == 0; ++slot) rc = dev.EnsureInfoFile(slot);
    // Any later failure removes the freshly made folder, so a half-built device is not left for
    // Load to find.
    if (rc != 0) Remove(id);
    return rc;
}

int Device::Remove(DeviceId id) {
    const std::string dir = DeviceDir(id);
    if (!IsDir(dir)) return QNT_DEVICE_E_NO_DEVICE;
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing.
    std::filesystem::remove_all(dir, ec);
    return ec ? QNT_DEVICE_E_IO : 0;
}

int Device::SaveConfig() const {
    // Writes atomically through WriteFileAtomic, so a failure leaves the previous device.conf
    // rather than a truncated one.
    return WriteFileAtomic(dir_ + "/" + kConfigName, SerializeConfig(config_), kFileMode) ? 0 : QNT_DEVICE_E_IO;
}

// Turns the device's "fail" option into the result callers return in place of doing the operation,
// with 0 for "none".
int Device::FailResult() const {
    switch (config_.fail) {
        case FailMode::kVersion: return QNT_DEVICE_E_VERSION;
        case FailMode::kOther: return QNT_DEVICE_E_FAILURE;
        default: return 0;
    }
}

int Device::CheckSlotPassword(std::uint32_t slot, std::string_view password) const {
    if (!ValidSlot(slot)) return QNT_DEVICE_E_ARGUMENT;
    const auto &v = config_.slots[slot - 1];
    // Distinguishes a slot that never got a password, NO_SLOT_PASSWORD, from a wrong password,
    // PASSWORD.
    if (!v) return QNT_DEVICE_E_NO_SLOT_PASSWORD;
    return CheckVerifier(*v, password) ? 0 : QNT_DEVICE_E_PASSWORD;
}

int Device::CheckFileAccess(std::uint32_t slot, std::int32_t file, std::string_view password) const {
    if (!ValidSlot(slot) || !ValidFile(file)) return QNT_DEVICE_E_ARGUMENT;
    // Only the certificate and chain files accept the shared public-file password. It is compared
    // in constant time, and an empty configured value never matches.
    if (file == kCertFile || file == kChainFile) {
        const std::string pub = PublicFilePassword();
        if (!pub.empty() && pub.size() == password.size() &&
            CRYPTO_memcmp(pub.data(), password.data(), pub.size()) == 0)
            return 0;
        // Public files of a slot without a password open only that way.
        if (!config_.slots[slot - 1]) return QNT_DEVICE_E_PASSWORD;
    }
    return CheckSlotPassword(slot, password);
}

std::string Device::SlotDir(std::uint32_t slot) const { return dir_ + "/slot" + std::to_string(slot); }

std::string Device::FilePath(std::uint32_t slot, std::int32_t file) const {
    // Files are named by their number in the slot folder, for example slot 2, file 3 gives
    // "<device>/slot2/3".
    return SlotDir(slot) + "/" + std::to_string(file);
}

std::string Device::KeyPairPath(std::uint32_t slot) const { return SlotDir(slot) + "/" + kKeyPairName; }

int Device::EnsureSlotDir(std::uint32_t slot) const {
    return EnsureDir(SlotDir(slot), kDirMode) ? 0 : QNT_DEVICE_E_IO;
}

// Device information: "QNTD", format 1, slot, port and reader (big-endian),
// on-card flag, then flags in byte 13 (0x80: keys may not be exported).
std::string Device::InfoFileBytes(std::uint32_t slot) const {
    // Fills kInfoFileSize bytes with zeros. Bytes not set below, including the flags byte, stay
    // zero until WithExportFlag sets the flag.
    std::string info(kInfoFileSize, '\0');
    std::memcpy(&info[0], "QNTD", 4);
    info[4] = 1;
    info[5] = static_cast<char>(slot);
    // Stores the port and the reader big-endian. For example, port 0x1234 gives byte 6 = 0x12 and
    // byte 7 = 0x34.
    info[6] = static_cast<char>(id_.port >> 8);
    info[7] = static_cast<char>(id_.port & 0xFF);
    info[8] = static_cast<char>(id_.reader >> 8);
    info[9] = static_cast<char>(id_.reader & 0xFF);
    info[10] = config_.oncard ? 1 : 0;
    return info;
}

namespace {

// WithExportFlag pads device information to 16 bytes and sets or clears
// the export-forbidden bit as the device's option says.
std::string WithExportFlag(std::string_view data, bool forbidden) {
    std::string info(data);
    // Shorter data is zero-padded up to kInfoFileSize so the flags offset exists. Longer data is
    // kept as is.
    if (info.size() < kInfoFileSize) info.resize(kInfoFileSize, '\0');
    // Only the export bit is changed; the other bits of the flags byte are preserved.
    auto &flags = reinterpret_cast<unsigned char &>(info[QNT_DEVICE_INFO_FLAGS_OFFSET]);
    if (forbidden)
        flags |= QNT_DEVICE_INFO_EXPORT_FORBIDDEN;
    else
        flags &= static_cast<unsigned char>(~QNT_DEVICE_INFO_EXPORT_FORBIDDEN);
    return info;
}

}  // namespace

int Device::ReadFile(std::uint32_t slot, std::int32_t file, std::string *out) const {
    if (!ValidSlot(slot) || !ValidFile(file)) return QNT_DEVICE_E_ARGUMENT;
    const std::string path = FilePath(slot, file);
    long long size = FileSize(path);
    // Checks the size first, so an oversized file reports TOO_LARGE. A missing file has size -1,
    // passes this check, and becomes NO_FILE through ReadStatusResult.
    if (size > static_cast<long long>(QNT_DEVICE_FILE_MAX)) return QNT_DEVICE_E_TOO_LARGE;
    ReadStatus status = ReadWholeFile(path, QNT_DEVICE_FILE_MAX, out);
    if (status != ReadStatus::kOk) return ReadStatusResult(status);
    // The export bit returned to callers always follows the current device option, whatever the
    // stored file holds.
    if (file == kInfoFile) *out = WithExportFlag(*out, config_.exportForbidden);
    return 0;
}

int Device::WriteFile(std::uint32_t slot, std::int32_t file, std::string_view data) const {
    if (!ValidSlot(slot) || !ValidFile(file)) return QNT_DEVICE_E_ARGUMENT;
    if (data.size() > QNT_DEVICE_FILE_MAX) return QNT_DEVICE_E_TOO_LARGE;
    int rc = EnsureSlotDir(slot);
    if (rc != 0) return rc;
    std::string bytes = file == kInfoFile ? WithExportFlag(data, config_.exportForbidden) : std::string(data);
    // Checked again because WithExportFlag may pad the info data up to kInfoFileSize.
    if (bytes.size() > QNT_DEVICE_FILE_MAX) return QNT_DEVICE_E_TOO_LARGE;
    return WriteFileAtomic(FilePath(slot, file), bytes, kFileMode) ? 0 : QNT_DEVICE_E_IO;
}

int Device::EnsureInfoFile(std::uint32_t slot) const {
    if (!ValidSlot(slot)) return QNT_DEVICE_E_ARGUMENT;
    // An existing info file is kept as is. Only a missing one is created from InfoFileBytes.
    if (FileSize(FilePath(slot, kInfoFile)) >= 0) return 0;
    return WriteFile(slot, kInfoFile, InfoFileBytes(slot));
}

int Device::ApplyExportFlag() const {
    for (std::uint32_t slot = 1; slot <= QNT_DEVICE_SLOT_MAX; ++slot) {
        // Slots without an info file are skipped rather than created.
        if (FileSize(FilePath(slot, kInfoFile)) < 0) continue;
        std::string info;
        int rc = ReadFile(slot, kInfoFile, &info);  // already carries the option
        // Writing back stores the bit that ReadFile just set, so the files on disk match the
        // option.
        if (rc == 0) rc = WriteFile(slot, kInfoFile, info);
        if (rc != 0) return rc;
    }
    return 0;
}

bool Device::HasKeyPair(std::uint32_t slot) const { return ValidSlot(slot) && FileSize(KeyPairPath(slot)) >= 0; }

// Reads only the header start, so no password is needed. A missing, unreadable or unknown file
// yields a default KeyPairInfo.
KeyPairInfo Device::KeyPair(std::uint32_t slot) const {
    KeyPairInfo info;
    if (!ValidSlot(slot)) return info;
    std::string file;
    if (ReadWholeFile(KeyPairPath(slot), kMaxKeyPairFile, &file) != ReadStatus::kOk) return info;
    ByteReader r(file);
    if (!TakeKeyHeaderStart(&r, &info)) return KeyPairInfo();
    return info;
}

int Device::LoadKeyPair(std::uint32_t slot, std::string_view password, PkeyPtr *out) const {
    if (!ValidSlot(slot)) return QNT_DEVICE_E_ARGUMENT;
    std::string file;
    ReadStatus status = ReadWholeFile(KeyPairPath(slot), kMaxKeyPairFile, &file);
    // A missing file is NO_KEY, while a file that exists but cannot be read is IO.
    if (status == ReadStatus::kMissing) return QNT_DEVICE_E_NO_KEY;
    if (status != ReadStatus::kOk) return QNT_DEVICE_E_IO;
    std::unique_ptr<SecretBytes> plain;
    KeyPairInfo info;
    int rc = OpenKey(password, slot, file, &info, &plain);
    if (rc != 0) return rc;
    const unsigned char *p = plain->data();
    // The magic read by OpenKey picks the DER parser, so an EC file is never parsed as an RSA key.
    const int type = info.type == KeyPairType::kEc ? EVP_PKEY_EC : EVP_PKEY_RSA;
    EVP_PKEY *key = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(plain->size()));
    if (key == nullptr) return QNT_DEVICE_E_CRYPTO;
    out->reset(key);
    return 0;
}

int Device::StoreKeyPair(std::uint32_t slot, std::string_view password, EVP_PKEY *key) const {
    if (!ValidSlot(slot) || key == nullptr) return QNT_DEVICE_E_ARGUMENT;
    // Only RSA and EC keys are stored. The bits come from the key itself, for example 256 for a
    // P-256 key or 2048 for RSA-2048.
    const int type = EVP_PKEY_get_base_id(key);
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) return QNT_DEVICE_E_ARGUMENT;
    const KeyPairInfo info{type == EVP_PKEY_EC ? KeyPairType::kEc : KeyPairType::kRsa,
                           static_cast<std::uint32_t>(EVP_PKEY_get_bits(key))};
    // The first call only measures the DER length. The second writes into the SecretBytes buffer
    // and must produce exactly that many bytes.
    int len = i2d_PrivateKey(key, nullptr);
    if (len <= 0) return QNT_DEVICE_E_CRYPTO;
    SecretBytes plain(static_cast<std::size_t>(len));
    unsigned char *p = plain.data();
    if (i2d_PrivateKey(key, &p) != len) return QNT_DEVICE_E_CRYPTO;
    std::string file;
    // Sealing happens before any file operation, so a crypto failure never touches the existing
    // key pair.
    if (!SealKey(password, slot, info, plain, &file))
        return QNT_DEVICE_E_CRYPTO;
    int rc = EnsureSlotDir(slot);
    if (rc != 0) return rc;
    // The atomic write replaces any previous key pair of the slot in one step.
    return WriteFileAtomic(KeyPairPath(slot), file, kFileMode) ? 0 : QNT_DEVICE_E_IO;
}

int Device::RemoveKeyPair(std::uint32_t slot) const {
    if (!ValidSlot(slot)) return QNT_DEVICE_E_ARGUMENT;
    // A missing key pair (ENOENT) or a missing slot folder (ENOTDIR) counts as already removed.
    if (::unlink(KeyPairPath(slot).c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return 0;
    return QNT_DEVICE_E_IO;
}

std::string KeyPairName(KeyPairInfo info) {
    // Names the key, for example EC with 384 bits gives "ec-p384" and RSA with 2048 bits gives
    // "rsa2048".
    if (info.type == KeyPairType::kEc) return "ec-p" + std::to_string(info.bits);
    return "rsa" + std::to_string(info.bits);
}

std::string Device::Describe() const {
    std::string out;
    out += "reader=" + std::to_string(id_.reader) + "\n";
    out += "port=" + std::to_string(id_.port) + "\n";
    out += "path=" + dir_ + "\n";
    out += std::string("oncard=") + (config_.oncard ? "1" : "0") + "\n";
    out += std::string("fail=") + FailModeName(config_.fail) + "\n";
    out += std::string("export_forbidden=") + (config_.exportForbidden ? "1" : "0") + "\n";
    for (std::uint32_t slot = 1; slot <= QNT_DEVICE_SLOT_MAX; ++slot) {
        std::string files;
        for (int file = 0; file < QNT_DEVICE_FILE_COUNT; ++file) {
            long long size = FileSize(FilePath(slot, file));
            // Lists each existing file with its size in bytes, for example " file3:120".
            if (size >= 0) files += " file" + std::to_string(file) + ":" + std::to_string(size);
        }
        const bool hasPassword = config_.slots[slot - 1].has_value();
        const KeyPairInfo pair = KeyPair(slot);
        // Slots with no password, no files and no key pair are left out of the description
        // entirely.
        if (!hasPassword && files.empty() && pair.bits == 0 && !HasKeyPair(slot)) continue;
        std::string line = "slot" + std::to_string(slot) + "=password:" + (hasPassword ? "set" : "none") + files;
        if (HasKeyPair(slot)) line += " keypair:" + KeyPairName(pair);
        out += line + "\n";
    }
    return out;
}

}  // namespace qnt::device
