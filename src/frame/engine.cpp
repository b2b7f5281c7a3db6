// engine.cpp - the engine operations and the re-bind/release protocol
// around them (contracts in engine.h).
//
// Each operation is a few lines: argument checks, then RunBound (re-bind,
// body, release) around one engine call. The engine's results are read
// in one place, EngineResult, and a missing function in another,
// EngineFound, so every operation reports the codes its contract names.
#include "frame/engine.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "asn1/base64.h"
#include "platform/secure.h"

namespace qnt {
namespace {

// The keyless binding: device 0, empty password, port/reader/slot 0.
int OpenKeyless(Crypt_InitEnvironmentEx_fn init, CryptCtx *ctx) {
    return init(ctx, 0, "", 0, 0, 0, 1);
}

// ReleaseAfter runs the release that closes an operation. Its own result
// is never passed on: the operation has already decided its result, and a
// failed release leaves the binding pending for the next one to retry.
void ReleaseAfter() { static_cast<void>(EngineRelease()); }

// RunBound runs |body| between a re-bind with |device| and a release. A
// failed re-bind returns QNT_E_LIBRARY_LOAD without running |body|.
template <typename Body>
Status RunBound(std::uint32_t device, Body body) {
    if (!EngineRebind(device, CardPassword()).ok()) return kStatusLibrary;
    Status result = body();
    ReleaseAfter();
    return result;
}

// The device number that device operations re-bind with.
std::uint32_t SelectedDevice() { return Device().onCardDevice; }

// True when a key device (not LoadedPrivateKey) serves this operation.
bool UsesDeviceKey() { return Device().onCardDevice != 0; }

// Delivered takes the output of an engine call that has returned
// |engineRc| and reported |produced| bytes: Ok when the call succeeded
// and the length fits |capacity|, which then goes to |*length|;
// |onFailure| otherwise, the length left alone. (Call the engine first:
// the reported length is read when Delivered is called.)
Status Delivered(int engineRc, std::uint32_t produced, std::uint32_t capacity,
                 std::uint32_t *length, Status onFailure) {
    QNT_RETURN_IF_ERROR(EngineResult(engineRc, onFailure));
    if (produced > capacity) return onFailure;
    *length = produced;
    return Status::Ok();
}

// SignByKey is the engine's signature with the key bytes it is handed,
// inside an operation that has done its re-bind: the loaded key's
// signature and the trial signature with a key just opened.
Status SignByKey(const unsigned char *data, std::uint32_t length, std::uint16_t algorithm,
                 const unsigned char *key, std::uint32_t keyLength, unsigned char *signature,
                 std::uint32_t capacity, std::uint32_t *signatureLength) {
    auto sign = EngineFunction<Crypt_Gen_Signature_By_Prikey_fn>("Crypt_Gen_Signature_By_Prikey");
    QNT_RETURN_IF_ERROR(EngineFound(sign));
    std::uint32_t produced = capacity;
    int rc = sign(EngineContext(), algorithm, key, keyLength, data, length, signature, &produced);
    return Delivered(rc, produced, capacity, signatureLength, kStatusEngine);
}

// ReadItem is the item reader without the session steps: used by the
// item operation and by the operations that need a certificate's key.
Status ReadItem(const unsigned char *cert, std::uint16_t certLength, std::uint16_t item,
                unsigned char *out, std::uint32_t capacity, std::uint16_t *outLength) {
    if (item > kCertItemMax) return kStatusItemCode;
    auto read = EngineFunction<Crypt_Get_Char_Info_FromCert_fn>("Crypt_Get_Char_Info_FromCert");
    QNT_RETURN_IF_ERROR(EngineFound(read));
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[kCertItemWorkSize]);
    if (!work) return kStatusNoMemory;
    std::uint16_t length = static_cast<std::uint16_t>(kCertItemWorkSize);
    QNT_RETURN_IF_ERROR(EngineResult(
        read(EngineContext(), cert, certLength, item, work.get(), &length), kStatusFormat));
    // The item and its terminator must fit both the work buffer and |out|.
    if (length >= kCertItemWorkSize || static_cast<std::uint32_t>(length) + 1 > capacity)
        return kStatusFormat;
    std::memcpy(out, work.get(), length);
    out[length] = 0;
    *outLength = length;
    return Status::Ok();
}

// PublicKeyOf reads item 20 of |cert| into |key|; a failure is
// QNT_E_FORMAT, or QNT_E_LIBRARY_LOAD when the reader is missing.
Status PublicKeyOf(const unsigned char *cert, std::uint16_t certLength,
                   std::vector<unsigned char> *key) {
    key->assign(kCertItemWorkSize, 0);
    std::uint16_t length = 0;
    Status rc = ReadItem(cert, certLength, kCertItemPublicKey, key->data(),
                      static_cast<std::uint32_t>(key->size()), &length);
    if (rc == kStatusLibrary) return rc;
    if (!rc.ok()) return kStatusFormat;
    key->resize(length);
    return Status::Ok();
}

// CachedPublicKeyOf is PublicKeyOf with a one-entry cache keyed by the
// certificate's exact bytes and the engine context it was read in: a
// caller verifying many signatures of one signer reads the key out of the
// certificate once, and a closed or replaced context is asked again (so
// after QNT_ClearEnvironment the key cannot be taken, as for any other
// certificate). Public data only.
Status CachedPublicKeyOf(const unsigned char *cert, std::uint16_t certLength,
                         const std::vector<unsigned char> **key) {
    static std::vector<unsigned char> lastCert;
    static std::vector<unsigned char> lastKey;
    static CryptCtx lastContext = 0;
    if (certLength != 0 && lastContext == EngineContext() && lastCert.size() == certLength &&
        std::memcmp(lastCert.data(), cert, certLength) == 0) {
        *key = &lastKey;
        return Status::Ok();
    }
    lastCert.clear();
    QNT_RETURN_IF_ERROR(PublicKeyOf(cert, certLength, &lastKey));
    lastCert.assign(cert, cert + certLength);
    lastContext = EngineContext();
    *key = &lastKey;
    return Status::Ok();
}

// Largest DER that |n| characters of base64 ending in |text| can give.
std::uint64_t MaxDecodedLength(const char *text, std::uint32_t n) {
    std::uint64_t most = static_cast<std::uint64_t>(n) * 3 / 4;
    for (std::uint32_t i = 0; i < 2 && i < n && text[n - 1 - i] == '='; ++i) --most;
    return most;
}

// PemRecut cuts |text| into lines of 64 characters, each followed by CR
// LF, with the remainder (possibly empty) last and without a line end.
std::string PemRecut(const char *text, std::uint32_t textLength) {
    constexpr std::uint32_t kLine = 64;
    std::string out;
    out.reserve(textLength + 2 * (textLength / kLine) + 1);
    std::uint32_t at = 0;
    for (; textLength - at >= kLine; at += kLine) {
        out.append(text + at, kLine);
        out.append("\r\n");
    }
    out.append(text + at, textLength - at);
    return out;
}

}  // namespace

