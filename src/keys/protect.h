// protect.h - private key protection under a password.
//
// A stored private key is the engine's symmetric protection
// (Crypt_Enc_Data_S) of its DER under the digest (algorithm 5) of the
// password's first 8 characters. Stored forms: one line of base64 in the
// database, the bytes themselves in key files and device file 1.
//
// Opening a key runs the engine's password key derivation, which is the
// cost of every key check by design; a caller that needs both the plain
// key and a check of it opens the key once (OpenKey) and hands the plain
// key on (PlainKeyMatchesCertificate).
//
// Results: QNT_E_LIBRARY_LOAD whenever the engine (or one of its
// functions) is missing, so that a missing engine never reads as a wrong
// password; QNT_E_PARAM for a null argument.
#ifndef QNT_KEYS_PROTECT_H
#define QNT_KEYS_PROTECT_H

#include <cstddef>
#include <cstdint>

#include "platform/status.h"

namespace qnt {

// Only the first 8 characters of a password count.
constexpr std::size_t kPasswordSignificant = 8;
// Plain key buffers are 2048 bytes: RSA keys up to 3072 bits and EC keys
// on P-256 and P-384 fit in any of the forms (docs/keys.md, "Key kinds and
// sizes"); an RSA-4096 key does not.
constexpr std::uint32_t kPlainKeyCapacity = 2048;

// CutPassword shortens |password| in place to 8 characters (writes a
// terminator over the ninth when it is longer). Null is left alone.
void CutPassword(char *password);

// The test a decrypted key must pass: it parses as one private key
// (asn1/private_key.h: PKCS#1 or PKCS#8 RSA, SEC 1 or PKCS#8 EC, spanning
// exactly the decrypted bytes). A well-formed key of another kind (another
// curve, Ed25519) passes as well: the password did open a key, and the
// trial signature or the engine tells whether it can be used. Both names
// are the same test; they stay so that each caller says why it opens a
// key (kStrong where a key is installed or its password checked, kLoader
// where it is loaded).
enum class KeyTest { kLoader, kStrong };
bool IsPlainPrivateKey(const unsigned char *key, std::uint32_t length);

// Unprotect cuts |password| in place, derives the key and decrypts
// |protectedKey| into |plain| (|capacity| bytes). Returns Ok (the caller
// applies its key test); QNT_E_BAD_KEY, with all of |plain| wiped, when
// the engine refuses (wrong password, damaged key); QNT_E_FORMAT, with
// |plain| wiped, when the key opens but is longer than |capacity| (a key
// too large for where it goes is told apart from a wrong password, and
// never cut); QNT_E_ENGINE when the password digest fails;
// QNT_E_LIBRARY_LOAD; QNT_E_PARAM. The derived key and the decrypted
// bytes are wiped.
Status Unprotect(const unsigned char *protectedKey, std::uint32_t length, char *password,
                 unsigned char *plain, std::uint32_t capacity, std::uint32_t *plainLength);

// Protect cuts |password| in place and protects |plain| into |out|
// (|capacity| bytes; plain length + QNT_CIPHER_OVERHEAD always suffices).
// Returns Ok, QNT_E_ENGINE (also when the output does not fit),
// QNT_E_LIBRARY_LOAD, QNT_E_PARAM.
Status Protect(const unsigned char *plain, std::uint32_t length, char *password,
               unsigned char *out, std::uint32_t capacity, std::uint32_t *outLength);

// OpenKey is Unprotect followed by |test|: Ok with the plain key in
// |plain| (|capacity| bytes) and its length in |*plainLength|;
// QNT_E_BAD_KEY, with |plain| wiped, when the key does not open or what
// opens is not a private key; QNT_E_FORMAT, with |plain| wiped, when the
// key is larger than |capacity|; QNT_E_LIBRARY_LOAD; QNT_E_PARAM.
Status OpenKey(const unsigned char *protectedKey, std::uint32_t length, char *password,
               KeyTest test, unsigned char *plain, std::uint32_t capacity,
               std::uint32_t *plainLength);

// PlainKeyMatchesCertificate tells by a trial signature whether the plain
// key |plain| belongs to the DER certificate |cert|: 8 bytes of tick
// counts are signed with the key (digest algorithm 5; PKCS#1 v1.5 for an
// RSA key, ECDSA for an EC key) and verified with the certificate's
// public key. Returns Ok; QNT_E_KEY_MISMATCH when the
// signature cannot be made, the certificate has no usable key or the
// signature does not verify; QNT_E_LIBRARY_LOAD; QNT_E_PARAM.
Status PlainKeyMatchesCertificate(const unsigned char *plain, std::uint32_t plainLength,
                                  const unsigned char *cert, std::uint16_t certLength);

// CheckKeyPassword opens the key with the strong test into a wiped
// scratch buffer of kPlainKeyCapacity bytes: Ok, QNT_E_BAD_KEY,
// QNT_E_FORMAT (the key is larger than that), QNT_E_LIBRARY_LOAD,
// QNT_E_PARAM.
// Ends by returning the engine to software operation.
Status CheckKeyPassword(const unsigned char *protectedKey, std::uint32_t length, char *password);

// KeyMatchesCertificate opens the key with the strong test and checks it
// against |cert| with PlainKeyMatchesCertificate, decrypting it once:
// Ok; QNT_E_BAD_KEY (the key does not open); QNT_E_FORMAT (the key is
// larger than kPlainKeyCapacity); QNT_E_KEY_MISMATCH;
// QNT_E_LIBRARY_LOAD; QNT_E_PARAM. Ends by returning the engine to
// software operation.
Status KeyMatchesCertificate(const unsigned char *protectedKey, std::uint32_t length,
                             const unsigned char *cert, std::uint16_t certLength, char *password);

// ReturnToSoftware: when a device is bound into the engine (onCardDevice
// not 0), clears the context, opens a keyless one and sets onCardDevice 0.
void ReturnToSoftware();

}  // namespace qnt

#endif  // QNT_KEYS_PROTECT_H
