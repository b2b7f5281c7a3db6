// key_kind.h - the key kinds the library makes and reads, by the names
// settings, tool options and module calls give them ("RSA-2048",
// "EC-P256", ...).
//
// One table serves every layer: the key parser names the curve of a key
// by its OID, the generators (core, crypto engine, key devices, PKCS#11
// tokens) turn a kind name into an RSA size or a curve, and the tool
// checks NewKeyAlgorithm and --key-kind against it. Header-only, so the
// modules and the tool use it without linking the library.
#ifndef QNT_ASN1_KEY_KIND_H
#define QNT_ASN1_KEY_KIND_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qnt {

// Curve object identifiers, as the content octets of their OID element.
inline constexpr std::uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
inline constexpr std::uint8_t kOidSecp384r1[] = {0x2B, 0x81, 0x04, 0x00, 0x22};

// KeyKindInfo is one key kind: an RSA size, or an EC curve.
struct KeyKindInfo {
    const char *name;              // "RSA-2048", "EC-P256"
    std::uint32_t rsaBits;         // RSA: bits of the modulus; 0 for EC
    const char *group;             // EC: OpenSSL group name ("prime256v1"); null for RSA
    const char *curve;             // EC: curve name ("P-256"); null for RSA
    const std::uint8_t *curveOid;  // EC: content octets of the curve's OID; null for RSA
    std::size_t curveOidLength;
    std::uint32_t fieldBits;       // EC: bits of the curve's field (256, 384); 0 for RSA
    // The kind may be the home's NewKeyAlgorithm setting (and `qnt req
    // --key-kind`). RSA-4096 is made only on devices asked for it directly.
    bool newKeySetting;

    constexpr bool IsEc() const { return group != nullptr; }
    // Bytes of one coordinate of a point on the curve.
    constexpr std::size_t FieldBytes() const { return (fieldBits + 7) / 8; }
};

inline constexpr KeyKindInfo kKeyKinds[] = {
    {"RSA-1024", 1024, nullptr, nullptr, nullptr, 0, 0, true},
    {"RSA-2048", 2048, nullptr, nullptr, nullptr, 0, 0, true},
    {"RSA-3072", 3072, nullptr, nullptr, nullptr, 0, 0, true},
    {"RSA-4096", 4096, nullptr, nullptr, nullptr, 0, 0, false},
    {"EC-P256", 0, "prime256v1", "P-256", kOidPrime256v1, sizeof kOidPrime256v1, 256, true},
    {"EC-P384", 0, "secp384r1", "P-384", kOidSecp384r1, sizeof kOidSecp384r1, 384, true},
};

// The kind of new pairs when the home names none.
inline constexpr const KeyKindInfo &kDefaultKeyKind = kKeyKinds[0];

// FindKeyKind is the kind named |name| exactly, or null.
inline const KeyKindInfo *FindKeyKind(std::string_view name) {
    for (const KeyKindInfo &kind : kKeyKinds)
        if (name == kind.name) return &kind;
    return nullptr;
}

// FindNewKeyKind is the kind named |name| when it may be NewKeyAlgorithm,
// else null.
inline const KeyKindInfo *FindNewKeyKind(std::string_view name) {
    const KeyKindInfo *kind = FindKeyKind(name);
    return kind != nullptr && kind->newKeySetting ? kind : nullptr;
}

// FindCurveKind is the EC kind whose curve OID has the |length| content
// octets at |oid|, or null.
inline const KeyKindInfo *FindCurveKind(const std::uint8_t *oid, std::size_t length) {
    for (const KeyKindInfo &kind : kKeyKinds)
        if (kind.IsEc() && kind.curveOidLength == length &&
            std::memcmp(kind.curveOid, oid, length) == 0)
            return &kind;
    return nullptr;
}

// RsaKindOfBits is an unnamed RSA kind of any size, for the calls that
// take a size instead of a kind name.
constexpr KeyKindInfo RsaKindOfBits(std::uint32_t bits) {
    return {"", bits, nullptr, nullptr, nullptr, 0, 0, false};
}

}  // namespace qnt

#endif  // QNT_ASN1_KEY_KIND_H
