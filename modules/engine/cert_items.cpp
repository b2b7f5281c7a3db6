// cert_items.cpp - single certificate items and small certificate calls:
// the item reader (codes 0-21), the serial number text, a certificate's
// SubjectPublicKeyInfo, and the check of a certificate's signature against
// its issuer's key.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <type_traits>

#include "context.h"
#include "qnt/engine.h"
#include "x509_util.h"

namespace qnt::engine::items {
namespace {

// Item codes of Crypt_Get_Char_Info_FromCert.
enum Item : uint16_t {
    // Each value is the code a caller passes as |item|. kLastItem shares 21 with kSubjectKeyId and
    // is the upper bound GetItem checks before anything else, so a new item needs both a new case
    // in ItemValue and a raised kLastItem.
    kVersion = 0,
    kSerial = 1,
    kSerialText = 2,
    kSignatureAlgorithm = 3,
    kIssuerLine = 4,
    kIssuerCommonName = 5,
    kIssuerOrganization = 6,
    kIssuerUnit = 7,
    kIssuerDer = 8,
    kSubjectLine = 9,
    kSubjectDer = 10,
    kNotBefore = 11,
    kNotAfter = 12,
    kSubjectOrganization = 13,
    kSubjectUnit = 14,
    kSubjectCountry = 15,
    kSubjectState = 16,
    kSubjectCommonName = 17,
    kSubjectLocality = 18,
    kEmail = 19,
    kPublicKey = 20,
    kSubjectKeyId = 21,
    kLastItem = 21,
};

// Copies the characters as bytes with no terminating zero; GetItem adds the zero when it writes to
// the caller's area.
Bytes FromText(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The issuer and subject helpers differ only in which name of the certificate they read the entry
// of type |nid| from.
Bytes IssuerField(const X509 *cert, int nid) {
    return FromText(NameEntryUtf8(X509_get_issuer_name(cert), nid));
}

Bytes SubjectField(const X509 *cert, int nid) {
    return FromText(NameEntryUtf8(X509_get_subject_name(cert), nid));
}

// ItemValue computes item |item| of |cert| into |out|; false when the
// certificate does not carry a well-formed value where one is required
// (a version or time that does not read).
bool ItemValue(const X509 *cert, uint16_t item, Bytes *out) {
    // Cases that return !out->empty() treat an empty value as a format error. The others,
    // including every name field and the subject key identifier, succeed with an empty value,
    // which reaches the caller as a single zero byte and a length of 0.
    switch (item) {
        case kVersion: {
            int v = CertVersionNumber(cert);
            if (v < 0) return false;
            *out = Bytes{static_cast<uint8_t>('1' + v)};
            return true;
        }
        case kSerial: *out = CertSerialContent(cert); return !out->empty();
        // Built from the same content bytes as kSerial but, unlike that case, it never reports a
        // failure.
        case kSerialText: *out = FromText(SerialText(CertSerialContent(cert))); return true;
        case kSignatureAlgorithm: {
            const X509_ALGOR *alg = nullptr;
            // Passing null for the signature bits asks OpenSSL for the algorithm identifier only.
            X509_get0_signature(nullptr, &alg, cert);
            const ASN1_OBJECT *obj = nullptr;
            // Only the algorithm's object is needed; its parameters are not read.
            X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
            *out = FromText(ObjectLongName(obj));
            return true;
        }
        case kIssuerLine: *out = FromText(NameOneLine(X509_get_issuer_name(cert))); return true;
        case kIssuerCommonName: *out = IssuerField(cert, NID_commonName); return true;
        case kIssuerOrganization: *out = IssuerField(cert, NID_organizationName); return true;
        case kIssuerUnit: *out = IssuerField(cert, NID_organizationalUnitName); return true;
        case kIssuerDer: *out = NameDer(X509_get_issuer_name(cert)); return true;
        case kSubjectLine: *out = FromText(NameOneLine(X509_get_subject_name(cert))); return true;
        case kSubjectDer: *out = NameDer(X509_get_subject_name(cert)); return true;
        case kNotBefore: *out = FromText(TimeDigits(X509_get0_notBefore(cert))); return !out->empty();
        case kNotAfter: *out = FromText(TimeDigits(X509_get0_notAfter(cert))); return !out->empty();
        case kSubjectOrganization: *out = SubjectField(cert, NID_organizationName); return true;
        case kSubjectUnit: *out = SubjectField(cert, NID_organizationalUnitName); return true;
        case kSubjectCountry: *out = SubjectField(cert, NID_countryName); return true;
        case kSubjectState: *out = SubjectField(cert, NID_stateOrProvinceName); return true;
        case kSubjectCommonName: *out = SubjectField(cert, NID_commonName); return true;
        case kSubjectLocality: *out = SubjectField(cert, NID_localityName); return true;
        case kEmail: *out = FromText(CertEmail(cert)); return true;
        case kPublicKey: *out = CertPublicKeyBits(cert); return !out->empty();
        case kSubjectKeyId: *out = CertSubjectKeyId(cert); return true;
        default: return false;
    }
}

CertRc GetItem(CryptCtx ctx, const unsigned char *cert, uint16_t certLen, uint16_t item,
               unsigned char *out, uint16_t *outLen) {
    // Checked before the arguments, so an unknown code is reported as kCertErrItemCode even when
    // the pointers are also null.
    if (item > kLastItem) return kCertErrItemCode;
    if (cert == nullptr || out == nullptr || outLen == nullptr || certLen == 0) {
        return kCertErrArgument;
    }
    // The context is only checked for being open; nothing in it is used to read the item.
    if (LookupContext(ctx) == nullptr) return kCertErrArgument;
    // CachedCertificate is the one-entry cache that VerifyByIssuer's comment refers to; an empty
    // result means the bytes did not parse.
    SharedX509 x = CachedCertificate(cert, certLen);
    if (!x) return kCertErrFormat;
    Bytes value;
    if (!ItemValue(x.get(), item, &value)) return kCertErrFormat;
    // The capacity counts the terminating zero.
    if (value.size() + 1 > *outLen) return kCertErrCapacity;
    // Example: a 5-byte value needs *outLen of at least 6; on success 5 bytes and a zero are
    // written and *outLen becomes 5, the length without the terminator. On any error neither |out|
    // nor *outLen is touched.
    std::copy(value.begin(), value.end(), out);
    out[value.size()] = 0;
    *outLen = static_cast<uint16_t>(value.size());
    return kCertOk;
}

// No capacity is passed, so the caller must size |out| for the longest text SerialText can produce
// plus its zero. A zero length with null bytes is accepted.
CertRc Int2Char(const unsigned char *bytes, uint16_t len, char *out) {
    if (out == nullptr || (bytes == nullptr && len != 0)) return kCertErrArgument;
    std::string text = SerialText(bytes, len);
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return kCertOk;
}

// Unlike the other calls here, this one takes no context and accepts a 32-bit certificate length.
CertRc PublicKeyInfo(const unsigned char *cert, uint32_t certLen, unsigned char *key,
                     uint32_t *keyLen) {
    if (cert == nullptr || key == nullptr || keyLen == nullptr) return kCertErrArgument;
    SharedX509 x = CachedCertificate(cert, certLen);
    if (!x) return kCertErrFormat;
    const X509_PUBKEY *spki = X509_get_X509_PUBKEY(x.get());
    // A null output makes i2d only measure the DER length, so the capacity is checked before
    // anything is written to |key|.
    int n = i2d_X509_PUBKEY(spki, nullptr);
    if (n <= 0) return kCertErrFormat;
    if (static_cast<uint32_t>(n) > *keyLen) return kCertErrCapacity;
    Bytes der(static_cast<size_t>(n));
    // i2d advances the pointer it is given past the bytes written, so a copy of der.data() is
    // passed. A length that differs from the measured one is reported as a format error.
    unsigned char *p = der.data();
    if (i2d_X509_PUBKEY(spki, &p) != n) return kCertErrFormat;
    std::copy(der.begin(), der.end(), key);
    *keyLen = static_cast<uint32_t>(n);
    return kCertOk;
}

CertRc VerifyByIssuer(CryptCtx ctx, const unsigned char *cert, uint16_t certLen,
                      const unsigned char *issuer, uint16_t issuerLen) {
    if (cert == nullptr || issuer == nullptr) return kCertErrArgument;
    if (LookupContext(ctx) == nullptr) return kCertErrArgument;
    // Parse the issuer outside the one-entry cache so that checking many
    // certificates against one issuer keeps the subject cached, and vice versa.
    X509Ptr signer = ParseCertificateDer(issuer, issuerLen);
    SharedX509 subject = CachedCertificate(cert, certLen);
    // Both are parsed before either is checked, so a bad issuer and a bad subject give the same
    // kCertErrFormat.
    if (!subject || !signer) return kCertErrFormat;
    // The key is borrowed from |signer| and not freed here, so |signer| must stay alive until
    // X509_verify below returns.
    EVP_PKEY *key = X509_get0_pubkey(signer.get());
    if (key == nullptr) return kCertErrFormat;
    // X509_verify returns 1 for a good signature, 0 for a bad one and a negative value on error.
    // Every result but 1 becomes kCertErrVerify, so a signature that cannot be checked is not told
    // apart from a wrong one.
    return X509_verify(subject.get(), key) == 1 ? kCertOk : kCertErrVerify;
}

}  // namespace
}  // namespace qnt::engine::items

namespace items = qnt::engine::items;

// Every call leaves OpenSSL's error queue empty: failures are reported by
// the result code alone.
extern "C" QNT_ENGINE_EXPORT int Crypt_Get_Char_Info_FromCert(CryptCtx ctx,
                                                              const unsigned char *cert,
                                                              uint16_t certLen, uint16_t item,
                                                              unsigned char *out,
                                                              uint16_t *outLen) {
    // Clearing after the call drops whatever OpenSSL queued while parsing or encoding, so a later
    // call on the same thread does not see stale errors.
    qnt::engine::CertRc rc = items::GetItem(ctx, cert, certLen, item, out, outLen);
    ERR_clear_error();
    return rc;
}
// Fails the build if this export drifts from the function-pointer type declared in qnt/engine.h;
// the same check follows each export.
static_assert(std::is_same_v<decltype(&Crypt_Get_Char_Info_FromCert),
                             Crypt_Get_Char_Info_FromCert_fn>);

extern "C" QNT_ENGINE_EXPORT int Crypt_Int2Char(const unsigned char *bytes, uint16_t len,
                                                char *out) {
    // Passes the result straight through without clearing OpenSSL's error queue.
    return items::Int2Char(bytes, len, out);
}
static_assert(std::is_same_v<decltype(&Crypt_Int2Char), Crypt_Int2Char_fn>);

extern "C" QNT_ENGINE_EXPORT int Crypt_Get_PubKey_FromCert(const unsigned char *cert,
                                                           uint32_t certLen, unsigned char *key,
                                                           uint32_t *keyLen) {
    qnt::engine::CertRc rc = items::PublicKeyInfo(cert, certLen, key, keyLen);
    ERR_clear_error();
    return rc;
}
static_assert(std::is_same_v<decltype(&Crypt_Get_PubKey_FromCert), Crypt_Get_PubKey_FromCert_fn>);

extern "C" QNT_ENGINE_EXPORT int Crypt_Ver_Cert_ByRootCert(CryptCtx ctx,
                                                           const unsigned char *cert,
                                                           uint16_t certLen,
                                                           const unsigned char *issuer,
                                                           uint16_t issuerLen) {
    qnt::engine::CertRc rc = items::VerifyByIssuer(ctx, cert, certLen, issuer, issuerLen);
    ERR_clear_error();
    return rc;
}
static_assert(std::is_same_v<decltype(&Crypt_Ver_Cert_ByRootCert), Crypt_Ver_Cert_ByRootCert_fn>);
