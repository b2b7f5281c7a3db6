// cert_decode.cpp - Crypt_Decode_Cert: one certificate into the 92 outputs
// that make up the library's certificate record.
//
// The certificate is decoded completely into a DecodedCert first; only
// when that succeeds are the caller's outputs written. A failure therefore
// leaves every output untouched. docs/engine-certificates.md lists each
// output with its record field.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstring>
#include <type_traits>

#include "context.h"
#include "qnt/engine.h"
#include "x509_util.h"

namespace qnt::engine::decode {
namespace {

// Field sizes of the certificate record.
constexpr size_t kSerialMax = 128;
// Values longer than these limits are left empty rather than cut, except the serial, which fails
// the whole decode.
constexpr size_t kNameDerMax = 1024;
constexpr size_t kPublicKeyMax = 1024;
constexpr size_t kKeyIdMax = 128;
constexpr size_t kSignatureMax = 512;
constexpr size_t kAlgOidMax = 64;
constexpr size_t kFingerprintMax = 32;
// Capacities handed to CopyText for every text output.
constexpr size_t kText = QNT_ENGINE_TEXT_256;
constexpr size_t kShortText = QNT_ENGINE_TEXT_64;

// Issuer attributes of outputs 7-21 in order (0 marks output 11, the
// companion key, which comes from the authorityKeyIdentifier instead).
constexpr std::array<int, 15> kIssuerNids = {
    NID_countryName,       NID_organizationName, NID_organizationalUnitName,
    NID_commonName,        0,                    NID_stateOrProvinceName,
    NID_localityName,      NID_streetAddress,    NID_title,
    NID_pkcs9_emailAddress, NID_domainComponent, NID_userId,
    NID_serialNumber,      NID_givenName,        NID_surname};

// Subject attributes of outputs 26-39 in order (0 marks output 35, the
// e-mail address, which also looks at subjectAltName).
constexpr std::array<int, 14> kSubjectNids = {
    NID_countryName,     NID_organizationName, NID_organizationalUnitName, NID_commonName,
    NID_stateOrProvinceName, NID_localityName, NID_streetAddress,          NID_title,
    NID_serialNumber,    0,                    NID_domainComponent,        NID_userId,
    NID_givenName,       NID_surname};

// Extensions the library reads itself; with more than 8 extensions they
// keep their place in the table first.
const std::array<Bytes, 8> &PreferredExtensionOids() {
    // Built once, on the first call.
    static const std::array<Bytes, 8> kOids = {
        Bytes{0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38},                    // 1.2.156.1.8888
        Bytes{0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x44, 0x03},        // 2.16.840.1.113732.3
        Bytes{0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x44, 0x04},        // 2.16.840.1.113732.4
        Bytes{0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x2C, 0x02},        // 2.16.840.1.113708.2
        Bytes{0x55, 0x1D, 0x1F},                                      // cRLDistributionPoints
        Bytes{0x55, 0x1D, 0x23},                                      // authorityKeyIdentifier
        Bytes{0x55, 0x1D, 0x0E},                                      // subjectKeyIdentifier
        Bytes{0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01},        // authorityInfoAccess
    };
    return kOids;
}

// Positions of the further texts (outputs 51-66) in DecodedCert::text.
enum TextSlot {
    kKeyAlgorithm = 0,   // 51
    kCurve = 1,          // 52
    kExtendedUsage = 2,  // 53
    kCrlPoint = 3,       // 54
    kOcspUri = 4,        // 55
    kCaIssuersUri = 5,   // 56
    kAltNames = 6,       // 57
    kPolicies = 7,       // 58
    kBasicText = 8,      // 59
    kSerialTextSlot = 9, // 60
    kPrivate3 = 10,      // 61
    kPrivate4 = 11,      // 62
    // Slots 13 to 15 are never filled by any decode step, so outputs 64 to 66 always carry empty
    // texts.
    kComment = 12,       // 63
};

// Holds every output value; the entry point fills it completely before writing any caller output.
// issuer[4] is filled by DecodeKeyIds and subject[9] by CertEmail, not by name lookup.
struct DecodedCert {
    uint8_t version = 0;
    Bytes serial;
    uint16_t digest = 0;
    Bytes issuerDer;
    std::array<std::string, 16> issuer;   // outputs 7-22
    std::string notBefore, notAfter;      // 23, 24
    std::string signatureAlgorithm;       // 25
    std::array<std::string, 15> subject;  // outputs 26-40
    Bytes publicKey, subjectKeyId, authorityKeyId, signature;
    uint32_t keyUsage = 0;
    uint32_t extensionTotal = 0;
    std::array<std::string, 16> text;     // outputs 51-66
    Bytes authorityCertSerial;
    Bytes certSha1, certSha256, issuerNameSha1, keySha1;
    std::string notBeforeText, notAfterText;
    uint8_t isCa = 0;
    // All ones means no usable path length: no basicConstraints, no pathlen, or one out of range.
    uint32_t pathLength = 0xFFFFFFFFu;
    uint32_t keyBits = 0;
    uint32_t validityDays = 0;
    uint32_t keyType = 0;
    Bytes keyAlgorithmOid;
    uint32_t criticalMask = 0;
    std::string signatureAlgorithmOid;
    CryptExtensionTable table;
};

// Frees |p| with |free| at scope end; a null |p| is skipped, so it can wrap a failed d2i result.
template <typename T>
struct D2iOwner {
    T *p;
    void (*free)(T *);
    ~D2iOwner() {
        if (p != nullptr) free(p);
    }
};

// An empty list gives ""; the separator goes only between parts.
std::string Join(const std::vector<std::string> &parts, const char *sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

// Copied by length, not up to a zero byte; a null string gives "".
std::string Ia5Text(const ASN1_STRING *s) {
    if (s == nullptr) return std::string();
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

// Only URI-type names count; the first one found is returned, and "" when there is none.
std::string FirstUri(const GENERAL_NAMES *names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_URI) return Ia5Text(gn->d.uniformResourceIdentifier);
    }
    return std::string();
}

// Empty input counts as printable.
bool PrintableAscii(const Bytes &b) {
    for (uint8_t c : b) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// ValueText reads an extension value as text: the characters of a DER
// string type (converted to UTF-8), else the bytes themselves when they are
// printable ASCII, else upper-case hexadecimal.
std::string ValueText(const Bytes &value) {
    if (value.empty()) return std::string();
    const unsigned char *p = value.data();
    // d2i_ASN1_TYPE advances p; requiring p to reach the end rejects values with trailing bytes,
    // which fall back to raw handling below.
    ASN1_TYPE *any = d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(value.size()));
    D2iOwner<ASN1_TYPE> owner{any, ASN1_TYPE_free};
    if (any != nullptr && p == value.data() + value.size()) {
        switch (any->type) {
            case V_ASN1_UTF8STRING:
            case V_ASN1_IA5STRING:
            case V_ASN1_PRINTABLESTRING:
            case V_ASN1_VISIBLESTRING:
            case V_ASN1_BMPSTRING:
            case V_ASN1_UNIVERSALSTRING:
            case V_ASN1_T61STRING: {
                unsigned char *utf8 = nullptr;
                // A negative length means conversion failed; the break drops to the raw-byte
                // fallback.
                int n = ASN1_STRING_to_UTF8(&utf8, any->value.asn1_string);
                if (n >= 0) {
                    std::string text(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
                    OPENSSL_free(utf8);
                    return text;
                }
                break;
            }
            // An octet string is unwrapped and its contents get the same printable-or-hex choice
            // as raw bytes.
            case V_ASN1_OCTET_STRING: {
                const ASN1_STRING *s = any->value.octet_string;
                Bytes inner(ASN1_STRING_get0_data(s),
                            ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
                if (PrintableAscii(inner)) return std::string(inner.begin(), inner.end());
                return UpperHex(inner);
            }
            default: break;
        }
    }
    // Example: the bytes "abc" stay "abc", while {0x01, 0xFF} become "01FF".
    if (PrintableAscii(value)) return std::string(value.begin(), value.end());
    return UpperHex(value);
}

// Copies the extension's value octets; no data gives empty bytes.
Bytes ExtensionValue(X509_EXTENSION *ext) {
    const ASN1_OCTET_STRING *v = X509_EXTENSION_get_data(ext);
    if (v == nullptr) return Bytes();
    return Bytes(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v));
}

// ExtensionByOid finds the first extension with OID content |oid|.
X509_EXTENSION *ExtensionByOid(const X509 *cert, const Bytes &oid) {
    // OIDs are compared as content bytes, not NIDs, so OIDs OpenSSL has no name for still match.
    for (int i = 0; i < X509_get_ext_count(cert); ++i) {
        X509_EXTENSION *ext = X509_get_ext(cert, i);
        if (ObjectContent(X509_EXTENSION_get_object(ext)) == oid) {
            return ext;
        }
    }
    return nullptr;
}

// Gives "" when the certificate lacks the extension.
std::string OidValueText(const X509 *cert, const Bytes &oid) {
    X509_EXTENSION *ext = ExtensionByOid(cert, oid);
    return ext != nullptr ? ValueText(ExtensionValue(ext)) : std::string();
}

void DecodeNames(const X509 *cert, DecodedCert *d) {
    const X509_NAME *issuer = X509_get_issuer_name(cert);
    for (size_t i = 0; i < kIssuerNids.size(); ++i) {
        // Index 4 is skipped here and written later by DecodeKeyIds.
        if (kIssuerNids[i] != 0) d->issuer[i] = NameEntryUtf8(issuer, kIssuerNids[i]);
    }
    // Output 22, the issuer name as one line.
    d->issuer[15] = NameOneLine(issuer);
    const X509_NAME *subject = X509_get_subject_name(cert);
    for (size_t i = 0; i < kSubjectNids.size(); ++i) {
        // Index 9 (output 35) comes from CertEmail instead of a name attribute.
        d->subject[i] = kSubjectNids[i] != 0 ? NameEntryUtf8(subject, kSubjectNids[i])
                                             : CertEmail(cert);
    }
    // Output 40, the subject name as one line.
    d->subject[14] = NameOneLine(subject);
    // The hash covers the whole issuer name even when the name is too long
    // for its record field.
    Bytes der = NameDer(issuer);
    d->issuerNameSha1 = Sha1(der.data(), der.size());
    // An over-long issuer DER leaves issuerDer empty while its hash stays set.
    if (der.size() <= kNameDerMax) d->issuerDer = std::move(der);
}

bool DecodeTimes(const X509 *cert, DecodedCert *d) {
    const ASN1_TIME *from = X509_get0_notBefore(cert);
    const ASN1_TIME *to = X509_get0_notAfter(cert);
    d->notBefore = TimeDigits(from);
    d->notAfter = TimeDigits(to);
    // Both dates must give digits, or the certificate is rejected.
    if (d->notBefore.empty() || d->notAfter.empty()) return false;
    d->notBeforeText = TimeReadable(from);
    d->notAfterText = TimeReadable(to);
    int days = 0;
    int seconds = 0;
    // Days are set only when the difference can be computed and is at least one whole day; a span
    // under a day or a notAfter before notBefore leaves 0.
    if (ASN1_TIME_diff(&days, &seconds, from, to) == 1 && days > 0) {
        d->validityDays = static_cast<uint32_t>(days);
    }
    return true;
}

void DecodeKey(const X509 *cert, DecodedCert *d) {
    d->publicKey = CertPublicKeyBits(cert);
    // Hashed before the size check, so keySha1 covers a key too long for its record field.
    d->keySha1 = Sha1(d->publicKey.data(), d->publicKey.size());
    if (d->publicKey.size() > kPublicKeyMax) d->publicKey.clear();
    X509_PUBKEY *spki = X509_get_X509_PUBKEY(cert);
    ASN1_OBJECT *alg = nullptr;
    X509_ALGOR *algor = nullptr;
    if (spki != nullptr && X509_PUBKEY_get0_param(&alg, nullptr, nullptr, &algor, spki) == 1) {
        d->text[kKeyAlgorithm] = ObjectLongName(alg);
        Bytes oid = ObjectContent(alg);
        if (oid.size() <= kAlgOidMax) d->keyAlgorithmOid = oid;
        int nid = OBJ_obj2nid(alg);
        // 1 for RSA or RSA-PSS, 2 for EC, 0 for any other algorithm.
        d->keyType = (nid == NID_rsaEncryption || nid == NID_rsassaPss) ? 1
                     : nid == NID_X9_62_id_ecPublicKey                  ? 2
                                                                         : 0;
        int ptype = 0;
        const void *pval = nullptr;
        X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
        // A curve name appears only for EC keys with a named-curve OID; explicit curve parameters
        // leave it empty.
        if (nid == NID_X9_62_id_ecPublicKey && ptype == V_ASN1_OBJECT) {
            d->text[kCurve] = ObjectShortName(static_cast<const ASN1_OBJECT *>(pval));
        }
    }
    EVP_PKEY *key = X509_get0_pubkey(cert);
    // No key or a non-positive bit count leaves keyBits 0.
    if (key != nullptr && EVP_PKEY_get_bits(key) > 0) {
        d->keyBits = static_cast<uint32_t>(EVP_PKEY_get_bits(key));
    }
}

void DecodeSignature(const X509 *cert, DecodedCert *d) {
    const ASN1_BIT_STRING *sig = nullptr;
    const X509_ALGOR *alg = nullptr;
    X509_get0_signature(&sig, &alg, cert);
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    d->signatureAlgorithm = ObjectLongName(obj);
    d->signatureAlgorithmOid = ObjectDotted(obj);
    d->digest = static_cast<uint16_t>(DigestNumber(alg));
    // A signature longer than kSignatureMax is left empty; the algorithm fields are set
    // regardless.
    if (sig != nullptr && static_cast<size_t>(ASN1_STRING_length(sig)) <= kSignatureMax) {
        d->signature.assign(ASN1_STRING_get0_data(sig),
                            ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig));
    }
}

void DecodeKeyIds(const X509 *cert, DecodedCert *d) {
    d->subjectKeyId = CertSubjectKeyId(cert);
    // An over-long subject key id is dropped, not cut.
    if (d->subjectKeyId.size() > kKeyIdMax) d->subjectKeyId.clear();
    auto *akid = static_cast<AUTHORITY_KEYID *>(
        X509_get_ext_d2i(cert, NID_authority_key_identifier, nullptr, nullptr));
    D2iOwner<AUTHORITY_KEYID> owner{akid, AUTHORITY_KEYID_free};
    // Without the extension, authorityKeyId, authorityCertSerial and issuer[4] stay empty.
    if (akid == nullptr) return;
    if (akid->keyid != nullptr) {
        Bytes id(ASN1_STRING_get0_data(akid->keyid),
                 ASN1_STRING_get0_data(akid->keyid) + ASN1_STRING_length(akid->keyid));
        if (id.size() <= kKeyIdMax) d->authorityKeyId = std::move(id);
    }
    if (akid->serial != nullptr) {
        Bytes serial = IntegerContent(akid->serial);
        // The text is written even when the serial is too long for its byte field.
        d->issuer[4] = SerialText(serial);  // output 11, the companion key
        if (serial.size() <= kKeyIdMax) d->authorityCertSerial = std::move(serial);
    }
}

void DecodeKeyUsage(const X509 *cert, DecodedCert *d) {
    auto *ku = static_cast<ASN1_BIT_STRING *>(
        X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr));
    D2iOwner<ASN1_BIT_STRING> owner{ku, ASN1_BIT_STRING_free};
    if (ku == nullptr) return;
    // Bits 0 to 8 map to the same mask bits: digitalSignature and keyCertSign (bits 0 and 5) give
    // 0x21.
    for (int bit = 0; bit <= 8; ++bit) {
        if (ASN1_BIT_STRING_get_bit(ku, bit)) d->keyUsage |= 1u << bit;
    }
}

void DecodeBasicConstraints(const X509 *cert, DecodedCert *d) {
    auto *bc = static_cast<BASIC_CONSTRAINTS *>(
        X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
    D2iOwner<BASIC_CONSTRAINTS> owner{bc, BASIC_CONSTRAINTS_free};
    if (bc == nullptr) return;
    d->isCa = bc->ca ? 1 : 0;
    std::string text = bc->ca ? "CA:TRUE" : "CA:FALSE";
    if (bc->pathlen != nullptr) {
        int64_t n = 0;
        // Negative or very large values are ignored, so a real pathlen can never equal the
        // all-ones "none" value; the text then has no pathlen part.
        if (ASN1_INTEGER_get_int64(&n, bc->pathlen) == 1 && n >= 0 && n < 0xFFFFFFFF) {
            d->pathLength = static_cast<uint32_t>(n);
            text += ", pathlen:" + std::to_string(n);
        }
    }
    // For example "CA:TRUE, pathlen:0"; set only when the extension is present.
    d->text[kBasicText] = text;
}

void DecodeUsageAndPolicies(const X509 *cert, DecodedCert *d) {
    auto *eku = static_cast<EXTENDED_KEY_USAGE *>(
        X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (eku != nullptr) {
        std::vector<std::string> names;
        for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
            names.push_back(ObjectShortName(sk_ASN1_OBJECT_value(eku, i)));
        }
        // Short names joined by commas, such as "serverAuth,clientAuth".
        d->text[kExtendedUsage] = Join(names, ",");
        EXTENDED_KEY_USAGE_free(eku);
    }
    auto *policies = static_cast<CERTIFICATEPOLICIES *>(
        X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr));
    if (policies != nullptr) {
        std::vector<std::string> oids;
        for (int i = 0; i < sk_POLICYINFO_num(policies); ++i) {
            oids.push_back(ObjectDotted(sk_POLICYINFO_value(policies, i)->policyid));
        }
        // Policy OIDs in dotted form, joined by commas.
        d->text[kPolicies] = Join(oids, ",");
        CERTIFICATEPOLICIES_free(policies);
    }
}

void DecodeLocations(const X509 *cert, DecodedCert *d) {
    auto *points = static_cast<CRL_DIST_POINTS *>(
        X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
    if (points != nullptr) {
        // Stops at the first distribution point that yields a URI; type 0 is a full name, so
        // relative names are skipped, and a full name without a URI lets the search go on.
        for (int i = 0; i < sk_DIST_POINT_num(points) && d->text[kCrlPoint].empty(); ++i) {
            const DIST_POINT *dp = sk_DIST_POINT_value(points, i);
            if (dp->distpoint != nullptr && dp->distpoint->type == 0) {
                d->text[kCrlPoint] = FirstUri(dp->distpoint->name.fullname);
            }
        }
        CRL_DIST_POINTS_free(points);
    }
    auto *aia = static_cast<AUTHORITY_INFO_ACCESS *>(
        X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
    if (aia != nullptr) {
        for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
            const ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(aia, i);
            if (ad->location == nullptr || ad->location->type != GEN_URI) continue;
            int nid = OBJ_obj2nid(ad->method);
            // OCSP and CA issuers each keep their first URI; other access methods are ignored.
            std::string *slot = nid == NID_ad_OCSP        ? &d->text[kOcspUri]
                                : nid == NID_ad_ca_issuers ? &d->text[kCaIssuersUri]
                                                           : nullptr;
            if (slot != nullptr && slot->empty()) {
                *slot = Ia5Text(ad->location->d.uniformResourceIdentifier);
            }
        }
        AUTHORITY_INFO_ACCESS_free(aia);
    }
}

std::string AltNamesText(const X509 *cert) {
    // Only the first subjectAltName extension is printed; none, a failed BIO or a failed print
    // gives "".
    int index = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
    if (index < 0) return std::string();
    X509_EXTENSION *ext = X509_get_ext(cert, index);
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return std::string();
    std::string text;
    if (X509V3_EXT_print(bio, ext, 0, 0) == 1) {
        char *data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        if (n > 0 && data != nullptr) text.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return text;
}

void DecodeTexts(const X509 *cert, DecodedCert *d) {
    static const Bytes kOid3 = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x44, 0x03};
    static const Bytes kOid4 = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x44, 0x04};
    static const Bytes kNetscapeComment = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x0D};
    DecodeUsageAndPolicies(cert, d);
    DecodeLocations(cert, d);
    d->text[kAltNames] = AltNamesText(cert);
    // Needs d->serial, which Decode sets before calling DecodeTexts.
    d->text[kSerialTextSlot] = SerialText(d->serial);
    d->text[kPrivate3] = OidValueText(cert, kOid3);
    d->text[kPrivate4] = OidValueText(cert, kOid4);
    d->text[kComment] = OidValueText(cert, kNetscapeComment);
}

