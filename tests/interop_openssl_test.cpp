// interop_openssl_test.cpp - the crypto exports against the openssl command
// line as the other party: signatures both ways (RSA and EC, every
// algorithm number), envelopes both ways, digests, and the certificate
// items against what `openssl x509` prints for the test authority.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/session.h"
#include "qnt.h"
#include "support/test_ca.h"

namespace {

using qnt::test::GetTestCa;
using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;
using Bytes = std::vector<unsigned char>;

// openssl digest names of the algorithm numbers 1 to 7.
const std::map<unsigned short, std::string> kDigestNames = {
    {1, "md5"}, {2, "sha224"}, {3, "sha256"}, {4, "sha384"},
    {5, "sha1"}, {6, "sha1"}, {7, "sha512"}};

// Byte i is (i * 31 + 7) mod 256, so i=0 gives 7, i=1 gives 38 and i=9 gives 30. The data is
// fixed, so the library and openssl read the same bytes.
Bytes SampleData(size_t size) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
    return data;
}

// Lower-case hex, high nibble first, so 0xAB becomes "ab". This matches the digest text that
// openssl dgst -r prints.
std::string Hex(const Bytes &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Runs |command| in |dir|; the exit status is returned, output goes to |out|.
int Shell(const ScratchDir &dir, const std::string &command, std::string *out = nullptr) {
    // The command runs after a cd joined with &&, so it never runs in the wrong directory. 2>&1
    // puts openssl's error text in |out|, where failing expectations print it.
    int status = -1;
    std::string text = RunCommand("cd " + ShellQuote(dir.path()) + " && " + command + " 2>&1",
                                  &status);
    if (out != nullptr) *out = text;
    return status;
}

// The environment is set up once for the whole suite. Each test gets its own scratch directory,
// and TearDown drops the loaded key so no test signs or decrypts with a key left by another.
class Interop : public ::testing::Test {
  protected:
    // The built modules are selected before QNT_InitEnvironment runs, and the test authority must
    // load first because every test reads its files.
    static void SetUpTestSuite() {
        qnt::test::UseBuiltModules();
        ASSERT_TRUE(GetTestCa().ok());
        ASSERT_EQ(QNT_InitEnvironment(), 0);
    }
    static void TearDownTestSuite() {
        qnt::ClearLoadedKey();
        QNT_ClearEnvironment();
    }
    void TearDown() override { qnt::ClearLoadedKey(); }

    // Loads |name|'s PKCS#8 key as the session's software key.
    static void LoadKey(const std::string &name) {
        // KeyDer gives the named key in PKCS#8 DER, which becomes the session's key for the sign
        // and envelope calls that follow.
        Bytes key = GetTestCa().KeyDer(name);
        ASSERT_TRUE(qnt::SetLoadedPrivateKey(key.data(), key.size()));
    }

    const qnt::test::TestCa &ca_ = GetTestCa();
    ScratchDir dir_;
};

// ---- signatures ---------------------------------------------------------

struct Signer {
    const char *name;
    bool deterministic;    // RSA PKCS#1 v1.5: same bytes as openssl makes
    const char *typedKey;  // the key file in its type's own DER form
};
// One RSA signer and one EC signer. EC signatures are randomized, so for ec-user only openssl's
// verification is checked, not the bytes.
const Signer kSigners[] = {{"user-sign", true, "user-sign.rsa.der"},
                           {"ec-user", false, "ec-user.sec1.der"}};

TEST_F(Interop, SignDataVerifiesWithOpensslForEveryAlgorithm) {
    Bytes data = SampleData(1000);
    dir_.Write("data", data);
    for (const Signer &signer : kSigners) {
        LoadKey(signer.name);
        std::string pub = std::string(signer.name) + ".pub";
        // The public key is pulled from the signer's certificate with openssl, so verification
        // does not use the library's own reading of the certificate.
        ASSERT_EQ(Shell(dir_, "openssl x509 -pubkey -noout -in " +
                                ShellQuote(ca_.Path(std::string(signer.name) + ".pem")) + " > " +
                                pub),
                  0);
        // Algorithms 5 and 6 both map to sha1, so SHA-1 is tried twice under different numbers.
        for (const auto &[alg, md] : kDigestNames) {
            SCOPED_TRACE(std::string(signer.name) + " algorithm " + std::to_string(alg));
            // The buffer starts at the largest size a signature can have and is cut to sigLen
            // before it is written out.
            Bytes sig(QNT_SIGNATURE_MAX);
            unsigned int sigLen = 0;
            ASSERT_EQ(QNT_SignData(data.data(), static_cast<unsigned>(data.size()), alg,
                                   sig.data(), &sigLen),
                      0);
            ASSERT_GT(sigLen, 0u);
            ASSERT_LE(sigLen, QNT_SIGNATURE_MAX);
            sig.resize(sigLen);
            dir_.Write("sig", sig);
            std::string out;
            EXPECT_EQ(Shell(dir_, "openssl dgst -" + md + " -verify " + pub + " -signature sig data",
                          &out),
                      0)
                << out;
            // PKCS#1 v1.5 RSA signing has no random part, so openssl's signature over the same
            // data must match byte for byte.
            if (signer.deterministic) {
                EXPECT_EQ(Shell(dir_, "openssl dgst -" + md + " -sign " +
                                        ShellQuote(ca_.Path(std::string(signer.name) +
                                                            ".key.pem")) +
                                        " -out expected data"),
                          0);
                EXPECT_EQ(sig, dir_.Read("expected"));
            }
        }
        // The loaded key may also be PKCS#1 (RSA) or SEC 1 (EC) DER.
        Bytes typed = ca_.File(signer.typedKey);
        // The PKCS#1 or SEC 1 key replaces the PKCS#8 one; algorithm 3 is sha256 in kDigestNames,
        // which is why openssl verifies with -sha256.
        ASSERT_TRUE(qnt::SetLoadedPrivateKey(typed.data(), typed.size()));
        Bytes sig(QNT_SIGNATURE_MAX);
        unsigned int sigLen = 0;
        ASSERT_EQ(QNT_SignData(data.data(), static_cast<unsigned>(data.size()), 3, sig.data(),
                               &sigLen),
                  0);
        sig.resize(sigLen);
        dir_.Write("sig", sig);
        EXPECT_EQ(Shell(dir_, "openssl dgst -sha256 -verify " + pub + " -signature sig data"), 0)
            << signer.typedKey;
    }
}

TEST_F(Interop, OpensslSignaturesVerifyAndAlteredOnesDoNot) {
    Bytes data = SampleData(777);
    dir_.Write("data", data);
    for (const Signer &signer : kSigners) {
        std::string cert = ca_.B64(signer.name);
        for (const auto &[alg, md] : kDigestNames) {
            SCOPED_TRACE(std::string(signer.name) + " algorithm " + std::to_string(alg));
            ASSERT_EQ(Shell(dir_, "openssl dgst -" + md + " -sign " +
                                    ShellQuote(ca_.Path(std::string(signer.name) + ".key.pem")) +
                                    " -out sig data"),
                      0);
            // Openssl signs and the library verifies against the signer's base64 certificate.
            Bytes sig = dir_.Read("sig");
            ASSERT_FALSE(sig.empty());
            // The certificate length is cast to unsigned short, so the base64 text must stay under
            // 65536 characters.
            auto verify = [&](const Bytes &d, const Bytes &s, unsigned short a) {
                return QNT_VerifySignData(d.data(), static_cast<unsigned>(d.size()), a,
                                          s.data(), static_cast<unsigned>(s.size()),
                                          cert.c_str(), static_cast<unsigned short>(cert.size()));
            };
            EXPECT_EQ(verify(data, sig, alg), 0);
            Bytes alteredData = data;
            // Byte 100 is inside the 777-byte sample. Flipping one bit there, or one bit in the
            // middle of the signature, must make verification fail.
            alteredData[100] ^= 1;
            EXPECT_EQ(verify(alteredData, sig, alg), QNT_E_BAD_SIGNATURE);
            Bytes alteredSig = sig;
            alteredSig[sig.size() / 2] ^= 0x10;
            EXPECT_EQ(verify(data, alteredSig, alg), QNT_E_BAD_SIGNATURE);
            // The algorithm number decides the digest: every number naming
            // another digest refuses the signature.
            for (const auto &[otherAlg, otherMd] : kDigestNames) {
                // Algorithms 5 and 6 both use sha1, so neither one is tried against the other.
                if (otherMd != md) {
                    EXPECT_EQ(verify(data, sig, otherAlg), QNT_E_BAD_SIGNATURE) << otherMd;
                }
            }
        }
    }
    // Another signer's certificate does not verify the signature.
    std::string other = ca_.B64("user-enc");
    // std::map walks its keys in ascending order, so the last file written is algorithm 7 (sha512)
    // from the last signer, ec-user. That is why 7 is passed.
    Bytes sig = dir_.Read("sig");  // the last one: ec-user, SHA-512
    EXPECT_NE(QNT_VerifySignData(data.data(), static_cast<unsigned>(data.size()), 7, sig.data(),
                                 static_cast<unsigned>(sig.size()), other.c_str(),
                                 static_cast<unsigned short>(other.size())),
              0);
}

// ---- envelopes ----------------------------------------------------------

TEST_F(Interop, EnvelopesOpenWithOpensslCms) {
    // RSA recipients get key transport, EC recipients key agreement.
    for (const char *recipient : {"user-enc", "ec-user"}) {
        // Sizes run from 1 byte to 70000. Each envelope must be longer than its data and stay
        // within QNT_ENVELOPE_OVERHEAD, and openssl cms must return the original bytes.
        std::string cert = ca_.B64(recipient);
        std::string key = ShellQuote(ca_.Path(std::string(recipient) + ".key.pem"));
        for (size_t size : {1u, 16u, 1000u, 70000u}) {
            SCOPED_TRACE(std::string(recipient) + " " + std::to_string(size));
            Bytes data = SampleData(size);
            Bytes env(size + QNT_ENVELOPE_OVERHEAD);
            unsigned int envLen = 0;
            ASSERT_EQ(QNT_Envelope(1, data.data(), static_cast<unsigned>(size), env.data(),
                                   &envLen, cert.c_str(), static_cast<unsigned short>(cert.size())),
                      0);
            ASSERT_GT(envLen, size);
            ASSERT_LE(envLen, size + QNT_ENVELOPE_OVERHEAD);
            env.resize(envLen);
            dir_.Write("env", env);
            std::string out;
            ASSERT_EQ(Shell(dir_, "openssl cms -decrypt -inform DER -in env -inkey " + key +
                                      " -out plain",
                            &out),
                      0)
                << out;
            EXPECT_EQ(dir_.Read("plain"), data);
        }
        // The content cipher is AES-256-CBC.
        std::string out;
        // After the loop, env holds the 70000-byte envelope; its printed structure must name
        // aes-256-cbc, and for the RSA recipient also a subjectKeyIdentifier.
        ASSERT_EQ(Shell(dir_, "openssl cms -cmsout -print -inform DER -in env", &out), 0);
        EXPECT_NE(out.find("aes-256-cbc"), std::string::npos) << out;
        if (std::string(recipient) == "user-enc") {
            EXPECT_NE(out.find("subjectKeyIdentifier"), std::string::npos) << out;
        }
    }
}

// Openssl encrypts for user-enc with each cipher option, and the library opens the result with the
// loaded key in two ways: QNT_Envelope mode 2, and session key extraction followed by
// QNT_DecryptDataEx.
TEST_F(Interop, OpensslEnvelopesOpenWithTheLoadedKey) {
    LoadKey("user-enc");
    std::string certB64 = ca_.B64("user-enc");
    std::string certPem = ShellQuote(ca_.Path("user-enc.pem"));
    Bytes data = SampleData(5000);
    dir_.Write("data", data);
    struct Case {
        const char *options;
        const char *cipherName;
        unsigned keyLength;
    };
    // -keyid makes openssl name the recipient by subject key identifier instead of issuer and
    // serial, so both ways of naming the recipient are covered.
    for (const Case &c : {Case{"-aes256", "AES-256-CBC", 32}, Case{"-aes128", "AES-128-CBC", 16},
                          Case{"-aes192", "AES-192-CBC", 24}, Case{"-des3", "DES-EDE3-CBC", 24},
                          Case{"-aes256 -keyid", "AES-256-CBC", 32}}) {
        SCOPED_TRACE(c.options);
        std::string out;
        ASSERT_EQ(Shell(dir_,
                      std::string("openssl cms -encrypt -binary -outform DER ") + c.options +
                          " -in data -out env " + certPem,
                      &out),
                  0)
            << out;
        Bytes env = dir_.Read("env");
        // The plaintext is shorter than its envelope, so a buffer of the envelope's size is
        // enough; it is then cut to plainLen.
        Bytes plain(env.size());
        unsigned int plainLen = 0;
        ASSERT_EQ(QNT_Envelope(2, env.data(), static_cast<unsigned>(env.size()), plain.data(),
                               &plainLen, certB64.c_str(),
                               static_cast<unsigned short>(certB64.size())),
                  0);
        plain.resize(plainLen);
        EXPECT_EQ(plain, data);

        // The session key route opens the same envelope.
        Bytes sessionKey(64);
        unsigned int keyLen = 0;
        char cipher[64] = {};
        // Arguments in order: envelope, its length, key buffer, key length out, cipher name buffer
        // with its size, then the key buffer's size. keyLen and the name must match the option,
        // for example 24 bytes and DES-EDE3-CBC for -des3.
        ASSERT_EQ(QNT_GetSessionKeyFromEnv(env.data(), static_cast<unsigned>(env.size()),
                                           sessionKey.data(), &keyLen, cipher, sizeof cipher,
                                           static_cast<unsigned>(sessionKey.size())),
                  0);
        EXPECT_EQ(keyLen, c.keyLength);
        EXPECT_STREQ(cipher, c.cipherName);
        Bytes again(env.size());
        unsigned int againLen = 0;
        ASSERT_EQ(QNT_DecryptDataEx(env.data(), static_cast<unsigned>(env.size()), again.data(),
                                    &againLen, sessionKey.data(), keyLen,
                                    static_cast<unsigned>(again.size())),
                  0);
        again.resize(againLen);
        EXPECT_EQ(again, data);
    }
    // An EC recipient (key agreement) opens with its loaded key too.
    LoadKey("ec-user");
    // An EC recipient takes the key-agreement path; ec-user's key was loaded just above.
    ASSERT_EQ(Shell(dir_, "openssl cms -encrypt -binary -outform DER -aes256 -in data -out ec-env " +
                              ShellQuote(ca_.Path("ec-user.pem"))),
              0);
    Bytes ecEnv = dir_.Read("ec-env");
    Bytes ecPlain(ecEnv.size());
    unsigned int ecPlainLen = 0;
    std::string ecCert = ca_.B64("ec-user");
    ASSERT_EQ(QNT_Envelope(2, ecEnv.data(), static_cast<unsigned>(ecEnv.size()), ecPlain.data(),
                           &ecPlainLen, ecCert.c_str(), static_cast<unsigned short>(ecCert.size())),
              0);
    ecPlain.resize(ecPlainLen);
    EXPECT_EQ(ecPlain, data);

    // A key that is not the recipient's opens nothing.
    LoadKey("user-sign");
    // env still holds the last envelope from the loop, the -aes256 -keyid one for user-enc. The
    // user-sign key is loaded, so opening it must fail.
    Bytes env = dir_.Read("env");
    Bytes plain(env.size());
    unsigned int plainLen = 0;
    EXPECT_NE(QNT_Envelope(2, env.data(), static_cast<unsigned>(env.size()), plain.data(),
                           &plainLen, certB64.c_str(), static_cast<unsigned short>(certB64.size())),
              0);
}

// ---- digests ------------------------------------------------------------

TEST_F(Interop, DigestsMatchOpensslDgst) {
    // Size 0 passes a one-byte dummy as the data pointer, because an empty vector's data() may be
    // null.
    for (size_t size : {0u, 3u, 64u, 100000u}) {
        Bytes data = SampleData(size);
        dir_.Write("data", data);
        for (const auto &[alg, md] : kDigestNames) {
            SCOPED_TRACE(md + " of " + std::to_string(size));
            unsigned char digest[QNT_DIGEST_MAX];
            unsigned int digestLen = 0;
            unsigned char dummy = 0;
            ASSERT_EQ(QNT_Digest(size ? data.data() : &dummy, static_cast<unsigned>(size), alg,
                                 digest, &digestLen),
                      0);
            std::string out;
            // openssl dgst -r prints the hex digest, a space and then the file name, so only the
            // text before the first space is compared.
            ASSERT_EQ(Shell(dir_, "openssl dgst -" + md + " -r data", &out), 0);
            EXPECT_EQ(Hex(Bytes(digest, digest + digestLen)), out.substr(0, out.find(' ')));
        }
    }
    unsigned char digest[QNT_DIGEST_MAX];
    unsigned int digestLen = 0;
    // 0 and 8 lie just outside the range 1 to 7, and 0xFFFF is the largest number; all must give
    // QNT_E_ALGORITHM.
    for (unsigned short bad : {0, 8, 0xFFFF})
        EXPECT_EQ(QNT_Digest(digest, 1, bad, digest, &digestLen), QNT_E_ALGORITHM) << bad;
}

// ---- certificate items ----------------------------------------------------

// "key=value" lines of an openssl print, keyed by the text before '='.
std::map<std::string, std::string> KeyValues(const std::string &text) {
    // Lines without '=' are skipped. Spaces around the key and before the value are trimmed, so "
    // commonName = X" gives commonName -> "X". Only the first line with a given key is kept.
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            size_t k0 = line.find_first_not_of(' ');
            std::string key = line.substr(k0, eq - k0);
            while (!key.empty() && key.back() == ' ') key.pop_back();
            size_t v0 = line.find_first_not_of(' ', eq + 1);
            std::string value = v0 == std::string::npos ? "" : line.substr(v0);
            if (!out.count(key)) out[key] = value;
        }
        start = end + 1;
    }
    return out;
}

