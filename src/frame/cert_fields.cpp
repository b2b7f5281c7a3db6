// cert_fields.cpp - the values of the certificate record read from one
// certificate (contract in cert_fields.h).
//
// The certificate is first cut into its fields by the library's DER walk
// (cert_der.h). The names, times and algorithm identifiers it finds are
// then read into OpenSSL's small types for their texts (cert_strings.h),
// and each extension the record reports is decoded from its own value
// with OpenSSL's decoder for that extension type. An extension type that
// appears more than once counts as absent, and a value that does not
// decode leaves its fields empty; only the structure of the certificate
// itself, its version, serial number, names and times can refuse it.
#include "frame/cert_fields.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "asn1/hex_text.h"
#include "frame/cert_der.h"
#include "frame/cert_key.h"
#include "frame/cert_names.h"
#include "frame/cert_strings.h"

namespace qnt {

namespace {

// Issuer attributes of issuer[0..14] in order (0 marks the companion key,
// which comes from the authority key identifier instead); issuer[15] is
// the whole name as text.
// clang-format off
constexpr std::array<int, 15> kIssuerNids = {
    NID_countryName,        NID_organizationName, NID_organizationalUnitName,
    NID_commonName,         0,                    NID_stateOrProvinceName,
    NID_localityName,       NID_streetAddress,    NID_title,
    NID_pkcs9_emailAddress, NID_domainComponent,  NID_userId,
    NID_serialNumber,       NID_givenName,        NID_surname};

// Subject attributes of subject[0..13] in order (0 marks the e-mail
// address, which also looks at the alternative name); subject[14] is the
// whole name as text.
constexpr std::array<int, 14> kSubjectNids = {
    NID_countryName,         NID_organizationName, NID_organizationalUnitName,
    NID_commonName,          NID_stateOrProvinceName, NID_localityName,
    NID_streetAddress,       NID_title,            NID_serialNumber,
    0,                       NID_domainComponent,  NID_userId,
    NID_givenName,           NID_surname};
// clang-format on

// Extensions the library reads itself; with more than 8 extensions they
// keep their place in the table first.
const std::array<FieldBytes, 8> &PreferredExtensionOids() {
    static const std::array<FieldBytes, 8> kOids = {
        FieldBytes{0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38},              // 1.2.156.1.8888
        FieldBytes{0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x44, 0x03},  // 2.16.840.1.113732.3
        FieldBytes{0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x44, 0x04},  // 2.16.840.1.113732.4
        FieldBytes{0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x2C, 0x02},  // 2.16.840.1.113708.2
        FieldBytes{0x55, 0x1D, 0x1F},                                // cRLDistributionPoints
        FieldBytes{0x55, 0x1D, 0x23},                                // authorityKeyIdentifier
        FieldBytes{0x55, 0x1D, 0x0E},                                // subjectKeyIdentifier
        FieldBytes{0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01},  // authorityInfoAccess
    };
    return kOids;
}

// Extensions whose value is shown as text (text[10..12]).
const FieldBytes kPrivate3Oid = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x44, 0x03};
const FieldBytes kPrivate4Oid = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x44, 0x04};
const FieldBytes kCommentOid = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x42, 0x01, 0x0D};

// Owner of a value from one of OpenSSL's typed decoders.
template <typename T, void (*Free)(T *)>
struct Decoded {
    struct Deleter {
        void operator()(T *p) const { Free(p); }
    };
    using Ptr = std::unique_ptr<T, Deleter>;
};

// DecodeAs runs OpenSSL's decoder |d2i| over the extension value |value|.
// Bytes after the decoded value are ignored, as OpenSSL's certificate
// extension reader ignores them.
template <typename T, void (*Free)(T *), typename D2i>
typename Decoded<T, Free>::Ptr DecodeAs(ByteReader value, D2i d2i) {
    const unsigned char *p = value.data();
    return typename Decoded<T, Free>::Ptr(d2i(nullptr, &p, static_cast<long>(value.size())));
}

