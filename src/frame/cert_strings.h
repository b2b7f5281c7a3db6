// cert_strings.h - the texts of the certificate record, made with
// OpenSSL's own tables and printers.
//
// The record's texts are defined by OpenSSL's conventions: object names
// from its object table, names printed as RFC 2253 text with its
// escaping, attribute values converted to UTF-8 from every string type,
// times read with its time rules, the alternative name printed by its
// extension printer. These helpers take the small pieces the library's
// own DER walk (cert_der.h) has cut out - one identifier, one name, one
// time, one extension value - and hand only those to OpenSSL, so the
// certificate as a whole, and its key, are never decoded by OpenSSL.
//
// Every function reads untrusted bytes and fails softly: an empty text or
// a null owner when a piece does not read.
#ifndef QNT_FRAME_CERT_STRINGS_H
#define QNT_FRAME_CERT_STRINGS_H

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>

#include "asn1/byte_reader.h"

namespace qnt {

struct ObjectFree {
    void operator()(ASN1_OBJECT *o) const { ASN1_OBJECT_free(o); }
};
struct NameFree {
    void operator()(X509_NAME *n) const { X509_NAME_free(n); }
};
struct TimeFree {
    void operator()(ASN1_TIME *t) const { ASN1_TIME_free(t); }
};
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, ObjectFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using TimePtr = std::unique_ptr<ASN1_TIME, TimeFree>;

// ObjectFromDer makes the object of the whole OBJECT IDENTIFIER element
// |element|; null when it does not read. Known identifiers come from
// OpenSSL's table without an allocation.
ObjectPtr ObjectFromDer(ByteReader element);

// ObjectDotted gives the dotted form of |obj| ("1.2.840.113549.1.1.11").
std::string ObjectDotted(const ASN1_OBJECT *obj);
// ObjectLongName gives the long name OpenSSL knows for |obj|, else dotted.
std::string ObjectLongName(const ASN1_OBJECT *obj);
// ObjectShortName gives the short name OpenSSL knows for |obj|, else dotted.
std::string ObjectShortName(const ASN1_OBJECT *obj);

// DigestNumber maps a signature algorithm to the digest number of the
// record (1 MD5, 2 SHA-224, 3 SHA-256, 4 SHA-384, 5 SHA-1, 7 SHA-512); 0
// for any other algorithm.
std::uint16_t DigestNumber(const ASN1_OBJECT *signatureAlgorithm);

// NameFromDer reads the whole Name element |element|; null when it is not
// exactly one name OpenSSL accepts.
NamePtr NameFromDer(ByteReader element);

// NameEntryUtf8 returns the first attribute of type |nid| in |name| as
// UTF-8; empty when there is none or it does not convert.
std::string NameEntryUtf8(const X509_NAME *name, int nid);

// NameOneLine prints |name| on one line as RFC 2253 text.
std::string NameOneLine(const X509_NAME *name);

// TimeFromDer makes a time of |tag| (UTCTime or GeneralizedTime) with the
// characters |content|; null when it cannot be made.
TimePtr TimeFromDer(std::uint8_t tag, ByteReader content);

// TimeDigits gives |t| as "YYYYMMDDHHMMSS" in UTC; empty when malformed.
std::string TimeDigits(const ASN1_TIME *t);
// TimeReadable gives |t| as "YYYY-MM-DD HH:MM:SS UTC"; empty when malformed.
std::string TimeReadable(const ASN1_TIME *t);
// ValidityDays is the number of whole days from |from| to |to|, 0 when
// that is not positive or cannot be computed.
std::uint32_t ValidityDays(const ASN1_TIME *from, const ASN1_TIME *to);

// ValueText reads an extension value as text: the characters of a DER
// string type (converted to UTF-8), else the bytes themselves when they
// are printable ASCII, else upper-case hexadecimal.
std::string ValueText(ByteReader value);

// ExtensionPrint prints the whole Extension element |element| the way
// OpenSSL's extension printer does; empty when it has no printer for it
// or the value does not read.
std::string ExtensionPrint(ByteReader element);

}  // namespace qnt

#endif  // QNT_FRAME_CERT_STRINGS_H