// The INTEGER's DER content bytes (sign byte included), as certificates carry them.
Bytes IntegerContent(const ASN1_INTEGER *value) {
    // The DER header is a tag byte and a length byte, plus the further length bytes when that
    // byte's top bit is set. A 9-byte INTEGER has a 2-byte header, and a 200-byte one (02 81 C8)
    // has 3. Anything shorter than two bytes, including a failed encode, gives an empty result.
    unsigned char *der = nullptr;
    int len = i2d_ASN1_INTEGER(value, &der);
    Bytes whole(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    if (whole.size() < 2) return {};
    size_t header = 2 + ((whole[1] & 0x80) ? (whole[1] & 0x7F) : 0);
    return Bytes(whole.begin() + static_cast<long>(std::min(header, whole.size())), whole.end());
}

// Unlike IntegerContent, the whole DER encoding of the name is returned, SEQUENCE header included;
// a failed encode gives an empty result.
Bytes NameDer(X509_NAME *name) {
    unsigned char *der = nullptr;
    int len = i2d_X509_NAME(name, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// Each certificate's items are checked three ways: against openssl's RFC 2253 print, against its
// multiline print and text dump, and against OpenSSL's parse of the same DER.
TEST_F(Interop, CertificateItemsMatchOpensslX509) {
    for (const char *name : {"root", "inter", "user-sign", "user-plain", "user-fallback",
                             "serial-zero", "ec-root", "ec-user", "ec384-root"}) {
        SCOPED_TRACE(name);
        std::string b64 = ca_.B64(name);
        std::string pem = ShellQuote(ca_.Path(std::string(name) + ".pem"));
        auto item = [&](unsigned short code) {
            unsigned char value[QNT_CERT_ITEM_SIZE];
            unsigned short len = 0;
            int rc = QNT_GetCertDetail(b64.c_str(), static_cast<unsigned short>(b64.size()), code,
                                       value, &len);
            EXPECT_EQ(rc, 0) << "item " << code;
            if (rc != 0) return std::string("<failed>");
            // Every item must be followed by a zero byte inside the buffer, not just have the
            // reported length.
            EXPECT_EQ(value[len], 0) << "item " << code << " is not terminated";
            return std::string(reinterpret_cast<char *>(value), len);
        };
        auto bytes = [](const std::string &s) { return Bytes(s.begin(), s.end()); };

        std::string out;
        ASSERT_EQ(Shell(dir_,
                      "openssl x509 -noout -in " + pem +
                          " -serial -startdate -enddate -nameopt RFC2253 -issuer -subject",
                      &out),
                  0);
        auto kv = KeyValues(out);
        std::string serial = kv["serial"];
        // Leading zeros are dropped before comparing, so a serial printed as "0" becomes "", which
        // is what serial-zero's item 2 is expected to give.
        serial.erase(0, serial.find_first_not_of('0'));
        EXPECT_EQ(item(2), serial);
        EXPECT_EQ(item(4), kv["issuer"]);
        EXPECT_EQ(item(9), kv["subject"]);
        EXPECT_EQ(item(11), qnt::test::OpensslTimeTo14(kv["notBefore"]));
        EXPECT_EQ(item(12), qnt::test::OpensslTimeTo14(kv["notAfter"]));

        // Name fields (first of each type, multiline print with long names),
        // then the full text print.
        ASSERT_EQ(Shell(dir_, "openssl x509 -noout -in " + pem +
                                  " -nameopt multiline,-esc_msb,utf8 -issuer -subject -text",
                        &out),
                  0);
        // The print holds the issuer lines, then the subject lines, then the text dump; it is cut
        // at "\nsubject=" and "\nCertificate:". Because KeyValues keeps the first line of each
        // key, each name item is the first field of its type.
        size_t subjectAt = out.find("\nsubject=");
        size_t textAt = out.find("\nCertificate:");
        ASSERT_TRUE(subjectAt != std::string::npos && textAt != std::string::npos) << out;
        auto issuer = KeyValues(out.substr(0, subjectAt));
        auto subject = KeyValues(out.substr(subjectAt + 1, textAt - subjectAt));
        std::string text = out.substr(textAt);
        EXPECT_NE(text.find("Version: " + item(0) + " "), std::string::npos);
        EXPECT_NE(text.find("Signature Algorithm: " + item(3) + "\n"), std::string::npos)
            << item(3);
        EXPECT_EQ(item(5), issuer["commonName"]);
        EXPECT_EQ(item(6), issuer["organizationName"]);
        EXPECT_EQ(item(7), issuer["organizationalUnitName"]);
        EXPECT_EQ(item(13), subject["organizationName"]);
        EXPECT_EQ(item(14), subject["organizationalUnitName"]);
        EXPECT_EQ(item(15), subject["countryName"]);
        EXPECT_EQ(item(16), subject["stateOrProvinceName"]);
        EXPECT_EQ(item(17), subject["commonName"]);
        EXPECT_EQ(item(18), subject["localityName"]);
        EXPECT_EQ(item(19), subject["emailAddress"]);

        // Binary items against OpenSSL's own parse of the same DER.
        Bytes der = ca_.Der(name);
        // d2i_X509 moves |p| forward, so a copy of the pointer is passed; the unique_ptr frees the
        // certificate on every path.
        const unsigned char *p = der.data();
        std::unique_ptr<X509, decltype(&X509_free)> x(
            d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
        ASSERT_TRUE(x);
        EXPECT_EQ(bytes(item(1)), IntegerContent(X509_get0_serialNumber(x.get())));
        EXPECT_EQ(bytes(item(8)), NameDer(X509_get_issuer_name(x.get())));
        EXPECT_EQ(bytes(item(10)), NameDer(X509_get_subject_name(x.get())));
        ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(x.get());
        // The bit string's data leaves out the unused-bits byte, so item 20 must be the key bits
        // alone.
        EXPECT_EQ(bytes(item(20)), Bytes(bits->data, bits->data + bits->length));
        const ASN1_OCTET_STRING *skid = X509_get0_subject_key_id(x.get());
        // A certificate without a subject key identifier must give an empty item 21.
        EXPECT_EQ(bytes(item(21)),
                  skid ? Bytes(skid->data, skid->data + skid->length) : Bytes());
    }
    // Item codes above 21 are refused.
    std::string b64 = ca_.B64("user-sign");
    // QNT_GetCertDetail refuses item 22 with -2, while QNT_GetCertDetails below answers 22 to 24.
    unsigned char value[QNT_CERT_ITEM_SIZE];
    unsigned short len = 0;
    EXPECT_EQ(QNT_GetCertDetail(b64.c_str(), static_cast<unsigned short>(b64.size()), 22, value,
                                &len),
              -2);
}

// Items answered from the access information extension and the record.
TEST_F(Interop, CertDetailsReadTheAuthorityExtensions) {
    // This is the plural export. len starts at 0xBEEF and value starts zeroed, so a length left
    // unwritten shows up as a mismatch.
    struct Case {
        const char *cert;
        unsigned short item;
        int result;
        const char *value;
    };
    const Case cases[] = {
        {"user-sign", 21, 0, "item21-text"},  {"user-sign", 23, 0, "item23-text"},
        {"user-sign", 24, 0, "item24-text"},  {"user-enc", 24, 0, "item24-text"},
        {"ec-user", 21, 0, "item21-text"},    {"user-plain", 21, 0, "0"},
        {"user-plain", 23, 0, "0"},           {"user-plain", 24, -1, nullptr},
        {"user-fallback", 24, 0, "fallback-24"}, {"user-fallback", 21, 0, "0"},
        {"user-sign", 2, 0, "A1B"},           {"serial-zero", 2, 0, ""},
        {"user-sign", 22, 0, "1024"},         {"root", 22, 0, "2048"},
        {"ec-user", 22, 0, "256"},            {"ec384-root", 22, 0, "384"},
        {"user-sign", 17, 0, "Zhang San"},
    };
    // Cases that expect a failing result carry a null value, and the loop skips their value checks
    // after comparing the code.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " item " + std::to_string(c.item));
        std::string b64 = ca_.B64(c.cert);
        char value[QNT_CERT_ITEM_SIZE] = {};
        unsigned short len = 0xBEEF;
        int rc = QNT_GetCertDetails(b64.c_str(), static_cast<unsigned short>(b64.size()), c.item,
                                    value, &len);
        EXPECT_EQ(rc, c.result);
        if (c.value == nullptr) continue;
        EXPECT_EQ(std::string(value, len), c.value);
        EXPECT_EQ(value[len], '\0');
    }
}

}  // namespace
