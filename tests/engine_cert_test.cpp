// engine_cert_test.cpp - the engine module's certificate calls (item reader,
// decoder, serial text, public key, signature check against an issuer),
// loaded at run time like the library loads it and compared with what the
// openssl command line reports for the same certificates.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qnt/engine.h"
#include "platform/module.h"
#include "qnt.h"
#include "support/engine_module.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::GetTestCa;
using qnt::test::RunCommand;
using qnt::test::ShellQuote;

// The engine's certificate calls, looked up by name.
struct Engine : qnt::test::EngineModule {
    // Each pointer stays null until Load finds the export by name, so the check in Load can tell a
    // missing call from a present one.
    Crypt_Get_Char_Info_FromCert_fn item = nullptr;
    Crypt_Decode_Cert_fn decode = nullptr;
    Crypt_Ver_Cert_ByRootCert_fn verify = nullptr;
    Crypt_Get_PubKey_FromCert_fn pubkey = nullptr;
    // The context handle that init fills. Zero means no context: the tests show a cleared context
    // reads back as zero and that item calls with zero fail. Every call here except pubkey and
    // int2char takes it.
    CryptCtx ctx = 0;

    // Load returns why the engine is not usable, or an empty text.
    std::string Load() {
        // init, clear and int2char are not looked up here, so they must come from the base's
        // LoadModule; the check below covers them as well.
        std::string error = LoadModule();
        if (!error.empty()) return error;
        item = module.Symbol<Crypt_Get_Char_Info_FromCert_fn>("Crypt_Get_Char_Info_FromCert");
        decode = module.Symbol<Crypt_Decode_Cert_fn>("Crypt_Decode_Cert");
        verify = module.Symbol<Crypt_Ver_Cert_ByRootCert_fn>("Crypt_Ver_Cert_ByRootCert");
        pubkey = module.Symbol<Crypt_Get_PubKey_FromCert_fn>("Crypt_Get_PubKey_FromCert");
        // All seven calls must be present. One missing export makes every test fail in SetUp with
        // this text instead of calling through a null pointer.
        if (!(init && clear && item && decode && verify && pubkey && int2char)) {
            return "a certificate call is missing from " + module.path();
        }
        // A zero handle counts as failure even when init returns 0, because every test passes ctx
        // on and a zero context fails each call that takes one.
        if (init(&ctx, 0) != 0 || ctx == 0) return "Crypt_InitEnvironment failed";
        return std::string();
    }
};

// Created once by the suite set-up and kept for the rest of the run; no test in this file deletes
// it.
Engine *g_engine = nullptr;
// Empty when the engine loaded and its context opened; otherwise the reason, which SetUp reports
// for each test.
std::string g_loadError;

class EngineCertTest : public ::testing::Test {
  protected:
    // The module stays loaded for the whole run (as in the library), so
    // the leak checker still sees the engine's own process-wide tables.
    static void SetUpTestSuite() {
        // The guard keeps a repeated suite set-up from loading the module a second time and
        // replacing the live engine and its context.
        if (g_engine != nullptr) return;
        g_engine = new Engine;
        g_loadError = g_engine->Load();
    }
    void SetUp() override {
        // Both checks run before each test, so a test never reaches the engine without a context
        // or the shared test authority's files.
        ASSERT_TRUE(g_loadError.empty()) << "engine module: " << g_loadError;
        ASSERT_TRUE(GetTestCa().ok());
    }

  public:
    // Public so that free helpers such as CompareWithOpenssl can reach the engine and ItemText
    // through a test pointer.
    Engine &E() { return *g_engine; }