// Exact byte comparison against the preferred list.
bool Preferred(const Bytes &oid) {
    for (const Bytes &p : PreferredExtensionOids()) {
        if (p == oid) return true;
    }
    return false;
}

// ChooseExtensions picks the certificate positions that go into the table:
// every extension when 8 or fewer qualify; otherwise the preferred ones
// first, then the others, each in certificate order, up to 8 - returned in
// certificate order.
std::vector<int> ChooseExtensions(const std::vector<Bytes> &oids) {
    std::vector<int> usable;
    for (size_t i = 0; i < oids.size(); ++i) {
        // OIDs that are empty or too long for a table slot never enter the table, though
        // extensionTotal still counts them.
        if (!oids[i].empty() && oids[i].size() <= QNT_EXT_OID_SIZE) {
            usable.push_back(static_cast<int>(i));
        }
    }
    // When everything fits, no preference is applied.
    if (usable.size() <= QNT_EXT_TABLE_MAX) return usable;
    std::vector<bool> keep(oids.size(), false);
    size_t kept = 0;
    // Pass 0 keeps preferred OIDs and pass 1 the rest, both in certificate order; keep stops a
    // second pick. With QNT_EXT_TABLE_MAX of 8, 10 usable and preferred ones at 7, 8 and 9, pass 0
    // keeps 7 to 9 and pass 1 keeps 0 to 4, giving 0,1,2,3,4,7,8,9.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i : usable) {
            if (kept == QNT_EXT_TABLE_MAX) break;
            if (!keep[i] && Preferred(oids[i]) == (pass == 0)) {
                keep[i] = true;
                ++kept;
            }
        }
    }
    std::vector<int> chosen;
    for (int i : usable) {
        if (keep[i]) chosen.push_back(i);
    }
    return chosen;
}