Status EngineResult(int engineRc, Status onFailure) {
    return engineRc == 0 ? Status::Ok() : onFailure;
}

void *EngineSymbol(const char *name) {
    struct Found {
        const char *key;   // the caller's pointer, a fast first test
        std::string name;  // what it named, the real test
        void *symbol;
    };
    static std::vector<Found> found;
    if (name == nullptr) return nullptr;
    for (const Found &f : found)
        if (f.key == name && f.name == name) return f.symbol;
    for (const Found &f : found)
        if (f.name == name) return f.symbol;
    void *symbol = EngineModule().RawSymbol(name);
    if (symbol != nullptr) found.push_back(Found{name, name, symbol});
    return symbol;
}

Status EngineRebind(std::uint32_t device, const char *password) {
    if (device == 0) return Status::Ok();
    auto init = EngineFunction<Crypt_InitEnvironmentEx_fn>("Crypt_InitEnvironmentEx");
    auto clear = EngineFunction<Crypt_ClearEnvironment_fn>("Crypt_ClearEnvironment");
    QNT_RETURN_IF_ERROR(EngineFound(init, clear));
    const DeviceSelection &dev = Device();
    CryptCtx bound = 0;
    QNT_RETURN_IF_ERROR(EngineResult(
        init(&bound, static_cast<int>(device), password != nullptr ? password : "", dev.port,
             static_cast<std::uint16_t>(dev.reader), dev.keySlot, 1),
        kStatusEnvInit));
    // The keyless context is closed only now that its successor is open;
    // one that does not close is left to the engine.
    if (EngineContext() != 0) clear(&EngineContext());
    EngineContext() = bound;
    return Status::Ok();
}