    // Item reads item |code| of |der| with a capacity of 1024.
    int Item(const Bytes &der, uint16_t code, std::string *out) {
        // 1024 bytes is the capacity for every item read through this helper; longer items fail
        // here.
        unsigned char buf[1024];
        // |len| goes in as the capacity and, on success, comes back as the text length without the
        // terminating zero, as the capacity test below shows.
        uint16_t len = sizeof buf;
        int rc = E().item(E().ctx, der.data(), static_cast<uint16_t>(der.size()), code, buf, &len);
        // |out| is written only on success, so a failed read leaves the caller's string as it was.
        if (rc == 0) out->assign(reinterpret_cast<char *>(buf), len);
        return rc;
    }
    std::string ItemText(const Bytes &der, uint16_t code) {
        // A failed read records a test failure but still returns an empty string, so the
        // comparisons after it keep running.
        std::string out;
        EXPECT_EQ(Item(der, code, &out), 0) << "item " << code;
        return out;
    }
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
// Decode fills |r| through the 92 outputs, the way the library does.
int Decode(Engine &e, const Bytes &der, CertRecord *r) {
    return e.decode(
        e.ctx, der.data(), static_cast<uint16_t>(der.size()), &r->version, r->serial,
        &r->serialLength, &r->signatureDigest, r->issuerDer, &r->issuerDerLength, r->issuer[0],
        r->issuer[1], r->issuer[2], r->issuer[3], r->issuer[4], r->issuer[5], r->issuer[6],
        r->issuer[7], r->issuer[8], r->issuer[9], r->issuer[10], r->issuer[11], r->issuer[12],
        r->issuer[13], r->issuer[14], r->issuer[15], r->notBefore, r->notAfter,
        r->signatureAlgorithm, r->subject[0], r->subject[1], r->subject[2], r->subject[3],
        r->subject[4], r->subject[5], r->subject[6], r->subject[7], r->subject[8], r->subject[9],
        r->subject[10], r->subject[11], r->subject[12], r->subject[13], r->subject[14],
        r->publicKey, &r->publicKeyLength, r->subjectKeyId, &r->subjectKeyIdLength,
        r->authorityKeyId, &r->authorityKeyIdLength, r->signature, &r->signatureLength,
        &r->keyUsage, &r->extensionTotal, r->text[0], r->text[1], r->text[2], r->text[3],
        r->text[4], r->text[5], r->text[6], r->text[7], r->text[8], r->text[9], r->text[10],
        r->text[11], r->text[12], r->text[13], r->text[14], r->text[15], r->authorityCertSerial,
        &r->authorityCertSerialLength, r->fingerprint[0], &r->fingerprintLength[0],
        r->fingerprintText[0], r->fingerprint[1], &r->fingerprintLength[1],
        r->fingerprintText[1], r->fingerprint[2], &r->fingerprintLength[2],
        r->fingerprintText[2], r->fingerprint[3], &r->fingerprintLength[3],
        r->fingerprintText[3], r->notBeforeText, r->notAfterText, &r->isCa, &r->pathLength,
        &r->keyBits, &r->validityDays, &r->keyType, r->publicKeyAlgorithmOid,
        &r->publicKeyAlgorithmOidLength, &r->criticalMask, r->signatureAlgorithmOid,
        reinterpret_cast<CryptExtensionTable *>(r->extensionOid));
}
#pragma GCC diagnostic pop

// Ties the extension table to the exact tail of CertRecord, so a full table written by the decoder
// stays inside the record and a whole-record memcmp covers it.
static_assert(sizeof(CryptExtensionTable) == sizeof(CertRecord) - offsetof(CertRecord, extensionOid));

// Fills every byte, padding included, with |fill|. The malformed-input test relies on this to
// compare a whole record against a fresh one, and a non-zero fill shows texts that lack their
// terminating zero.
std::unique_ptr<CertRecord> NewRecord(unsigned char fill = 0) {
    auto r = std::make_unique<CertRecord>();
    std::memset(r.get(), fill, sizeof(CertRecord));
    return r;
}

// Two uppercase digits per byte, high nibble first: {0x0A, 0x1B} gives "0A1B"; zero bytes give "".
std::string Hex(const unsigned char *p, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
std::string Hex(const Bytes &b) { return Hex(b.data(), b.size()); }

// SubjectKeyIdHex is the certificate's subjectKeyIdentifier as libcrypto
// reads it.
std::string SubjectKeyIdHex(const Bytes &der) {
    // d2i_X509 moves |p| forward, so a copy of the data pointer is passed. A failed parse or a
    // missing extension both give "", so a certificate without a key identifier compares equal to
    // an empty item.
    const unsigned char *p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                 X509_free);
    const ASN1_OCTET_STRING *id = x ? X509_get0_subject_key_id(x.get()) : nullptr;
    return id == nullptr ? "" : Hex(ASN1_STRING_get0_data(id), static_cast<size_t>(ASN1_STRING_length(id)));
}
// For item texts that hold raw bytes, such as item 21's key identifier.
std::string Hex(const std::string &s) {
    return Hex(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// The buffer is sized for the largest digest and then cut to the length EVP_Digest reports; if the
// digest fails, |n| stays 0 and the result is empty.
Bytes Digest(const EVP_MD *md, const Bytes &data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// What `openssl x509` prints about one certificate, read into fields.
struct OpensslView {
    // Only these five keys are filled. A value keeps everything after the first '=' of its line.
    std::map<std::string, std::string> field;  // serial, subject, issuer, notBefore, notAfter
    // The first other non-empty line, which -email prints as an address; it stays empty when the
    // certificate has none.
    std::string firstEmail;
};

// OPENSSL_CONF=/dev/null keeps any local configuration out of the output. RFC2253 prints names
// most specific first, comma-separated and escaped. iso_8601 prints dates that IsoToDigits can
// reduce. stderr is dropped, so an unreadable file gives an empty view.
OpensslView AskOpenssl(const std::string &pemPath) {
    // (-email prints nothing for subjectAltName addresses when -ext is also
    // given, so the key identifier is not asked for here.)
    std::string text = RunCommand(
        "OPENSSL_CONF=/dev/null openssl x509 -in " + ShellQuote(pemPath) +
        " -noout -serial -subject -issuer -dates -nameopt RFC2253 -dateopt iso_8601"
        " -email 2>/dev/null");
    OpensslView v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        // A line without '=' gets the empty key and falls through to the email branch.
        std::string key = eq == std::string::npos ? "" : line.substr(0, eq);
        if (key == "serial" || key == "subject" || key == "issuer" || key == "notBefore" ||
            key == "notAfter") {
            // "subject=CN=a,O=b" stores "CN=a,O=b" under "subject"; the later '=' signs stay in
            // the value.
            v.field[key] = line.substr(eq + 1);
        } else if (v.firstEmail.empty() && !line.empty()) {
            v.firstEmail = line;
        }
    }
    return v;
}

// "2026-12-12 23:25:35Z" -> "20261212232535".
std::string IsoToDigits(const std::string &iso) {
    // Only digits are kept, so '-', ':', the space and the trailing 'Z' all drop, which gives the
    // digit-only form that items 11 and 12 use.
    std::string d;
    for (char c : iso) {
        if (c >= '0' && c <= '9') d += c;
    }
    return d;
}

// openssl prints serials with leading zero digits ("0A1B") while item 2 omits them ("A1B"). An
// empty or all-zero text gives "", matching the serial-zero certificate's empty item.
std::string StripZeros(const std::string &hex) {
    size_t i = hex.find_first_not_of('0');
    return i == std::string::npos ? "" : hex.substr(i);
}

// LastAttribute finds the value of the last |key| attribute in an RFC 2253
// line (the line lists the name in reverse, so that is the name's first),
// undoing the escapes. Empty when absent.
std::string LastAttribute(const std::string &line, const std::string &key) {
    std::vector<std::pair<std::string, std::string>> parts;
    std::string cur;
    // The first pass splits at unescaped ',' and '+' only. An escape pair is copied whole, so an
    // escaped comma stays inside its attribute.
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            cur += c;
            cur += line[++i];
        } else if (c == ',' || c == '+') {
            parts.push_back({cur, ""});
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back({cur, ""});
    std::string found;
    // Every matching attribute overwrites |found|, so the last one in the line wins.
    for (auto &p : parts) {
        size_t eq = p.first.find('=');
        if (eq == std::string::npos || p.first.substr(0, eq) != key) continue;
        std::string raw = p.first.substr(eq + 1);
        std::string value;
        for (size_t i = 0; i < raw.size(); ++i) {
            // "\XX" with two hex digits becomes one byte, which rebuilds UTF-8 that openssl
            // printed escaped: "Caf\C3\A9" gives "Caf" plus the two bytes. Both digits must lie
            // inside the value.
            if (raw[i] == '\\' && i + 2 < raw.size() + 0 && isxdigit(raw[i + 1]) &&
                isxdigit(raw[i + 2])) {
                value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else if (raw[i] == '\\' && i + 1 < raw.size()) {
                // Any other escaped character stands for itself, as in "\," giving ",".
                value += raw[++i];
            } else {
                value += raw[i];
            }
        }
        found = value;
    }
    return found;
}

// Checks the items that `openssl x509` also prints.
void CompareWithOpenssl(EngineCertTest *t, const Bytes &der, const std::string &pemPath) {
    // The item codes are matched against openssl here: 2 serial text, 4 issuer line, 9 subject
    // line, 11 and 12 dates as digits, 17 common name, 19 first address, 21 key identifier bytes.
    OpensslView v = AskOpenssl(pemPath);
    // An empty subject means openssl could not read the file; the assertion returns from this
    // helper before any item comparison runs against empty fields.
    ASSERT_FALSE(v.field["subject"].empty()) << pemPath;
    EXPECT_EQ(t->ItemText(der, 2), StripZeros(v.field["serial"]));
    EXPECT_EQ(t->ItemText(der, 4), v.field["issuer"]);
    EXPECT_EQ(t->ItemText(der, 9), v.field["subject"]);
    EXPECT_EQ(t->ItemText(der, 11), IsoToDigits(v.field["notBefore"]));
    EXPECT_EQ(t->ItemText(der, 12), IsoToDigits(v.field["notAfter"]));
    EXPECT_EQ(t->ItemText(der, 17), LastAttribute(v.field["subject"], "CN"));
    EXPECT_EQ(t->ItemText(der, 19), v.firstEmail);
    EXPECT_EQ(Hex(t->ItemText(der, 21)), SubjectKeyIdHex(der));
}

// ---------------------------------------------------------------------------

struct CertCase {
    const char *name;
    const char *issuer;  // file name of the issuing certificate
    const char *version;
    const char *signatureAlgorithm;
    // The expected signatureDigest code from the decoder; every row expects the same value.
    uint16_t digest;
    // keyType is 1 in the rsaEncryption rows and 2 in the id-ecPublicKey rows; keyBits is the
    // modulus or curve size in bits.
    uint32_t keyType, keyBits;
    const char *keyAlgorithm, *curve;
};

// Self-signed roots name themselves as issuer, so for them the issuer-name and authority-key-id
// checks compare a certificate with its own subject and key identifier.
const CertCase kCerts[] = {
    {"root", "root", "3", "sha256WithRSAEncryption", 3, 1, 2048, "rsaEncryption", ""},
    {"inter", "root", "3", "sha256WithRSAEncryption", 3, 1, 2048, "rsaEncryption", ""},
    {"user-sign", "inter", "3", "sha256WithRSAEncryption", 3, 1, 1024, "rsaEncryption", ""},
    {"user-plain", "inter", "3", "sha256WithRSAEncryption", 3, 1, 1024, "rsaEncryption", ""},
    {"user-many", "inter", "3", "sha256WithRSAEncryption", 3, 1, 2048, "rsaEncryption", ""},
    {"serial-zero", "inter", "3", "sha256WithRSAEncryption", 3, 1, 1024, "rsaEncryption", ""},
    {"ec-root", "ec-root", "3", "ecdsa-with-SHA256", 3, 2, 256, "id-ecPublicKey", "prime256v1"},
    {"ec-user", "ec-root", "3", "ecdsa-with-SHA256", 3, 2, 256, "id-ecPublicKey", "prime256v1"},
    {"ec384-root", "ec384-root", "3", "ecdsa-with-SHA256", 3, 2, 384, "id-ecPublicKey",
     "secp384r1"},
};

TEST_F(EngineCertTest, ItemsAndDecoderAgreeWithOpenssl) {
    const auto &ca = GetTestCa();
    for (const CertCase &c : kCerts) {
        SCOPED_TRACE(c.name);
        Bytes der = ca.Der(c.name);
        Bytes issuerDer = ca.Der(c.issuer);
        CompareWithOpenssl(this, der, ca.Path(std::string(c.name) + ".pem"));
        EXPECT_EQ(ItemText(der, 0), c.version);
        EXPECT_EQ(ItemText(der, 3), c.signatureAlgorithm);
        // The issuer Name of a certificate is the subject Name of its issuer.
        EXPECT_EQ(ItemText(der, 8), ItemText(issuerDer, 10));
        // Item 20 is the tail of the SubjectPublicKeyInfo.
        unsigned char spki[2048];
        uint32_t spkiLen = sizeof spki;
        // pubkey takes no context and returns the whole SubjectPublicKeyInfo DER; |spkiLen| goes
        // in as the capacity and comes back as the length.
        ASSERT_EQ(E().pubkey(der.data(), static_cast<uint32_t>(der.size()), spki, &spkiLen), 0);
        std::string bits = ItemText(der, 20);
        // The strict check keeps the pointer arithmetic below inside |spki| and makes sure the
        // info holds more than the key bits.
        ASSERT_GT(spkiLen, bits.size());
        EXPECT_EQ(Hex(spki + spkiLen - bits.size(), bits.size()), Hex(bits));

        auto r = NewRecord();
        ASSERT_EQ(Decode(E(), der, r.get()), 0);
        // The record holds the encoded version number, 2 for a version 3 certificate, while item 0
        // prints "3".
        EXPECT_EQ(r->version, 2);
        EXPECT_EQ(Hex(r->serial, r->serialLength), Hex(ItemText(der, 1)));
        EXPECT_EQ(r->signatureDigest, c.digest);
        EXPECT_EQ(Hex(r->issuerDer, r->issuerDerLength), Hex(ItemText(der, 8)));
        // issuer[3] carries the issuer's common name, item 5, and issuer[15] the whole RFC 2253
        // line, item 4; subject[3] and subject[14] follow the same layout below.
        EXPECT_STREQ(r->issuer[3], ItemText(der, 5).c_str());
        EXPECT_STREQ(r->issuer[15], ItemText(der, 4).c_str());
        EXPECT_STREQ(r->notBefore, ItemText(der, 11).c_str());
        EXPECT_STREQ(r->notAfter, ItemText(der, 12).c_str());
        EXPECT_STREQ(r->signatureAlgorithm, c.signatureAlgorithm);
        EXPECT_STREQ(r->subject[3], ItemText(der, 17).c_str());
        EXPECT_STREQ(r->subject[14], ItemText(der, 9).c_str());
        EXPECT_EQ(Hex(r->publicKey, r->publicKeyLength), Hex(ItemText(der, 20)));
        EXPECT_EQ(Hex(r->subjectKeyId, r->subjectKeyIdLength), Hex(ItemText(der, 21)));
        // The authority key id names the issuer's subject key id.
        EXPECT_EQ(Hex(r->authorityKeyId, r->authorityKeyIdLength), Hex(ItemText(issuerDer, 21)));
        EXPECT_STREQ(r->text[0], c.keyAlgorithm);
        EXPECT_STREQ(r->text[1], c.curve);
        EXPECT_STREQ(r->text[9], ItemText(der, 2).c_str());
        // The four fingerprints: 0 is SHA-1 of the whole DER, 1 is SHA-256 with its text in
        // fingerprintText[1], 2 is SHA-1 of the issuer Name DER from item 8, and 3 is SHA-1 of the
        // key bits from item 20.
        EXPECT_EQ(Hex(r->fingerprint[0], r->fingerprintLength[0]), Hex(Digest(EVP_sha1(), der)));
        EXPECT_EQ(Hex(r->fingerprint[1], r->fingerprintLength[1]),
                  Hex(Digest(EVP_sha256(), der)));
        EXPECT_STREQ(r->fingerprintText[1], Hex(Digest(EVP_sha256(), der)).c_str());
        std::string issuerName = ItemText(der, 8);
        EXPECT_EQ(Hex(r->fingerprint[2], r->fingerprintLength[2]),
                  Hex(Digest(EVP_sha1(), Bytes(issuerName.begin(), issuerName.end()))));
        std::string keyBits = ItemText(der, 20);
        EXPECT_EQ(Hex(r->fingerprint[3], r->fingerprintLength[3]),
                  Hex(Digest(EVP_sha1(), Bytes(keyBits.begin(), keyBits.end()))));
        EXPECT_EQ(r->keyType, c.keyType);
        EXPECT_EQ(r->keyBits, c.keyBits);
        // Every certificate in the table is expected to carry a validity of 3650 days.
        EXPECT_EQ(r->validityDays, 3650u);
        // Only the first four characters are compared, the year, because the two texts are in
        // different formats.
        EXPECT_EQ(std::string(r->notBeforeText).substr(0, 4), std::string(r->notBefore, 4));
        // The signature algorithm OID comes back as dotted text, the key algorithm OID as DER
        // content bytes, both chosen by key type; the ec384 root also expects the 256-bit ECDSA
        // signature OID.
        EXPECT_STREQ(r->signatureAlgorithmOid,
                     c.keyType == 1 ? "1.2.840.113549.1.1.11" : "1.2.840.10045.4.3.2");
        EXPECT_EQ(Hex(r->publicKeyAlgorithmOid, r->publicKeyAlgorithmOidLength),
                  c.keyType == 1 ? "2A864886F70D010101" : "2A8648CE3D0201");
    }
}

// The authority's user certificate: every field the test authority puts in.
TEST_F(EngineCertTest, DecodesTheAuthorityExtensions) {
    const auto &ca = GetTestCa();
    Bytes der = ca.Der("user-sign");
    auto r = NewRecord();
    ASSERT_EQ(Decode(E(), der, r.get()), 0);
    // The record keeps the serial's content bytes; the text form at text[9] below drops the
    // leading zero digit.
    EXPECT_EQ(Hex(r->serial, r->serialLength), "0A1B");
    EXPECT_STREQ(r->issuer[0], "CN");
    EXPECT_STREQ(r->issuer[1], "QNT Test");
    EXPECT_STREQ(r->issuer[3], "QNT Test Intermediate");
    EXPECT_STREQ(r->issuer[4], "1001");  // authorityCertSerialNumber of the AKI
    EXPECT_EQ(Hex(r->authorityCertSerial, r->authorityCertSerialLength), "1001");
    // Fifteen entries, but only the first fourteen are compared; index 9 holds the address from
    // the subject.
    const char *subject[15] = {"CN", "QNT Test", "Users", "Zhang San", "Beijing", "Haidian",
                               "", "", "", "zhangsan@example.com", "", "", "", "", nullptr};
    for (int i = 0; i < 14; ++i) EXPECT_STREQ(r->subject[i], subject[i]) << "subject " << i;
    EXPECT_EQ(r->keyUsage, 0x3u);  // digitalSignature | nonRepudiation
    // extensionTotal counts every extension in the certificate, while extensionCount below counts
    // only the table entries, which stop at eight.
    EXPECT_EQ(r->extensionTotal, 10u);
    EXPECT_STREQ(r->text[3], "http://127.0.0.1:18080/crl/inter.crl");
    EXPECT_STREQ(r->text[4], "http://127.0.0.1:18081/");
    EXPECT_STREQ(r->text[6], "email:zhangsan@example.com");
    EXPECT_STREQ(r->text[8], "CA:FALSE");
    EXPECT_STREQ(r->text[9], "A1B");
    EXPECT_STREQ(r->text[10], "http://127.0.0.1:18080/crl/inter.crl");
    EXPECT_STREQ(r->text[11], "ocsp://127.0.0.1:18082");
    EXPECT_EQ(r->isCa, 0);
    // All ones stands for no path length constraint in a certificate that is not a CA.
    EXPECT_EQ(r->pathLength, 0xFFFFFFFFu);
    // Ten extensions: the eight that are read first keep their places,
    // basicConstraints fills the last one, keyUsage and subjectAltName drop.
    const char *table[8] = {"551D13", "551D0E", "551D23", "551D1F", "2B06010505070101",
                            "2A811C01C538", "6086480186F84403", "6086480186F84404"};
    // With ten extensions and eight slots, the two listed in the comment above have no entry.
    ASSERT_EQ(r->extensionCount, 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Hex(r->extensionOid[i], r->extensionOidLength[i]), table[i]) << i;
    }
    // Extension values are raw bytes with a separate length, not zero-terminated, so the string is
    // built from that length.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r->extensionValue[6]),
                          r->extensionValueLength[6]),
              "http://127.0.0.1:18080/crl/inter.crl");
    // No extension of the user certificate is marked critical, so no bit of the mask is set.
    EXPECT_EQ(r->criticalMask, 0u);

    // The roots and the intermediate: critical basicConstraints and keyUsage.
    auto inter = NewRecord();
    ASSERT_EQ(Decode(E(), ca.Der("inter"), inter.get()), 0);
    EXPECT_EQ(inter->isCa, 1);
    EXPECT_EQ(inter->pathLength, 0u);
    EXPECT_STREQ(inter->text[8], "CA:TRUE, pathlen:0");
    EXPECT_EQ(inter->keyUsage, (1u << 5) | (1u << 6));  // keyCertSign | cRLSign
    EXPECT_EQ(inter->extensionCount, 4u);
    // The intermediate has four table entries, two of them critical, and the mask has two bits
    // set.
    EXPECT_EQ(inter->criticalMask, 0x3u);
}

TEST_F(EngineCertTest, ExtensionTableKeepsPreferredAndCutsLongValues) {
    const auto &ca = GetTestCa();
    auto r = NewRecord();
    ASSERT_EQ(Decode(E(), ca.Der("user-many"), r.get()), 0);
    // Eleven extensions in the certificate, yet the table below still holds only eight.
    EXPECT_EQ(r->extensionTotal, 11u);
    ASSERT_EQ(r->extensionCount, 8u);
    // bc, ku (the first two others), then the six read by the library;
    // extendedKeyUsage, subjectAltName and the policies drop out.
    const char *table[8] = {"551D13", "551D0F", "551D0E", "551D23", "551D1F",
                            "2B06010505070101", "6086480186F82C02", "2A811C01C538"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Hex(r->extensionOid[i], r->extensionOidLength[i]), table[i]) << i;
    }
    // The long value is cut to exactly 1024 bytes; only its first 16 bytes are checked against the
    // known text.
    EXPECT_EQ(r->extensionValueLength[6], 1024u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(r->extensionValue[6]), 16),
              "long-value-0001;");
    EXPECT_STREQ(r->text[2], "clientAuth,emailProtection");
    EXPECT_STREQ(r->text[6], "email:many@example.com, DNS:many.example.com");
    EXPECT_STREQ(r->text[7], "1.2.156.1.8888.1.1,1.2.156.1.8888.1.2");
    EXPECT_EQ(r->keyUsage, 0x1u | 0x4u);  // digitalSignature | keyEncipherment
}

