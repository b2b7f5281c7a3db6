// p11_keys.h - key pairs made and used on the token: generation (RSA of
// any size the token accepts, EC P-256 and P-384), the public key, signing
// and RSA decryption. The private key is sensitive and not extractable;
// it never leaves the token.
#ifndef QNT_MODULES_P11_P11_KEYS_H
#define QNT_MODULES_P11_P11_KEYS_H

#include <cstdint>
#include <string>

#include "p11_token.h"

namespace qnt::p11 {

// KeyKindName is "RSA-<bits>", "EC-P256", "EC-P384" or "unknown" for a
// key object.
std::string KeyKindName(Token &t, Session &s, CK_OBJECT_HANDLE key);

// Device-key calls on a context from OpenContext.
int GenerateKeyPair(std::uint32_t handle, std::uint32_t bits, unsigned char *pub, std::uint32_t *pubLen);
int GenerateKeyPairEx(std::uint32_t handle, const char *algorithm, unsigned char *pub, std::uint32_t *pubLen);
int PublicKey(std::uint32_t handle, unsigned char *pub, std::uint32_t *pubLen);
int Sign(std::uint32_t handle, const char *digestName, const unsigned char *data, std::uint32_t len,
         unsigned char *sig, std::uint32_t *sigLen);
int Decrypt(std::uint32_t handle, const unsigned char *in, std::uint32_t inLen, unsigned char *out,
            std::uint32_t *outLen);

}  // namespace qnt::p11

#endif