Status EngineRelease() {
    if (Device().onCardDevice == 0) return Status::Ok();
    auto init = EngineFunction<Crypt_InitEnvironmentEx_fn>("Crypt_InitEnvironmentEx");
    auto clear = EngineFunction<Crypt_ClearEnvironment_fn>("Crypt_ClearEnvironment");
    QNT_RETURN_IF_ERROR(EngineFound(init, clear));
    QNT_RETURN_IF_ERROR(EngineResult(clear(&EngineContext()), kStatusEnvInit));
    QNT_RETURN_IF_ERROR(EngineResult(OpenKeyless(init, &EngineContext()), kStatusEnvInit));
    Device().onCardDevice = 0;
    return Status::Ok();
}

Status EngineSign(const unsigned char *data, std::uint32_t length, std::uint16_t algorithm,
                  unsigned char *signature, std::uint32_t capacity,
                  std::uint32_t *signatureLength) {
    if ((data == nullptr && length != 0) || signature == nullptr || signatureLength == nullptr)
        return kStatusParam;
    return RunBound(SelectedDevice(), [&]() -> Status {
        if (!UsesDeviceKey()) {
            const LoadedKey &key = LoadedPrivateKey();
            return SignByKey(data, length, algorithm, key.der, key.length, signature, capacity,
                             signatureLength);
        }
        auto sign = EngineFunction<Crypt_Gen_Signature_fn>("Crypt_Gen_Signature");
        QNT_RETURN_IF_ERROR(EngineFound(sign));
        std::uint32_t produced = capacity;
        int rc = sign(EngineContext(), algorithm, kOnCardKeyPair, CardPassword(), data, length,
                      signature, &produced);
        return Delivered(rc, produced, capacity, signatureLength, kStatusEngine);
    });
}

Status EngineSignWithKey(const unsigned char *data, std::uint32_t length, std::uint16_t algorithm,
                         const unsigned char *key, std::uint32_t keyLength,
                         unsigned char *signature, std::uint32_t capacity,
                         std::uint32_t *signatureLength) {
    if ((data == nullptr && length != 0) || (key == nullptr && keyLength != 0) ||
        signature == nullptr || signatureLength == nullptr)
        return kStatusParam;
    return RunBound(0, [&]() -> Status {
        return SignByKey(data, length, algorithm, key, keyLength, signature, capacity,
                         signatureLength);
    });
}

Status EngineDigest(const unsigned char *data, std::uint32_t length, std::uint16_t algorithm,
                    unsigned char *digest, std::uint32_t capacity, std::uint32_t *digestLength) {
    if ((data == nullptr && length != 0) || digest == nullptr || digestLength == nullptr)
        return kStatusParam;
    if (algorithm == 0 || algorithm > QNT_ALG_SHA512) return Status::Code(QNT_E_ALGORITHM);
    // Re-bind with device 0 does nothing. A missing function or a failed
    // call returns at once, without the release.
    auto hash = EngineFunction<Crypt_Gen_Hash_fn>("Crypt_Gen_Hash");
    QNT_RETURN_IF_ERROR(EngineFound(hash));
    std::uint32_t produced = capacity;
    int rc = hash(algorithm, data, length, digest, &produced);
    QNT_RETURN_IF_ERROR(Delivered(rc, produced, capacity, digestLength, kStatusEngine));
    ReleaseAfter();
    return Status::Ok();
}

