// private_key.cpp - recognising a plain private key by its DER (contract
// in private_key.h).
//
// The reader follows the ASN.1 of each form step by step over a
// ByteReader, so no read leaves the input:
//
//   RSAPrivateKey ::= SEQUENCE { version INTEGER (0), modulus, publicExponent,
//       privateExponent, prime1, prime2, exponent1, exponent2, coefficient }
//   ECPrivateKey ::= SEQUENCE { version INTEGER (1), privateKey OCTET STRING,
//       parameters [0] ECParameters OPTIONAL, publicKey [1] BIT STRING OPTIONAL }
//   PrivateKeyInfo ::= SEQUENCE { version INTEGER (0 or 1), algorithm
//       AlgorithmIdentifier, privateKey OCTET STRING, attributes [0] OPTIONAL,
//       publicKey [1] OPTIONAL }
//
// The forms are told apart by the element after the version: an INTEGER
// (PKCS#1), an OCTET STRING (SEC 1) or a SEQUENCE (PKCS#8).
#include "asn1/private_key.h"

#include <cstring>

#include "asn1/byte_reader.h"
#include "asn1/key_kind.h"

namespace qnt {
namespace {

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagNull = 0x05;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagExplicit0 = 0xA0;  // [0] constructed
constexpr std::uint8_t kTagExplicit1 = 0xA1;  // [1] constructed
constexpr std::uint8_t kTagImplicit1 = 0x81;  // [1] IMPLICIT BIT STRING (PKCS#8 v2)

// The INTEGERs of an RSAPrivateKey after its version.
constexpr int kRsaIntegers = 8;

// Object identifiers, as the content octets of their OID element.
constexpr std::uint8_t kOidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                              0x0D, 0x01, 0x01, 0x01};
constexpr std::uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
// The curves' OIDs are in the key-kind table (key_kind.h).

const Status kMalformed = kStatusFormat;

bool SameBytes(const ByteReader &a, const std::uint8_t *b, std::size_t length) {
    return a.size() == length && std::memcmp(a.data(), b, length) == 0;
}

// ---- elements -----------------------------------------------------------------

// ReadLength reads a definite length in its shortest form (at most four
// length bytes).
bool ReadLength(ByteReader *in, std::size_t *length) {
    std::uint8_t first = 0;
    if (!in->ReadU8(&first)) return false;
    if (first < 0x80) {
        *length = first;
        return true;
    }
    const std::size_t bytes = first & 0x7F;
    std::uint32_t value = 0;
    // 0x80 is the indefinite form, which DER does not have.
    if (bytes == 0 || bytes > 4 || !in->ReadBigEndian(bytes, &value)) return false;
    // The long form only for 128 and up, and without a leading zero byte.
    if (value < 0x80 || value < (std::uint32_t{1} << (8 * (bytes - 1)))) return false;
    *length = value;
    return true;
}

// ReadAny reads one element of any single-byte tag: |*tag| and |*content|.
bool ReadAny(ByteReader *in, std::uint8_t *tag, ByteReader *content) {
    std::size_t length = 0;
    // Tag numbers of 31 and up take more bytes; no key uses them.
    return in->ReadU8(tag) && (*tag & 0x1F) != 0x1F && ReadLength(in, &length) &&
           in->ReadBytes(length, content);
}

// ReadElement reads one element that must carry |tag|.
bool ReadElement(ByteReader *in, std::uint8_t tag, ByteReader *content) {
    std::uint8_t got = 0;
    return ReadAny(in, &got, content) && got == tag;
}

// NextTagIs tells whether the next element carries |tag|, reading nothing.
bool NextTagIs(const ByteReader &in, std::uint8_t tag) {
    std::uint8_t next = 0;
    return in.PeekU8(&next) && next == tag;
}

// ReadInteger reads an INTEGER in its shortest form into |*value|.
bool ReadInteger(ByteReader *in, ByteReader *value) {
    if (!ReadElement(in, kTagInteger, value) || value->empty()) return false;
    if (value->size() == 1) return true;
    const std::uint8_t first = value->data()[0];
    const std::uint8_t second = value->data()[1];
    // A leading 00 or FF byte is only there to carry the sign bit.
    return !(first == 0x00 && (second & 0x80) == 0) && !(first == 0xFF && (second & 0x80) != 0);
}

// ReadPositiveInteger reads an INTEGER above zero.
bool ReadPositiveInteger(ByteReader *in, ByteReader *value) {
    if (!ReadInteger(in, value) || (value->data()[0] & 0x80) != 0) return false;
    return !(value->size() == 1 && value->data()[0] == 0);
}

// ReadVersion reads a small INTEGER (one content byte, 0 to 127).
bool ReadVersion(ByteReader *in, std::uint8_t *version) {
    ByteReader value;
    if (!ReadInteger(in, &value) || value.size() != 1 || (value.data()[0] & 0x80) != 0)
        return false;
    *version = value.data()[0];
    return true;
}

// BitLength is the number of significant bits of a positive INTEGER's
// content (its one leading zero byte, if any, skipped).
std::uint32_t BitLength(ByteReader value) {
    std::uint8_t first = 0;
    while (value.PeekU8(&first) && first == 0) value.Skip(1);
    if (value.empty()) return 0;
    std::uint32_t bits = static_cast<std::uint32_t>(value.size() - 1) * 8;
    for (; first != 0; first >>= 1) ++bits;
    return bits;
}

// ---- RSA --------------------------------------------------------------------------

// ParseRsaKey reads the RSAPrivateKey that is the whole of |in|.
Result<PrivateKeyInfo> ParseRsaKey(ByteReader in) {
    ByteReader seq;
    std::uint8_t version = 0;
    if (!ReadElement(&in, kTagSequence, &seq) || !in.empty() || !ReadVersion(&seq, &version) ||
        version != 0)
        return kMalformed;
    ByteReader modulus;
    if (!ReadPositiveInteger(&seq, &modulus)) return kMalformed;
    for (int i = 1; i < kRsaIntegers; ++i) {
        ByteReader value;
        if (!ReadPositiveInteger(&seq, &value)) return kMalformed;
    }
    if (!seq.empty()) return kMalformed;
    PrivateKeyInfo info;
    info.kind = KeyKind::kRsa;
    info.form = KeyForm::kPkcs1;
    info.bits = BitLength(modulus);
    info.name = "RSA-" + std::to_string(info.bits);
    return info;
}

// ---- EC ---------------------------------------------------------------------------

// EcParameters is what ECParameters say: nothing, a named curve (its OID)
// or explicit parameters, which the library does not use.
struct EcParameters {
    enum class Type { kAbsent, kNamed, kExplicit } type = Type::kAbsent;
    ByteReader oid;
};

// ReadEcParameters reads ECParameters that are the whole of |in|: a named
// curve's OID or an explicit SEQUENCE.
bool ReadEcParameters(ByteReader in, EcParameters *params) {
    std::uint8_t tag = 0;
    ByteReader content;
    if (!ReadAny(&in, &tag, &content) || !in.empty()) return false;
    if (tag == kTagOid && !content.empty()) {
        params->type = EcParameters::Type::kNamed;
        params->oid = content;
        return true;
    }
    if (tag != kTagSequence) return false;
    params->type = EcParameters::Type::kExplicit;
    return true;
}

// CurveOf is the key kind of named parameters, or null for a curve the
// library does not use.
const KeyKindInfo *CurveOf(const EcParameters &params) {
    if (params.type != EcParameters::Type::kNamed) return nullptr;
    return FindCurveKind(params.oid.data(), params.oid.size());
}

// SameParameters: two sets of parameters name the same curve.
bool SameParameters(const EcParameters &a, const EcParameters &b) {
    if (a.type != b.type) return false;
    if (a.type != EcParameters::Type::kNamed) return true;
    return SameBytes(a.oid, b.oid.data(), b.oid.size());
}

// EcInfo describes a key on |params| whose private value has |valueLength|
// bytes: QNT_E_FORMAT when the value is longer than the curve's order.
Result<PrivateKeyInfo> EcInfo(const EcParameters &params, std::size_t valueLength, KeyForm form) {
    PrivateKeyInfo info;
    info.form = form;
    const KeyKindInfo *curve = CurveOf(params);
    if (curve == nullptr) {
        info.name = "unsupported";
        return info;
    }
    if (valueLength > curve->FieldBytes()) return kMalformed;
    info.kind = KeyKind::kEc;
    info.bits = curve->fieldBits;
    info.curve = curve->curve;
    info.name = curve->name;
    return info;
}

// ParseEcKey reads the ECPrivateKey that is the whole of |in|. |outer| are
// the parameters of a PKCS#8 wrapping (kAbsent for a bare SEC 1 key); the
// key's own parameters, when it has them, must agree with them, and one
// of the two must name the curve.
Result<PrivateKeyInfo> ParseEcKey(ByteReader in, const EcParameters &outer, KeyForm form) {
    ByteReader seq, value;
    std::uint8_t version = 0;
    if (!ReadElement(&in, kTagSequence, &seq) || !in.empty() || !ReadVersion(&seq, &version) ||
        version != 1 || !ReadElement(&seq, kTagOctetString, &value) || value.empty())
        return kMalformed;
    EcParameters params = outer;
    if (NextTagIs(seq, kTagExplicit0)) {
        ByteReader content;
        EcParameters own;
        if (!ReadElement(&seq, kTagExplicit0, &content) || !ReadEcParameters(content, &own))
            return kMalformed;
        if (outer.type != EcParameters::Type::kAbsent && !SameParameters(outer, own))
            return kMalformed;
        params = own;
    }
    if (NextTagIs(seq, kTagExplicit1)) {
        ByteReader content, point;
        if (!ReadElement(&seq, kTagExplicit1, &content) ||
            !ReadElement(&content, kTagBitString, &point) || !content.empty() || point.empty())
            return kMalformed;
    }
    if (!seq.empty() || params.type == EcParameters::Type::kAbsent) return kMalformed;
    return EcInfo(params, value.size(), form);
}

// ---- PKCS#8 -------------------------------------------------------------------------

// ReadAlgorithm reads an AlgorithmIdentifier: its OID and, when present,
// its one parameters element (|*params| stays empty without one).
bool ReadAlgorithm(ByteReader *in, ByteReader *oid, std::uint8_t *paramsTag,
                   ByteReader *params) {
    ByteReader seq;
    if (!ReadElement(in, kTagSequence, &seq) || !ReadElement(&seq, kTagOid, oid) || oid->empty())
        return false;
    *paramsTag = 0;
    if (seq.empty()) return true;
    ByteReader whole = seq;
    if (!ReadAny(&seq, paramsTag, params) || !seq.empty()) return false;
    *params = whole;  // the parameters element with its header
    return true;
}

// SkipOptional moves past an optional element carrying |tag|.
bool SkipOptional(ByteReader *in, std::uint8_t tag) {
    ByteReader content;
    return !NextTagIs(*in, tag) || ReadElement(in, tag, &content);
}

// ParsePkcs8 reads the PrivateKeyInfo that is the whole of |in|.
Result<PrivateKeyInfo> ParsePkcs8(ByteReader in) {
    ByteReader seq, oid, params, inner;
    std::uint8_t version = 0, paramsTag = 0;
    if (!ReadElement(&in, kTagSequence, &seq) || !in.empty() || !ReadVersion(&seq, &version) ||
        version > 1 || !ReadAlgorithm(&seq, &oid, &paramsTag, &params) ||
        !ReadElement(&seq, kTagOctetString, &inner) || !SkipOptional(&seq, kTagExplicit0) ||
        !SkipOptional(&seq, kTagImplicit1) || !seq.empty())
        return kMalformed;
    if (SameBytes(oid, kOidRsaEncryption, sizeof kOidRsaEncryption)) {
        // The parameters are NULL; writers that leave them out are read too.
        if (paramsTag != 0 && (paramsTag != kTagNull || params.size() != 2)) return kMalformed;
        QNT_ASSIGN_OR_RETURN(PrivateKeyInfo info, ParseRsaKey(inner));
        info.form = KeyForm::kPkcs8;
        return info;
    }
    if (SameBytes(oid, kOidEcPublicKey, sizeof kOidEcPublicKey)) {
        EcParameters outer;
        if (paramsTag == 0 || !ReadEcParameters(params, &outer)) return kMalformed;
        return ParseEcKey(inner, outer, KeyForm::kPkcs8);
    }
    PrivateKeyInfo info;
    info.form = KeyForm::kPkcs8;
    info.name = "unsupported";
    return info;
}

}  // namespace

Result<PrivateKeyInfo> ParsePrivateKey(const unsigned char *der, std::size_t length) {
    if (der == nullptr) return kMalformed;
    const ByteReader whole(der, length);
    // Look past the outer header and the version to the element that
    // tells the form; each parser then reads the whole input again.
    ByteReader in = whole, seq, version;
    std::uint8_t next = 0;
    if (!ReadElement(&in, kTagSequence, &seq) || !ReadElement(&seq, kTagInteger, &version) ||
        !seq.PeekU8(&next))
        return kMalformed;
    switch (next) {
        case kTagInteger:
            return ParseRsaKey(whole);
        case kTagOctetString:
            return ParseEcKey(whole, EcParameters{}, KeyForm::kSec1);
        case kTagSequence:
            return ParsePkcs8(whole);
        default:
            return kMalformed;
    }
}

}  // namespace qnt
