// x509_util.h - certificate helpers shared by the engine's certificate and
// revocation-list calls: strict DER parsing with a one-entry cache, name
// fields as UTF-8, times as digit texts, hexadecimal texts, and the copy
// rules for the fixed-size outputs of the decoders.
//
// Everything here reads untrusted bytes: a parse either takes the whole
// input as one DER object or fails, and every copy into a caller's area is
// bounded by that area's size.
#ifndef QNT_ENGINE_X509_UTIL_H
#define QNT_ENGINE_X509_UTIL_H

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/hex_text.h"

#ifndef QNT_ENGINE_EXPORT
#define QNT_ENGINE_EXPORT __attribute__((visibility("default")))
#endif

namespace qnt::engine {

// CertRc is the result of the certificate and revocation-list calls. The
// library treats every non-zero value as failure; the distinct values only
// help tests and logs tell the causes apart. The C entry points hand the
// value on as their int result.
enum CertRc : int {
    kCertOk = 0,
    kCertEnd = 1,           // a revocation-list walk has no further entry
    kCertErrArgument = -1,  // null pointer, closed context, bad length
    kCertErrItemCode = -2,  // item code above 21
    kCertErrFormat = -3,    // not one whole DER certificate / CRL
    kCertErrCapacity = -4,  // output larger than the caller's area
    kCertErrVerify = -5,    // signature does not verify
    kCertErrStale = -6,     // CRL walk handle is not the current walk
};

using Bytes = std::vector<uint8_t>;

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct X509CrlFree {
    void operator()(X509_CRL *c) const { X509_CRL_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509CrlPtr = std::unique_ptr<X509_CRL, X509CrlFree>;
using SharedX509 = std::shared_ptr<X509>;

// ParseCertificateDer parses |len| bytes as exactly one DER certificate:
// null when they do not decode or when bytes are left over.
X509Ptr ParseCertificateDer(const uint8_t *der, size_t len);

// CachedCertificate returns the certificate held in |der|, reusing the one
// parsed last on this thread when the bytes are identical (compared in
// full). Null on a parse failure. The shared owner keeps the certificate
// alive after the cache has moved on.
SharedX509 CachedCertificate(const uint8_t *der, size_t len);

// ParseCrlDer parses |len| bytes as exactly one DER revocation list.
X509CrlPtr ParseCrlDer(const uint8_t *der, size_t len);

// ---- names ----

// NameEntryUtf8 returns the first attribute of type |nid| in |name| as
// UTF-8 (converted from BMPString, UniversalString, T61String ...); empty
// when the name has none or it does not convert.
std::string NameEntryUtf8(const X509_NAME *name, int nid);

// NameOneLine prints |name| on one line exactly as
// `openssl x509 -nameopt RFC2253` does (without its "subject=" prefix).
std::string NameOneLine(const X509_NAME *name);

// NameDer returns the DER of |name| (the whole SEQUENCE).
Bytes NameDer(const X509_NAME *name);

// ---- times ----

// TimeDigits gives |t| as "YYYYMMDDHHMMSS" in UTC (UTCTime years 50-99 are
// 19xx); empty when |t| is null or malformed.
std::string TimeDigits(const ASN1_TIME *t);

// TimeReadable gives |t| as "YYYY-MM-DD HH:MM:SS UTC"; empty when malformed.
std::string TimeReadable(const ASN1_TIME *t);

// ---- numbers and hexadecimal ----

// IntegerContent returns the DER content bytes of an INTEGER (two's
// complement, minimal); empty on failure.
Bytes IntegerContent(const ASN1_INTEGER *value);

// UpperHex and SerialText (asn1/hex_text.h), also for whole byte vectors.
using qnt::SerialText;
using qnt::UpperHex;
inline std::string UpperHex(const Bytes &b) { return UpperHex(b.data(), b.size()); }
inline std::string SerialText(const Bytes &b) { return SerialText(b.data(), b.size()); }

// ObjectText gives the dotted form of |obj| ("1.2.840.113549.1.1.11").
std::string ObjectDotted(const ASN1_OBJECT *obj);
// ObjectLongName gives the long name OpenSSL knows for |obj|, else dotted.
std::string ObjectLongName(const ASN1_OBJECT *obj);
// ObjectShortName gives the short name OpenSSL knows for |obj|, else dotted.
std::string ObjectShortName(const ASN1_OBJECT *obj);
// ObjectContent returns the DER content bytes of |obj|.
Bytes ObjectContent(const ASN1_OBJECT *obj);

// DigestNumber maps a signature algorithm to the engine's digest number
// (1 MD5, 2 SHA-224, 3 SHA-256, 4 SHA-384, 5 SHA-1, 7 SHA-512); 0 for any
// other algorithm.
uint32_t DigestNumber(const X509_ALGOR *sigAlg);

// ---- bounded output copies ----

// Utf8Prefix returns the longest prefix of |text| of at most |maxBytes|
// bytes that does not end inside a UTF-8 sequence.
std::string_view Utf8Prefix(std::string_view text, size_t maxBytes);

// CopyText writes |text| cut to |size| - 1 bytes at a character boundary,
// then a zero, into |out| (skipped when |out| is null).
void CopyText(char *out, size_t size, std::string_view text);

// CopyBytes writes |data| into the |size|-byte area |out| and its length
// into |len| when it fits; otherwise (or for empty data) the length is 0.
// Either pointer may be null.
template <typename Len>
void CopyBytes(uint8_t *out, Len *len, size_t size, const Bytes &data) {
    bool fits = data.size() <= size;
    if (out != nullptr && fits && !data.empty()) std::copy(data.begin(), data.end(), out);
    if (len != nullptr) *len = fits ? static_cast<Len>(data.size()) : 0;
}

template <typename T>
void Put(T *out, T value) {
    if (out != nullptr) *out = value;
}

// ---- certificate fields used by both the item reader and the decoder ----

// CertVersionNumber gives 0 (v1), 1 (v2) or 2 (v3); -1 for any other value.
int CertVersionNumber(const X509 *cert);
// CertSerialContent is the serial number INTEGER's content bytes.
Bytes CertSerialContent(const X509 *cert);
// CertEmail is the subject's emailAddress attribute, else the first
// rfc822Name of subjectAltName, else empty.
std::string CertEmail(const X509 *cert);
// CertPublicKeyBits is the subjectPublicKey BIT STRING contents (without
// the unused-bits count).
Bytes CertPublicKeyBits(const X509 *cert);
// CertSubjectKeyId is the subjectKeyIdentifier bytes; empty when absent.
Bytes CertSubjectKeyId(const X509 *cert);

// Sha1 / Sha256 of |data|.
Bytes Sha1(const uint8_t *data, size_t len);
Bytes Sha256(const uint8_t *data, size_t len);

}  // namespace qnt::engine

#endif  // QNT_ENGINE_X509_UTIL_H