// The certificate cut into its fields, with the pieces read for texts.
struct Pieces {
    CertLayout layout;
    CertName issuer, subject;
    TimePtr notBefore, notAfter;
    ObjectPtr signatureAlgorithm, keyAlgorithm;
    std::vector<int> extensionNids;  // OpenSSL's number of each extension
};

FieldBytes ToBytes(ByteReader view) {
    FieldBytes out(view.size());
    if (!out.empty()) std::memcpy(out.data(), view.data(), view.size());
    return out;
}

// StringBytes gives the bytes of an OpenSSL string.
FieldBytes StringBytes(const ASN1_STRING *s) {
    return ToBytes(
        ByteReader(ASN1_STRING_get0_data(s), static_cast<std::size_t>(ASN1_STRING_length(s))));
}

bool SameBytes(ByteReader view, const FieldBytes &bytes) {
    return view.size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), view.data());
}

// BitStringData gives a BIT STRING's data bytes with the unused bits of
// the last one cleared, as OpenSSL keeps them.
FieldBytes BitStringData(ByteReader content) {
    std::uint8_t unused = 0;
    content.ReadU8(&unused);
    FieldBytes data = ToBytes(content);
    if (!data.empty()) data.back() = static_cast<std::uint8_t>(data.back() & (0xFF << unused));
    return data;
}

FieldBytes Digest(const EVP_MD *md, ByteReader data) {
    static const std::uint8_t kEmpty = 0;
    FieldBytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &n, md,
                   nullptr) != 1)
        return FieldBytes();
    out.resize(n);
    return out;
}

