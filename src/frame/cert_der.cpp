// cert_der.cpp - the walk over one certificate's DER (contract in
// cert_der.h).
//
// Each reader below mirrors one ASN.1 production of the certificate and
// reads it as one chain of element reads, each with the field it takes,
// and ends with a check that nothing is left over. Every byte is taken
// through ByteReader; lengths are only compared with what is left.
#include "frame/cert_der.h"

#include <cstring>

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
constexpr std::uint8_t kTagSequenceOf = 0x10;  // without its constructed bit
constexpr std::uint8_t kConstructed = 0x20;
constexpr std::uint8_t kClassMask = 0xC0;
constexpr std::uint8_t kNumberMask = 0x1F;
// How deep the pieces of a string sent in pieces may nest.
constexpr int kMaxStringNesting = 5;
// How deep elements of indefinite length may nest (the engine sets no
// limit inside parameters; this one only keeps the stack bounded).
constexpr int kMaxIndefiniteNesting = 1000;

using Joined = std::vector<std::uint8_t>;

// ReadTag takes a tag. The multi-byte form is read as the engine reads
// it: a tag number below 31 written that way is that tag, and any larger
// number keeps the form's first byte, which no field of a certificate
// carries.
bool ReadTag(ByteReader *in, std::uint8_t *tag) {
    std::uint8_t first = 0, byte = 0x80;
    if (!in->ReadU8(&first)) return false;
    *tag = first;
    if ((first & kNumberMask) != kNumberMask) return true;
    std::uint32_t number = 0;
    while ((byte & 0x80) != 0) {
        if (number > (0x7FFFFFFFu >> 7) || !in->ReadU8(&byte)) return false;
        number = (number << 7) | (byte & 0x7F);
    }
    if (number < kNumberMask) *tag = static_cast<std::uint8_t>((first & ~kNumberMask) | number);
    return true;
}

bool ReadItemAt(ByteReader *in, int depth, DerItem *out);

// ReadLength takes a definite length field: the short form, or the long
// form (leading zero bytes tolerated, the value below 2^32).
bool ReadLength(ByteReader *in, std::uint32_t *length) {
    std::uint8_t first = 0, byte = 0;
    if (!in->ReadU8(&first)) return false;
    if (first < 0x80) {
        *length = first;
        return true;
    }
    // 0x80, the indefinite form, is read by ReadItemAt.
    std::size_t count = first & 0x7F;
    if (count == 0) return false;
    std::uint32_t value = 0;
    for (; count > 0; --count) {
        if (value > 0x00FFFFFFu || !in->ReadU8(&byte)) return false;
        value = (value << 8) | byte;
    }
    *length = value;
    return true;
}

// PeekTag reads the tag of the next element without taking it.
bool PeekTag(ByteReader in, std::uint8_t *tag) { return ReadTag(&in, tag); }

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

// IsEndOfContents: the two zero bytes that end an indefinite length, which
// have no place among the pieces of a definite-length string.
bool IsEndOfContents(const DerItem &piece) { return piece.tag == 0 && piece.whole.size() == 2; }

void Append(ByteReader bytes, Joined *out) {
    std::size_t at = out->size();
    out->resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(&(*out)[at], bytes.data(), bytes.size());
}

// JoinPieces appends the contents of the pieces in |content| to |out|. A
// piece may carry any tag and be sent in pieces itself, down to
// kMaxStringNesting levels.
bool JoinPieces(ByteReader content, int depth, Joined *out) {
    while (!content.empty()) {
        DerItem piece;
        if (!ReadDerItem(&content, &piece) || IsEndOfContents(piece)) return false;
        if ((piece.tag & kConstructed) == 0) {
            Append(piece.content, out);
        } else if (depth >= kMaxStringNesting || !JoinPieces(piece.content, depth + 1, out)) {
            return false;
        }
    }
    return true;
}

// ReadString reads a string element of primitive tag |tag|, also when it
// is sent in pieces: |*out| then carries |tag| and the joined content,
// kept in |layout|.
bool ReadString(ByteReader *in, std::uint8_t tag, CertLayout *layout, DerItem *out) {
    std::uint8_t next = 0;
    if (!PeekTag(*in, &next) || (next | kConstructed) != (tag | kConstructed) ||
        !ReadDerItem(in, out))
        return false;
    if ((next & kConstructed) == 0) return true;
    auto joined = std::make_unique<Joined>();
    if (!JoinPieces(out->content, 0, joined.get())) return false;
    out->tag = tag;
    out->content = ByteReader(joined->data(), joined->size());
    layout->joined.push_back(std::move(joined));
    return true;
}

