// device_binding.cpp - DeviceKeys over the device-key calls (QntDevice_*)
// of a CSP library named by the home's card configuration. The rules are
// in device_binding.h.
#include "device_binding.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "qnt/device.h"
#include "platform/home.h"
#include "platform/ini.h"
#include "platform/module.h"

namespace qnt::engine {
namespace {

constexpr char kAlgorithmKey[] = "Algorithm";
constexpr char kCspLibKey[] = "CSP lib";
// "CSP lib" is read into 16 bytes everywhere in the library; the engine
// reads it the same way so both load the same module.
constexpr std::size_t kLibNameSize = 16;
constexpr int kMaxCardType = 255;
// Output room for one device call: an RSA-4096 signature or block is 512
// bytes, its RSAPublicKey DER 526; an EC-P384 SubjectPublicKeyInfo 120.
constexpr uint32_t kDeviceOutputRoom = 1024;

// The card configuration's section of card type |device|, as
// QNT_PKI_AddICCard names it.
std::string SectionOf(int device) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(device));
    return buf;
}

// CardType is what the binding needs from the card configuration.
struct CardType {
    bool on_card = false;
    std::string csp_lib;
};

// ReadCardType reads card type |device|. False when the configuration
// exists but cannot be read.
bool ReadCardType(int device, CardType *type) {
    IniDocument doc;
    if (!IniLoad(HomePath(kConfigIniName), &doc)) return false;
    const std::string section = SectionOf(device);
    type->on_card = doc.GetInt(section, kAlgorithmKey, 0) >= 1;
    type->csp_lib = doc.GetString(section, kCspLibKey, "", kLibNameSize);
    return true;
}

// CspCalls are the device-key entry points of one CSP library.
struct CspCalls {
    QntDevice_Open_fn open = nullptr;
    QntDevice_Close_fn close = nullptr;
    QntDevice_Sign_fn sign = nullptr;
    QntDevice_Decrypt_fn decrypt = nullptr;
    QntDevice_PublicKey_fn public_key = nullptr;
    QntDevice_GenerateKeyPair_fn generate = nullptr;
    // Optional: key pairs of any kind; null when the library has none.
    QntDevice_GenerateKeyPairEx_fn generate_ex = nullptr;

    // Find looks every call up in |module|; false when a required one is
    // missing.
    bool Find(const Module &module) {
        generate_ex = module.Symbol<QntDevice_GenerateKeyPairEx_fn>("QntDevice_GenerateKeyPairEx");
        open = module.Symbol<QntDevice_Open_fn>("QntDevice_Open");
        close = module.Symbol<QntDevice_Close_fn>("QntDevice_Close");
        sign = module.Symbol<QntDevice_Sign_fn>("QntDevice_Sign");
        decrypt = module.Symbol<QntDevice_Decrypt_fn>("QntDevice_Decrypt");
        public_key = module.Symbol<QntDevice_PublicKey_fn>("QntDevice_PublicKey");
        generate = module.Symbol<QntDevice_GenerateKeyPair_fn>("QntDevice_GenerateKeyPair");
        return open != nullptr && close != nullptr && sign != nullptr && decrypt != nullptr &&
               public_key != nullptr && generate != nullptr;
    }
};

// DeviceResult turns a device module's result into an engine result.
EngineRc DeviceResult(int rc) {
    switch (rc) {
        case 0:
            return kOk;
        case QNT_DEVICE_E_PASSWORD:
        case QNT_DEVICE_E_NO_KEY:
        case QNT_DEVICE_E_NO_SLOT_PASSWORD:
            return kErrBadKey;
        case QNT_DEVICE_E_ARGUMENT:
            return kErrParam;
        case QNT_DEVICE_E_BUFFER:
            return kErrBuffer;
        case QNT_DEVICE_E_CRYPTO:
            return kErrCrypto;
        default:
            return kErrDevice;
    }
}