Status EngineVerify(const unsigned char *data, std::uint32_t length, std::uint16_t algorithm,
                    const unsigned char *signature, std::uint32_t signatureLength,
                    const unsigned char *cert, std::uint16_t certLength) {
    if ((data == nullptr && length != 0) || (signature == nullptr && signatureLength != 0) ||
        (cert == nullptr && certLength != 0))
        return kStatusParam;
    return RunBound(0, [&]() -> Status {
        auto verify = EngineFunction<Crypt_Ver_Signature_fn>("Crypt_Ver_Signature");
        QNT_RETURN_IF_ERROR(EngineFound(verify));
        const std::vector<unsigned char> *key = nullptr;
        QNT_RETURN_IF_ERROR(CachedPublicKeyOf(cert, certLength, &key));
        return EngineResult(verify(EngineContext(), algorithm, key->data(),
                                   static_cast<std::uint32_t>(key->size()), data, length,
                                   signature, signatureLength),
                            Status::Code(QNT_E_BAD_SIGNATURE));
    });
}

Status EngineEnvelope(std::uint16_t mode, const unsigned char *input, std::uint32_t inputLength,
                      unsigned char *output, std::uint32_t capacity, std::uint32_t *outputLength,
                      const unsigned char *cert, std::uint16_t certLength) {
    if ((input == nullptr && inputLength != 0) || output == nullptr || outputLength == nullptr ||
        (cert == nullptr && certLength != 0))
        return kStatusParam;
    return RunBound(SelectedDevice(), [&]() -> Status {
        if (mode != 1 && mode != 2) return Status::Code(QNT_E_ALGORITHM);
        auto encrypt = EngineFunction<Crypt_Enc_Data_fn>("Crypt_Enc_Data");
        auto decryptOnCard = EngineFunction<Crypt_Dec_Data_fn>("Crypt_Dec_Data");
        auto decryptByKey = EngineFunction<Crypt_Dec_Data_By_Prikey_fn>("Crypt_Dec_Data_By_Prikey");
        QNT_RETURN_IF_ERROR(EngineFound(encrypt, decryptOnCard, decryptByKey));
        std::uint32_t produced = capacity;
        int rc;
        if (mode == 1) {
            // The key is taken first so that a certificate without one is
            // told as a format error; the engine then gets the whole
            // certificate, so the envelope names its recipient the way
            // readers look recipients up (key identifier extension, or
            // issuer and serial number).
            std::vector<unsigned char> key;
            QNT_RETURN_IF_ERROR(PublicKeyOf(cert, certLength, &key));
            rc = encrypt(EngineContext(), input, inputLength, output, &produced, cert, certLength);
        } else if (UsesDeviceKey()) {
            rc = decryptOnCard(EngineContext(), input, inputLength, output, &produced,
                               kOnCardKeyPair, CardPassword());
        } else {
            const LoadedKey &key = LoadedPrivateKey();
            rc = decryptByKey(EngineContext(), input, inputLength, output, &produced, key.der,
                              key.length);
        }
        return Delivered(rc, produced, capacity, outputLength, kStatusEngine);
    });
}

Status EngineCertItem(const unsigned char *cert, std::uint16_t certLength, std::uint16_t item,
                      unsigned char *out, std::uint32_t capacity, std::uint16_t *outLength) {
    if ((cert == nullptr && certLength != 0) || out == nullptr || outLength == nullptr)
        return kStatusParam;
    // Re-bind with device 0 does nothing; every failure returns at once.
    QNT_RETURN_IF_ERROR(ReadItem(cert, certLength, item, out, capacity, outLength));
    ReleaseAfter();
    return Status::Ok();
}