// Names in BMPString and T61String come out as UTF-8, and long texts are
// cut before a character that would not fit.
TEST_F(EngineCertTest, NamesConvertToUtf8AndCutAtCharacterBoundary) {
    qnt::test::ScratchDir dir;
    std::string street = "a";
    // One ASCII byte followed by 100 three-byte UTF-8 characters makes 301 bytes, more than the
    // 255-byte field can hold.
    for (int i = 0; i < 100; ++i) street += "\xE5\xBC\xA0";  // 张
    // The dn section stays empty because -subj supplies the names. string_mask=default is what
    // lets openssl choose the string types the assertions below look for; the ext section makes
    // the certificate a CA.
    dir.Write("req.cnf", std::string("[req]\ndistinguished_name=dn\nstring_mask=default\n"
                                     "[dn]\n[ext]\nbasicConstraints=CA:TRUE\n"));
    int status = 0;
    // Builds a self-signed P-256 certificate in the scratch directory, then writes a DER copy for
    // the engine; any failed step leaves a non-zero status.
    RunCommand("cd " + ShellQuote(dir.path()) +
                   " && OPENSSL_CONF=/dev/null openssl req -x509 -new -newkey ec"
                   " -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem"
                   " -config req.cnf -extensions ext -days 30 -utf8 -subj " +
                   ShellQuote("/CN=\xE5\xBC\xA0\xE4\xB8\x89/O=Caf\xC3\xA9/street=" + street) +
                   " 2>/dev/null && openssl x509 -in c.pem -outform DER -out c.der",
               &status);
    ASSERT_EQ(status, 0);
    Bytes der = dir.Read("c.der");
    // The subject's types really are BMPString (CN) and T61String (O).
    std::string parsed = RunCommand("openssl asn1parse -inform DER -in " +
                                    ShellQuote(dir.path() + "/c.der"));
    // These checks guard the test's premise: without BMPString and T61String in the subject, the
    // conversions below would prove nothing.
    ASSERT_NE(parsed.find("BMPSTRING"), std::string::npos);
    ASSERT_NE(parsed.find("T61STRING"), std::string::npos);

    EXPECT_EQ(ItemText(der, 17), "\xE5\xBC\xA0\xE4\xB8\x89");
    EXPECT_EQ(ItemText(der, 13), "Caf\xC3\xA9");
    CompareWithOpenssl(this, der, dir.path() + "/c.pem");
    // The 0x5A fill makes a text that lacks its terminating zero run into visible filler, so the
    // string checks below would fail.
    auto r = NewRecord(0x5A);
    ASSERT_EQ(Decode(E(), der, r.get()), 0);
    EXPECT_STREQ(r->subject[1], "Caf\xC3\xA9");
    // 1 + 84 * 3 = 253 bytes fit in 255; the 85th character would not.
    EXPECT_EQ(std::string(r->subject[6]), street.substr(0, 253));
}

