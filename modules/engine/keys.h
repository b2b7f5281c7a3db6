// keys.h - digests by algorithm number, and private/public keys from the
// byte forms the library hands over, with per-context caches so a key
// used again and again is parsed once.
#ifndef QNT_ENGINE_KEYS_H
#define QNT_ENGINE_KEYS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "context.h"
#include "secure.h"

namespace qnt::engine {

// DigestForAlgorithm returns the digest of algorithm number |alg| (1 MD5,
// 2 SHA-224, 3 SHA-256, 4 SHA-384, 5 and 6 SHA-1, 7 SHA-512), fetched once
// and kept for the life of the module; null for any other number.
const EVP_MD *DigestForAlgorithm(uint16_t alg);

// FetchedCipher returns the cipher named |name| (an OpenSSL name such as
// "AES-256-CBC"), fetched once and kept; null when OpenSSL lacks it.
// Only a fixed set of names is kept: AES-128/192/256-CBC, AES-256-GCM,
// DES-EDE3-CBC.
const EVP_CIPHER *FetchedCipher(const char *name);

// ParsePrivateKey reads a DER private key: PKCS#8 PrivateKeyInfo, PKCS#1
// RSAPrivateKey or SEC 1 ECPrivateKey. The bytes must be exactly one key.
UniquePkey ParsePrivateKey(const uint8_t *der, std::size_t len);

// PublicKeyFromBytes reads a public key: RSAPublicKey DER, an EC point
// (curve by length: 65/33 P-256, 97/49 P-384, 133/67 P-521) or a
// SubjectPublicKeyInfo DER. Null when the bytes are none of these.
UniquePkey PublicKeyFromBytes(const uint8_t *bytes, std::size_t len);

// PublicKeyBits writes |key|'s public key in certificate item 20 form (the
// subjectPublicKey BIT STRING contents).
bool PublicKeyBits(EVP_PKEY *key, std::vector<uint8_t> *out);

// EncodePrivateKeyInfo writes |key| as PKCS#8 PrivateKeyInfo DER.
bool EncodePrivateKeyInfo(EVP_PKEY *key, SecretBytes *out);

// Per-context key state, owned by the context (context.cpp) and wiped
// when it is cleared.
struct ContextKeys {
    SecretBytes private_der;  // bytes the cached private key came from
    UniquePkey private_key;
    std::vector<uint8_t> public_bytes;
    UniquePkey public_key;
    UniquePkey software_pair;  // "keypair.out"
};
ContextKeys &KeysOf(Context *ctx);

// CachedPrivateKey / CachedPublicKey parse through the context's cache of
// the last key used (compared by exact bytes). The key is borrowed: valid
// until the next call on the same context or its clearing.
EVP_PKEY *CachedPrivateKey(Context *ctx, const uint8_t *der, std::size_t len);
EVP_PKEY *CachedPublicKey(Context *ctx, const uint8_t *bytes, std::size_t len);

}  // namespace qnt::engine

#endif  // QNT_ENGINE_KEYS_H
