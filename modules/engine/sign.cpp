// sign.cpp - signatures: Crypt_Gen_Signature_By_Prikey (software key DER),
// Crypt_Gen_Signature (on-card key through the device seam) and
// Crypt_Ver_Signature.
//
// RSA keys sign PKCS#1 v1.5 over the numbered digest; EC keys give a DER
// Ecdsa-Sig-Value. Both are what `openssl dgst -<md> -sign` produces.
#include <type_traits>

#include <openssl/err.h>

#include "device_seam.h"
#include "qnt/engine.h"
#include "keys.h"

using namespace qnt::engine;

namespace {

// SignInto signs |data| with |key| under |md| into |out| of |*outLen|
// capacity. A signature that does not fit is a failure and writes nothing.
EngineRc SignInto(EVP_PKEY *key, const EVP_MD *md, const unsigned char *data, uint32_t len,
                  unsigned char *out, uint32_t *outLen) {
    UniqueMdCtx mctx(EVP_MD_CTX_new());
    if (mctx == nullptr || EVP_DigestSignInit(mctx.get(), nullptr, md, nullptr, key) != 1)
        return kErrCrypto;
    static const unsigned char kEmpty[1] = {0};
    if (data == nullptr) data = kEmpty;
    const size_t max = static_cast<size_t>(EVP_PKEY_get_size(key));
    size_t n = max;
    if (*outLen >= max) {  // common case: sign straight into the caller's buffer
        if (EVP_DigestSign(mctx.get(), out, &n, data, len) != 1) return kErrCrypto;
        *outLen = static_cast<uint32_t>(n);
        return kOk;
    }
    std::vector<uint8_t> sig(max);
    if (EVP_DigestSign(mctx.get(), sig.data(), &n, data, len) != 1) return kErrCrypto;
    return PutOutput(sig.data(), n, out, outLen);
}

}  // namespace

// Signs |data| with the DER private key |key| (PKCS#8, PKCS#1 or SEC 1);
// |*sigLen| is the capacity on entry, the signature length on return.
extern "C" QNT_ENGINE_EXPORT int Crypt_Gen_Signature_By_Prikey(
    CryptCtx ctx, uint16_t alg, const unsigned char *key, uint32_t keyLen,
    const unsigned char *data, uint32_t len, unsigned char *sig, uint32_t *sigLen) {
    Context *c = LookupContext(ctx);
    if (c == nullptr) return kErrContext;
    if (key == nullptr || keyLen == 0 || (data == nullptr && len != 0) || sig == nullptr ||
        sigLen == nullptr)
        return kErrParam;
    const EVP_MD *md = DigestForAlgorithm(alg);
    if (md == nullptr) return kErrAlgorithm;
    EVP_PKEY *pkey = CachedPrivateKey(c, key, keyLen);
    if (pkey == nullptr) return kErrFormat;
    ERR_set_mark();
    EngineRc rc = SignInto(pkey, md, data, len, sig, sigLen);
    ERR_pop_to_mark();
    return rc;
}
static_assert(std::is_same_v<decltype(&Crypt_Gen_Signature_By_Prikey),
                             Crypt_Gen_Signature_By_Prikey_fn>);

// Signs with the key pair |keyPair| ("keypair.db1" ..) of the device bound
// to the context; fails on a software context.
extern "C" QNT_ENGINE_EXPORT int Crypt_Gen_Signature(CryptCtx ctx, uint16_t alg,
                                                     const char *keyPair, const char *password,
                                                     const unsigned char *data, uint32_t len,
                                                     unsigned char *sig, uint32_t *sigLen) {
    Context *c = LookupContext(ctx);
    if (c == nullptr) return kErrContext;
    if (keyPair == nullptr || password == nullptr || (data == nullptr && len != 0) ||
        sig == nullptr || sigLen == nullptr)
        return kErrParam;
    if (DigestForAlgorithm(alg) == nullptr) return kErrAlgorithm;
    DeviceKeys *device = DeviceOf(c);
    if (device == nullptr || !IsDeviceContainer(keyPair)) return kErrDevice;
    SecretBytes pass(password, password + std::strlen(password));
    std::vector<uint8_t> out;
    EngineRc rc = device->Sign(keyPair, pass, alg, data, len, &out);
    if (rc != kOk) return rc;
    return PutOutput(out.data(), out.size(), sig, sigLen);
}
static_assert(std::is_same_v<decltype(&Crypt_Gen_Signature), Crypt_Gen_Signature_fn>);

// 0 when |sig| is a valid signature of |data| under the public key |pub|
// (item 20 bytes or SubjectPublicKeyInfo DER) and digest |alg|.
extern "C" QNT_ENGINE_EXPORT int Crypt_Ver_Signature(CryptCtx ctx, uint16_t alg,
                                                     const unsigned char *pub, uint32_t pubLen,
                                                     const unsigned char *data, uint32_t len,
                                                     const unsigned char *sig, uint32_t sigLen) {
    Context *c = LookupContext(ctx);
    if (c == nullptr) return kErrContext;
    if (pub == nullptr || pubLen == 0 || (data == nullptr && len != 0) || sig == nullptr ||
        sigLen == 0)
        return kErrParam;
    const EVP_MD *md = DigestForAlgorithm(alg);
    if (md == nullptr) return kErrAlgorithm;
    EVP_PKEY *pkey = CachedPublicKey(c, pub, pubLen);
    if (pkey == nullptr) return kErrFormat;
    static const unsigned char kEmpty[1] = {0};
    ERR_set_mark();
    UniqueMdCtx mctx(EVP_MD_CTX_new());
    EngineRc rc = kErrCrypto;
    if (mctx != nullptr && EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, pkey) == 1)
        rc = EVP_DigestVerify(mctx.get(), sig, sigLen, data != nullptr ? data : kEmpty, len) == 1
                 ? kOk
                 : kErrBadSignature;
    ERR_pop_to_mark();
    return rc;
}
static_assert(std::is_same_v<decltype(&Crypt_Ver_Signature), Crypt_Ver_Signature_fn>);