TEST_F(EngineCertTest, ItemCodesCapacityAndClosedContext) {
    Bytes der = GetTestCa().Der("user-sign");
    std::string out;
    // Codes 0 to 21 all succeed on this certificate; 22 and the largest code must fail.
    for (uint16_t code = 0; code <= 21; ++code) EXPECT_EQ(Item(der, code, &out), 0) << code;
    EXPECT_NE(Item(der, 22, &out), 0);
    EXPECT_NE(Item(der, 0xFFFF, &out), 0);

    // Capacity counts the terminating zero; nothing is written past it.
    std::string cn = ItemText(der, 17);
    unsigned char buf[64];
    // First the exact capacity, text plus terminating zero, then one byte less, which must fail.
    for (uint16_t cap : {static_cast<uint16_t>(cn.size() + 1), static_cast<uint16_t>(cn.size())}) {
        std::memset(buf, 0xEE, sizeof buf);
        uint16_t len = cap;
        int rc = E().item(E().ctx, der.data(), static_cast<uint16_t>(der.size()), 17, buf, &len);
        if (cap == cn.size() + 1) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(len, cn.size());
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buf)), cn);
        } else {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(len, cap);  // unchanged
        }
        // No byte past the capacity may change; in the exact case the last byte inside it holds
        // the terminating zero.
        for (size_t i = cap; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
    }
    uint16_t len = sizeof buf;
    // A null output buffer and a null certificate must both fail instead of crashing.
    EXPECT_NE(E().item(E().ctx, der.data(), static_cast<uint16_t>(der.size()), 17, nullptr, &len),
              0);
    EXPECT_NE(E().item(E().ctx, nullptr, 10, 17, buf, &len), 0);

    // A context that was cleared fails every call that takes one.
    CryptCtx other = 0;
    ASSERT_EQ(E().init(&other, 0), 0);
    // The copy keeps the handle's old value, because clear zeroes |other| through the pointer.
    CryptCtx stale = other;
    ASSERT_EQ(E().clear(&other), 0);
    EXPECT_EQ(other, 0u);
    len = sizeof buf;
    EXPECT_NE(E().item(stale, der.data(), static_cast<uint16_t>(der.size()), 17, buf, &len), 0);
    EXPECT_NE(E().item(0, der.data(), static_cast<uint16_t>(der.size()), 17, buf, &len), 0);
    CryptCtx live = E().ctx;
    // The shared context is swapped for the stale one only around Decode and restored right after.
    // Only EXPECT checks sit in between, so a failure cannot skip the restore and leave later
    // tests with a dead context.
    E().ctx = stale;
    auto r = NewRecord();
    EXPECT_NE(Decode(E(), der, r.get()), 0);
    E().ctx = live;
    Bytes inter = GetTestCa().Der("inter");
    EXPECT_NE(E().verify(stale, der.data(), static_cast<uint16_t>(der.size()), inter.data(),
                         static_cast<uint16_t>(inter.size())),
              0);
}

