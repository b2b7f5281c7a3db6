// The certificate record (QNT_GetCertInfo) and QNT_GetCertDetails over the
// real engine: the record's layout, every engine output landing in its own
// field (checked against OpenSSL's reading of the same certificate), the
// all-zero record of a failed decode, and the extension lookups of the
// access information items on purpose-made certificates. The common item
// answers for the test authority's certificates are in the interop tests.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "qnt.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::GetTestCa;

// The record's offsets are part of the interface.
static_assert(sizeof(CertRecord) == 26712);
// Each offset pins one member, so reordering, resizing or padding the record fails the build
// instead of shifting what callers read.
static_assert(offsetof(CertRecord, version) == 0);
static_assert(offsetof(CertRecord, reserved1) == 1);
static_assert(offsetof(CertRecord, serial) == 2);
static_assert(offsetof(CertRecord, serialLength) == 130);
static_assert(offsetof(CertRecord, signatureDigest) == 132);
static_assert(offsetof(CertRecord, issuerDer) == 134);
static_assert(offsetof(CertRecord, issuerDerLength) == 1158);
static_assert(offsetof(CertRecord, issuer) == 1160);
static_assert(offsetof(CertRecord, notBefore) == 5256);
static_assert(offsetof(CertRecord, notAfter) == 5320);
static_assert(offsetof(CertRecord, signatureAlgorithm) == 5384);
static_assert(offsetof(CertRecord, subject) == 5640);
// Subject entries are 256 bytes apart; entry 3 is the one reported as output 29 and entry 9 the
// one reported as output 35.
static_assert(offsetof(CertRecord, subject) + 3 * 256 == 6408);  // output 29, UserName
static_assert(offsetof(CertRecord, subject) + 9 * 256 == 7944);  // output 35, Email
static_assert(offsetof(CertRecord, publicKey) == 9480);
static_assert(offsetof(CertRecord, publicKeyLength) == 10504);
static_assert(offsetof(CertRecord, reserved2) == 10506);
// reserved2 runs from 10506 to 11534, which is 1028 bytes. That is the size of the zero array the
// record test compares the reserved areas against.
static_assert(offsetof(CertRecord, subjectKeyId) == 11534);
static_assert(offsetof(CertRecord, subjectKeyIdLength) == 11662);
static_assert(offsetof(CertRecord, authorityKeyId) == 11664);
static_assert(offsetof(CertRecord, authorityKeyIdLength) == 11792);
static_assert(offsetof(CertRecord, signature) == 11794);
static_assert(offsetof(CertRecord, signatureLength) == 12306);
static_assert(offsetof(CertRecord, keyUsage) == 12308);
static_assert(offsetof(CertRecord, extensionTotal) == 12312);
static_assert(offsetof(CertRecord, text) == 12316);
static_assert(offsetof(CertRecord, authorityCertSerial) == 16412);
static_assert(offsetof(CertRecord, authorityCertSerialLength) == 16540);
static_assert(offsetof(CertRecord, reserved3) == 16542);
static_assert(offsetof(CertRecord, fingerprint) == 16544);
// Fingerprint slots are 32 bytes each and their texts 256 bytes, so slot 3 starts at 16640 and
// text 3 at 17456.
static_assert(offsetof(CertRecord, fingerprint) + 3 * 32 == 16640);
static_assert(offsetof(CertRecord, fingerprintLength) == 16672);
static_assert(offsetof(CertRecord, fingerprintText) == 16688);
static_assert(offsetof(CertRecord, fingerprintText) + 3 * 256 == 17456);
static_assert(offsetof(CertRecord, notBeforeText) == 17712);
static_assert(offsetof(CertRecord, notAfterText) == 17776);
static_assert(offsetof(CertRecord, isCa) == 17840);
static_assert(offsetof(CertRecord, reserved4) == 17841);
static_assert(offsetof(CertRecord, pathLength) == 17844);
static_assert(offsetof(CertRecord, keyBits) == 17848);
static_assert(offsetof(CertRecord, validityDays) == 17852);
static_assert(offsetof(CertRecord, keyType) == 17856);
static_assert(offsetof(CertRecord, publicKeyAlgorithmOid) == 17860);
static_assert(offsetof(CertRecord, publicKeyAlgorithmOidLength) == 17924);
static_assert(offsetof(CertRecord, criticalMask) == 17928);
static_assert(offsetof(CertRecord, signatureAlgorithmOid) == 17932);
static_assert(offsetof(CertRecord, extensionOid) == 18188);
static_assert(offsetof(CertRecord, extensionOidLength) == 18444);
static_assert(offsetof(CertRecord, reserved5) == 18476);
static_assert(offsetof(CertRecord, extensionValue) == 18484);
static_assert(offsetof(CertRecord, extensionValueLength) == 26676);
static_assert(offsetof(CertRecord, extensionCount) == 26708);

