// cert_key.cpp - the public key size of the certificate record (contract
// in cert_key.h).
//
// Decoding a key through OpenSSL's decoder framework costs far more than
// reading the rest of a certificate, and the record needs nothing from
// the key but its size. RSA and named-curve keys, nearly every
// certificate, are therefore sized here; the rest go to the decoder.
#include "frame/cert_key.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <map>
#include <memory>

#include "frame/cert_strings.h"

namespace qnt {

namespace {

struct GroupFree {
    void operator()(EC_GROUP *g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT *p) const { EC_POINT_free(p); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;

// The answer when the fast readers cannot settle a key.
constexpr std::uint32_t kUndecided = 0xFFFFFFFFu;

// BitLength counts the bits of the unsigned big-endian number |bytes|.
std::uint32_t BitLength(ByteReader bytes) {
    std::uint8_t top = 0;
    while (bytes.PeekU8(&top) && top == 0) bytes.Skip(1);
    if (bytes.empty()) return 0;
    std::uint32_t bits = 8 * static_cast<std::uint32_t>(bytes.size() - 1);
    for (; top != 0; top >>= 1) ++bits;
    return bits;
}

// RsaModulusBits reads RSAPublicKey ::= SEQUENCE { modulus INTEGER,
// publicExponent INTEGER } as OpenSSL reads it: the numbers as unsigned
// magnitudes, bytes after the SEQUENCE ignored. Undecided when it does
// not read (the decoder then gives the answer).
std::uint32_t RsaModulusBits(const std::vector<std::uint8_t> &key) {
    ByteReader in(key.data(), key.size());
    DerItem seq, modulus, exponent;
    if (!ReadDerTagged(&in, kTagSequence, &seq)) return kUndecided;
    ByteReader body = seq.content;
    if (!ReadDerTagged(&body, kTagInteger, &modulus) ||
        !ReadDerTagged(&body, kTagInteger, &exponent) || !body.empty())
        return kUndecided;
    return BitLength(modulus.content);
}

// CurveGroup gives the group of named curve |nid|, made once per thread
// and kept; null for a curve OpenSSL does not know.
const EC_GROUP *CurveGroup(int nid) {
    thread_local std::map<int, GroupPtr> groups;
    auto found = groups.find(nid);
    if (found != groups.end()) return found->second.get();
    GroupPtr group(EC_GROUP_new_by_curve_name(nid));
    const EC_GROUP *kept = group.get();
    if (kept != nullptr) groups.emplace(nid, std::move(group));
    return kept;
}

// CurveKeyBits sizes a key on the named curve of the parameters of
// |layout|: the curve's order size when the point lies on the curve.
// Undecided for anything else.
std::uint32_t CurveKeyBits(const CertLayout &layout, const std::vector<std::uint8_t> &key) {
    const AlgorithmLayout &alg = layout.keyAlgorithm;
    if (!alg.hasParams || alg.params.tag != kTagOid) return kUndecided;
    ObjectPtr curve = ObjectFromDer(alg.params.whole);
    const EC_GROUP *group = curve ? CurveGroup(OBJ_obj2nid(curve.get())) : nullptr;
    if (group == nullptr) return kUndecided;
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), key.data(), key.size(), nullptr) != 1)
        return kUndecided;
    return static_cast<std::uint32_t>(EC_GROUP_order_bits(group));
}

// DecodedKeyBits hands the whole SubjectPublicKeyInfo to OpenSSL's key
// decoder; 0 when it refuses the key.
std::uint32_t DecodedKeyBits(const CertLayout &layout) {
    const unsigned char *p = layout.subjectPublicKeyInfo.data();
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        d2i_PUBKEY(nullptr, &p, static_cast<long>(layout.subjectPublicKeyInfo.size())));
    int bits = key ? EVP_PKEY_get_bits(key.get()) : 0;
    return bits > 0 ? static_cast<std::uint32_t>(bits) : 0;
}

}  // namespace

std::uint32_t PublicKeyBits(const CertLayout &layout, const std::vector<std::uint8_t> &keyBits,
                            int algorithmNid) {
    std::uint32_t bits = kUndecided;
    if (algorithmNid == NID_rsaEncryption) bits = RsaModulusBits(keyBits);
    if (algorithmNid == NID_X9_62_id_ecPublicKey) bits = CurveKeyBits(layout, keyBits);
    return bits != kUndecided ? bits : DecodedKeyBits(layout);
}

}  // namespace qnt