// Anything but one whole DER certificate fails and leaves the record as it was.
TEST_F(EngineCertTest, MalformedInputFailsWithOutputsUntouched) {
    Bytes good = GetTestCa().Der("user-sign");
    Bytes trailing = good;
    // One extra byte after a whole certificate must also be refused, not ignored.
    trailing.push_back(0x00);
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes header(good.begin(), good.begin() + 4);
    Bytes garbage(300, 0x41);
    Bytes wrongTag = good;
    // 0x31 replaces the leading SEQUENCE tag 0x30 with the SET tag.
    wrongTag[0] = 0x31;
    Bytes badLength = good;
    // Flipping one bit in the fourth header byte makes the header no longer match the data that
    // follows.
    badLength[3] ^= 0x01;
    const std::pair<const char *, Bytes> cases[] = {
        {"trailing byte", trailing}, {"truncated", truncated}, {"header only", header},
        {"garbage", garbage},        {"wrong tag", wrongTag},  {"bad length", badLength},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        auto r = NewRecord(0xA5);
        EXPECT_NE(Decode(E(), c.second, r.get()), 0);
        auto untouched = NewRecord(0xA5);
        // The whole record, padding included, must still equal a fresh 0xA5 record, so a failed
        // decode writes no output at all, not even partly.
        EXPECT_EQ(std::memcmp(r.get(), untouched.get(), sizeof(CertRecord)), 0);
        std::string out;
        EXPECT_NE(Item(c.second, 17, &out), 0);
    }
    // A good certificate after the bad ones still decodes (no stale cache).
    auto r = NewRecord();
    // A good certificate decoded after the failures must still succeed.
    EXPECT_EQ(Decode(E(), good, r.get()), 0);
    // Every output may be null.
    EXPECT_EQ(E().decode(E().ctx, good.data(), static_cast<uint16_t>(good.size()),
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr),
              0);
}