std::string Join(const std::vector<std::string> &parts, const char *separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string Ia5Text(const ASN1_STRING *s) {
    if (s == nullptr) return std::string();
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// IntegerContent gives the DER content bytes of |value| (two's
// complement, minimal); empty when it does not encode.
FieldBytes IntegerContent(const ASN1_INTEGER *value) {
    unsigned char *der = nullptr;
    int n = i2d_ASN1_INTEGER(value, &der);
    if (n <= 0) return FieldBytes();
    ByteReader in(der, static_cast<std::size_t>(n));
    DerItem item;
    FieldBytes out;
    if (ReadDerTagged(&in, kTagInteger, &item) && in.empty()) out = ToBytes(item.content);
    OPENSSL_free(der);
    return out;
}

// ---- finding extensions ----

// UniqueExtension is the one extension of type |nid|; null when there is
// none or more than one.
const ExtensionLayout *UniqueExtension(const Pieces &p, int nid) {
    const ExtensionLayout *found = nullptr;
    for (std::size_t i = 0; i < p.extensionNids.size(); ++i) {
        if (p.extensionNids[i] != nid) continue;
        if (found != nullptr) return nullptr;
        found = &p.layout.extensions[i];
    }
    return found;
}

// FirstExtension is the first extension of type |nid|, or null.
const ExtensionLayout *FirstExtension(const Pieces &p, int nid) {
    for (std::size_t i = 0; i < p.extensionNids.size(); ++i) {
        if (p.extensionNids[i] == nid) return &p.layout.extensions[i];
    }
    return nullptr;
}

// ExtensionWithOid is the first extension whose identifier is |oid|.
const ExtensionLayout *ExtensionWithOid(const Pieces &p, const FieldBytes &oid) {
    for (const ExtensionLayout &ext : p.layout.extensions) {
        if (SameBytes(ext.oid.content, oid)) return &ext;
    }
    return nullptr;
}

// ---- reading the pieces ----

bool ReadExtensionNids(Pieces *p) {
    for (const ExtensionLayout &ext : p->layout.extensions) {
        ObjectPtr oid = ObjectFromDer(ext.oid.whole);
        if (!oid) return false;
        p->extensionNids.push_back(OBJ_obj2nid(oid.get()));
    }
    return true;
}

bool ReadPieces(ByteReader der, Pieces *p) {
    CertLayout &l = p->layout;
    if (!ReadCertLayout(der, &l)) return false;
    p->notBefore = TimeFromDer(l.notBefore.tag, l.notBefore.content);
    p->notAfter = TimeFromDer(l.notAfter.tag, l.notAfter.content);
    p->signatureAlgorithm = ObjectFromDer(l.signatureAlgorithm.oid.whole);
    p->keyAlgorithm = ObjectFromDer(l.keyAlgorithm.oid.whole);
    return p->issuer.Read(l.issuer) && p->subject.Read(l.subject) && p->notBefore && p->notAfter &&
           p->signatureAlgorithm && p->keyAlgorithm && ReadExtensionNids(p);
}

// ---- the fields ----

// SerialAndVersion: known versions and serial numbers of 1 to 128 bytes.
bool DecodeSerialAndVersion(const Pieces &p, CertFields *f) {
    if (p.layout.version < 0) return false;
    f->version = static_cast<std::uint8_t>(p.layout.version);
    f->serial = ToBytes(p.layout.serial);
    return !f->serial.empty() && f->serial.size() <= kSerialMax;
}

bool DecodeTimes(const Pieces &p, CertFields *f) {
    f->notBefore = TimeDigits(p.notBefore.get());
    f->notAfter = TimeDigits(p.notAfter.get());
    if (f->notBefore.empty() || f->notAfter.empty()) return false;
    f->notBeforeText = TimeReadable(p.notBefore.get());
    f->notAfterText = TimeReadable(p.notAfter.get());
    f->validityDays = ValidityDays(p.notBefore.get(), p.notAfter.get());
    return true;
}

// CertEmail is the subject's emailAddress attribute, else the first
// rfc822Name of the alternative name, else empty.
std::string CertEmail(const Pieces &p) {
    std::string email = p.subject.Entry(NID_pkcs9_emailAddress);
    const ExtensionLayout *alt = UniqueExtension(p, NID_subject_alt_name);
    if (!email.empty() || alt == nullptr) return email;
    auto names = DecodeAs<GENERAL_NAMES, GENERAL_NAMES_free>(alt->value, d2i_GENERAL_NAMES);
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names.get(), i);
        if (gn->type == GEN_EMAIL && gn->d.rfc822Name != nullptr) return Ia5Text(gn->d.rfc822Name);
    }
    return email;
}

void DecodeNames(const Pieces &p, CertFields *f) {
    for (std::size_t i = 0; i < kIssuerNids.size(); ++i) {
        if (kIssuerNids[i] != 0) f->issuer[i] = p.issuer.Entry(kIssuerNids[i]);
    }
    f->issuer[15] = p.issuer.OneLine();
    for (std::size_t i = 0; i < kSubjectNids.size(); ++i) {
        f->subject[i] = kSubjectNids[i] != 0 ? p.subject.Entry(kSubjectNids[i]) : CertEmail(p);
    }
    f->subject[14] = p.subject.OneLine();
    // The digest covers the whole issuer name even when the name is too
    // long for its record field.
    f->digests[2] = Digest(EVP_sha1(), p.layout.issuer);
    if (p.layout.issuer.size() <= kNameDerMax) f->issuerDer = ToBytes(p.layout.issuer);
}

void DecodeSignature(const Pieces &p, CertFields *f) {
    f->signatureAlgorithm = ObjectLongName(p.signatureAlgorithm.get());
    f->signatureAlgorithmOid = ObjectDotted(p.signatureAlgorithm.get());
    f->digest = DigestNumber(p.signatureAlgorithm.get());
    FieldBytes signature = BitStringData(p.layout.signature);
    if (signature.size() <= kSignatureMax) f->signature = std::move(signature);
}

