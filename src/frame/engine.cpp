// engine.cpp - the engine operations and the re-bind/release protocol
// around them (contracts in engine.h).
#include "frame/engine.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "asn1/base64.h"

namespace qnt {
namespace {

// The keyless binding: device 0, empty password, port/reader/slot 0.
int OpenKeyless(Crypt_InitEnvironmentEx_fn init, CryptCtx *ctx) {
    return init(ctx, 0, "", 0, 0, 0, 1);
}

// RunBound runs |body| between a re-bind with |device| and a release. A
// failed re-bind returns QNT_E_LIBRARY_LOAD without running |body|.
template <typename Body>
Status RunBound(std::uint32_t device, Body body) {
    if (!EngineRebind(device, CardPassword()).ok()) return Status::Code(QNT_E_LIBRARY_LOAD);
    Status result = body();
    EngineRelease();
    return result;
}

// The device number that device operations re-bind with.
std::uint32_t SelectedDevice() { return Device().onCardDevice; }

// True when a key device (not LoadedPrivateKey) serves this operation.
bool UsesDeviceKey() { return Device().onCardDevice != 0; }

// Accepts an engine-reported length only when it fits the capacity.
bool Fits(std::uint32_t length, std::uint32_t capacity) { return length <= capacity; }

// ReadItem is the item reader without the session steps: used by the
// item operation and by the operations that need a certificate's key.
Status ReadItem(const unsigned char *cert, std::uint16_t certLength, std::uint16_t item,
             unsigned char *out, std::uint32_t capacity, std::uint16_t *outLength) {
    if (item > kCertItemMax) return Status::Code(-2);
    auto read = EngineFunction<Crypt_Get_Char_Info_FromCert_fn>("Crypt_Get_Char_Info_FromCert");
    if (read == nullptr) return Status::Code(QNT_E_LIBRARY_LOAD);
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[kCertItemWorkSize]);
    if (!work) return Status::Code(QNT_E_NO_MEMORY);
    std::uint16_t length = static_cast<std::uint16_t>(kCertItemWorkSize);
    if (read(EngineContext(), cert, certLength, item, work.get(), &length) != 0) return Status::Code(QNT_E_FORMAT);
    // The item and its terminator must fit both the work buffer and |out|.
    if (length >= kCertItemWorkSize || static_cast<std::uint32_t>(length) + 1 > capacity)
        return Status::Code(QNT_E_FORMAT);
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
    if (init == nullptr || clear == nullptr) return Status::Code(QNT_E_LIBRARY_LOAD);
    const DeviceSelection &dev = Device();
    CryptCtx bound = 0;
    if (init(&bound, static_cast<int>(device), password != nullptr ? password : "", dev.port,
             static_cast<std::uint16_t>(dev.reader), dev.keySlot, 1) != 0)
        return Status::Code(QNT_E_ENV_INIT);
    // The keyless context is closed only now that its successor is open.
    if (EngineContext() != 0) clear(&EngineContext());
    EngineContext() = bound;
    return Status::Ok();
}

Status EngineRelease() {
    if (Device().onCardDevice == 0) return Status::Ok();
    auto init = EngineFunction<Crypt_InitEnvironmentEx_fn>("Crypt_InitEnvironmentEx");
    auto clear = EngineFunction<Crypt_ClearEnvironment_fn>("Crypt_ClearEnvironment");
    if (init == nullptr || clear == nullptr) return Status::Code(QNT_E_LIBRARY_LOAD);
    if (clear(&EngineContext()) != 0) return Status::Code(QNT_E_ENV_INIT);
    if (OpenKeyless(init, &EngineContext()) != 0) return Status::Code(QNT_E_ENV_INIT);
    Device().onCardDevice = 0;
    return Status::Ok();
}

Status EngineSign(const unsigned char *data, std::uint32_t length, std::uint16_t algorithm,
               unsigned char *signature, std::uint32_t capacity,
               std::uint32_t *signatureLength) {
    if ((data == nullptr && length != 0) || signature == nullptr || signatureLength == nullptr)
        return Status::Code(QNT_E_PARAM);
    return RunBound(SelectedDevice(), [&]() -> Status {
        std::uint32_t produced = capacity;
        int rc;
        if (UsesDeviceKey()) {
            auto sign = EngineFunction<Crypt_Gen_Signature_fn>("Crypt_Gen_Signature");
            if (sign == nullptr) return Status::Code(QNT_E_LIBRARY_LOAD);
            rc = sign(EngineContext(), algorithm, kOnCardKeyPair, CardPassword(), data, length,
                      signature, &produced);
        } else {
            auto sign =
                EngineFunction<Crypt_Gen_Signature_By_Prikey_fn>("Crypt_Gen_Signature_By_Prikey");
            if (sign == nullptr) return Status::Code(QNT_E_LIBRARY_LOAD);
            const LoadedKey &key = LoadedPrivateKey();
            rc = sign(EngineContext(), algorithm, key.der, key.length, data, length, signature,
                      &produced);
        }
        if (rc != 0 || !Fits(produced, capacity)) return Status::Code(QNT_E_ENGINE);
        *signatureLength = produced;
        return Status::Ok();
    });
}

Status EngineDigest(const unsigned char *data, std::uint32_t length, std::uint16_t algorithm,
                 unsigned char *digest, std::uint32_t capacity, std::uint32_t *digestLength) {
    if ((data == nullptr && length != 0) || digest == nullptr || digestLength == nullptr)
        return Status::Code(QNT_E_PARAM);
    if (algorithm == 0 || algorithm > QNT_ALG_SHA512) return Status::Code(QNT_E_ALGORITHM);
    // Re-bind with device 0 does nothing. A missing function or a failed
    // call returns at once, without the release.
    auto hash = EngineFunction<Crypt_Gen_Hash_fn>("Crypt_Gen_Hash");
    if (hash == nullptr) return Status::Code(QNT_E_LIBRARY_LOAD);
    std::uint32_t produced = capacity;
    if (hash(algorithm, data, length, digest, &produced) != 0 || !Fits(produced, capacity))
        return Status::Code(QNT_E_ENGINE);
    *digestLength = produced;
    EngineRelease();
    return Status::Ok();
}

Status EngineVerify(const unsigned char *data, std::uint32_t length, std::uint16_t algorithm,
                 const unsigned char *signature, std::uint32_t signatureLength,
                 const unsigned char *cert, std::uint16_t certLength) {
    if ((data == nullptr && length != 0) || (signature == nullptr && signatureLength != 0) ||
        (cert == nullptr && certLength != 0))
        return Status::Code(QNT_E_PARAM);
    return RunBound(0, [&]() -> Status {
        auto verify = EngineFunction<Crypt_Ver_Signature_fn>("Crypt_Ver_Signature");
        if (verify == nullptr) return Status::Code(QNT_E_LIBRARY_LOAD);
        const std::vector<unsigned char> *key = nullptr;
        QNT_RETURN_IF_ERROR(CachedPublicKeyOf(cert, certLength, &key));
        if (verify(EngineContext(), algorithm, key->data(), static_cast<std::uint32_t>(key->size()),
                   data, length, signature, signatureLength) != 0)
            return Status::Code(QNT_E_BAD_SIGNATURE);
        return Status::Ok();
    });
}

Status EngineEnvelope(std::uint16_t mode, const unsigned char *input, std::uint32_t inputLength,
                   unsigned char *output, std::uint32_t capacity, std::uint32_t *outputLength,
                   const unsigned char *cert, std::uint16_t certLength) {
    if ((input == nullptr && inputLength != 0) || output == nullptr || outputLength == nullptr ||
        (cert == nullptr && certLength != 0))
        return Status::Code(QNT_E_PARAM);
    return RunBound(SelectedDevice(), [&]() -> Status {
        if (mode != 1 && mode != 2) return Status::Code(QNT_E_ALGORITHM);
        auto encrypt = EngineFunction<Crypt_Enc_Data_fn>("Crypt_Enc_Data");
        auto decryptOnCard = EngineFunction<Crypt_Dec_Data_fn>("Crypt_Dec_Data");
        auto decryptByKey = EngineFunction<Crypt_Dec_Data_By_Prikey_fn>("Crypt_Dec_Data_By_Prikey");
        if (encrypt == nullptr || decryptOnCard == nullptr || decryptByKey == nullptr)
            return Status::Code(QNT_E_LIBRARY_LOAD);
        std::uint32_t produced = capacity;
        int rc;
        if (mode == 1) {
            std::vector<unsigned char> key;
            QNT_RETURN_IF_ERROR(PublicKeyOf(cert, certLength, &key));
            rc = encrypt(EngineContext(), input, inputLength, output, &produced, key.data(),
                         static_cast<std::uint32_t>(key.size()));
        } else if (UsesDeviceKey()) {
            rc = decryptOnCard(EngineContext(), input, inputLength, output, &produced,
                               kOnCardKeyPair, CardPassword());
        } else {
            const LoadedKey &key = LoadedPrivateKey();
            rc = decryptByKey(EngineContext(), input, inputLength, output, &produced, key.der,
                              key.length);
        }
        if (rc != 0 || !Fits(produced, capacity)) return Status::Code(QNT_E_ENGINE);
        *outputLength = produced;
        return Status::Ok();
    });
}

Status EngineCertItem(const unsigned char *cert, std::uint16_t certLength, std::uint16_t item,
                   unsigned char *out, std::uint32_t capacity, std::uint16_t *outLength) {
    if ((cert == nullptr && certLength != 0) || out == nullptr || outLength == nullptr)
        return Status::Code(QNT_E_PARAM);
    // Re-bind with device 0 does nothing; every failure returns at once.
    QNT_RETURN_IF_ERROR(ReadItem(cert, certLength, item, out, capacity, outLength));
    EngineRelease();
    return Status::Ok();
}

Status PemEncode(const unsigned char *der, std::uint32_t derLength, char *pem,
              std::uint32_t capacity, std::uint32_t *pemLength) {
    if ((der == nullptr && derLength != 0) || pem == nullptr || pemLength == nullptr)
        return Status::Code(QNT_E_PARAM);
    std::uint64_t needed = (static_cast<std::uint64_t>(derLength) + 2) / 3 * 4 + 1;
    if (needed > capacity) return Status::Code(QNT_E_FORMAT);
    unsigned int written = 0;
    if (pem_text_encode(pem, &written, der, derLength) != 0) return Status::Code(QNT_E_FORMAT);
    pem[written] = '\0';
    *pemLength = written;
    return Status::Ok();
}

Status PemDecode(const char *pem, std::uint32_t pemLength, unsigned char *der,
              std::uint32_t capacity, std::uint32_t *derLength) {
    if ((pem == nullptr && pemLength != 0) || (der == nullptr && capacity != 0) ||
        derLength == nullptr)
        return Status::Code(QNT_E_PARAM);
    if (pemLength % 4 != 0) return Status::Code(QNT_E_FORMAT);
    std::uint64_t room = static_cast<std::uint64_t>(pemLength) / 4 * 3;
    unsigned int decoded = 0;
    if (room <= capacity) {
        if (pem_text_decode(der, &decoded, pem, pemLength) != 0) return Status::Code(QNT_E_FORMAT);
        *derLength = decoded;
        return Status::Ok();
    }
    // The decoder needs room for the longest result; decode aside and
    // keep the result only when it fits. The copy may be key material.
    std::vector<unsigned char> aside;
    try {
        aside.resize(room);
    } catch (const std::bad_alloc &) {
        return Status::Code(QNT_E_NO_MEMORY);
    }
    Status rc = kStatusFormat;
    if (pem_text_decode(aside.data(), &decoded, pem, pemLength) == 0 && decoded <= capacity) {
        if (decoded != 0) std::memcpy(der, aside.data(), decoded);
        *derLength = decoded;
        rc = Status::Ok();
    }
    SecureWipe(aside.data(), aside.size());
    return rc;
}

Status EngineRandom(unsigned char *buffer, std::uint32_t length) {
    if (buffer == nullptr && length != 0) return Status::Code(QNT_E_PARAM);
    return RunBound(SelectedDevice(), [&]() -> Status {
        auto random = EngineFunction<Crypt_Gen_RandomBytes_fn>("Crypt_Gen_RandomBytes");
        if (random == nullptr) return Status::Code(QNT_E_LIBRARY_LOAD);
        return random(EngineContext(), buffer, length) != 0 ? Status::Code(QNT_E_ENGINE) : Status::Ok();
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
        return Status::Code(QNT_E_PARAM);
    return RunBound(0, [&]() -> Status {
        auto fn = EngineFunction<Fn>(name);
        if (fn == nullptr) return Status::Code(QNT_E_LIBRARY_LOAD);
        std::uint32_t produced = capacity;
        if (fn(input, inputLength, output, &produced, key) != 0 || !Fits(produced, capacity))
            return Status::Code(QNT_E_ENGINE);
        *outputLength = produced;
        return Status::Ok();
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
        return Status::Code(QNT_E_PARAM);
    return RunBound(SelectedDevice(), [&]() -> Status {
        auto onCard = EngineFunction<Crypt_GetSessionKeyFromEnv_fn>("Crypt_GetSessionKeyFromEnv");
        auto byKey = EngineFunction<Crypt_GetSessionKeyFromEnv_By_Prikey_fn>(
            "Crypt_GetSessionKeyFromEnv_By_Prikey");
        if (onCard == nullptr || byKey == nullptr) return Status::Code(QNT_E_LIBRARY_LOAD);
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
        if (rc != 0 || !Fits(produced, keyCapacity)) return Status::Code(QNT_E_ENGINE);
        *keyLength = produced;
        return Status::Ok();
    });
}

Status EngineSessionDecrypt(const unsigned char *env, std::uint32_t envLength,
                         unsigned char *output, std::uint32_t capacity,
                         std::uint32_t *outputLength, const unsigned char *key,
                         std::uint32_t keyLength) {
    if ((env == nullptr && envLength != 0) || output == nullptr || outputLength == nullptr ||
        (key == nullptr && keyLength != 0))
        return Status::Code(QNT_E_PARAM);
    return RunBound(SelectedDevice(), [&]() -> Status {
        auto decrypt = EngineFunction<Crypt_Dec_Data_S_Ex_fn>("Crypt_Dec_Data_S_Ex");
        if (decrypt == nullptr) return Status::Code(QNT_E_LIBRARY_LOAD);
        std::uint32_t produced = capacity;
        if (decrypt(EngineContext(), capacity, key, keyLength, env, envLength, output,
                    &produced) != 0 ||
            !Fits(produced, capacity))
            return Status::Code(QNT_E_ENGINE);
        *outputLength = produced;
        return Status::Ok();
    });
}

Status PemToDer(const char *text, std::uint32_t textLength, unsigned char *der,
             std::uint32_t capacity, std::uint32_t *derLength) {
    if ((text == nullptr && textLength != 0) || der == nullptr || derLength == nullptr) return kPemToDerFailed;
    if (MaxDecodedLength(text, textLength) > capacity) return kPemToDerFailed;
    std::string recut;
    try {
        recut = PemRecut(text, textLength);
    } catch (const std::bad_alloc &) {
        return kPemToDerFailed;
    }
    // Re-bind with device 0 does nothing.
    auto convert = EngineFunction<PEM2DER_data_format_fn>("PEM2DER_data_format");
    if (convert == nullptr) {
        EngineRelease();
        return kPemToDerNoEngine;
    }
    std::uint32_t produced = static_cast<std::uint32_t>(recut.size());
    int rc = convert(recut.c_str(), static_cast<std::uint32_t>(recut.size()), der, &produced);
    EngineRelease();
    if (rc != 0 || !Fits(produced, capacity)) return kPemToDerFailed;
    *derLength = produced;
    return Status::Ok();
}

Status EngineSessionOpen() {
    ResetDeviceSelection();
    Module &engine = EngineModule();
    // The engine is loaded once and kept: a second call reuses it.
    if (!engine.loaded() && !engine.Load(kEngineModuleName)) return kStatusLibrary;
    auto init = EngineFunction<Crypt_InitEnvironmentEx_fn>("Crypt_InitEnvironmentEx");
    if (init == nullptr) return kStatusLibrary;
    // A second call closes the context it replaces.
    if (EngineContext() != 0) {
        auto clear = EngineFunction<Crypt_ClearEnvironment_fn>("Crypt_ClearEnvironment");
        if (clear != nullptr) clear(&EngineContext());
        EngineContext() = 0;
    }
    if (OpenKeyless(init, &EngineContext()) != 0) return Status::Code(QNT_E_ENV_INIT);
    return Status::Ok();
}

Status EngineSessionClose() {
    if (!EngineModule().loaded()) return Status::Ok();
    auto clear = EngineFunction<Crypt_ClearEnvironment_fn>("Crypt_ClearEnvironment");
    if (clear == nullptr) return kStatusLibrary;
    if (clear(&EngineContext()) != 0) return Status::Code(QNT_E_ENV_CLEAR);
    return Status::Ok();
}

}  // namespace qnt