namespace {

// The record ends with the engine's extension table, copied whole.
static_assert(sizeof(CertRecord) == 26712, "CertRecord layout");
static_assert(sizeof(CryptExtensionTable) == 8524, "extension table layout");
static_assert(sizeof(CertRecord) - offsetof(CertRecord, extensionOid) ==
                  sizeof(CryptExtensionTable),
              "the extension table closes the record");

// Stores a naturally aligned local into a (possibly unaligned) packed field.
template <typename T>
void Put(T *field, T value) {
    std::memcpy(field, &value, sizeof value);
}

// The 16- and 32-bit outputs of Crypt_Decode_Cert, in aligned locals;
// the packed record's own fields may sit at odd addresses.
struct DecodeNumbers {
    std::uint16_t serialLength = 0, signatureDigest = 0, issuerDerLength = 0;
    std::uint16_t publicKeyLength = 0, subjectKeyIdLength = 0, authorityKeyIdLength = 0;
    std::uint16_t signatureLength = 0, authorityCertSerialLength = 0;
    std::uint32_t keyUsage = 0, extensionTotal = 0;
    std::uint32_t fingerprintLength[4] = {};
    std::uint32_t pathLength = 0, keyBits = 0, validityDays = 0, keyType = 0;
    std::uint32_t publicKeyAlgorithmOidLength = 0, criticalMask = 0;

    void StoreInto(CertRecord *r) const {
        Put(&r->serialLength, serialLength);
        Put(&r->signatureDigest, signatureDigest);
        Put(&r->issuerDerLength, issuerDerLength);
        Put(&r->publicKeyLength, publicKeyLength);
        Put(&r->subjectKeyIdLength, subjectKeyIdLength);
        Put(&r->authorityKeyIdLength, authorityKeyIdLength);
        Put(&r->signatureLength, signatureLength);
        Put(&r->authorityCertSerialLength, authorityCertSerialLength);
        Put(&r->keyUsage, keyUsage);
        Put(&r->extensionTotal, extensionTotal);
        for (int i = 0; i < 4; ++i) Put(&r->fingerprintLength[i], fingerprintLength[i]);
        Put(&r->pathLength, pathLength);
        Put(&r->keyBits, keyBits);
        Put(&r->validityDays, validityDays);
        Put(&r->keyType, keyType);
        Put(&r->publicKeyAlgorithmOidLength, publicKeyAlgorithmOidLength);
        Put(&r->criticalMask, criticalMask);
    }
};

// Calls the decoder with its 92 outputs: byte and text fields straight
// into the record, numbers into |n|, the extension table into |table|.
int CallDecoder(Crypt_Decode_Cert_fn decode, const unsigned char *cert, std::uint16_t certLength,
                CertRecord *r, DecodeNumbers *n, CryptExtensionTable *table) {
    char(*is)[256] = r->issuer;
    char(*su)[256] = r->subject;
    char(*tx)[256] = r->text;
    return decode(
        EngineContext(), cert, certLength,
        &r->version, r->serial, &n->serialLength, &n->signatureDigest, r->issuerDer,
        &n->issuerDerLength,
        is[0], is[1], is[2], is[3], is[4], is[5], is[6], is[7], is[8], is[9], is[10], is[11],
        is[12], is[13], is[14], is[15],                                  // outputs 7-22
        r->notBefore, r->notAfter, r->signatureAlgorithm,                // 23-25
        su[0], su[1], su[2], su[3], su[4], su[5], su[6], su[7], su[8], su[9], su[10], su[11],
        su[12], su[13], su[14],                                          // 26-40
        r->publicKey, &n->publicKeyLength, r->subjectKeyId, &n->subjectKeyIdLength,
        r->authorityKeyId, &n->authorityKeyIdLength, r->signature, &n->signatureLength,
        &n->keyUsage, &n->extensionTotal,                                // 41-50
        tx[0], tx[1], tx[2], tx[3], tx[4], tx[5], tx[6], tx[7], tx[8], tx[9], tx[10], tx[11],
        tx[12], tx[13], tx[14], tx[15],                                  // 51-66
        r->authorityCertSerial, &n->authorityCertSerialLength,           // 67-68
        r->fingerprint[0], &n->fingerprintLength[0], r->fingerprintText[0],
        r->fingerprint[1], &n->fingerprintLength[1], r->fingerprintText[1],
        r->fingerprint[2], &n->fingerprintLength[2], r->fingerprintText[2],
        r->fingerprint[3], &n->fingerprintLength[3], r->fingerprintText[3],  // 69-80
        r->notBeforeText, r->notAfterText, &r->isCa, &n->pathLength, &n->keyBits,
        &n->validityDays, &n->keyType, r->publicKeyAlgorithmOid,
        &n->publicKeyAlgorithmOidLength, &n->criticalMask, r->signatureAlgorithmOid,  // 81-91
        table);                                                          // 92
}

}  // namespace