// DigestName is the OpenSSL name of digest algorithm |alg| (the numbers of
// DigestForAlgorithm), or null.
const char *DigestName(uint16_t alg) {
    switch (alg) {
        case 1: return "MD5";
        case 2: return "SHA224";
        case 3: return "SHA256";
        case 4: return "SHA384";
        case 5:
        case 6: return "SHA1";
        case 7: return "SHA512";
        default: return nullptr;
    }
}

// Terminated returns |password| with a terminating zero, for the C calls.
SecretBytes Terminated(const SecretBytes &password) {
    SecretBytes z;
    z.reserve(password.size() + 1);
    z.assign(password.begin(), password.end());
    z.push_back(0);
    return z;
}

const char *AsText(const SecretBytes &terminated) {
    return reinterpret_cast<const char *>(terminated.data());
}

bool SamePassword(const SecretBytes &a, const SecretBytes &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// CallHandle is the device handle one call works with: the binding's own
// (borrowed) or one opened for the call and closed when it ends.
class CallHandle {
  public:
    explicit CallHandle(QntDevice_Close_fn close) : close_(close) {}
    ~CallHandle() {
        if (owned_ && handle_ != 0) close_(&handle_);
    }
    CallHandle(const CallHandle &) = delete;
    CallHandle &operator=(const CallHandle &) = delete;

    void Borrow(uint32_t handle) { handle_ = handle; }
    uint32_t *Own() {
        owned_ = true;
        return &handle_;
    }
    uint32_t get() const { return handle_; }

  private:
    QntDevice_Close_fn close_;
    uint32_t handle_ = 0;
    bool owned_ = false;
};

// CspDeviceKeys is one bound device.
class CspDeviceKeys final : public DeviceKeys {
  public:
    CspDeviceKeys(Module module, const CspCalls &calls, uint16_t port, uint16_t reader,
                  uint32_t slot)
        : module_(std::move(module)), calls_(calls), port_(port), reader_(reader), slot_(slot) {}
    ~CspDeviceKeys() override {
        if (handle_ != 0) calls_.close(&handle_);
    }  // the module is released after the handle is closed

    // Open opens the bound slot with |password|; the device's result.
    int Open(const char *password) {
        password_.assign(password, password + std::strlen(password));
        return calls_.open(port_, reader_, slot_, password, &handle_);
    }

    EngineRc Sign(const std::string &container, const SecretBytes &password, uint16_t alg,
                  const uint8_t *data, std::size_t len, std::vector<uint8_t> *sig) override {
        const char *digest = DigestName(alg);
        if (digest == nullptr) return kErrAlgorithm;
        if (len > UINT32_MAX) return kErrParam;
        static const uint8_t kEmpty[1] = {0};
        CallHandle h(calls_.close);
        EngineRc rc = Acquire(container, password, &h);
        if (rc != kOk) return rc;
        std::vector<uint8_t> out(kDeviceOutputRoom);
        uint32_t n = kDeviceOutputRoom;
        rc = DeviceResult(calls_.sign(h.get(), digest, data != nullptr ? data : kEmpty,
                                      static_cast<uint32_t>(len), out.data(), &n));
        if (rc != kOk) return rc;
        out.resize(n);
        *sig = std::move(out);
        return kOk;
    }

    EngineRc Decrypt(const std::string &container, const SecretBytes &password, const uint8_t *in,
                     std::size_t len, SecretBytes *out) override {
        if (in == nullptr || len == 0 || len > kDeviceOutputRoom) return kErrParam;
        CallHandle h(calls_.close);
        EngineRc rc = Acquire(container, password, &h);
        if (rc != kOk) return rc;
        SecretBytes plain(kDeviceOutputRoom);
        uint32_t n = kDeviceOutputRoom;
        rc = DeviceResult(
            calls_.decrypt(h.get(), in, static_cast<uint32_t>(len), plain.data(), &n));
        if (rc != kOk) return rc;
        plain.resize(n);
        *out = std::move(plain);
        return kOk;
    }

    EngineRc PublicKey(const std::string &container, const SecretBytes &password,
                       std::vector<uint8_t> *pub) override {
        CallHandle h(calls_.close);
        EngineRc rc = Acquire(container, password, &h);
        if (rc != kOk) return rc;
        std::vector<uint8_t> out(kDeviceOutputRoom);
        uint32_t n = kDeviceOutputRoom;
        rc = DeviceResult(calls_.public_key(h.get(), out.data(), &n));
        if (rc != kOk) return rc;
        out.resize(n);
        *pub = std::move(out);
        return kOk;
    }

    EngineRc GenerateKeyPair(const std::string &container, const SecretBytes &password, uint32_t bits,
                             std::vector<uint8_t> *pub) override {
        CallHandle h(calls_.close);
        EngineRc rc = Acquire(container, password, &h);
        if (rc != kOk) return rc;
        std::vector<uint8_t> out(kDeviceOutputRoom);
        uint32_t n = kDeviceOutputRoom;
        rc = DeviceResult(calls_.generate(h.get(), bits, out.data(), &n));
        if (rc != kOk) return rc;
        out.resize(n);
        *pub = std::move(out);
        return kOk;
    }

    // A library without the kind call still makes RSA pairs by size.
    EngineRc GenerateKeyPairOfKind(const std::string &container, const SecretBytes &password,
                                   const char *kind, std::vector<uint8_t> *pub) override {
        if (calls_.generate_ex == nullptr)
            return DeviceKeys::GenerateKeyPairOfKind(container, password, kind, pub);
        CallHandle h(calls_.close);
        EngineRc rc = Acquire(container, password, &h);
        if (rc != kOk) return rc;
        std::vector<uint8_t> out(kDeviceOutputRoom);
        uint32_t n = kDeviceOutputRoom;
        rc = DeviceResult(calls_.generate_ex(h.get(), kind, out.data(), &n));
        if (rc != kOk) return rc;
        out.resize(n);
        *pub = std::move(out);
        return kOk;
    }

  private:
    // Acquire gives |h| the handle for |container| under |password|: the
    // bound handle for the bound slot and the binding password, otherwise
    // a handle opened for this call.
    EngineRc Acquire(const std::string &container, const SecretBytes &password, CallHandle *h) {
        const uint32_t slot = ContainerSlot(container, slot_);
        if (slot == 0) return kErrDevice;
        if (slot == slot_ && handle_ != 0 && SamePassword(password, password_)) {
            h->Borrow(handle_);
            return kOk;
        }
        const SecretBytes text = Terminated(password);
        return DeviceResult(calls_.open(port_, reader_, slot, AsText(text), h->Own()));
    }

    Module module_;
    CspCalls calls_;
    uint16_t port_;
    uint16_t reader_;
    uint32_t slot_;
    SecretBytes password_;  // the binding password, wiped with the binding
    uint32_t handle_ = 0;
};

}  // namespace

uint32_t ContainerSlot(const std::string &container, uint32_t boundSlot) {
    static const char kFirst[] = "keypair.db1";
    if (container.size() != sizeof(kFirst) - 1 || !IsDeviceContainer(container.c_str())) return 0;
    const uint32_t n = static_cast<uint32_t>(container.back() - '0');
    return n == 1 ? boundSlot : n;
}

std::unique_ptr<DeviceKeys> BindCspDevice(int device, const char *password, uint16_t port,
                                          uint16_t reader, uint32_t slot) {
    if (device < 1 || device > kMaxCardType || password == nullptr || slot < 1 ||
        slot > QNT_DEVICE_SLOT_MAX)
        return nullptr;
    CardType type;
    if (!ReadCardType(device, &type) || !type.on_card || type.csp_lib.empty()) return nullptr;
    Module module;
    CspCalls calls;
    if (!module.Load(type.csp_lib) || !calls.Find(module)) return nullptr;
    auto keys = std::make_unique<CspDeviceKeys>(std::move(module), calls, port, reader, slot);
    if (keys->Open(password) != 0) return nullptr;
    return keys;
}

}  // namespace qnt::engine