// KeyType: 1 for RSA (also RSASSA-PSS), 2 for elliptic curves, 0 else.
std::uint32_t KeyType(int nid) {
    if (nid == NID_rsaEncryption || nid == NID_rsassaPss) return 1;
    return nid == NID_X9_62_id_ecPublicKey ? 2 : 0;
}

void DecodeKey(const Pieces &p, CertFields *f) {
    const AlgorithmLayout &alg = p.layout.keyAlgorithm;
    FieldBytes key = BitStringData(p.layout.publicKey);
    int nid = OBJ_obj2nid(p.keyAlgorithm.get());
    f->keyBits = PublicKeyBits(p.layout, key, nid);
    f->digests[3] = Digest(EVP_sha1(), ByteReader(key.data(), key.size()));
    if (key.size() <= kPublicKeyMax) f->publicKey = std::move(key);
    f->text[kTextKeyAlgorithm] = ObjectLongName(p.keyAlgorithm.get());
    if (alg.oid.content.size() <= kAlgOidMax) f->keyAlgorithmOid = ToBytes(alg.oid.content);
    f->keyType = KeyType(nid);
    if (nid != NID_X9_62_id_ecPublicKey || !alg.hasParams || alg.params.tag != kTagOid) return;
    ObjectPtr curve = ObjectFromDer(alg.params.whole);
    if (curve) f->text[kTextCurve] = ObjectShortName(curve.get());
}

void DecodeAuthorityKeyId(const Pieces &p, CertFields *f) {
    const ExtensionLayout *ext = UniqueExtension(p, NID_authority_key_identifier);
    if (ext == nullptr) return;
    auto akid = DecodeAs<AUTHORITY_KEYID, AUTHORITY_KEYID_free>(ext->value, d2i_AUTHORITY_KEYID);
    if (!akid) return;
    if (akid->keyid != nullptr) {
        FieldBytes bytes = StringBytes(akid->keyid);
        if (bytes.size() <= kKeyIdMax) f->authorityKeyId = std::move(bytes);
    }
    if (akid->serial == nullptr) return;
    FieldBytes serial = IntegerContent(akid->serial);
    f->issuer[kIssuerCompanionKey] = SerialText(serial.data(), serial.size());
    if (serial.size() <= kKeyIdMax) f->authorityCertSerial = std::move(serial);
}

void DecodeKeyIds(const Pieces &p, CertFields *f) {
    DecodeAuthorityKeyId(p, f);
    const ExtensionLayout *ext = UniqueExtension(p, NID_subject_key_identifier);
    if (ext == nullptr) return;
    auto skid =
        DecodeAs<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>(ext->value, d2i_ASN1_OCTET_STRING);
    FieldBytes id = skid ? StringBytes(skid.get()) : FieldBytes();
    if (id.size() <= kKeyIdMax) f->subjectKeyId = std::move(id);
}

void DecodeKeyUsage(const Pieces &p, CertFields *f) {
    const ExtensionLayout *ext = UniqueExtension(p, NID_key_usage);
    if (ext == nullptr) return;
    auto bits = DecodeAs<ASN1_BIT_STRING, ASN1_BIT_STRING_free>(ext->value, d2i_ASN1_BIT_STRING);
    for (int bit = 0; bits && bit <= 8; ++bit) {
        if (ASN1_BIT_STRING_get_bit(bits.get(), bit)) f->keyUsage |= 1u << bit;
    }
}

void DecodeBasicConstraints(const Pieces &p, CertFields *f) {
    const ExtensionLayout *ext = UniqueExtension(p, NID_basic_constraints);
    if (ext == nullptr) return;
    auto bc =
        DecodeAs<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>(ext->value, d2i_BASIC_CONSTRAINTS);
    if (!bc) return;
    f->isCa = bc->ca ? 1 : 0;
    std::string text = bc->ca ? "CA:TRUE" : "CA:FALSE";
    std::int64_t n = 0;
    if (bc->pathlen != nullptr && ASN1_INTEGER_get_int64(&n, bc->pathlen) == 1 && n >= 0 &&
        n < 0xFFFFFFFF) {
        f->pathLength = static_cast<std::uint32_t>(n);
        text += ", pathlen:" + std::to_string(n);
    }
    f->text[kTextBasicConstraints] = text;
}