TEST_F(EngineCertTest, SerialText) {
    // Leading zero bytes and a leading zero digit are both dropped, so {0x00, 0x0A, 0x1B} gives
    // "A1B"; a single zero byte and no bytes both give "".
    const std::pair<Bytes, const char *> cases[] = {
        {{0x00, 0x0A, 0x1B}, "A1B"}, {{0x00}, ""},           {{}, ""},
        {{0x10, 0x00}, "1000"},      {{0xFF, 0x01}, "FF01"}, {{0x00, 0x00, 0x05}, "5"},
    };
    for (const auto &c : cases) {
        char out[16];
        // The 0x7F fill makes a missing terminating zero show up in the comparison.
        std::memset(out, 0x7F, sizeof out);
        ASSERT_EQ(E().int2char(c.first.data(), static_cast<uint16_t>(c.first.size()), out), 0);
        EXPECT_STREQ(out, c.second);
    }
    EXPECT_NE(E().int2char(nullptr, 3, nullptr), 0);
    // The serial-zero certificate's serial is one zero byte: an empty text.
    EXPECT_EQ(ItemText(GetTestCa().Der("serial-zero"), 2), "");
    // Item 1 is the serial's raw content bytes, here one zero byte.
    EXPECT_EQ(Hex(ItemText(GetTestCa().Der("serial-zero"), 1)), "00");
}