void DecodeExtensionTable(const X509 *cert, DecodedCert *d) {
    // Zeroing leaves unused slots and bytes past each length as 0.
    std::memset(&d->table, 0, sizeof d->table);
    int count = X509_get_ext_count(cert);
    // A negative count from OpenSSL becomes 0.
    d->extensionTotal = count > 0 ? static_cast<uint32_t>(count) : 0;
    std::vector<Bytes> oids;
    for (int i = 0; i < count; ++i) {
        oids.push_back(ObjectContent(X509_EXTENSION_get_object(X509_get_ext(cert, i))));
    }
    uint32_t slot = 0;
    for (int i : ChooseExtensions(oids)) {
        X509_EXTENSION *ext = X509_get_ext(cert, i);
        std::memcpy(d->table.oid[slot], oids[i].data(), oids[i].size());
        d->table.oidLength[slot] = static_cast<uint32_t>(oids[i].size());
        Bytes value = ExtensionValue(ext);
        // Unlike other fields, an over-long value is cut to QNT_EXT_VALUE_SIZE bytes, and
        // valueLength gives the cut length.
        size_t n = std::min<size_t>(value.size(), QNT_EXT_VALUE_SIZE);
        if (n > 0) std::memcpy(d->table.value[slot], value.data(), n);
        d->table.valueLength[slot] = static_cast<uint32_t>(n);
        // The mask bit is the table slot, not the position in the certificate.
        if (X509_EXTENSION_get_critical(ext)) d->criticalMask |= 1u << slot;
        ++slot;
    }
    d->table.count = slot;
}