Status EngineDecodeCert(const unsigned char *cert, std::uint16_t certLength, CertRecord *record) {
    if ((cert == nullptr && certLength != 0) || record == nullptr) return kStatusParam;
    std::memset(record, 0, sizeof *record);
    // Re-bind with device 0 does nothing. A missing function or a failed
    // decode returns at once, without the release.
    auto decode = EngineFunction<Crypt_Decode_Cert_fn>("Crypt_Decode_Cert");
    QNT_RETURN_IF_ERROR(EngineFound(decode));
    DecodeNumbers numbers;
    auto table = std::make_unique<CryptExtensionTable>();
    std::memset(table.get(), 0, sizeof *table);
    Status decoded = EngineResult(
        CallDecoder(decode, cert, certLength, record, &numbers, table.get()), kStatusFormat);
    if (!decoded.ok()) {
        // The engine may have written fields before it failed.
        std::memset(record, 0, sizeof *record);
        return decoded;
    }
    numbers.StoreInto(record);
    std::memcpy(reinterpret_cast<unsigned char *>(record) + offsetof(CertRecord, extensionOid),
                table.get(), sizeof *table);
    ReleaseAfter();
    return Status::Ok();
}

Status PemEncode(const unsigned char *der, std::uint32_t derLength, char *pem,
                 std::uint32_t capacity, std::uint32_t *pemLength) {
    if ((der == nullptr && derLength != 0) || pem == nullptr || pemLength == nullptr)
        return kStatusParam;
    std::uint64_t needed = (static_cast<std::uint64_t>(derLength) + 2) / 3 * 4 + 1;
    if (needed > capacity) return kStatusFormat;
    unsigned int written = 0;
    if (pem_text_encode(pem, &written, der, derLength) != QNT_PEM_TEXT_OK) return kStatusFormat;
    pem[written] = '\0';
    *pemLength = written;
    return Status::Ok();
}

namespace {

// DecodeAside decodes |pem| into a work buffer sized for the longest
// result (|room| bytes) and keeps the result only when it fits
// |capacity|. The work buffer may hold key material: it wipes itself.
Status DecodeAside(const char *pem, std::uint32_t pemLength, std::uint64_t room,
                   unsigned char *der, std::uint32_t capacity, std::uint32_t *derLength) {
    SecretBytes aside;
    try {
        aside.resize(room);
    } catch (const std::bad_alloc &) {
        return kStatusNoMemory;
    }
    unsigned int decoded = 0;
    if (pem_text_decode(aside.data(), &decoded, pem, pemLength) != QNT_PEM_TEXT_OK ||
        decoded > capacity)
        return kStatusFormat;
    if (decoded != 0) std::memcpy(der, aside.data(), decoded);
    *derLength = decoded;
    return Status::Ok();
}

}  // namespace

