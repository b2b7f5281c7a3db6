// protect.h - private key protection under a password.
//
// A stored private key is the engine's symmetric protection
// (Crypt_Enc_Data_S) of its DER under the digest (algorithm 5) of the
// password's first 8 characters. Stored forms: one line of base64 in the
// database, the bytes themselves in key files and device file 1.
#ifndef QNT_KEYS_PROTECT_H
#define QNT_KEYS_PROTECT_H

#include <cstdint>
#include <vector>

namespace qnt {

// Only the first 8 characters of a password count.
constexpr std::size_t kPasswordSignificant = 8;
// Plain key buffers are 2048 bytes.
constexpr std::uint32_t kPlainKeyCapacity = 2048;

// CutPassword shortens |password| in place to 8 characters (writes a
// terminator over the ninth when it is longer). Null is left alone.
void CutPassword(char *password);

// Lead-byte tests of a decrypted key: three bytes 30 82 02 (strong, used
// by CheckKeyPassword, KeyMatchesCertificate and password changes), two
// bytes 30 82 (used by the loaders, with a zero engine result).
bool PassesStrongKeyTest(const unsigned char *key, std::uint32_t length);
bool PassesLoaderKeyTest(const unsigned char *key, std::uint32_t length);

// Unprotect cuts |password| in place, derives the key and decrypts
// |protectedKey| into |plain| (|capacity| bytes). Returns 0 when the
// engine succeeded (the caller applies its lead-byte test), -7 when the
// engine lacks Crypt_Gen_Hash or Crypt_Dec_Data_S, another non-zero value
// when the engine refused (wrong password or damaged key). The derived
// key is wiped.
int Unprotect(const unsigned char *protectedKey, std::uint32_t length, char *password,
              unsigned char *plain, std::uint32_t capacity, std::uint32_t *plainLength);

// Protect cuts |password| in place and protects |plain| into |out|
// (|capacity| bytes; plain length + QNT_CIPHER_OVERHEAD always suffices).
// Returns 0, -7 when the engine lacks a function, another non-zero value
// on failure.
int Protect(const unsigned char *plain, std::uint32_t length, char *password,
            unsigned char *out, std::uint32_t capacity, std::uint32_t *outLength);

// CheckKeyPassword: 0 when |password| opens the key and the plain key
// passes the strong test; -3 when it does not; -7 when the engine lacks a
// function. The plain key is wiped. Ends by returning the engine to
// software operation.
int CheckKeyPassword(const unsigned char *protectedKey, std::uint32_t length, char *password);

// KeyMatchesCertificate: 0 when the protected key opens under |password|
// and belongs to the DER certificate |cert| (trial signature over 8 bytes
// of tick counts with algorithm 5, verified with the certificate's key).
// -7 engine lacks Crypt_Dec_Data_S/Crypt_Gen_Hash; -3 strong test failed
// or engine lacks Crypt_Gen_Signature_By_Prikey; -2 signing failed; -1
// no Crypt_Ver_Signature, no public key, or the signature does not
// verify; QNT_E_NO_MEMORY. Ends by returning the engine to software
// operation.
int KeyMatchesCertificate(const unsigned char *protectedKey, std::uint32_t length,
                          const unsigned char *cert, std::uint16_t certLength, char *password);

// ReturnToSoftware: when a device is bound into the engine (onCardDevice
// not 0), clears the context, opens a keyless one and sets onCardDevice 0.
void ReturnToSoftware();

}  // namespace qnt

#endif  // QNT_KEYS_PROTECT_H
