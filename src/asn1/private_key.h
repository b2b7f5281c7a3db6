// private_key.h - recognising a plain private key by its DER.
//
// The library stores private keys as DER in one of three forms, all of
// which the crypto engine takes:
//   - PKCS#1 RSAPrivateKey (version 0, nine INTEGERs);
//   - SEC 1 ECPrivateKey (version 1, the curve named in [0]);
//   - PKCS#8 PrivateKeyInfo holding either of the above, with the
//     algorithm rsaEncryption or id-ecPublicKey and a named curve.
// ParsePrivateKey reads one of them with the library's own bounds-checked
// reader and tells what kind of key it is. It is the test that a
// decrypted key really is a key: the engine's cipher returns exactly the
// bytes that were protected, so the DER must span the whole input.
//
// Strict DER: definite lengths in their shortest form, INTEGERs without
// superfluous leading bytes, single-byte tags, nothing after the outer
// SEQUENCE. The engine refuses keys with trailing bytes as well, so none
// of these checks refuses a key the engine would sign with.
#ifndef QNT_ASN1_PRIVATE_KEY_H
#define QNT_ASN1_PRIVATE_KEY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/status.h"

namespace qnt {

// KeyKind is what a parsed key is. kUnsupported is a well-formed PKCS#8
// key of another algorithm, or an EC key on a curve other than P-256 and
// P-384: it parses, but the library does not promise to use it.
enum class KeyKind { kRsa, kEc, kUnsupported };

// KeyForm is the outer structure the key came in.
enum class KeyForm { kPkcs1, kSec1, kPkcs8 };

// PrivateKeyInfo describes a parsed key.
struct PrivateKeyInfo {
    KeyKind kind = KeyKind::kUnsupported;
    KeyForm form = KeyForm::kPkcs8;
    // RSA: bits of the modulus; EC: bits of the curve (256, 384); else 0.
    std::uint32_t bits = 0;
    // EC: "P-256" or "P-384"; empty otherwise.
    std::string curve;
    // The key-kind name used in settings and tool options: "RSA-2048",
    // "EC-P256", ...; RSA of another size is "RSA-<bits>"; an unsupported
    // key is "unsupported".
    std::string name;
};

// ParsePrivateKey reads the |length| bytes at |der| as one private key.
// Returns the description, or QNT_E_FORMAT when the bytes are not exactly
// one well-formed key of the forms above (also for a null |der|).
Result<PrivateKeyInfo> ParsePrivateKey(const unsigned char *der, std::size_t length);

}  // namespace qnt

#endif  // QNT_ASN1_PRIVATE_KEY_H
