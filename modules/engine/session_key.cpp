// session_key.cpp - an envelope's content-encryption key: recovering it
// (Crypt_GetSessionKeyFromEnv_By_Prikey, Crypt_GetSessionKeyFromEnv) and
// opening the envelope's content with it (Crypt_Dec_Data_S_Ex).
//
// The pass-through arguments: the key capacity and the output capacity
// come as separate values, so the key length and output length pointers
// are outputs only. The cipher name is OpenSSL's short name of the
// content cipher ("AES-256-CBC", "DES-EDE3-CBC"), zero-terminated within
// cipherNameSize bytes. Only key-transport (RSA) recipients give their key
// this way.
#include <cstring>
#include <type_traits>

#include "envelope.h"
#include "qnt/engine.h"
#include "keys.h"

using namespace qnt::engine;

namespace {

// Deliver writes the key and the cipher name, or nothing when either does
// not fit.
EngineRc Deliver(const EnvelopeParts &parts, const SecretBytes &cek, uint32_t keyCapacity,
                 unsigned char *key, uint32_t *keyLen, char *cipherName, uint32_t cipherNameSize) {
    std::string name;
    if (ContentCipher(parts, &name) == nullptr) return kErrAlgorithm;
    if (cek.size() > keyCapacity || name.size() + 1 > cipherNameSize) return kErrBuffer;
    PutText(name.data(), name.size(), cipherName, cipherNameSize);
    return PutOutputCap(cek.data(), cek.size(), key, keyCapacity, keyLen);
}

bool SessionArgsValid(const unsigned char *env, uint32_t envLen, unsigned char *key,
                      uint32_t *keyLen, char *cipherName) {
    return env != nullptr && envLen != 0 && key != nullptr && keyLen != nullptr &&
           cipherName != nullptr;
}

}  // namespace

extern "C" QNT_ENGINE_EXPORT int Crypt_GetSessionKeyFromEnv_By_Prikey(
    CryptCtx ctx, uint32_t keyCapacity, const unsigned char *env, uint32_t envLen,
    unsigned char *key, uint32_t *keyLen, char *cipherName, uint32_t cipherNameSize,
    const unsigned char *priv, uint32_t privLen) {
    Context *c = LookupContext(ctx);
    if (c == nullptr) return kErrContext;
    if (!SessionArgsValid(env, envLen, key, keyLen, cipherName) || priv == nullptr ||
        privLen == 0)
        return kErrParam;
    EVP_PKEY *pkey = CachedPrivateKey(c, priv, privLen);
    if (pkey == nullptr) return kErrFormat;
    EnvelopeParts parts;
    if (!ParseEnvelope(env, envLen, &parts)) return kErrFormat;
    SecretBytes cek;
    EngineRc rc = RecoverKeyWithPrivateKey(parts, pkey, &cek);
    if (rc != kOk) return rc;
    return Deliver(parts, cek, keyCapacity, key, keyLen, cipherName, cipherNameSize);
}
static_assert(std::is_same_v<decltype(&Crypt_GetSessionKeyFromEnv_By_Prikey),
                             Crypt_GetSessionKeyFromEnv_By_Prikey_fn>);

extern "C" QNT_ENGINE_EXPORT int Crypt_GetSessionKeyFromEnv(
    CryptCtx ctx, uint32_t keyCapacity, const unsigned char *env, uint32_t envLen,
    unsigned char *key, uint32_t *keyLen, char *cipherName, uint32_t cipherNameSize,
    const char *keyPair, const char *password) {
    Context *c = LookupContext(ctx);
    if (c == nullptr) return kErrContext;
    if (!SessionArgsValid(env, envLen, key, keyLen, cipherName) || keyPair == nullptr ||
        password == nullptr)
        return kErrParam;
    DeviceKeys *device = DeviceOf(c);
    if (device == nullptr || !IsDeviceContainer(keyPair)) return kErrDevice;
    EnvelopeParts parts;
    if (!ParseEnvelope(env, envLen, &parts)) return kErrFormat;
    SecretBytes pass(password, password + std::strlen(password)), cek;
    EngineRc rc = RecoverKeyWithDevice(parts, device, keyPair, pass, &cek);
    if (rc != kOk) return rc;
    return Deliver(parts, cek, keyCapacity, key, keyLen, cipherName, cipherNameSize);
}
static_assert(std::is_same_v<decltype(&Crypt_GetSessionKeyFromEnv),
                             Crypt_GetSessionKeyFromEnv_fn>);

// Decrypts the envelope's content with the session key |key|; at most
// |outCapacity| bytes are written to |out|.
extern "C" QNT_ENGINE_EXPORT int Crypt_Dec_Data_S_Ex(CryptCtx ctx, uint32_t outCapacity,
                                                     const unsigned char *key, uint32_t keyLen,
                                                     const unsigned char *env, uint32_t envLen,
                                                     unsigned char *out, uint32_t *outLen) {
    if (LookupContext(ctx) == nullptr) return kErrContext;
    if (key == nullptr || keyLen == 0 || env == nullptr || envLen == 0 || outLen == nullptr)
        return kErrParam;
    EnvelopeParts parts;
    if (!ParseEnvelope(env, envLen, &parts)) return kErrFormat;
    SecretBytes cek(key, key + keyLen), plain;
    EngineRc rc = DecryptContent(parts, cek, &plain);
    if (rc != kOk) return rc;
    if (out == nullptr && !plain.empty()) return kErrParam;
    return PutOutputCap(plain.data(), plain.size(), out, outCapacity, outLen);
}
static_assert(std::is_same_v<decltype(&Crypt_Dec_Data_S_Ex), Crypt_Dec_Data_S_Ex_fn>);
