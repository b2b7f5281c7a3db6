// keygen.cpp - key pairs and PKCS#10 requests (contracts in keygen.h).
//
// One generator serves every export: the order says where the key goes
// (the engine, or a key slot of a device), the plan below turns that into
// an engine container, and the steps run in this order: prepare the
// device, bind the engine to it, make the pair, have the engine encode
// the request, file the pending key. The request is made before anything
// is filed, so a request that cannot be made leaves the serial's earlier
// pending key as it was.
#include "keys/keygen.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "frame/session.h"
#include "keys/devices.h"
#include "keys/protect.h"
#include "platform/home.h"
#include "platform/ini.h"
#include "platform/secure.h"
#include "qnt.h"
#include "qnt/engine.h"
#include "store/tempkeys.h"

namespace qnt {
namespace {

// The engine's software key pair: the last one made in its context.
constexpr char kSoftwareContainer[] = "keypair.out";
// A device key slot that asks for a software key.
constexpr std::uint32_t kSoftwareSlot = 15;
// Highest device key slot with a container of its own.
constexpr std::uint32_t kLastDeviceSlot = 5;
// Request options: SHA-256 signature, DER output.
constexpr std::uint32_t kRequestOptions = 0x20;
// "Algorithm" of a device type whose key pair already exists on the device.
constexpr std::uint32_t kAlgorithmKeepPair = 2;
// Room for a public key (RSAPublicKey or SubjectPublicKeyInfo DER) and
// for a plain private key of any kind.
constexpr std::uint32_t kPublicKeyCapacity = 2048;
constexpr std::uint32_t kPrivateKeyCapacity = QNT_ENGINE_PRIVATE_KEY_MAX;

// KeyPlan is where the key pair is made and how the engine names it.
struct KeyPlan {
    std::uint32_t device = 0;  // device number; 0 when no device is involved
    std::uint32_t slot = 1;
    bool software = true;      // the pair is made by the engine itself
    std::string container = kSoftwareContainer;
};

// DeviceContainer is the container of device key slot |slot|.
std::string DeviceContainer(std::uint32_t slot) { return "keypair.db" + std::to_string(slot); }

// PlanKey works out the plan of |order|. A device-number order always uses
// the device's first slot; a medium order uses the slot of its code, where
// slot 15 asks for a software key and slots 6 to 14 name no container.
Result<KeyPlan> PlanKey(const RequestOrder &order) {
    KeyPlan plan;
    plan.device = MediumDevice(order.medium);
    if (plan.device == 0) return plan;
    plan.slot = order.place == KeyPlace::kMedium ? MediumSlot(order.medium) : 1;
    if (plan.slot == kSoftwareSlot) return plan;
    if (plan.slot > kLastDeviceSlot) return kStatusParam;
    plan.software = false;
    plan.container = DeviceContainer(plan.slot);
    return plan;
}

// NeedsPreparing tells whether the device's slot is made ready for a new
// pair: always for a device-number order, for a medium order only when the
// device type keeps certificates and makes its own keys (both flags 1).
bool NeedsPreparing(const RequestOrder &order) {
    if (order.place == KeyPlace::kDeviceNumber) return true;
    return Device().saveCertEnabled == 1 && Device().algorithm == 1;
}

// InitSlot prepares one slot through the media driver.
Status InitSlot(const DeviceLibrary &lib, std::uint16_t port, std::uint32_t slot,
                const char *password) {
    DriverResult rc = lib.Init(port, slot, password);
    if (!rc.called()) return rc.Map(DriverRule::kExact);
    return rc.driver() == 0 ? Status::Ok() : Status::Code(QNT_E_MEDIUM_IO);
}

// PrepareSlots runs the media driver's slot preparation: the key slot and
// the one after it (the encryption pair) with an Ex driver, the device's
// only slot with a base driver.
Status PrepareSlots(const DeviceLibrary &lib, const RequestOrder &order, const KeyPlan &plan) {
    const std::uint16_t port = Device().port;
    if (lib.generation() == MediaGeneration::kBase || order.place == KeyPlace::kDeviceNumber)
        return InitSlot(lib, port, plan.slot, order.password);
    QNT_RETURN_IF_ERROR(InitSlot(lib, port, plan.slot, order.password));
    return InitSlot(lib, port, plan.slot + 1, order.password);
}

// PrepareDevice selects the device of |order| and, when its type asks for
// it, prepares the key slot through the type's "Card lib".
Status PrepareDevice(const RequestOrder &order, const KeyPlan &plan) {
    char cardLib[16] = {};
    SelectKeyDevice(order.medium, order.port, cardLib, nullptr, nullptr);
    if (plan.software || !NeedsPreparing(order)) return Status::Ok();
    DeviceLibrary lib;
    Status loaded = lib.Load(cardLib);
    // A medium order leaves a library of neither generation alone.
    if (loaded.code() == QNT_E_UNSUPPORTED_DEVICE && order.place == KeyPlace::kMedium)
        return Status::Ok();
    if (!loaded.ok()) return kStatusLibrary;
    return PrepareSlots(lib, order, plan);
}

// BindDevice binds the engine context to the plan's device for the
// request; the binding ends with ReturnToSoftware. A software key needs no
// binding.
Status BindDevice(const KeyPlan &plan, const char *password) {
    if (plan.software) return Status::Ok();
    if (!EngineRebind(plan.device, password).ok()) return kStatusLibrary;
    Device().onCardDevice = plan.device;
    return Status::Ok();
}

// EngineCalls are the engine functions a request needs. Crypt_GenKeyPair
// is optional: an engine without it makes RSA pairs by size only.
struct EngineCalls {
    Crypt_GenRSAKeyPair_fn generate = nullptr;
    Crypt_GenKeyPair_fn generateKind = nullptr;
    Crypt_GetRSAPublicKey_fn publicKey = nullptr;
    Crypt_Encode_Pkcs10_fn encode = nullptr;
};

Result<EngineCalls> LookUpEngineCalls() {
    EngineCalls calls;
    calls.generate = EngineFunction<Crypt_GenRSAKeyPair_fn>("Crypt_GenRSAKeyPair");
    calls.generateKind = EngineFunction<Crypt_GenKeyPair_fn>("Crypt_GenKeyPair");
    calls.publicKey = EngineFunction<Crypt_GetRSAPublicKey_fn>("Crypt_GetRSAPublicKey");
    calls.encode = EngineFunction<Crypt_Encode_Pkcs10_fn>("Crypt_Encode_Pkcs10");
    QNT_RETURN_IF_ERROR(EngineFound(calls.generate, calls.publicKey, calls.encode));
    return calls;
}

// GenerateInEngine has the engine make a pair of |kind| in |container|:
// through Crypt_GenKeyPair when the engine has it, else an RSA pair by
// size. An EC kind without Crypt_GenKeyPair is a missing engine function;
// a kind the bound device cannot make is QNT_E_ALGORITHM.
Status GenerateInEngine(const EngineCalls &calls, const KeyKindInfo &kind, const char *container,
                        const char *password, unsigned char *pub, std::uint32_t *pubLength,
                        unsigned char *priv, std::uint32_t *privLength) {
    int rc;
    if (calls.generateKind != nullptr)
        rc = calls.generateKind(EngineContext(), container, password, kind.name, pub, pubLength,
                                priv, privLength);
    else if (kind.rsaBits != 0)
        rc = calls.generate(EngineContext(), container, password, kind.rsaBits, pub, pubLength,
                            priv, privLength);
    else
        return kStatusLibrary;
    if (rc == static_cast<int>(QNT_E_ALGORITHM)) return Status::Code(QNT_E_ALGORITHM);
    return rc == 0 ? Status::Ok() : kStatusKeyPair;
}

// CheckEngineMakes refuses an EC kind when the engine has no
// Crypt_GenKeyPair, before a device is prepared for a pair that could not
// be made.
Status CheckEngineMakes(const KeyKindInfo &kind) {
    if (kind.rsaBits != 0) return Status::Ok();
    return EngineFound(EngineFunction<Crypt_GenKeyPair_fn>("Crypt_GenKeyPair"));
}

// NewPair is a generated pair: the public key, and for a software key the
// plain private key (PKCS#8 DER).
struct NewPair {
    std::vector<unsigned char> publicKey;
    SecretBytes privateKey;
};

// GenerateSoftwarePair has the engine make a software pair of |kind|; it
// stays in the engine's context for the request.
Result<NewPair> GenerateSoftwarePair(const EngineCalls &calls, const KeyKindInfo &kind) {
    NewPair pair;
    pair.publicKey.assign(kPublicKeyCapacity, 0);
    pair.privateKey.assign(kPrivateKeyCapacity, 0);
    std::uint32_t pubLength = kPublicKeyCapacity, privLength = kPrivateKeyCapacity;
    QNT_RETURN_IF_ERROR(GenerateInEngine(calls, kind, kSoftwareContainer, "",
                                         pair.publicKey.data(), &pubLength,
                                         pair.privateKey.data(), &privLength));
    pair.publicKey.resize(pubLength);
    pair.privateKey.resize(privLength);
    return pair;
}

// DevicePair has the device make its pair of |kind| (unless the device
// type keeps the one it has) and reads its public key.
Result<NewPair> DevicePair(const EngineCalls &calls, const KeyPlan &plan, const char *password,
                           bool generate, const KeyKindInfo &kind) {
    NewPair pair;
    pair.publicKey.assign(kPublicKeyCapacity, 0);
    std::uint32_t length = kPublicKeyCapacity;
    if (generate) {
        unsigned char unused[1];
        std::uint32_t privLength = sizeof unused;
        QNT_RETURN_IF_ERROR(GenerateInEngine(calls, kind, plan.container.c_str(), password,
                                             pair.publicKey.data(), &length, unused,
                                             &privLength));
        length = kPublicKeyCapacity;
    }
    if (calls.publicKey(EngineContext(), plan.container.c_str(), password, pair.publicKey.data(),
                        &length) != 0)
        return kStatusProtect;
    pair.publicKey.resize(length);
    return pair;
}

// ProtectedKeyText protects the plain private key under the first 8
// characters of |password| and gives it as one line of base64.
Result<SecretString> ProtectedKeyText(const SecretBytes &plain, const char *password) {
    SecretString cut(password);
    SecretBytes sealed(plain.size() + QNT_ENGINE_CIPHER_OVERHEAD, 0);
    std::uint32_t sealedLength = 0;
    if (!Protect(plain.data(), static_cast<std::uint32_t>(plain.size()), cut.data(),
                 sealed.data(), static_cast<std::uint32_t>(sealed.size()), &sealedLength)
             .ok())
        return kStatusProtect;
    SecretString text(4 * ((sealedLength + 2) / 3) + 1, '\0');
    std::uint32_t textLength = 0;
    if (!PemEncode(sealed.data(), sealedLength, text.data(),
                   static_cast<std::uint32_t>(text.size()), &textLength)
             .ok() ||
        textLength > kPendingKeyTextMax)
        return kStatusKeyPair;
    text.resize(textLength);
    return text;
}

// DeviceNote is what is filed for a key that stays on its device: the
// device number, or for a medium order its code in hexadecimal and port.
std::string DeviceNote(const RequestOrder &order, const KeyPlan &plan) {
    if (order.place == KeyPlace::kDeviceNumber) return std::to_string(plan.device);
    char note[32];
    std::snprintf(note, sizeof note, "%x %d", static_cast<unsigned>(order.medium),
                  static_cast<int>(order.port));
    return note;
}

// EncodeRequest has the engine encode and sign the request with the
// plan's container.
Status EncodeRequest(const EngineCalls &calls, const RequestOrder &order, const KeyPlan &plan,
                     const NewPair &pair, unsigned char *request, std::uint32_t *requestLength) {
    const SubjectTexts &s = order.subject;
    const char *password = plan.software ? "" : order.password;
    std::uint32_t length = *requestLength;
    if (calls.encode(EngineContext(), kRequestOptions, 0, s[0], s[1], s[2], s[3], s[4], s[5],
                     s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15],
                     pair.publicKey.data(), static_cast<std::uint32_t>(pair.publicKey.size()),
                     plan.container.c_str(), password, request, &length) != 0)
        return kStatusEncodeReq;
    *requestLength = length;
    return Status::Ok();
}

// MakeRequest runs the engine steps on a bound engine and files the
// pending key.
Status MakeRequest(const RequestOrder &order, const KeyPlan &plan, const KeyKindInfo &kind,
                   bool generate, unsigned char *request, std::uint32_t *requestLength) {
    QNT_ASSIGN_OR_RETURN(EngineCalls calls, LookUpEngineCalls());
    if (!plan.software) {
        QNT_ASSIGN_OR_RETURN(NewPair pair,
                             DevicePair(calls, plan, order.password, generate, kind));
        QNT_RETURN_IF_ERROR(EncodeRequest(calls, order, plan, pair, request, requestLength));
        return TempKeyPut(order.envSn, DeviceNote(order, plan));
    }
    // A device binding still pending would be released by the first
    // engine operation below, and the pair made in the context with it:
    // release it before the pair is made.
    ReturnToSoftware();
    QNT_ASSIGN_OR_RETURN(NewPair pair, GenerateSoftwarePair(calls, kind));
    QNT_ASSIGN_OR_RETURN(SecretString text, ProtectedKeyText(pair.privateKey, order.password));
    QNT_RETURN_IF_ERROR(EncodeRequest(calls, order, plan, pair, request, requestLength));
    return TempKeyPut(order.envSn, text);
}

// NewKeyKindNamed is the kind |name| when a home may ask for it,
// QNT_E_PARAM otherwise.
Result<const KeyKindInfo *> NewKeyKindNamed(std::string_view name) {
    const KeyKindInfo *kind = FindNewKeyKind(name);
    if (kind == nullptr) return kStatusParam;
    return kind;
}

// SoftwareOnExit returns the engine to software operation on every path.
class SoftwareOnExit {
  public:
    SoftwareOnExit() = default;
    ~SoftwareOnExit() { ReturnToSoftware(); }
    SoftwareOnExit(const SoftwareOnExit &) = delete;
    SoftwareOnExit &operator=(const SoftwareOnExit &) = delete;
};

}  // namespace

