// secure.h - small pieces every engine file uses: the self-wiping secret
// types, owners for OpenSSL objects, the engine's result codes and
// capacity-checked output writers.
#ifndef QNT_ENGINE_SECURE_H
#define QNT_ENGINE_SECURE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/secure.h"
#include "qnt.h"

#ifndef QNT_ENGINE_EXPORT
#define QNT_ENGINE_EXPORT __attribute__((visibility("default")))
#endif

namespace qnt::engine {

// ---- secrets ----
// Private keys, passwords, derived and session keys live in SecretBytes
// (platform/secure.h), which wipes every block it gives back to the heap;
// fixed buffers are wiped with SecureWipe.
using qnt::SecretBytes;
using qnt::SecureWipe;

// ---- OpenSSL owners ----

template <auto Free>
struct OsslDeleter {
    template <typename T>
    void operator()(T *p) const { Free(p); }
};
template <typename T, auto Free>
using OsslPtr = std::unique_ptr<T, OsslDeleter<Free>>;

using UniquePkey = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using UniquePkeyCtx = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using UniqueMdCtx = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using UniqueCipherCtx = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using UniqueCipher = OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using UniqueMd = OsslPtr<EVP_MD, EVP_MD_free>;
using UniqueBio = OsslPtr<BIO, BIO_free_all>;
using UniqueX509 = OsslPtr<X509, X509_free>;
using UniqueX509Req = OsslPtr<X509_REQ, X509_REQ_free>;
using UniqueX509Name = OsslPtr<X509_NAME, X509_NAME_free>;
using UniqueX509Algor = OsslPtr<X509_ALGOR, X509_ALGOR_free>;
using UniqueX509Pubkey = OsslPtr<X509_PUBKEY, X509_PUBKEY_free>;
using UniqueCms = OsslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using UniqueOctetString = OsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

// ---- results ----
// EngineRc is the result of the engine's calls and of the steps inside
// them. 0 is success; the library does not interpret the others, but they
// say what went wrong to anyone reading a log. The C entry points hand the
// value on as their int result.
enum EngineRc : int {
    kOk = 0,
    kErrParam = QNT_E_PARAM,            // null pointer, bad length or value
    kErrContext = QNT_E_ENV_INIT,       // handle not open; context could not be made
    kErrAlgorithm = QNT_E_ALGORITHM,    // algorithm number or cipher not supported
    kErrFormat = QNT_E_FORMAT,          // key, envelope, PEM text not parseable
    kErrBuffer = QNT_E_NO_MEMORY,       // output does not fit the caller's capacity
    kErrCrypto = QNT_E_ENGINE,          // an OpenSSL step failed
    kErrBadSignature = QNT_E_BAD_SIGNATURE,
    kErrBadKey = QNT_E_BAD_KEY,         // wrong key, changed or truncated data
    kErrKeyMismatch = QNT_E_KEY_MISMATCH,
    kErrDevice = QNT_E_UNSUPPORTED_DEVICE,  // no key device bound
};

// ---- outputs ----

// PutOutput copies |n| bytes to |out| when they fit in |capacity|, and
// stores the length in |*outLen|. Nothing is written when they do not fit.
inline EngineRc PutOutputCap(const uint8_t *data, std::size_t n, unsigned char *out,
                             uint32_t capacity, uint32_t *outLen) {
    if (n > capacity) return kErrBuffer;
    if (n != 0) std::memcpy(out, data, n);
    *outLen = static_cast<uint32_t>(n);
    return kOk;
}
// The usual form: |*outLen| is the capacity on entry.
inline EngineRc PutOutput(const uint8_t *data, std::size_t n, unsigned char *out,
                          uint32_t *outLen) {
    return PutOutputCap(data, n, out, *outLen, outLen);
}

// PutText copies |n| bytes and a terminating zero into |out| of |size|
// bytes (the zero must fit too).
inline bool PutText(const char *text, std::size_t n, char *out, std::size_t size) {
    if (size == 0 || n > size - 1) return false;
    if (n != 0) std::memcpy(out, text, n);
    out[n] = '\0';
    return true;
}

}  // namespace qnt::engine

#endif  // QNT_ENGINE_SECURE_H
