// cert_der.cpp - the walk over one certificate's DER (contract in
// cert_der.h).
//
// Each reader below mirrors one ASN.1 production of the certificate and
// reads it as one chain of element reads, each with the field it takes,
// and ends with a check that nothing is left over. Every byte is taken
// through ByteReader; lengths are only compared with what is left.
#include "frame/cert_der.h"

namespace qnt {

namespace {

// Context-specific tags of the signed part's optional fields.
constexpr std::uint8_t kTagVersion = 0xA0;          // [0] EXPLICIT
constexpr std::uint8_t kTagIssuerUniqueId = 0x81;   // [1] IMPLICIT BIT STRING
constexpr std::uint8_t kTagSubjectUniqueId = 0x82;  // [2] IMPLICIT BIT STRING
constexpr std::uint8_t kTagExtensions = 0xA3;       // [3] EXPLICIT
constexpr std::uint8_t kTagUtcTime = 0x17;
constexpr std::uint8_t kTagGeneralizedTime = 0x18;
constexpr std::uint8_t kTagEnumerated = 0x0A;
constexpr std::uint8_t kTagUniversalString = 0x1C;
constexpr std::uint8_t kTagBmpString = 0x1E;

// ReadLength takes a definite length field: the short form, or the long
// form with one to four length bytes (leading zero bytes tolerated).
bool ReadLength(ByteReader *in, std::uint32_t *length) {
    std::uint8_t first = 0;
    if (!in->ReadU8(&first)) return false;
    if (first < 0x80) {
        *length = first;
        return true;
    }
    std::size_t count = first & 0x7F;
    // 0x80 is the indefinite form, which DER does not have.
    return count >= 1 && count <= 4 && in->ReadBigEndian(count, length);
}

// PeekTag reads the tag of the next element without taking it.
bool PeekTag(const ByteReader &in, std::uint8_t *tag) { return in.PeekU8(tag); }

// TakeOptional reads the next element when it carries |tag|. False only
// when such an element is there but malformed; |*present| says whether
// one was taken.
bool TakeOptional(ByteReader *in, std::uint8_t tag, DerItem *out, bool *present) {
    std::uint8_t next = 0;
    *present = PeekTag(*in, &next) && next == tag;
    return !*present || ReadDerTagged(in, tag, out);
}

bool BooleanOk(ByteReader content) { return content.size() == 1; }

// BitStringOk: an unused-bits byte of 0 to 7 first.
bool BitStringOk(ByteReader content) {
    std::uint8_t unused = 0;
    return content.PeekU8(&unused) && unused <= 7;
}

// ParamsOk checks an algorithm's parameters the way the engine checks an
// element of any type: the primitive types it reads are checked like
// those types, every other element is taken as it is.
bool ParamsOk(const DerItem &params) {
    std::size_t size = params.content.size();
    switch (params.tag) {
        case kTagBoolean: return BooleanOk(params.content);
        case kTagInteger:
        case kTagEnumerated: return IntegerContentOk(params.content);
        case kTagBitString: return BitStringOk(params.content);
        case kTagNull: return size == 0;
        case kTagOid: return OidContentOk(params.content);
        case kTagBmpString: return size % 2 == 0;
        case kTagUniversalString: return size % 4 == 0;
        default: return true;
    }
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
bool ReadAlgorithm(ByteReader *in, AlgorithmLayout *out) {
    DerItem seq;
    if (!ReadDerTagged(in, kTagSequence, &seq)) return false;
    ByteReader body = seq.content;
    if (!ReadDerTagged(&body, kTagOid, &out->oid) || !OidContentOk(out->oid.content))
        return false;
    out->hasParams = !body.empty();
    if (out->hasParams && !(ReadDerItem(&body, &out->params) && ParamsOk(out->params)))
        return false;
    return body.empty();
}

// IntegerValue gives a valid INTEGER content of one byte as its value,
// -1 for any other content (negative or larger values).
int SmallInteger(ByteReader content) {
    std::uint8_t value = 0;
    if (content.size() != 1 || !content.PeekU8(&value) || value > 0x7F) return -1;
    return value;
}

// version [0] EXPLICIT INTEGER DEFAULT v1: 0, 1 or 2 are known, anything
// else reads as -1 (the caller refuses it).
bool ReadVersion(ByteReader *in, int *version) {
    DerItem tagged;
    bool present = false;
    *version = 0;
    if (!TakeOptional(in, kTagVersion, &tagged, &present)) return false;
    if (!present) return true;
    ByteReader body = tagged.content;
    DerItem value;
    if (!ReadDerTagged(&body, kTagInteger, &value) || !body.empty() ||
        !IntegerContentOk(value.content))
        return false;
    int v = SmallInteger(value.content);
    *version = v <= 2 ? v : -1;
    return true;
}

// Time ::= UTCTime | GeneralizedTime (checked where it is read).
bool ReadTime(ByteReader *in, DerItem *out) {
    if (!ReadDerItem(in, out)) return false;
    return out->tag == kTagUtcTime || out->tag == kTagGeneralizedTime;
}

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
bool ReadValidity(ByteReader *in, CertLayout *out) {
    DerItem seq;
    if (!ReadDerTagged(in, kTagSequence, &seq)) return false;
    ByteReader body = seq.content;
    return ReadTime(&body, &out->notBefore) && ReadTime(&body, &out->notAfter) && body.empty();
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm, subjectPublicKey BIT STRING }
bool ReadPublicKeyInfo(ByteReader *in, CertLayout *out) {
    DerItem seq, key;
    if (!ReadDerTagged(in, kTagSequence, &seq)) return false;
    out->subjectPublicKeyInfo = seq.whole;
    ByteReader body = seq.content;
    if (!ReadAlgorithm(&body, &out->keyAlgorithm) || !ReadDerTagged(&body, kTagBitString, &key) ||
        !BitStringOk(key.content) || !body.empty())
        return false;
    out->publicKey = key.content;
    return true;
}

// issuerUniqueID [1] and subjectUniqueID [2]: read and checked, not kept.
bool ReadUniqueId(ByteReader *in, std::uint8_t tag) {
    DerItem id;
    bool present = false;
    return TakeOptional(in, tag, &id, &present) && (!present || BitStringOk(id.content));
}

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE,
//                          extnValue OCTET STRING }
bool ReadExtension(ByteReader *in, ExtensionLayout *out) {
    DerItem seq, critical, value;
    bool hasCritical = false;
    if (!ReadDerTagged(in, kTagSequence, &seq)) return false;
    out->whole = seq.whole;
    ByteReader body = seq.content;
    if (!ReadDerTagged(&body, kTagOid, &out->oid) || !OidContentOk(out->oid.content) ||
        !TakeOptional(&body, kTagBoolean, &critical, &hasCritical) ||
        (hasCritical && !BooleanOk(critical.content)) ||
        !ReadDerTagged(&body, kTagOctetString, &value) || !body.empty())
        return false;
    std::uint8_t flag = 0;
    out->critical = hasCritical && critical.content.PeekU8(&flag) && flag != 0;
    out->value = value.content;
    return true;
}

// extensions [3] EXPLICIT SEQUENCE OF Extension OPTIONAL
bool ReadExtensions(ByteReader *in, std::vector<ExtensionLayout> *out) {
    DerItem tagged, seq;
    bool present = false;
    if (!TakeOptional(in, kTagExtensions, &tagged, &present)) return false;
    if (!present) return true;
    ByteReader body = tagged.content;
    if (!ReadDerTagged(&body, kTagSequence, &seq) || !body.empty()) return false;
    ByteReader list = seq.content;
    while (!list.empty()) {
        ExtensionLayout ext;
        if (!ReadExtension(&list, &ext)) return false;
        out->push_back(ext);
    }
    return true;
}

// TBSCertificate ::= SEQUENCE { version, serialNumber, signature, issuer,
//     validity, subject, subjectPublicKeyInfo, issuerUniqueID,
//     subjectUniqueID, extensions }
bool ReadSignedPart(ByteReader *in, CertLayout *out) {
    DerItem seq, serial, issuer, subject;
    if (!ReadDerTagged(in, kTagSequence, &seq)) return false;
    ByteReader body = seq.content;
    if (!ReadVersion(&body, &out->version) || !ReadDerTagged(&body, kTagInteger, &serial) ||
        !IntegerContentOk(serial.content) || !ReadAlgorithm(&body, &out->tbsSignature) ||
        !ReadDerTagged(&body, kTagSequence, &issuer) || !ReadValidity(&body, out) ||
        !ReadDerTagged(&body, kTagSequence, &subject) || !ReadPublicKeyInfo(&body, out) ||
        !ReadUniqueId(&body, kTagIssuerUniqueId) || !ReadUniqueId(&body, kTagSubjectUniqueId) ||
        !ReadExtensions(&body, &out->extensions) || !body.empty())
        return false;
    out->serial = serial.content;
    out->issuer = issuer.whole;
    out->subject = subject.whole;
    return true;
}

}  // namespace

bool ReadDerItem(ByteReader *in, DerItem *out) {
    ByteReader rest = *in;
    std::uint8_t tag = 0;
    std::uint32_t length = 0;
    DerItem item;
    // Tag numbers of 31 and above take more than one byte; none belongs in
    // a certificate's structure.
    if (!rest.ReadU8(&tag) || (tag & 0x1F) == 0x1F || !ReadLength(&rest, &length) ||
        !rest.ReadBytes(length, &item.content))
        return false;
    item.tag = tag;
    ByteReader whole = *in;
    whole.ReadBytes(in->size() - rest.size(), &item.whole);
    *in = rest;
    *out = item;
    return true;
}

bool ReadDerTagged(ByteReader *in, std::uint8_t tag, DerItem *out) {
    std::uint8_t next = 0;
    return PeekTag(*in, &next) && next == tag && ReadDerItem(in, out);
}

bool IntegerContentOk(ByteReader content) {
    std::uint8_t first = 0, second = 0;
    if (!content.ReadU8(&first)) return false;
    if (!content.PeekU8(&second)) return true;
    // A leading 00 is padding only before a byte with its top bit set; a
    // leading FF only before a byte with its top bit clear, unless every
    // later byte is zero (the smallest negative number of that length).
    if (first == 0x00) return (second & 0x80) != 0;
    if (first != 0xFF) return true;
    bool restZero = true;
    std::uint8_t byte = 0;
    while (content.ReadU8(&byte)) restZero = restZero && byte == 0;
    return restZero || (second & 0x80) == 0;
}

bool OidContentOk(ByteReader content) {
    if (content.empty()) return false;
    bool atStart = true;
    std::uint8_t byte = 0;
    while (content.ReadU8(&byte)) {
        if (atStart && byte == 0x80) return false;
        atStart = (byte & 0x80) == 0;
    }
    // The last byte must end a sub-identifier.
    return atStart;
}

bool ReadCertLayout(ByteReader der, CertLayout *out) {
    DerItem cert, signature;
    if (!ReadDerTagged(&der, kTagSequence, &cert) || !der.empty()) return false;
    ByteReader body = cert.content;
    if (!ReadSignedPart(&body, out) || !ReadAlgorithm(&body, &out->signatureAlgorithm) ||
        !ReadDerTagged(&body, kTagBitString, &signature) || !BitStringOk(signature.content) ||
        !body.empty())
        return false;
    out->signature = signature.content;
    return true;
}

}  // namespace qnt