// Decode fills |d| from the certificate |der|; false when it is not one
// whole, readable DER certificate.
bool Decode(const uint8_t *der, size_t len, DecodedCert *d) {
    SharedX509 x = CachedCertificate(der, len);
    // An empty handle means the bytes gave no certificate.
    if (!x) return false;
    const X509 *cert = x.get();
    int version = CertVersionNumber(cert);
    if (version < 0) return false;
    d->version = static_cast<uint8_t>(version);
    d->serial = CertSerialContent(cert);
    // A missing serial, or one longer than kSerialMax, rejects the whole certificate.
    if (d->serial.empty() || d->serial.size() > kSerialMax) return false;
    // Times are checked before the remaining decode steps, so a bad date ends decoding early; the
    // partly filled record is discarded.
    if (!DecodeTimes(cert, d)) return false;
    DecodeNames(cert, d);
    DecodeSignature(cert, d);
    DecodeKey(cert, d);
    DecodeKeyIds(cert, d);
    DecodeKeyUsage(cert, d);
    DecodeBasicConstraints(cert, d);
    DecodeTexts(cert, d);
    DecodeExtensionTable(cert, d);
    // Both fingerprints cover the input bytes exactly as passed.
    d->certSha1 = Sha1(der, len);
    d->certSha256 = Sha256(der, len);
    return true;
}