TEST_F(EngineCertTest, VerifiesAgainstTheIssuerKey) {
    const auto &ca = GetTestCa();
    const struct {
        const char *cert, *issuer;
        bool valid;
    } cases[] = {
        {"root", "root", true},         {"inter", "root", true},
        {"user-sign", "inter", true},   {"ec-user", "ec-root", true},
        {"ec384-root", "ec384-root", true},
        {"user-sign", "root", false},   {"inter", "inter", false},
        {"ec-user", "ec384-root", false}, {"ec-user", "inter", false},
    };
    for (const auto &c : cases) {
        Bytes cert = ca.Der(c.cert);
        Bytes issuer = ca.Der(c.issuer);
        int rc = E().verify(E().ctx, cert.data(), static_cast<uint16_t>(cert.size()),
                            issuer.data(), static_cast<uint16_t>(issuer.size()));
        EXPECT_EQ(rc == 0, c.valid) << c.cert << " by " << c.issuer;
    }
    // A changed signature byte fails.
    Bytes cert = ca.Der("user-sign");
    // The signature is the last field of the certificate, so a byte five from the end lies inside
    // it.
    cert[cert.size() - 5] ^= 0x01;
    Bytes issuer = ca.Der("inter");
    EXPECT_NE(E().verify(E().ctx, cert.data(), static_cast<uint16_t>(cert.size()), issuer.data(),
                         static_cast<uint16_t>(issuer.size())),
              0);
    // A ten-byte issuer is not a whole certificate and must make the check fail.
    EXPECT_NE(E().verify(E().ctx, issuer.data(), static_cast<uint16_t>(issuer.size()),
                         issuer.data(), 10),
              0);
}