// StringOk checks the content of a string of universal type |number|.
bool StringOk(std::uint8_t number, ByteReader content) {
    switch (number) {
        case kTagBitString: return BitStringOk(content);
        case kTagBmpString: return content.size() % 2 == 0;
        case kTagUniversalString: return content.size() % 4 == 0;
        default: return true;
    }
}

// PrimitiveOk checks the types that may not be sent in pieces.
bool PrimitiveOk(std::uint8_t number, ByteReader content) {
    switch (number) {
        case kTagBoolean: return BooleanOk(content);
        case kTagInteger:
        case kTagEnumerated: return IntegerContentOk(content);
        case kTagNull: return content.empty();
        default: return OidContentOk(content);
    }
}

// ParamsOk checks an algorithm's parameters the way the engine checks an
// element of any type. Elements of other classes, SEQUENCEs and SETs are
// taken as they are (the latter two must be constructed); BOOLEAN,
// INTEGER, ENUMERATED, NULL and OID must be primitive and well formed;
// other strings are checked after their pieces are joined.
bool ParamsOk(const DerItem &params) {
    std::uint8_t number = params.tag & kNumberMask;
    bool constructed = (params.tag & kConstructed) != 0;
    if ((params.tag & kClassMask) != 0) return true;
    if (number == 0x10 || number == 0x11) return constructed;
    bool primitiveOnly = number == kTagBoolean || number == kTagInteger ||
                         number == kTagEnumerated || number == kTagNull || number == kTagOid;
    if (primitiveOnly) return !constructed && PrimitiveOk(number, params.content);
    if (!constructed) return StringOk(number, params.content);
    Joined joined;
    return JoinPieces(params.content, 0, &joined) &&
           StringOk(number, ByteReader(joined.data(), joined.size()));
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
bool ReadAlgorithm(ByteReader *in, AlgorithmLayout *out) {
    DerItem seq;
    if (!ReadDerTagged(in, kTagSequence, &seq)) return false;
    ByteReader body = seq.content;
    if (!ReadDerTagged(&body, kTagOid, &out->oid) || !OidContentOk(out->oid.content)) return false;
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
bool ReadTime(ByteReader *in, CertLayout *layout, DerItem *out) {
    std::uint8_t next = 0;
    if (!PeekTag(*in, &next)) return false;
    std::uint8_t tag = next & ~kConstructed;
    return (tag == kTagUtcTime || tag == kTagGeneralizedTime) && ReadString(in, tag, layout, out);
}

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
bool ReadValidity(ByteReader *in, CertLayout *out) {
    DerItem seq;
    if (!ReadDerTagged(in, kTagSequence, &seq)) return false;
    ByteReader body = seq.content;
    return ReadTime(&body, out, &out->notBefore) && ReadTime(&body, out, &out->notAfter) &&
           body.empty();
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm, subjectPublicKey BIT STRING }
bool ReadPublicKeyInfo(ByteReader *in, CertLayout *out) {
    DerItem seq, key;
    if (!ReadDerTagged(in, kTagSequence, &seq)) return false;
    out->subjectPublicKeyInfo = seq.whole;
    ByteReader body = seq.content;
    if (!ReadAlgorithm(&body, &out->keyAlgorithm) || !ReadString(&body, kTagBitString, out, &key) ||
        !BitStringOk(key.content) || !body.empty())
        return false;
    out->publicKey = key.content;
    return true;
}

// issuerUniqueID [1] and subjectUniqueID [2]: read and checked, not kept.
bool ReadUniqueId(ByteReader *in, std::uint8_t tag, CertLayout *layout) {
    DerItem id;
    std::uint8_t next = 0;
    if (!PeekTag(*in, &next) || (next | kConstructed) != (tag | kConstructed)) return true;
    return ReadString(in, tag, layout, &id) && BitStringOk(id.content);
}

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE,
//                          extnValue OCTET STRING }
bool ReadExtension(ByteReader *in, CertLayout *layout, ExtensionLayout *out) {
    DerItem seq, critical, value;
    bool hasCritical = false;
    if (!ReadDerTagged(in, kTagSequence, &seq)) return false;
    out->whole = seq.whole;
    ByteReader body = seq.content;
    if (!ReadDerTagged(&body, kTagOid, &out->oid) || !OidContentOk(out->oid.content) ||
        !TakeOptional(&body, kTagBoolean, &critical, &hasCritical) ||
        (hasCritical && !BooleanOk(critical.content)) ||
        !ReadString(&body, kTagOctetString, layout, &value) || !body.empty())
        return false;
    std::uint8_t flag = 0;
    out->critical = hasCritical && critical.content.PeekU8(&flag) && flag != 0;
    out->value = value.content;
    return true;
}

// extensions [3] EXPLICIT SEQUENCE OF Extension OPTIONAL. The engine does
// not look at the constructed bit of the SEQUENCE OF.
bool ReadExtensions(ByteReader *in, CertLayout *out) {
    DerItem tagged, seq;
    bool present = false;
    if (!TakeOptional(in, kTagExtensions, &tagged, &present)) return false;
    if (!present) return true;
    ByteReader body = tagged.content;
    if (!ReadDerItem(&body, &seq) || (seq.tag != kTagSequence && seq.tag != kTagSequenceOf) ||
        !body.empty())
        return false;
    ByteReader list = seq.content;
    while (!list.empty()) {
        ExtensionLayout ext;
        if (!ReadExtension(&list, out, &ext)) return false;
        out->extensions.push_back(ext);
    }
    return true;
}

// Name ::= SEQUENCE OF RelativeDistinguishedName, only delimited here.
// Like the extension list, the engine takes it without its constructed bit.
bool ReadName(ByteReader *in, DerItem *out) {
    return ReadDerItem(in, out) && (out->tag == kTagSequence || out->tag == kTagSequenceOf);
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
        !ReadName(&body, &issuer) || !ReadValidity(&body, out) || !ReadName(&body, &subject) ||
        !ReadPublicKeyInfo(&body, out) || !ReadUniqueId(&body, kTagIssuerUniqueId, out) ||
        !ReadUniqueId(&body, kTagSubjectUniqueId, out) || !ReadExtensions(&body, out) ||
        !body.empty())
        return false;
    out->serial = serial.content;
    out->issuer = issuer.whole;
    out->subject = subject.whole;
    return true;
}

// TakeEndOfContents takes the two zero bytes that end an indefinite
// length when they come next.
bool TakeEndOfContents(ByteReader *in) {
    ByteReader rest = *in;
    std::uint8_t first = 1, second = 1;
    if (!rest.ReadU8(&first) || !rest.ReadU8(&second) || first != 0 || second != 0) return false;
    *in = rest;
    return true;
}

// ReadIndefinite takes the content of a constructed element of indefinite
// length from |in|: whole elements up to the end-of-contents bytes, which
// are taken too but are not part of |content|.
bool ReadIndefinite(ByteReader *in, int depth, ByteReader *content) {
    ByteReader start = *in;
    DerItem inner;
    while (!TakeEndOfContents(in)) {
        if (!ReadItemAt(in, depth + 1, &inner)) return false;
    }
    return start.ReadBytes(start.size() - in->size() - 2, content);
}

// ReadItemAt is ReadDerItem for an element nested |depth| levels inside
// indefinite-length elements.
bool ReadItemAt(ByteReader *in, int depth, DerItem *out) {
    ByteReader rest = *in;
    std::uint8_t tag = 0, lengthByte = 0;
    std::uint32_t length = 0;
    DerItem item;
    if (!ReadTag(&rest, &tag) || !rest.PeekU8(&lengthByte)) return false;
    bool indefinite = lengthByte == 0x80;
    if (indefinite) {
        // Only constructed elements may have an indefinite length.
        if ((tag & kConstructed) == 0 || depth >= kMaxIndefiniteNesting || !rest.Skip(1) ||
            !ReadIndefinite(&rest, depth, &item.content))
            return false;
    } else if (!ReadLength(&rest, &length) || !rest.ReadBytes(length, &item.content)) {
        return false;
    }
    item.tag = tag;
    ByteReader whole = *in;
    whole.ReadBytes(in->size() - rest.size(), &item.whole);
    *in = rest;
    *out = item;
    return true;
}

}  // namespace

bool ReadDerItem(ByteReader *in, DerItem *out) { return ReadItemAt(in, 0, out); }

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
        !ReadString(&body, kTagBitString, out, &signature) || !BitStringOk(signature.content) ||
        !body.empty())
        return false;
    out->signature = signature.content;
    return true;
}

}  // namespace qnt