Status PemDecode(const char *pem, std::uint32_t pemLength, unsigned char *der,
                 std::uint32_t capacity, std::uint32_t *derLength) {
    if ((pem == nullptr && pemLength != 0) || (der == nullptr && capacity != 0) ||
        derLength == nullptr)
        return kStatusParam;
    if (pemLength % 4 != 0) return kStatusFormat;
    std::uint64_t room = static_cast<std::uint64_t>(pemLength) / 4 * 3;
    if (room > capacity) return DecodeAside(pem, pemLength, room, der, capacity, derLength);
    unsigned int decoded = 0;
    if (pem_text_decode(der, &decoded, pem, pemLength) != QNT_PEM_TEXT_OK) return kStatusFormat;
    *derLength = decoded;
    return Status::Ok();
}

Status EngineRandom(unsigned char *buffer, std::uint32_t length) {
    if (buffer == nullptr && length != 0) return kStatusParam;
    return RunBound(SelectedDevice(), [&]() -> Status {
        auto random = EngineFunction<Crypt_Gen_RandomBytes_fn>("Crypt_Gen_RandomBytes");
        QNT_RETURN_IF_ERROR(EngineFound(random));
        return EngineResult(random(EngineContext(), buffer, length), kStatusEngine);
    });
}

namespace {

// The symmetric operations differ only in the engine function.
template <typename Fn>
Status RunSymmetric(const char *name, const unsigned char *input, std::uint32_t inputLength,
                    unsigned char *output, std::uint32_t capacity, std::uint32_t *outputLength,
                    const unsigned char *key) {
    if ((input == nullptr && inputLength != 0) || output == nullptr || outputLength == nullptr ||
        key == nullptr)
        return kStatusParam;
    return RunBound(0, [&]() -> Status {
        auto fn = EngineFunction<Fn>(name);
        QNT_RETURN_IF_ERROR(EngineFound(fn));
        std::uint32_t produced = capacity;
        int rc = fn(input, inputLength, output, &produced, key);
        return Delivered(rc, produced, capacity, outputLength, kStatusEngine);
    });
}

}  // namespace

Status EngineEncrypt(const unsigned char *input, std::uint32_t inputLength, unsigned char *output,
                     std::uint32_t capacity, std::uint32_t *outputLength,
                     const unsigned char *key) {
    return RunSymmetric<Crypt_Enc_Data_S_fn>("Crypt_Enc_Data_S", input, inputLength, output,
                                             capacity, outputLength, key);
}

Status EngineDecrypt(const unsigned char *input, std::uint32_t inputLength, unsigned char *output,
                     std::uint32_t capacity, std::uint32_t *outputLength,
                     const unsigned char *key) {
    return RunSymmetric<Crypt_Dec_Data_S_fn>("Crypt_Dec_Data_S", input, inputLength, output,
                                             capacity, outputLength, key);
}

Status EngineSessionKey(const unsigned char *env, std::uint32_t envLength, unsigned char *key,
                        std::uint32_t keyCapacity, std::uint32_t *keyLength, char *cipherName,
                        std::uint32_t cipherNameSize) {
    if ((env == nullptr && envLength != 0) || key == nullptr || keyLength == nullptr ||
        cipherName == nullptr)
        return kStatusParam;
    return RunBound(SelectedDevice(), [&]() -> Status {
        auto onCard = EngineFunction<Crypt_GetSessionKeyFromEnv_fn>("Crypt_GetSessionKeyFromEnv");
        auto byKey = EngineFunction<Crypt_GetSessionKeyFromEnv_By_Prikey_fn>(
            "Crypt_GetSessionKeyFromEnv_By_Prikey");
        QNT_RETURN_IF_ERROR(EngineFound(onCard, byKey));
        std::uint32_t produced = keyCapacity;
        int rc;
        if (UsesDeviceKey()) {
            rc = onCard(EngineContext(), keyCapacity, env, envLength, key, &produced, cipherName,
                        cipherNameSize, kOnCardKeyPair, CardPassword());
        } else {
            const LoadedKey &loaded = LoadedPrivateKey();
            rc = byKey(EngineContext(), keyCapacity, env, envLength, key, &produced, cipherName,
                       cipherNameSize, loaded.der, loaded.length);
        }
        return Delivered(rc, produced, keyCapacity, keyLength, kStatusEngine);
    });
}