void CopyDigest(unsigned char *out, uint32_t *len, char *text, const Bytes &digest) {
    // Each digest gives its bytes (kFingerprintMax holds a SHA-256 value) and an upper-case hex
    // text.
    CopyBytes(out, len, kFingerprintMax, digest);
    CopyText(text, kText, UpperHex(digest));
}

// DecodeCertificate runs the decoder; null when the context is not open or
// the bytes are not one whole certificate.
std::unique_ptr<DecodedCert> DecodeCertificate(CryptCtx ctx, const unsigned char *cert,
                                               uint16_t certLen) {
    // certLen is 16-bit, so at most 65535 bytes can be decoded.
    if (cert == nullptr || certLen == 0 || LookupContext(ctx) == nullptr) return nullptr;
    auto d = std::make_unique<DecodedCert>();
    // On failure the partly filled record is discarded, so no caller output is touched.
    if (!Decode(cert, certLen, d.get())) return nullptr;
    return d;
}

}  // namespace
}  // namespace qnt::engine::decode

using qnt::engine::CopyBytes;
using qnt::engine::CopyText;
using qnt::engine::Put;

extern "C" QNT_ENGINE_EXPORT int Crypt_Decode_Cert(
    CryptCtx ctx, const unsigned char *cert, uint16_t certLen, unsigned char *o1,
    unsigned char *o2, uint16_t *o3, uint16_t *o4, unsigned char *o5, uint16_t *o6, char *o7,
    char *o8, char *o9, char *o10, char *o11, char *o12, char *o13, char *o14, char *o15,
    char *o16, char *o17, char *o18, char *o19, char *o20, char *o21, char *o22, char *o23,
    char *o24, char *o25, char *o26, char *o27, char *o28, char *o29, char *o30, char *o31,
    char *o32, char *o33, char *o34, char *o35, char *o36, char *o37, char *o38, char *o39,
    char *o40, unsigned char *o41, uint16_t *o42, unsigned char *o43, uint16_t *o44,
    unsigned char *o45, uint16_t *o46, unsigned char *o47, uint16_t *o48, uint32_t *o49,
    uint32_t *o50, char *o51, char *o52, char *o53, char *o54, char *o55, char *o56, char *o57,
    char *o58, char *o59, char *o60, char *o61, char *o62, char *o63, char *o64, char *o65,
    char *o66, unsigned char *o67, uint16_t *o68, unsigned char *o69, uint32_t *o70,
    char *o71, unsigned char *o72, uint32_t *o73, char *o74, unsigned char *o75,
    uint32_t *o76, char *o77, unsigned char *o78, uint32_t *o79, char *o80, char *o81,
    char *o82, unsigned char *o83, uint32_t *o84, uint32_t *o85, uint32_t *o86,
    uint32_t *o87, unsigned char *o88, uint32_t *o89, uint32_t *o90, char *o91,
    CryptExtensionTable *o92) {
    namespace dc = qnt::engine::decode;
    auto d = dc::DecodeCertificate(ctx, cert, certLen);
    // Clears the thread's OpenSSL error queue left by parsing, on success and on failure alike.
    ERR_clear_error();
    // Returned before any output is written, so a failure leaves them all unchanged.
    if (!d) return qnt::engine::kCertErrFormat;

    Put(o1, d->version);
    CopyBytes(o2, o3, dc::kSerialMax, d->serial);
    Put(o4, d->digest);
    CopyBytes(o5, o6, dc::kNameDerMax, d->issuerDer);
    // issuerOut[i] receives issuer[i]; index 4 is output 11, the companion key text.
    char *issuerOut[16] = {o7, o8, o9, o10, o11, o12, o13, o14,
                           o15, o16, o17, o18, o19, o20, o21, o22};
    for (size_t i = 0; i < 16; ++i) CopyText(issuerOut[i], dc::kText, d->issuer[i]);
    CopyText(o23, dc::kShortText, d->notBefore);
    CopyText(o24, dc::kShortText, d->notAfter);
    CopyText(o25, dc::kText, d->signatureAlgorithm);
    char *subjectOut[15] = {o26, o27, o28, o29, o30, o31, o32, o33,
                            o34, o35, o36, o37, o38, o39, o40};
    for (size_t i = 0; i < 15; ++i) CopyText(subjectOut[i], dc::kText, d->subject[i]);
    CopyBytes(o41, o42, dc::kPublicKeyMax, d->publicKey);
    CopyBytes(o43, o44, dc::kKeyIdMax, d->subjectKeyId);
    CopyBytes(o45, o46, dc::kKeyIdMax, d->authorityKeyId);
    CopyBytes(o47, o48, dc::kSignatureMax, d->signature);
    Put(o49, d->keyUsage);
    Put(o50, d->extensionTotal);
    char *textOut[16] = {o51, o52, o53, o54, o55, o56, o57, o58,
                         o59, o60, o61, o62, o63, o64, o65, o66};
    for (size_t i = 0; i < 16; ++i) CopyText(textOut[i], dc::kText, d->text[i]);
    CopyBytes(o67, o68, dc::kKeyIdMax, d->authorityCertSerial);
    dc::CopyDigest(o69, o70, o71, d->certSha1);
    dc::CopyDigest(o72, o73, o74, d->certSha256);
    dc::CopyDigest(o75, o76, o77, d->issuerNameSha1);
    dc::CopyDigest(o78, o79, o80, d->keySha1);
    CopyText(o81, dc::kShortText, d->notBeforeText);
    CopyText(o82, dc::kShortText, d->notAfterText);
    Put(o83, d->isCa);
    Put(o84, d->pathLength);
    Put(o85, d->keyBits);
    Put(o86, d->validityDays);
    Put(o87, d->keyType);
    CopyBytes(o88, o89, dc::kAlgOidMax, d->keyAlgorithmOid);
    Put(o90, d->criticalMask);
    CopyText(o91, dc::kText, d->signatureAlgorithmOid);
    // A null table pointer is skipped; otherwise the whole table is copied, zeroed unused slots
    // included.
    if (o92 != nullptr) std::memcpy(o92, &d->table, sizeof d->table);
    return qnt::engine::kCertOk;
}
// Compilation fails if the definition drifts from the declared prototype type.
static_assert(std::is_same_v<decltype(&Crypt_Decode_Cert), Crypt_Decode_Cert_fn>);