Result<const KeyKindInfo *> NewKeyKind() {
    if (const char *forced = std::getenv(kNewKeyAlgorithmEnv); forced != nullptr)
        return NewKeyKindNamed(forced);
    IniDocument doc;
    IniLoad(HomePath(kConfigIniName), &doc);  // unreadable reads as empty: the default
    const std::optional<std::string> value = doc.Find(kCertMgrSection, kNewKeyAlgorithmKey);
    if (!value.has_value()) return &kDefaultKeyKind;
    return NewKeyKindNamed(*value);
}

SubjectTexts SubjectOf(const QntRequestSubject &r) {
    return {r.country,      r.state,          r.locality,          r.organization,
            r.commonName,   r.unit,           r.email,             r.title,
            r.serialNumber, r.givenName,      r.surname,           r.domainComponent,
            r.userId,       r.challengePassword, r.unstructuredName, r.altEmail};
}

SubjectTexts FixedSubject() {
    SubjectTexts texts{};
    texts[4] = "pkcs10req";
    return texts;
}

Status GenerateRequest(const RequestOrder &order, unsigned char *request,
                       std::uint32_t *requestLength) {
    if (order.password == nullptr || request == nullptr || requestLength == nullptr)
        return kStatusParam;
    QNT_ASSIGN_OR_RETURN(const KeyKindInfo *kind, NewKeyKind());
    QNT_RETURN_IF_ERROR(CheckEngineMakes(*kind));
    QNT_ASSIGN_OR_RETURN(KeyPlan plan, PlanKey(order));
    SoftwareOnExit software;
    if (plan.device != 0) QNT_RETURN_IF_ERROR(PrepareDevice(order, plan));
    // A type that keeps its pair on the device has none generated.
    const bool generate = order.place == KeyPlace::kDeviceNumber || plan.device == 0 ||
                          Device().algorithm != kAlgorithmKeepPair;
    QNT_RETURN_IF_ERROR(BindDevice(plan, order.password));
    return MakeRequest(order, plan, *kind, generate, request, requestLength);
}

}  // namespace qnt
