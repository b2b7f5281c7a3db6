// cert_key.h - the size of a certificate's public key, read from its
// SubjectPublicKeyInfo.
//
// The record reports the size OpenSSL gives the key once it is decoded:
// the bit length of an RSA modulus, the order size of an elliptic curve
// (256 for P-256, 521 for P-521), and 0 when the key does not decode. The
// two common kinds are read here without decoding the key: an RSA key's
// modulus length is counted from its DER, and an elliptic curve key on a
// named curve is checked to lie on that curve (a key that does not is 0,
// as OpenSSL refuses it). Every other kind of key is handed to OpenSSL's
// key decoder, so its size is by definition the one OpenSSL reports.
#ifndef QNT_FRAME_CERT_KEY_H
#define QNT_FRAME_CERT_KEY_H

#include <cstdint>
#include <vector>

#include "asn1/byte_reader.h"
#include "frame/cert_der.h"

namespace qnt {

// PublicKeyBits gives the key size of the certificate whose layout is
// |layout|; |keyBits| is the subjectPublicKey with its unused bits
// cleared and |algorithmNid| OpenSSL's number for the key's algorithm.
std::uint32_t PublicKeyBits(const CertLayout &layout, const std::vector<std::uint8_t> &keyBits,
                            int algorithmNid);

}  // namespace qnt

#endif  // QNT_FRAME_CERT_KEY_H