Status EngineSessionDecrypt(const unsigned char *env, std::uint32_t envLength,
                            unsigned char *output, std::uint32_t capacity,
                            std::uint32_t *outputLength, const unsigned char *key,
                            std::uint32_t keyLength) {
    if ((env == nullptr && envLength != 0) || output == nullptr || outputLength == nullptr ||
        (key == nullptr && keyLength != 0))
        return kStatusParam;
    return RunBound(SelectedDevice(), [&]() -> Status {
        auto decrypt = EngineFunction<Crypt_Dec_Data_S_Ex_fn>("Crypt_Dec_Data_S_Ex");
        QNT_RETURN_IF_ERROR(EngineFound(decrypt));
        std::uint32_t produced = capacity;
        int rc = decrypt(EngineContext(), capacity, key, keyLength, env, envLength, output,
                         &produced);
        return Delivered(rc, produced, capacity, outputLength, kStatusEngine);
    });
}

Status PemToDer(const char *text, std::uint32_t textLength, unsigned char *der,
                std::uint32_t capacity, std::uint32_t *derLength) {
    if ((text == nullptr && textLength != 0) || der == nullptr || derLength == nullptr)
        return kStatusParam;
    if (MaxDecodedLength(text, textLength) > capacity) return kStatusFormat;
    std::string recut;
    try {
        recut = PemRecut(text, textLength);
    } catch (const std::bad_alloc &) {
        return kStatusFormat;
    }
    // Re-bind with device 0 does nothing; the release runs on every path
    // that reached the engine.
    auto convert = EngineFunction<PEM2DER_data_format_fn>("PEM2DER_data_format");
    Status found = EngineFound(convert);
    if (!found.ok()) {
        ReleaseAfter();
        return found;
    }
    std::uint32_t produced = static_cast<std::uint32_t>(recut.size());
    int rc = convert(recut.c_str(), static_cast<std::uint32_t>(recut.size()), der, &produced);
    ReleaseAfter();
    return Delivered(rc, produced, capacity, derLength, kStatusFormat);
}

Status EngineSessionOpen() {
    ResetDeviceSelection();
    Module &engine = EngineModule();
    // The engine is loaded once and kept: a second call reuses it.
    if (!engine.loaded() && !engine.Load(kEngineModuleName)) return kStatusLibrary;
    auto init = EngineFunction<Crypt_InitEnvironmentEx_fn>("Crypt_InitEnvironmentEx");
    QNT_RETURN_IF_ERROR(EngineFound(init));
    // A second call closes the context it replaces.
    if (EngineContext() != 0) {
        auto clear = EngineFunction<Crypt_ClearEnvironment_fn>("Crypt_ClearEnvironment");
        if (clear != nullptr) clear(&EngineContext());
        EngineContext() = 0;
    }
    return EngineResult(OpenKeyless(init, &EngineContext()), kStatusEnvInit);
}

Status EngineSessionClose() {
    if (!EngineModule().loaded()) return Status::Ok();
    auto clear = EngineFunction<Crypt_ClearEnvironment_fn>("Crypt_ClearEnvironment");
    QNT_RETURN_IF_ERROR(EngineFound(clear));
    return EngineResult(clear(&EngineContext()), Status::Code(QNT_E_ENV_CLEAR));
}

Status EngineForCall::Open() {
    if (EngineContext() != 0) return Status::Ok();
    QNT_RETURN_IF_ERROR(EngineSessionOpen());
    opened_ = true;
    return Status::Ok();
}

EngineForCall::~EngineForCall() {
    if (opened_) static_cast<void>(EngineSessionClose());
}

}  // namespace qnt