void DecodeExtendedUsage(const Pieces &p, CertFields *f) {
    const ExtensionLayout *ext = UniqueExtension(p, NID_ext_key_usage);
    if (ext == nullptr) return;
    auto eku =
        DecodeAs<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>(ext->value, d2i_EXTENDED_KEY_USAGE);
    if (!eku) return;
    std::vector<std::string> names;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        names.push_back(ObjectShortName(sk_ASN1_OBJECT_value(eku.get(), i)));
    }
    f->text[kTextExtendedUsage] = Join(names, ",");
}

void DecodePolicies(const Pieces &p, CertFields *f) {
    const ExtensionLayout *ext = UniqueExtension(p, NID_certificate_policies);
    if (ext == nullptr) return;
    auto policies = DecodeAs<CERTIFICATEPOLICIES, CERTIFICATEPOLICIES_free>(
        ext->value, d2i_CERTIFICATEPOLICIES);
    if (!policies) return;
    std::vector<std::string> oids;
    for (int i = 0; i < sk_POLICYINFO_num(policies.get()); ++i) {
        oids.push_back(ObjectDotted(sk_POLICYINFO_value(policies.get(), i)->policyid));
    }
    f->text[kTextPolicies] = Join(oids, ",");
}

std::string FirstUri(const GENERAL_NAMES *names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_URI) return Ia5Text(gn->d.uniformResourceIdentifier);
    }
    return std::string();
}

// The first full-name URI of the revocation list distribution points.
void DecodeCrlPoint(const Pieces &p, CertFields *f) {
    const ExtensionLayout *ext = UniqueExtension(p, NID_crl_distribution_points);
    if (ext == nullptr) return;
    auto points = DecodeAs<CRL_DIST_POINTS, CRL_DIST_POINTS_free>(ext->value, d2i_CRL_DIST_POINTS);
    std::string &slot = f->text[kTextCrlPoint];
    for (int i = 0; points && i < sk_DIST_POINT_num(points.get()) && slot.empty(); ++i) {
        const DIST_POINT *dp = sk_DIST_POINT_value(points.get(), i);
        if (dp->distpoint != nullptr && dp->distpoint->type == 0)
            slot = FirstUri(dp->distpoint->name.fullname);
    }
}

// The first OCSP and CA-issuers URIs of the authority information access.
void DecodeAccessUris(const Pieces &p, CertFields *f) {
    const ExtensionLayout *ext = UniqueExtension(p, NID_info_access);
    if (ext == nullptr) return;
    auto aia = DecodeAs<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free>(
        ext->value, d2i_AUTHORITY_INFO_ACCESS);
    for (int i = 0; aia && i < sk_ACCESS_DESCRIPTION_num(aia.get()); ++i) {
        const ACCESS_DESCRIPTION *ad = sk_ACCESS_DESCRIPTION_value(aia.get(), i);
        if (ad->location == nullptr || ad->location->type != GEN_URI) continue;
        int nid = OBJ_obj2nid(ad->method);
        std::string *slot = nid == NID_ad_OCSP         ? &f->text[kTextOcspUri]
                            : nid == NID_ad_ca_issuers ? &f->text[kTextCaIssuersUri]
                                                       : nullptr;
        if (slot != nullptr && slot->empty())
            *slot = Ia5Text(ad->location->d.uniformResourceIdentifier);
    }
}

std::string OidValueText(const Pieces &p, const FieldBytes &oid) {
    const ExtensionLayout *ext = ExtensionWithOid(p, oid);
    return ext != nullptr ? ValueText(ext->value) : std::string();
}

