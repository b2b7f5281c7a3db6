// cert_der.h - a certificate taken apart by the library's own DER reader.
//
// ReadCertLayout walks one X.509 certificate element by element through
// ByteReader and records where each field lies: views into the caller's
// bytes, nothing copied, nothing decoded beyond what the walk needs. The
// certificate record (cert_record.h) is filled from these views.
//
// The walk accepts exactly the certificates the engine's decoder accepts
// as far as their structure goes: the same fields in the same order, the
// same checks on the primitive values it meets (INTEGER padding, object
// identifier encoding, BOOLEAN and NULL lengths, BIT STRING unused bits)
// and nothing left over at any level. Where the engine tolerates a
// departure from DER, so does the walk: long-form lengths longer than
// needed, strings sent in pieces (the constructed form of a BIT STRING,
// OCTET STRING or time, whose pieces are joined), the list of extensions
// and the names without their constructed bit, tags in the multi-byte
// form, indefinite lengths of constructed elements. The two names are
// only delimited here; their contents are checked where they are read.
//
// All views borrow the certificate's bytes, which must outlive the layout,
// or the layout's own copies of joined strings.
#ifndef QNT_FRAME_CERT_DER_H
#define QNT_FRAME_CERT_DER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "asn1/byte_reader.h"

namespace qnt {

// DerItem is one element met by the walk: its tag, its content and the
// whole element (tag, length field and content).
struct DerItem {
    std::uint8_t tag = 0;
    ByteReader content;
    ByteReader whole;
};

// Tags the walk reads.
constexpr std::uint8_t kTagBoolean = 0x01;
constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagNull = 0x05;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagSequence = 0x30;

// ReadDerItem takes one element from the front of |in| into |out| (for an
// indefinite length, |content| stops before the end-of-contents bytes).
// False, with |in| left where it was, when no whole element is there.
bool ReadDerItem(ByteReader *in, DerItem *out);

// ReadDerTagged is ReadDerItem that also wants tag |tag|.
bool ReadDerTagged(ByteReader *in, std::uint8_t tag, DerItem *out);

// IntegerContentOk tells whether |content| is an INTEGER content the
// engine reads: not empty, and without a redundant leading 00 or FF byte.
bool IntegerContentOk(ByteReader content);

// OidContentOk tells whether |content| is a well-formed object identifier
// content: not empty, its last byte ends a sub-identifier, and no
// sub-identifier starts with a 0x80 padding byte.
bool OidContentOk(ByteReader content);

// AlgorithmLayout is an AlgorithmIdentifier: the identifier element and
// the parameters element when there is one.
struct AlgorithmLayout {
    DerItem oid;
    bool hasParams = false;
    DerItem params;
};

// ExtensionLayout is one Extension: the identifier element, whether it is
// marked critical, the extnValue contents and the whole element.
struct ExtensionLayout {
    DerItem oid;
    bool critical = false;
    ByteReader value;
    ByteReader whole;
};

// CertLayout is where the fields of one certificate lie.
struct CertLayout {
    int version = 0;                 // 0 (v1, also when absent) to 2 (v3);
                                     // -1 for any other value
    ByteReader serial;               // serialNumber INTEGER content
    AlgorithmLayout tbsSignature;    // signature inside the signed part
    ByteReader issuer;               // issuer Name, whole element
    DerItem notBefore, notAfter;     // the two times
    ByteReader subject;              // subject Name, whole element
    ByteReader subjectPublicKeyInfo; // whole element
    AlgorithmLayout keyAlgorithm;    // its algorithm
    ByteReader publicKey;            // its BIT STRING content (unused-bits
                                     // byte first)
    std::vector<ExtensionLayout> extensions;
    AlgorithmLayout signatureAlgorithm;
    ByteReader signature;            // signatureValue BIT STRING content

    // Strings sent in pieces, joined; views above may point into them.
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> joined;
};

// ReadCertLayout fills |*out| from |der|, which must hold exactly one
// certificate. False when it does not; |*out| is then partly filled and
// must not be used.
bool ReadCertLayout(ByteReader der, CertLayout *out);

}  // namespace qnt

#endif  // QNT_FRAME_CERT_DER_H