// ---- OpenSSL's view of a certificate ----

struct X509Free {
    // Lets unique_ptr release a parsed certificate with X509_free on every return path.
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 advances a copy of the pointer; a null X509Ptr means OpenSSL could not parse the bytes.
X509Ptr Parse(const Bytes &der) {
    const unsigned char *p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Returns the text of the first entry with that NID; the zeroed buffer makes a missing attribute
// come back as an empty string.
std::string NameField(const X509_NAME *name, int nid) {
    char text[256] = {};
    X509_NAME_get_text_by_NID(const_cast<X509_NAME *>(name), nid, text, sizeof text);
    return text;
}

// Uses RFC 2253 form, which lists the name's attributes comma-separated in reverse order. The
// memory BIO's data is not terminated, so its length builds the string.
std::string OneLine(const X509_NAME *name) {
    BIO *bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

// i2d allocates the output when handed a null pointer; the copy is then freed with OPENSSL_free.
Bytes NameDer(const X509_NAME *name) {
    unsigned char *out = nullptr;
    int n = i2d_X509_NAME(name, &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// Turns a UTCTime or GeneralizedTime into the 14-digit YYYYMMDDHHMMSS form held in the record's
// notBefore and notAfter. tm_year counts from 1900 and tm_mon from 0, hence the offsets.
std::string Digits14(const ASN1_TIME *t) {
    struct tm tm = {};
    ASN1_TIME_to_tm(t, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Writes two uppercase digits per byte, high nibble first, so 0x3C gives "3C"; this is the form of
// the record's fingerprint texts.
std::string UpperHex(const unsigned char *p, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

Bytes Field(const unsigned char *p, size_t n) { return Bytes(p, p + n); }

// Reads a little-endian field of the packed record.
template <typename T>
T Get(const T &field) {
    // Copies the bytes into a local, so no load goes through a possibly misaligned member of the
    // record.
    T v;
    std::memcpy(&v, &field, sizeof v);
    return v;
}

// EVP_EncodeBlock writes 4 characters per 3-byte group, with padding and no line breaks, plus a
// terminator. So 300 bytes need 400 + 1, and the returned count leaves out the terminator.
std::string B64(const Bytes &der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), der.data(),
                            static_cast<int>(der.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

class CertDetails : public ::testing::Test {
  protected:
    // Runs once per suite: the built modules and the test authority must be ready before
    // QNT_InitEnvironment. Every test shares that environment until TearDownTestSuite clears it.
    static void SetUpTestSuite() {
        qnt::test::UseBuiltModules();
        ASSERT_TRUE(GetTestCa().ok());
        ASSERT_EQ(QNT_InitEnvironment(), 0);
    }
    static void TearDownTestSuite() { QNT_ClearEnvironment(); }

    // QNT_GetCertInfo of one-line base64 |pem| into |record|.
    static int Info(const std::string &pem, CertRecord *record) {
        // The text length is narrowed to the unsigned short the API takes.
        return QNT_GetCertInfo(pem.c_str(), static_cast<unsigned short>(pem.size()), record);
    }
    // QNT_GetCertDetails of |pem|: result, with the value and its length.
    static int Details(const std::string &pem, unsigned short item, std::string *value) {
        // Prefills the value with 0x7F and len with 0xBEEF, so an output the call never wrote
        // cannot pass as a real value. On success, len must index a terminator inside the buffer.
        char buf[QNT_CERT_ITEM_SIZE];
        std::memset(buf, 0x7F, sizeof buf);
        unsigned short len = 0xBEEF;
        int rc = QNT_GetCertDetails(pem.c_str(), static_cast<unsigned short>(pem.size()), item,
                                    buf, &len);
        if (rc == 0) {
            EXPECT_LT(len, QNT_CERT_ITEM_SIZE);
            EXPECT_EQ(buf[len], '\0');
            *value = std::string(buf, len);
        }
        return rc;
    }
};

// Each engine output lands in its own field: compared with OpenSSL at the
// start and end of every run of fields, so a shifted output is caught.
TEST_F(CertDetails, RecordHoldsEveryDecoderOutputInItsField) {
    const Bytes der = GetTestCa().Der("user-sign");
    X509Ptr x = Parse(der);
    ASSERT_TRUE(x);
    // The record is over 26 KB, so it is allocated on the heap rather than the stack.
    auto record = std::make_unique<CertRecord>();
    ASSERT_EQ(Info(GetTestCa().B64("user-sign"), record.get()), 0);
    const CertRecord &r = *record;
    const X509_NAME *issuer = X509_get_issuer_name(x.get());
    const X509_NAME *subject = X509_get_subject_name(x.get());

    // X.509 encodes version 3 as 2.
    EXPECT_EQ(r.version, 2);
    const ASN1_INTEGER *serial = X509_get0_serialNumber(x.get());
    EXPECT_EQ(Field(r.serial, Get(r.serialLength)), Field(serial->data, serial->length));
    EXPECT_EQ(Get(r.signatureDigest), 3);  // sha256WithRSAEncryption
    EXPECT_EQ(Field(r.issuerDer, Get(r.issuerDerLength)), NameDer(issuer));
    // issuer[i] holds engine output 7 + i, so [0] is output 7 and [15] is output 22. The first, a
    // middle and the last slot are checked, so a shifted run fails.
    EXPECT_EQ(std::string(r.issuer[0]), NameField(issuer, NID_countryName));  // output 7
    EXPECT_EQ(std::string(r.issuer[3]), NameField(issuer, NID_commonName));   // output 10
    EXPECT_EQ(std::string(r.issuer[15]), OneLine(issuer));                     // output 22
    EXPECT_EQ(std::string(r.notBefore), Digits14(X509_get0_notBefore(x.get())));
    EXPECT_EQ(std::string(r.notAfter), Digits14(X509_get0_notAfter(x.get())));
    EXPECT_EQ(std::string(r.signatureAlgorithm), "sha256WithRSAEncryption");
    // subject[i] holds output 26 + i, from the country at [0] to the one-line form at [14].
    EXPECT_EQ(std::string(r.subject[0]), NameField(subject, NID_countryName));  // output 26
    EXPECT_EQ(std::string(r.subject[3]), "Zhang San");                          // output 29
    EXPECT_EQ(std::string(r.subject[9]), "zhangsan@example.com");               // output 35
    EXPECT_EQ(std::string(r.subject[14]), OneLine(subject));                    // output 40

    const ASN1_BIT_STRING *key = X509_get0_pubkey_bitstr(x.get());
    EXPECT_EQ(Field(r.publicKey, Get(r.publicKeyLength)), Field(key->data, key->length));
    const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(x.get());
    EXPECT_EQ(Field(r.subjectKeyId, Get(r.subjectKeyIdLength)), Field(skid->data, skid->length));
    const ASN1_OCTET_STRING *akid = X509_get0_authority_key_id(x.get());
    EXPECT_EQ(Field(r.authorityKeyId, Get(r.authorityKeyIdLength)),
              Field(akid->data, akid->length));
    const ASN1_BIT_STRING *sig = nullptr;
    X509_get0_signature(&sig, nullptr, x.get());
    EXPECT_EQ(Field(r.signature, Get(r.signatureLength)), Field(sig->data, sig->length));
    EXPECT_EQ(Get(r.keyUsage), 3u);  // digitalSignature, nonRepudiation
    // extensionTotal counts every extension OpenSSL sees in the certificate.
    EXPECT_EQ(Get(r.extensionTotal), static_cast<uint32_t>(X509_get_ext_count(x.get())));

    // text[i] holds output 51 + i; [15] is reserved and stays empty.
    EXPECT_EQ(std::string(r.text[0]), "rsaEncryption");  // output 51
    EXPECT_EQ(std::string(r.text[9]), "A1B");            // output 60
    EXPECT_EQ(std::string(r.text[15]), "");              // output 66, reserved

    // Fingerprint slot 0 is SHA-1 of the DER, slot 1 is SHA-256 of the DER and slot 3 is SHA-1 of
    // the public key bit string. Each binary slot and its hex text are checked.
    unsigned char sha1[SHA_DIGEST_LENGTH], sha256[SHA256_DIGEST_LENGTH];
    SHA1(der.data(), der.size(), sha1);
    SHA256(der.data(), der.size(), sha256);
    EXPECT_EQ(Field(r.fingerprint[0], Get(r.fingerprintLength[0])), Field(sha1, 20));
    EXPECT_EQ(std::string(r.fingerprintText[0]), UpperHex(sha1, 20));
    EXPECT_EQ(Field(r.fingerprint[1], Get(r.fingerprintLength[1])), Field(sha256, 32));
    EXPECT_EQ(std::string(r.fingerprintText[1]), UpperHex(sha256, 32));
    unsigned char keyHash[SHA_DIGEST_LENGTH];
    SHA1(key->data, static_cast<size_t>(key->length), keyHash);
    EXPECT_EQ(Field(r.fingerprint[3], Get(r.fingerprintLength[3])), Field(keyHash, 20));
    EXPECT_EQ(std::string(r.fingerprintText[3]), UpperHex(keyHash, 20));

    EXPECT_EQ(std::string(r.notBeforeText).size(), 23u);  // "YYYY-MM-DD HH:MM:SS UTC"
    // Only the year is compared; the text form's length is fixed by the check above, and both
    // forms begin with the same four digits.
    EXPECT_EQ(std::string(r.notAfterText).substr(0, 4), std::string(r.notAfter).substr(0, 4));
    EXPECT_EQ(r.isCa, 0);
    // With no path length constraint, the record holds all ones.
    EXPECT_EQ(Get(r.pathLength), 0xFFFFFFFFu);
    // keyType is 1 for this RSA certificate and 2 for the EC certificate in the next test.
    EXPECT_EQ(Get(r.keyBits), 1024u);
    EXPECT_EQ(Get(r.validityDays), 3650u);
    EXPECT_EQ(Get(r.keyType), 1u);
    const Bytes rsaOid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    EXPECT_EQ(Field(r.publicKeyAlgorithmOid, Get(r.publicKeyAlgorithmOidLength)), rsaOid);
    EXPECT_EQ(std::string(r.signatureAlgorithmOid), "1.2.840.113549.1.1.11");

    // The access information extension is in the table with its value.
    ASSERT_EQ(Get(r.extensionCount), 8u);
    // These are the container's identifier bytes as stored in the record's extension table; each
    // table entry is compared, since the engine sets the order.
    const Bytes container = {0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38};
    // A no_name value of 1 makes OBJ_txt2obj accept only the dotted numeric form.
    ASN1_OBJECT *obj = OBJ_txt2obj("1.2.156.1.8888", 1);
    int at = X509_get_ext_by_OBJ(x.get(), obj, -1);
    ASN1_OBJECT_free(obj);
    ASSERT_GE(at, 0);
    const ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(X509_get_ext(x.get(), at));
    bool found = false;
    for (int i = 0; i < 8; ++i) {
        if (Field(r.extensionOid[i], Get(r.extensionOidLength[i])) != container) continue;
        found = true;
        EXPECT_EQ(Field(r.extensionValue[i], Get(r.extensionValueLength[i])),
                  Field(value->data, value->length));
    }
    EXPECT_TRUE(found);

    // Reserved areas stay zero.
    const unsigned char zeros[1028] = {};
    EXPECT_EQ(r.reserved1, 0);
    EXPECT_EQ(std::memcmp(r.reserved2, zeros, sizeof r.reserved2), 0);
    EXPECT_EQ(std::memcmp(r.reserved3, zeros, sizeof r.reserved3), 0);
    EXPECT_EQ(std::memcmp(r.reserved4, zeros, sizeof r.reserved4), 0);
}

// An intermediate authority gives isCa 1, path length 0, key usage bits 5 and 6, and a nonzero
// criticalMask. The same record is then refilled from an EC user certificate.
TEST_F(CertDetails, RecordOfACertificateAuthority) {
    auto record = std::make_unique<CertRecord>();
    ASSERT_EQ(Info(GetTestCa().B64("inter"), record.get()), 0);
    EXPECT_EQ(record->isCa, 1);
    EXPECT_EQ(Get(record->pathLength), 0u);
    EXPECT_EQ(Get(record->keyUsage), (1u << 5) | (1u << 6));  // keyCertSign, cRLSign
    EXPECT_NE(Get(record->criticalMask), 0u);
    ASSERT_EQ(Info(GetTestCa().B64("ec-user"), record.get()), 0);
    EXPECT_EQ(Get(record->keyType), 2u);
    EXPECT_EQ(std::string(record->text[1]), "prime256v1");  // output 52
}

// Each case first fills the record from a good certificate, so an all-zero record after the
// failure shows the old values were cleared. Every failure returns QNT_E_FORMAT.
TEST_F(CertDetails, UndecodableCertificatesLeaveAnAllZeroRecord) {
    std::string good = GetTestCa().B64("user-sign");
    Bytes der = GetTestCa().Der("user-sign");
    Bytes trailing = der;
    trailing.push_back(0);
    Bytes junk(300, 0x30);
    const std::string kCases[] = {
        good.substr(0, good.size() - 1),  // not base64 of whole groups
        "AA*A",                           // not base64
        B64(junk),                        // no certificate
        B64(trailing),                    // a certificate and one more byte
        B64(Bytes(QNT_CERT_DER_MAX + 3, 0x30)),  // longer than the DER buffer
    };
    auto record = std::make_unique<CertRecord>();
    const CertRecord zero{};
    for (const std::string &pem : kCases) {
        SCOPED_TRACE(pem.size());
        ASSERT_EQ(Info(good, record.get()), 0);  // fill it first
        EXPECT_EQ(Info(pem, record.get()), QNT_E_FORMAT);
        EXPECT_EQ(std::memcmp(record.get(), &zero, sizeof zero), 0);
    }
}

// ---- purpose-made certificates for the extension lookups ----

struct Extension {
    const char *oid;
    Bytes value;
};

// Uses the short length form below 0x80, otherwise 0x82 and two length bytes: 1300 bytes of
// content get 0x82 0x05 0x14.
Bytes Tlv(unsigned char tag, const Bytes &content) {
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Takes the raw characters, with no terminator.
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One access item: SEQUENCE { method OID (content bytes), location }.
Bytes AccessItem(const Bytes &method, const std::string &location) {
    // Encodes the method as OID tag 0x06 around its content bytes and the location as OCTET STRING
    // tag 0x04.
    Bytes body = Tlv(0x06, method);
    Bytes loc = Tlv(0x04, Text(location));
    body.insert(body.end(), loc.begin(), loc.end());
    return Tlv(0x30, body);
}

// Concatenates the items in order into one SEQUENCE, so the lookup sees them in the order given.
Bytes AccessInfo(const std::vector<Bytes> &items) {
    Bytes body;
    for (const Bytes &i : items) body.insert(body.end(), i.begin(), i.end());
    return Tlv(0x30, body);
}

// Method bytes for item 21; the next test also appends one more byte to them to make a longer
// method.
const Bytes kMethod21 = {0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38, 0x81, 0x13};

// A self-signed P-256 certificate with |extensions|, as one-line base64.
std::string MakeCert(const std::vector<Extension> &extensions) {
    // Makes a new P-256 key per call; subject and issuer are the same "made" name, and the
    // certificate is signed with its own key.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_set_version(x, 2);
    // The lookups later return this serial 0x0A1B as "A1B" for item 2.
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x0A1B);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("made"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    // Valid from now for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    for (const Extension &e : extensions) {
        ASN1_OBJECT *obj = OBJ_txt2obj(e.oid, 1);
        ASN1_OCTET_STRING *os = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(os, e.value.data(), static_cast<int>(e.value.size()));
        // Each extension is added non-critical, with its value as given and unparsed. X509_add_ext
        // keeps its own copy, so the local one is freed right after.
        X509_EXTENSION *ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_OCTET_STRING_free(os);
        ASN1_OBJECT_free(obj);
    }
    // Signs with SHA-256; if encoding fails, the n > 0 guard leaves der empty.
    X509_sign(x, key, EVP_sha256());
    unsigned char *out = nullptr;
    int n = i2d_X509(x, &out);
    Bytes der(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    X509_free(x);
    EVP_PKEY_free(key);
    return B64(der);
}

TEST_F(CertDetails, ExtensionIdentifiersCompareExactly) {
    std::string value;
    // 1.2.156.1 is a prefix of the container's identifier, not the
    // container: its (unreadable) value is never parsed.
    std::string prefixOnly = MakeCert({{"1.2.156.1", Text("not a list")}});
    // An absent item returns success with the text "0".
    EXPECT_EQ(Details(prefixOnly, 21, &value), 0);
    EXPECT_EQ(value, "0");
    // Item 24 fails with -1 here, where item 21 reported absence.
    EXPECT_EQ(Details(prefixOnly, 24, &value), -1);

    // An entry whose method merely starts with .147 is not item 21's.
    std::string entries = MakeCert({{"1.2.156.1.8888",
                                     AccessInfo({AccessItem(Bytes{0x2A, 0x81, 0x1C, 0x01, 0xC5,
                                                                  0x38, 0x81, 0x13, 0x01},
                                                            "longer-method"),
                                                 AccessItem(kMethod21, "item21-here")})}});
    // The longer method comes first, so a lookup that matched on a prefix would return
    // "longer-method" instead.
    EXPECT_EQ(Details(entries, 21, &value), 0);
    EXPECT_EQ(value, "item21-here");
    // Item 23 has no entry in the container, so it reports "0".
    EXPECT_EQ(Details(entries, 23, &value), 0);
    EXPECT_EQ(value, "0");

    // A container that is not a list of access items fails the lookup.
    std::string broken = MakeCert({{"1.2.156.1.8888", Text("not a list")}});
    // A present but unparsable container is a failure, unlike an absent one, which gives "0".
    EXPECT_EQ(Details(broken, 21, &value), -1);
}

TEST_F(CertDetails, Item24FallbackIsCutToTheValueBuffer) {
    std::string value;
    const std::string longText(1300, 'L');
    std::string cert = MakeCert({{"2.16.840.1.113708.2", Text(longText)}});
    ASSERT_EQ(Details(cert, 24, &value), 0);
    // The 1300 characters are cut to QNT_CERT_ITEM_SIZE - 1, so the terminator still fits.
    EXPECT_EQ(value, longText.substr(0, QNT_CERT_ITEM_SIZE - 1));
    // The fallback is found by its first eight identifier bytes.
    std::string below = MakeCert({{"2.16.840.1.113708.2.1", Text("below")}});
    ASSERT_EQ(Details(below, 24, &value), 0);
    EXPECT_EQ(value, "below");

    // Items the engine answers pass straight through.
    ASSERT_EQ(Details(cert, 17, &value), 0);
    EXPECT_EQ(value, "made");
    ASSERT_EQ(Details(cert, 22, &value), 0);
    EXPECT_EQ(value, "256");
    ASSERT_EQ(Details(cert, 2, &value), 0);
    EXPECT_EQ(value, "A1B");
}

}  // namespace