void DecodeTexts(const Pieces &p, CertFields *f) {
    DecodeExtendedUsage(p, f);
    DecodePolicies(p, f);
    DecodeCrlPoint(p, f);
    DecodeAccessUris(p, f);
    const ExtensionLayout *alt = FirstExtension(p, NID_subject_alt_name);
    if (alt != nullptr) f->text[kTextAltNames] = ExtensionPrint(alt->whole);
    f->text[kTextSerial] = SerialText(f->serial.data(), f->serial.size());
    f->text[kTextPrivate3] = OidValueText(p, kPrivate3Oid);
    f->text[kTextPrivate4] = OidValueText(p, kPrivate4Oid);
    f->text[kTextComment] = OidValueText(p, kCommentOid);
}

bool Preferred(ByteReader oid) {
    for (const FieldBytes &preferred : PreferredExtensionOids()) {
        if (SameBytes(oid, preferred)) return true;
    }
    return false;
}

// ChooseExtensions picks the extensions that go into the table: every one
// whose identifier fits when 8 or fewer do; otherwise the preferred ones
// first, then the others, each in certificate order, up to 8 - returned
// in certificate order.
std::vector<std::size_t> ChooseExtensions(const std::vector<ExtensionLayout> &exts) {
    std::vector<std::size_t> usable;
    for (std::size_t i = 0; i < exts.size(); ++i) {
        if (exts[i].oid.content.size() <= QNT_EXT_OID_SIZE) usable.push_back(i);
    }
    if (usable.size() <= QNT_EXT_TABLE_MAX) return usable;
    std::vector<bool> keep(exts.size(), false);
    std::size_t kept = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i : usable) {
            if (kept == QNT_EXT_TABLE_MAX) break;
            if (!keep[i] && Preferred(exts[i].oid.content) == (pass == 0)) {
                keep[i] = true;
                ++kept;
            }
        }
    }
    std::vector<std::size_t> chosen;
    for (std::size_t i : usable) {
        if (keep[i]) chosen.push_back(i);
    }
    return chosen;
}

// PutTableEntry copies one extension into table slot |slot|, its value
// cut to the slot.
void PutTableEntry(const ExtensionLayout &ext, std::uint32_t slot, CertFields *f) {
    ByteReader oid = ext.oid.content;
    ByteReader value = ext.value;
    std::size_t n = value.size() < QNT_EXT_VALUE_SIZE ? value.size() : QNT_EXT_VALUE_SIZE;
    std::memcpy(f->table.oid[slot], oid.data(), oid.size());
    f->table.oidLength[slot] = static_cast<std::uint32_t>(oid.size());
    if (n > 0) std::memcpy(f->table.value[slot], value.data(), n);
    f->table.valueLength[slot] = static_cast<std::uint32_t>(n);
    if (ext.critical) f->criticalMask |= 1u << slot;
}

void DecodeExtensionTable(const Pieces &p, CertFields *f) {
    const std::vector<ExtensionLayout> &exts = p.layout.extensions;
    f->extensionTotal = static_cast<std::uint32_t>(exts.size());
    std::uint32_t slot = 0;
    for (std::size_t i : ChooseExtensions(exts)) PutTableEntry(exts[i], slot++, f);
    f->table.count = slot;
}

}  // namespace

bool DecodeCertFields(ByteReader der, CertFields *out) {
    Pieces p;
    if (!ReadPieces(der, &p) || !DecodeSerialAndVersion(p, out) || !DecodeTimes(p, out))
        return false;
    DecodeNames(p, out);
    DecodeSignature(p, out);
    DecodeKey(p, out);
    DecodeKeyIds(p, out);
    DecodeKeyUsage(p, out);
    DecodeBasicConstraints(p, out);
    DecodeTexts(p, out);
    DecodeExtensionTable(p, out);
    out->digests[0] = Digest(EVP_sha1(), der);
    out->digests[1] = Digest(EVP_sha256(), der);
    return true;
}

}  // namespace qnt
