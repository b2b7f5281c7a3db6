// cacerts_test.cpp - the certificate decoder on real-world certificates:
// every root of the system bundle (RSA and EC) and the test authority's
// certificates, compared with what the openssl command line prints and
// with OpenSSL's own parse, and each root's self-signature checked through
// the engine.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qnt/engine.h"
#include "platform/module.h"
#include "qnt.h"
#include "support/test_ca.h"

namespace {

using qnt::test::GetTestCa;
using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;
using Bytes = std::vector<unsigned char>;

// Path of the system CA bundle. Both bundle tests need more than 50 certificates from it and fail
// if it cannot be read.
constexpr char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// Deleter that lets X509Ptr release OpenSSL's parse through X509_free when a Cert goes away.
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One certificate under test. x509 owns OpenSSL's parse, der is its re-encoding, and b64 is the
// single-line base64 handed to the library. printed holds openssl's text by key ("serial",
// "notBefore", "notAfter", "sha256 Fingerprint", "subject"), and a "failed" key marks a
// certificate openssl could not print.
struct Cert {
    std::string label;
    X509Ptr x509;
    Bytes der;
    std::string b64;
    std::map<std::string, std::string> printed;  // openssl x509 output, key=value
};

// EVP_EncodeBlock writes base64 with no line breaks, then a NUL. The buffer holds 4 characters per
// started 3-byte group plus that NUL. For 5 bytes that is 4*((5+2)/3)+1 = 9, the call returns 8,
// and the resize drops the NUL.
std::string Base64(const Bytes &der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), der.data(),
                            static_cast<int>(der.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Takes ownership of x. Given a null output pointer, i2d_X509 allocates the DER itself. A failed
// encoding (len <= 0) leaves der and b64 empty.
Cert MakeCert(std::string label, X509 *x) {
    Cert c;
    c.label = std::move(label);
    c.x509.reset(x);
    unsigned char *der = nullptr;
    int len = i2d_X509(x, &der);
    c.der.assign(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    c.b64 = Base64(c.der);
    return c;
}

// Splits the bundle: every PEM certificate in file order.
std::vector<Cert> ReadBundle() {
    std::vector<Cert> out;
    // If the bundle cannot be opened, the list comes back empty and the callers' size assertions
    // report it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(kBundle, "r"), BIO_free);
    if (!bio) return out;
    // Reading stops at the first block PEM_read_bio_X509 cannot return: the end of the file or
    // anything it cannot parse. Labels count from 0 because out.size() is read before the push.
    while (X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.push_back(MakeCert("bundle #" + std::to_string(out.size()), x));
    return out;
}

// One openssl pass over all certificates: serial, dates and subject.
void ReadOpensslPrints(std::vector<Cert> &certs) {
    // Each certificate gets its own c<i>.pem, so one shell run can print them all in index order.
    ScratchDir dir;
    for (size_t i = 0; i < certs.size(); ++i) {
        std::string pem = "-----BEGIN CERTIFICATE-----\n";
        // Rewraps the base64 at 64 columns to form an ordinary PEM body.
        for (size_t at = 0; at < certs[i].b64.size(); at += 64)
            pem += certs[i].b64.substr(at, 64) + "\n";
        pem += "-----END CERTIFICATE-----\n";
        dir.Write("c" + std::to_string(i) + ".pem", pem);
    }
    // The loop runs while c$i.pem exists. Before each certificate's lines it prints a "#### i"
    // marker. When openssl fails it prints failed=1 instead, which CheckCert turns into a failure.
    std::string script = "cd " + ShellQuote(dir.path()) + " && i=0; while [ -e c$i.pem ]; do " +
                         "echo \"#### $i\"; openssl x509 -noout -in c$i.pem -serial -startdate " +
                         "-enddate -fingerprint -sha256 -nameopt RFC2253 -subject || echo failed=1; i=$((i+1)); done";
    std::string out = RunCommand(script);
    size_t at = 0;
    // Stays -1 until the first marker, so any lines before it are dropped.
    long current = -1;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        // rfind with position 0 is a prefix test: only a line starting with the marker switches
        // the current index.
        if (line.rfind("#### ", 0) == 0) {
            current = std::stol(line.substr(5));
            continue;
        }
        // Lines split at their first '=' only, so values that contain '=' survive. For example,
        // "subject=CN=X,O=Y" gives key "subject" and value "CN=X,O=Y". Lines without '=' or with
        // an index out of range are skipped.
        size_t eq = line.find('=');
        if (current < 0 || current >= static_cast<long>(certs.size()) || eq == std::string::npos)
            continue;
        certs[static_cast<size_t>(current)].printed[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

// The INTEGER's DER content bytes (sign byte included), as certificates carry them.
Bytes IntegerContent(const ASN1_INTEGER *value) {
    // The DER is tag, length, then content. The header is 2 bytes in short form, or 2 plus the
    // count of length bytes when bit 0x80 is set. Serial 0x1001 encodes as 02 02 10 01 and yields
    // 10 01. The value 128 yields 00 80, keeping the sign byte.
    unsigned char *der = nullptr;
    int len = i2d_ASN1_INTEGER(value, &der);
    Bytes whole(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    // An encoding under 2 bytes (including a failed one) gives empty content.
    if (whole.size() < 2) return {};
    size_t header = 2 + ((whole[1] & 0x80) ? (whole[1] & 0x7F) : 0);
    // The min keeps a length field that claims more bytes than exist from reading past the end.
    return Bytes(whole.begin() + static_cast<long>(std::min(header, whole.size())), whole.end());
}

// Two uppercase digits per byte with no separators: {0x0A, 0xFF} becomes "0AFF". This matches
// openssl's fingerprint once its colons are removed.
std::string HexUpper(const unsigned char *bytes, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The first commonName of the subject as UTF-8 (empty when absent).
std::string SubjectCommonName(X509 *x) {
    X509_NAME *name = X509_get_subject_name(x);
    // Searching from -1 finds the first commonName entry only. Later ones are ignored.
    int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0) return "";
    unsigned char *utf8 = nullptr;
    // Converts whatever string type the entry uses to UTF-8. A negative length (failure) yields an
    // empty string.
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    std::string out(reinterpret_cast<char *>(utf8), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(utf8);
    return out;
}

// A record text field: |expected| when it fits in 255 bytes, else a prefix
// of it cut at a character boundary.
void ExpectTextField(const char *field, const std::string &expected, const char *what) {
    // Reads at most 256 bytes, so a field without a terminator still ends.
    std::string got(field, strnlen(field, 256));
    // Under 256 bytes the text fits with its terminator and must match exactly. A longer text must
    // come back as a prefix of at least 252 bytes. Cutting 255 bytes back to a character boundary
    // drops at most 3 bytes of a UTF-8 character, and 255 - 3 = 252.
    if (expected.size() < 256) {
        EXPECT_EQ(got, expected) << what;
    } else {
        EXPECT_EQ(expected.compare(0, got.size(), got), 0) << what;
        EXPECT_GE(got.size(), 252u) << what;
    }
}

// The extension table the record should hold (up to 8 entries, the
// extensions the library reads preferred when there are more).
struct ExpectedExtension {
    // oid holds the OBJECT IDENTIFIER content bytes (OBJ_get0_data), not the dotted text. value is
    // the whole extnValue before any truncation.
    Bytes oid;
    Bytes value;
    bool critical;
};

std::vector<ExpectedExtension> ExpectedTable(X509 *x) {
    // Extensions with these dotted OIDs are kept ahead of all others when the table cannot hold
    // every eligible one.
    static const std::set<std::string> preferred = {
        "1.2.156.1.8888",  "2.16.840.1.113732.3", "2.16.840.1.113732.4",
        "2.16.840.1.113708.2", "2.5.29.31",       "2.5.29.35",
        "2.5.29.14",       "1.3.6.1.5.5.7.1.1"};
    struct Candidate {
        ExpectedExtension ext;
        bool preferred;
    };
    std::vector<Candidate> eligible;
    for (int i = 0; i < X509_get_ext_count(x); ++i) {
        X509_EXTENSION *ext = X509_get_ext(x, i);
        const ASN1_OBJECT *obj = X509_EXTENSION_get_object(ext);
        size_t oidLen = OBJ_length(obj);
        // An extension whose OID encoding is longer than QNT_EXT_OID_SIZE cannot enter the table
        // at all. It still counts in the total the record reports.
        if (oidLen > QNT_EXT_OID_SIZE) continue;
        char dotted[128];
        // With no_name set to 1, OBJ_obj2txt always gives the numeric dotted form, which is what
        // the preferred set holds.
        OBJ_obj2txt(dotted, sizeof dotted, obj, 1);
        const ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(ext);
        Candidate c;
        c.ext.oid.assign(OBJ_get0_data(obj), OBJ_get0_data(obj) + oidLen);
        c.ext.value.assign(value->data, value->data + value->length);
        c.ext.critical = X509_EXTENSION_get_critical(ext) != 0;
        c.preferred = preferred.count(dotted) != 0;
        eligible.push_back(std::move(c));
    }
    size_t preferredCount = 0;
    for (const Candidate &c : eligible) preferredCount += c.preferred;
    // When every eligible extension fits, others are not limited. Otherwise they get the room the
    // preferred ones leave. With 11 eligible, 6 preferred and a table of 8, othersRoom is 8 - 6 =
    // 2.
    size_t othersRoom = eligible.size() <= QNT_EXT_TABLE_MAX
                            ? eligible.size()
                            : QNT_EXT_TABLE_MAX - std::min<size_t>(preferredCount, QNT_EXT_TABLE_MAX);
    std::vector<ExpectedExtension> out;
    // The walk follows certificate order, so kept entries keep that order, and the earliest others
    // fill the leftover room. If there are more preferred entries than the table holds, only the
    // first of them are kept.
    for (const Candidate &c : eligible) {
        if (out.size() == QNT_EXT_TABLE_MAX) break;
        if (c.preferred) {
            out.push_back(c.ext);
        } else if (othersRoom > 0) {
            --othersRoom;
            out.push_back(c.ext);
        }
    }
    return out;
}

void ExpectExtensionTable(const CertRecord &r, X509 *x) {
    // The total counts every extension, including those whose OID was too long for the table.
    EXPECT_EQ(r.extensionTotal, static_cast<uint32_t>(X509_get_ext_count(x)));
    std::vector<ExpectedExtension> expected = ExpectedTable(x);
    ASSERT_EQ(r.extensionCount, expected.size());
    uint32_t mask = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const ExpectedExtension &e = expected[i];
        SCOPED_TRACE("extension " + std::to_string(i));
        ASSERT_EQ(r.extensionOidLength[i], e.oid.size());
        EXPECT_EQ(Bytes(r.extensionOid[i], r.extensionOid[i] + e.oid.size()), e.oid);
        // A value longer than QNT_EXT_VALUE_SIZE must appear as its prefix of that length, with
        // the length field saying so.
        size_t kept = std::min<size_t>(e.value.size(), QNT_EXT_VALUE_SIZE);
        ASSERT_EQ(r.extensionValueLength[i], kept);
        EXPECT_EQ(Bytes(r.extensionValue[i], r.extensionValue[i] + kept),
                  Bytes(e.value.begin(), e.value.begin() + static_cast<long>(kept)));
        // Bit i of the critical mask refers to table position i, not to the extension's position
        // in the certificate.
        if (e.critical) mask |= 1u << i;
    }
    EXPECT_EQ(r.criticalMask, mask);
}

// Item numbers as used below: 2 is the serial, 9 the subject line, 11 and 12 the validity dates,
// 17 the common name. A failed call yields "<failed>", so the caller's comparison fails too.
std::string Detail(const Cert &c, unsigned short item) {
    unsigned char value[QNT_CERT_ITEM_SIZE];
    unsigned short len = 0;
    int rc = QNT_GetCertDetail(c.b64.c_str(), static_cast<unsigned short>(c.b64.size()), item,
                               value, &len);
    EXPECT_EQ(rc, 0) << "item " << item;
    return rc == 0 ? std::string(reinterpret_cast<char *>(value), len) : "<failed>";
}

void CheckCert(const Cert &c) {
    SCOPED_TRACE(c.label + " " +
                 (c.printed.count("subject") ? c.printed.at("subject") : std::string()));
    X509 *x = c.x509.get();
    ASSERT_FALSE(c.printed.count("failed")) << "openssl could not print it";
    // The record is zero-initialised by make_unique before QNT_GetCertInfo fills it.
    auto record = std::make_unique<CertRecord>();
    ASSERT_EQ(QNT_GetCertInfo(c.b64.c_str(), static_cast<unsigned short>(c.b64.size()),
                              record.get()),
              0);
    const CertRecord &r = *record;

    // Serial number: text without leading zeros, and the INTEGER bytes.
    std::string serial = c.printed.at("serial");
    // openssl prints the serial in hex, possibly with leading zeros, and the library's text has
    // none: "0A1B" becomes "A1B". An all-zero serial such as "00" is erased entirely, so an empty
    // text is expected.
    serial.erase(0, serial.find_first_not_of('0'));
    EXPECT_EQ(Detail(c, 2), serial);
    EXPECT_STREQ(r.text[9], serial.c_str());
    Bytes serialBytes = IntegerContent(X509_get0_serialNumber(x));
    ASSERT_EQ(r.serialLength, serialBytes.size());
    EXPECT_EQ(Bytes(r.serial, r.serial + r.serialLength), serialBytes);

    // Subject, one line, as openssl prints it with RFC 2253 options.
    const std::string &subject = c.printed.at("subject");
    EXPECT_EQ(Detail(c, 9), subject);
    ExpectTextField(r.subject[14], subject, "record subject line");

    // Validity.
    std::string notBefore = qnt::test::OpensslTimeTo14(c.printed.at("notBefore"));
    std::string notAfter = qnt::test::OpensslTimeTo14(c.printed.at("notAfter"));
    EXPECT_EQ(Detail(c, 11), notBefore);
    EXPECT_EQ(Detail(c, 12), notAfter);
    EXPECT_STREQ(r.notBefore, notBefore.c_str());
    EXPECT_STREQ(r.notAfter, notAfter.c_str());

    // Common name.
    std::string cn = SubjectCommonName(x);
    EXPECT_EQ(Detail(c, 17), cn);
    ExpectTextField(r.subject[3], cn, "record common name");

    // Key type and size.
    EVP_PKEY *key = X509_get0_pubkey(x);
    ASSERT_NE(key, nullptr);
    int type = EVP_PKEY_get_base_id(key);
    // The expected mapping is 1 for RSA, 2 for EC and 0 for anything else.
    EXPECT_EQ(r.keyType, type == EVP_PKEY_RSA ? 1u : type == EVP_PKEY_EC ? 2u : 0u);
    EXPECT_EQ(r.keyBits, static_cast<uint32_t>(EVP_PKEY_get_bits(key)));

    // Fingerprints of the whole DER: SHA-256 as openssl prints it, SHA-1.
    std::string sha256 = c.printed.at("sha256 Fingerprint");
    // Turns openssl's "AB:CD:..." into "ABCD..." for the comparison with HexUpper.
    sha256.erase(std::remove(sha256.begin(), sha256.end(), ':'), sha256.end());
    // Fingerprint slot 1 is SHA-256 (32 bytes) and slot 0 is SHA-1 (20 bytes). Both are over the
    // whole DER.
    EXPECT_EQ(r.fingerprintLength[1], 32u);
    EXPECT_EQ(HexUpper(r.fingerprint[1], 32), sha256);
    EXPECT_STREQ(r.fingerprintText[1], sha256.c_str());
    unsigned char sha1[20];
    SHA1(c.der.data(), c.der.size(), sha1);
    EXPECT_EQ(r.fingerprintLength[0], 20u);
    EXPECT_EQ(HexUpper(r.fingerprint[0], 20), HexUpper(sha1, 20));
    EXPECT_STREQ(r.fingerprintText[0], HexUpper(sha1, 20).c_str());

    ExpectExtensionTable(r, x);
}

class CaCerts : public ::testing::Test {
  protected:
    // The library environment is set up once for the suite, before any QNT_GetCertInfo call, and
    // cleared after its last test.
    static void SetUpTestSuite() {
        qnt::test::UseBuiltModules();
        ASSERT_EQ(QNT_InitEnvironment(), 0);
    }
    static void TearDownTestSuite() { QNT_ClearEnvironment(); }
};

TEST_F(CaCerts, SystemBundleDecodesAsOpensslReadsIt) {
    std::vector<Cert> certs = ReadBundle();
    // Far fewer certificates means the bundle is missing or unreadable, not that decoding passed.
    ASSERT_GT(certs.size(), 50u) << "no usable " << kBundle;
    ReadOpensslPrints(certs);
    // Counting key types confirms the run covered both RSA and EC roots.
    int rsa = 0, ec = 0;
    for (const Cert &c : certs) {
        CheckCert(c);
        int type = EVP_PKEY_get_base_id(X509_get0_pubkey(c.x509.get()));
        rsa += type == EVP_PKEY_RSA;
        ec += type == EVP_PKEY_EC;
    }
    EXPECT_GT(rsa, 0);
    EXPECT_GT(ec, 0);
}

TEST_F(CaCerts, TestAuthorityCertificatesDecode) {
    const auto &ca = GetTestCa();
    ASSERT_TRUE(ca.ok());
    std::vector<Cert> certs;
    for (const char *name : {"root", "inter", "user-sign", "user-enc", "user-plain",
                             "user-fallback", "user-revoked", "serial-zero", "ec-root",
                             "ec-user", "ec384-root"}) {
        Bytes der = ca.Der(name);
        const unsigned char *p = der.data();
        // d2i_X509 advances p, so it works on a copy and der stays untouched.
        X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(x, nullptr) << name;
        certs.push_back(MakeCert(name, x));
    }
    ReadOpensslPrints(certs);
    for (const Cert &c : certs) CheckCert(c);
}

// Fields the library reads from the authority's certificates, whose
// contents the test authority script fixes.
TEST_F(CaCerts, AuthorityRecordFields) {
    const auto &ca = GetTestCa();
    ASSERT_TRUE(ca.ok());
    // A failed decode is reported with the certificate's name, but the record is still returned so
    // the field checks can run.
    auto decode = [&](const char *name) {
        auto record = std::make_unique<CertRecord>();
        std::string b64 = ca.B64(name);
        EXPECT_EQ(QNT_GetCertInfo(b64.c_str(), static_cast<unsigned short>(b64.size()),
                                  record.get()),
                  0)
            << name;
        return record;
    };
    auto user = decode("user-sign");
    const CertRecord &r = *user;
    EXPECT_EQ(r.version, 2);
    EXPECT_STREQ(r.issuer[0], "CN");
    EXPECT_STREQ(r.issuer[1], "QNT Test");
    EXPECT_STREQ(r.issuer[3], "QNT Test Intermediate");
    // The AKI carries the issuer serial 0x1001: text "1001", bytes 10 01.
    EXPECT_STREQ(r.issuer[4], "1001");  // the issuer's serial, from the AKI
    EXPECT_STREQ(r.issuer[15], "CN=QNT Test Intermediate,O=QNT Test,C=CN");
    EXPECT_EQ(Bytes(r.authorityCertSerial, r.authorityCertSerial + r.authorityCertSerialLength),
              (Bytes{0x10, 0x01}));
    EXPECT_STREQ(r.subject[0], "CN");
    EXPECT_STREQ(r.subject[2], "Users");
    EXPECT_STREQ(r.subject[3], "Zhang San");
    EXPECT_STREQ(r.subject[4], "Beijing");
    EXPECT_STREQ(r.subject[5], "Haidian");
    EXPECT_STREQ(r.subject[9], "zhangsan@example.com");
    EXPECT_STREQ(r.text[0], "rsaEncryption");
    EXPECT_STREQ(r.text[1], "");
    EXPECT_STREQ(r.text[3], "http://127.0.0.1:18080/crl/inter.crl");
    EXPECT_STREQ(r.text[4], "http://127.0.0.1:18081/");
    EXPECT_STREQ(r.text[6], "email:zhangsan@example.com");
    EXPECT_STREQ(r.text[8], "CA:FALSE");
    EXPECT_STREQ(r.text[9], "A1B");
    EXPECT_STREQ(r.text[10], "http://127.0.0.1:18080/crl/inter.crl");
    EXPECT_STREQ(r.text[11], "ocsp://127.0.0.1:18082");
    // Bits 0 and 1 set give 3.
    EXPECT_EQ(r.keyUsage, 3u);  // digitalSignature, nonRepudiation
    EXPECT_EQ(r.isCa, 0);
    // 0xFFFFFFFF is the value the record holds when a certificate carries no path length.
    EXPECT_EQ(r.pathLength, 0xFFFFFFFFu);
    EXPECT_EQ(r.keyType, 1u);
    EXPECT_EQ(r.keyBits, 1024u);
    EXPECT_EQ(r.validityDays, 3650u);
    EXPECT_STREQ(r.signatureAlgorithm, "sha256WithRSAEncryption");
    EXPECT_EQ(r.signatureDigest, 3);

    // The user's authority key id is the intermediate's subject key id.
    auto inter = decode("inter");
    ASSERT_GT(inter->subjectKeyIdLength, 0);
    EXPECT_EQ(Bytes(r.authorityKeyId, r.authorityKeyId + r.authorityKeyIdLength),
              Bytes(inter->subjectKeyId, inter->subjectKeyId + inter->subjectKeyIdLength));
    EXPECT_EQ(inter->isCa, 1);
    EXPECT_EQ(inter->pathLength, 0u);
    EXPECT_STREQ(inter->text[8], "CA:TRUE, pathlen:0");
    // Bits 5 and 6 give 0x60.
    EXPECT_EQ(inter->keyUsage, (1u << 5) | (1u << 6));  // keyCertSign, cRLSign
    // Only the two lowest bits are checked: the first two table positions must be critical.
    EXPECT_EQ(inter->criticalMask & 3u, 3u);  // basicConstraints, keyUsage

    auto ec = decode("ec-user");
    EXPECT_STREQ(ec->text[0], "id-ecPublicKey");
    EXPECT_STREQ(ec->text[1], "prime256v1");
    EXPECT_EQ(ec->keyType, 2u);
    EXPECT_EQ(ec->keyBits, 256u);
    // An uncompressed P-256 point: one format byte plus two 32-byte coordinates, 1 + 2*32 = 65.
    EXPECT_EQ(ec->publicKeyLength, 65);
}

// user-many (2641 bytes of DER) is beyond what the library takes as text
// (QNT_CERT_DER_MAX): it is refused whole, with an all-zero record.
TEST_F(CaCerts, CertificateOverTheLibraryLimitIsRefusedCleanly) {
    std::string b64 = GetTestCa().B64("user-many");
    // Four base64 characters carry three bytes, so this bounds the DER size from the text length.
    ASSERT_GT(b64.size() / 4 * 3, static_cast<size_t>(QNT_CERT_DER_MAX));
    auto record = std::make_unique<CertRecord>();
    // Filling with 0xA5 means an all-zero count proves the library cleared every byte itself.
    std::memset(record.get(), 0xA5, sizeof(CertRecord));
    EXPECT_EQ(QNT_GetCertInfo(b64.c_str(), static_cast<unsigned short>(b64.size()), record.get()),
              QNT_E_FORMAT);
    const auto *bytes = reinterpret_cast<const unsigned char *>(record.get());
    EXPECT_EQ(std::count(bytes, bytes + sizeof(CertRecord), 0), static_cast<long>(sizeof(CertRecord)));
}

// The engine loaded directly, with a software context of its own.
class EngineCalls : public ::testing::Test {
  protected:
    // Loads the engine module by the name the library uses and opens a context in ctx_. Each test
    // gets a fresh one.
    void SetUp() override {
        qnt::test::UseBuiltModules();
        ASSERT_TRUE(engine_.Load("RA_Dedav.dll")) << engine_.error();
        auto init = engine_.Symbol<Crypt_InitEnvironment_fn>("Crypt_InitEnvironment");
        ASSERT_NE(init, nullptr);
        ASSERT_EQ(init(&ctx_, 0), 0);
    }
    void TearDown() override {
        auto clear = engine_.Symbol<Crypt_ClearEnvironment_fn>("Crypt_ClearEnvironment");
        // The context is cleared only if initialisation set one.
        if (clear != nullptr && ctx_ != 0) {
            EXPECT_EQ(clear(&ctx_), 0);
        }
    }
    qnt::Module engine_;
    CryptCtx ctx_ = 0;
};

// Eleven extensions: the eight kept are the six the library reads plus the
// two earliest others, in certificate order; the 1300-byte value is cut.
TEST_F(EngineCalls, ManyExtensionsKeepTheOnesTheLibraryReads) {
    auto decode = engine_.Symbol<Crypt_Decode_Cert_fn>("Crypt_Decode_Cert");
    ASSERT_NE(decode, nullptr);
    Bytes der = GetTestCa().Der("user-many");
    const unsigned char *p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(x);
    // mask starts at all ones, so only a write by the engine can make it equal the expected value.
    uint32_t total = 0, mask = 0xFFFFFFFF;
    auto table = std::make_unique<CryptExtensionTable>();
    // Outputs 1 to 92: only 50 (extension total), 90 (critical mask) and
    // 92 (the table) are asked for.
    ASSERT_EQ(decode(ctx_, der.data(), static_cast<uint16_t>(der.size()),
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, &total, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, &mask, nullptr, table.get()),
              0);
    // Eleven extensions in the certificate. Only 8 of them fit the table.
    EXPECT_EQ(total, 11u);
    std::vector<ExpectedExtension> expected = ExpectedTable(x.get());
    ASSERT_EQ(table->count, 8u);
    // Cross-checks the expected table against the same selection rule CheckCert uses.
    ASSERT_EQ(expected.size(), 8u);
    uint32_t expectedMask = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(table->oidLength[i], expected[i].oid.size());
        EXPECT_EQ(Bytes(table->oid[i], table->oid[i] + table->oidLength[i]), expected[i].oid);
        size_t kept = std::min<size_t>(expected[i].value.size(), QNT_EXT_VALUE_SIZE);
        ASSERT_EQ(table->valueLength[i], kept);
        // Compares only the kept prefix. The 1300-byte value is cut to 1024.
        EXPECT_EQ(std::memcmp(table->value[i], expected[i].value.data(), kept), 0);
        if (expected[i].critical) expectedMask |= 1u << i;
    }
    EXPECT_EQ(mask, expectedMask);
    // Spelled out: basicConstraints and keyUsage are the two others kept,
    // the long 2.16.840.1.113708.2 value sits in place 6, the access
    // information last.
    const unsigned char keyUsage[] = {0x55, 0x1D, 0x0F};
    const unsigned char access[] = {0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38};
    EXPECT_EQ(std::memcmp(table->oid[1], keyUsage, sizeof keyUsage), 0);
    EXPECT_EQ(table->valueLength[6], 1024u);
    EXPECT_EQ(table->oidLength[7], sizeof access);
    EXPECT_EQ(std::memcmp(table->oid[7], access, sizeof access), 0);
}

TEST_F(EngineCalls, EachRootVerifiesItsOwnSignature) {
    auto verify = engine_.Symbol<Crypt_Ver_Cert_ByRootCert_fn>("Crypt_Ver_Cert_ByRootCert");
    ASSERT_NE(verify, nullptr);

    std::vector<Cert> certs = ReadBundle();
    ASSERT_GT(certs.size(), 50u);
    for (size_t i = 0; i < certs.size(); ++i) {
        const Cert &c = certs[i];
        // Each root is paired with its neighbour in bundle order, and the last pairs with the
        // first.
        const Cert &other = certs[(i + 1) % certs.size()];
        SCOPED_TRACE(c.label);
        X509 *x = c.x509.get();
        // OpenSSL's own verdict is the reference for the engine's answer.
        bool selfSigned = X509_verify(x, X509_get0_pubkey(x)) == 1;
        EXPECT_TRUE(selfSigned) << "OpenSSL refuses the root's own signature";
        auto len = [](const Bytes &b) { return static_cast<uint16_t>(b.size()); };
        // The engine returns 0 when the signature verifies, so its success must match OpenSSL's.
        EXPECT_EQ(verify(ctx_, c.der.data(), len(c.der), c.der.data(), len(c.der)) == 0,
                  selfSigned);
        // Another root's key does not verify it (unless OpenSSL says it does).
        bool crossed = X509_verify(x, X509_get0_pubkey(other.x509.get())) == 1;
        EXPECT_EQ(verify(ctx_, c.der.data(), len(c.der), other.der.data(), len(other.der)) == 0,
                  crossed);
    }
}

}  // namespace