TEST_F(EngineCertTest, PublicKeyInfoMatchesOpenssl) {
    const auto &ca = GetTestCa();
    qnt::test::ScratchDir dir;
    for (const char *name : {"user-sign", "ec-user"}) {
        int status = 0;
        // openssl extracts the key and writes it out as SubjectPublicKeyInfo DER, the form the
        // engine returns.
        RunCommand("openssl x509 -in " + ShellQuote(ca.Path(std::string(name) + ".pem")) +
                       " -noout -pubkey | openssl pkey -pubin -outform DER -out " +
                       ShellQuote(dir.path() + "/pub.der"),
                   &status);
        ASSERT_EQ(status, 0);
        Bytes expected = dir.Read("pub.der");
        Bytes der = ca.Der(name);
        // The buffer is eight bytes larger than needed and filled with 0xEE, so the result must
        // come from |len|, not from the buffer size.
        Bytes out(expected.size() + 8, 0xEE);
        uint32_t len = static_cast<uint32_t>(out.size());
        ASSERT_EQ(E().pubkey(der.data(), static_cast<uint32_t>(der.size()), out.data(), &len), 0);
        EXPECT_EQ(Hex(out.data(), len), Hex(expected));
        // One byte short of the key fails and writes nothing.
        std::fill(out.begin(), out.end(), 0xEE);
        // One byte short of the key's size: the call must fail, leave |len| unchanged and leave
        // the buffer untouched.
        len = static_cast<uint32_t>(expected.size() - 1);
        EXPECT_NE(E().pubkey(der.data(), static_cast<uint32_t>(der.size()), out.data(), &len), 0);
        EXPECT_EQ(len, expected.size() - 1);
        EXPECT_EQ(out[0], 0xEE);
    }
}

// Every root of the system's CA bundle goes through the decoder and the
// item reader, compared with `openssl x509`, and verifies its own signature.
TEST_F(EngineCertTest, SystemRootsDecode) {
    const char *bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(bundle, "r"), BIO_free);
    // Systems without this bundle skip the test rather than fail it.
    if (!in) GTEST_SKIP() << "no CA bundle at " << bundle;
    qnt::test::ScratchDir dir;
    int count = 0;
    while (X509 *x = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
        unsigned char *p = nullptr;
        // i2d_X509 allocates the buffer itself, which is why it is released with OPENSSL_free once
        // the bytes are copied.
        int n = i2d_X509(x, &p);
        Bytes der(p, p + n);
        OPENSSL_free(p);
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file((dir.path() + "/c.pem").c_str(), "w"),
                                                     BIO_free);
        PEM_write_bio_X509(out.get(), x);
        // Closing the file here flushes it before openssl reads c.pem; each certificate overwrites
        // the previous one.
        out.reset();
        // Worked out before X509_free, since the names belong to |x|.
        bool selfIssued = X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0;
        X509_free(x);
        ++count;
        SCOPED_TRACE("certificate " + std::to_string(count) + ": " + ItemText(der, 9));
        CompareWithOpenssl(this, der, dir.path() + "/c.pem");
        auto r = NewRecord();
        ASSERT_EQ(Decode(E(), der, r.get()), 0);
        EXPECT_STREQ(r->subject[14], ItemText(der, 9).c_str());
        EXPECT_STREQ(r->text[9], ItemText(der, 2).c_str());
        // Only self-issued roots are checked against their own key; cross-signed entries would
        // need an issuer that is not at hand.
        if (selfIssued) {
            EXPECT_EQ(E().verify(E().ctx, der.data(), static_cast<uint16_t>(der.size()),
                                 der.data(), static_cast<uint16_t>(der.size())),
                      0);
        }
    }
    // More than 100 certificates shows the bundle was read through to its end, not cut short by a
    // parse failure.
    EXPECT_GT(count, 100);
}

}  // namespace
