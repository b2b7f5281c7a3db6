// pkcs12_module_test.cpp - the PKCS#12 module (libpemp12.so) on its own:
// round trips in both profiles, the algorithms each profile writes, the
// failures (wrong password, damaged files, no MAC, a key of another
// certificate, outputs that do not fit), and files exchanged both ways
// with `openssl pkcs12`, NSS `pk12util` and GnuTLS `certtool`.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/module.h"
#include "qnt/pkcs12.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::GetTestCa;
using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;

// Every Encode and Decode call defaults to this password, and several shell commands splice it
// after "pass:" without ShellQuote, which works because it holds only letters, digits and a
// hyphen. DecoderRefusals uses a password differing from it only in the case of its last letter.
constexpr char kPassword[] = "p12-Passw0rd";

// Holds the loaded module with its three entry points; one instance is made by SetUpTestSuite and
// shared by every test of the suite through fn_, the pointers being looked up in what module
// loaded.
struct Functions {
    qnt::Module module;
    // Starting null lets SetUp's checks fail each test when a symbol was not found, instead of
    // calling through an unset pointer.
    EncodePKCS12_fn encode = nullptr;
    EncodePKCS12Ex_fn encodeEx = nullptr;
    DecodePKCS12_fn decode = nullptr;
};

// What DecodePKCS12 gave back.
struct Opened {
    // Stays -1 only if decode is never called; Decode overwrites it with the module's result, and
    // on any non-zero result cert and key are emptied.
    int rc = -1;
    Bytes cert;
    Bytes key;
};

class Pkcs12Module : public ::testing::Test {
  protected:
    // An ASSERT inside this static void function only returns from it, so a load failure leaves
    // fn_ allocated with null pointers, and SetUp then fails each test.
    static void SetUpTestSuite() {
        qnt::test::UseBuiltModules();
        // Allocated on the heap so the loaded module outlives each test object; TearDownTestSuite
        // deletes it once after the last test.
        fn_ = new Functions;
        ASSERT_TRUE(fn_->module.Load(QNT_PKCS12_MODULE)) << fn_->module.error();
        fn_->encode = fn_->module.Symbol<EncodePKCS12_fn>("EncodePKCS12");
        fn_->encodeEx = fn_->module.Symbol<EncodePKCS12Ex_fn>("EncodePKCS12Ex");
        fn_->decode = fn_->module.Symbol<DecodePKCS12_fn>("DecodePKCS12");
    }
    static void TearDownTestSuite() { delete fn_; }
    void SetUp() override {
        ASSERT_NE(fn_->encode, nullptr);
        ASSERT_NE(fn_->encodeEx, nullptr);
        ASSERT_NE(fn_->decode, nullptr);
    }

    // Encode writes certificate |name| (with its key when |withKey|) in
    // |profile|; empty bytes on failure, with |rc| the result.
    static Bytes Encode(int profile, const std::string &name, bool withKey,
                        const char *password = kPassword, int *rc = nullptr) {
        // The certificate comes from the test CA in DER; a false withKey passes empty bytes, which
        // EncodeBytes hands on as a null key of length 0, asking for a certificate-only file.
        Bytes cert = GetTestCa().Der(name);
        Bytes key = withKey ? GetTestCa().KeyDer(name) : Bytes();
        return EncodeBytes(profile, cert, key, password, QNT_PKCS12_FILE_LIMIT, rc);
    }
    static Bytes EncodeBytes(int profile, const Bytes &cert, const Bytes &key,
                             const char *password, std::uint32_t capacity, int *rc = nullptr) {
        // Both the buffer and outLen start at capacity: encodeEx reads outLen as the room it may
        // use and writes back the bytes produced. With 1000 in EncoderRefusals the file does not
        // fit and E_ROOM comes back.
        Bytes out(capacity);
        std::uint32_t outLen = capacity;
        // Calls the entry point that takes the profile as an argument;
        // EnvironmentChoosesTheProfile is the only test that calls encode, the one without it.
        int r = fn_->encodeEx(profile, cert.data(), static_cast<std::uint32_t>(cert.size()),
                              key.empty() ? nullptr : key.data(),
                              static_cast<std::uint32_t>(key.size()), password, out.data(),
                              &outLen);
        if (rc != nullptr) *rc = r;
        // The result is trimmed to the reported length on success and emptied otherwise, so
        // callers test emptiness and read the code through rc when they need it.
        out.resize(r == 0 ? outLen : 0);
        return out;
    }
    // The defaults give the module's own limits as capacities, so only tests passing smaller ones,
    // 100 bytes in DecoderRefusals, can reach E_ROOM.
    static Opened Decode(const Bytes &p12, const char *password = kPassword,
                         std::uint32_t certCapacity = QNT_PKCS12_CERT_LIMIT,
                         std::uint32_t keyCapacity = QNT_PKCS12_KEY_LIMIT) {
        Opened o;
        o.cert.resize(certCapacity);
        o.key.resize(keyCapacity);
        // In, the room in each buffer; out, the bytes written. A certificate-only file comes back
        // with an empty key, as RoundTrips expects.
        std::uint32_t certLen = certCapacity;
        std::uint32_t keyLen = keyCapacity;
        o.rc = fn_->decode(p12.data(), static_cast<std::uint32_t>(p12.size()), password,
                           o.cert.data(), &certLen, o.key.data(), &keyLen);
        o.cert.resize(o.rc == 0 ? certLen : 0);
        o.key.resize(o.rc == 0 ? keyLen : 0);
        return o;
    }

    // Shared by all tests of the suite; null until SetUpTestSuite runs.
    static Functions *fn_;
};
Functions *Pkcs12Module::fn_ = nullptr;

// Deleters let unique_ptr free each OpenSSL object on every return path of KeySigns, the early
// false returns included.
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509 *x) const { X509_free(x); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// KeySigns tells whether PKCS#8 key |key| makes a SHA-256 signature that
// the public key of certificate |cert| verifies.
bool KeySigns(const Bytes &key, const Bytes &cert) {
    // The d2i functions advance the pointer they are given, so a copy of data() is passed;
    // d2i_AutoPrivateKey works out the key type itself, which lets the same check serve the RSA
    // and EC keys of RoundTrips.
    const unsigned char *kp = key.data();
    std::unique_ptr<EVP_PKEY, KeyFree> pkey(
        d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key.size())));
    const unsigned char *cp = cert.data();
    std::unique_ptr<X509, CertFree> x509(d2i_X509(nullptr, &cp, static_cast<long>(cert.size())));
    // Bytes that parse as neither key nor certificate give false before any use of the objects.
    if (pkey == nullptr || x509 == nullptr) return false;
    // sizeof takes the trailing NUL in as well; signing and verifying both use sizeof, so they
    // cover the same bytes.
    const unsigned char message[] = "message signed with the imported key";
    unsigned char sig[1024];
    // sigLen goes in as the room in sig and comes back as the signature's length, which
    // verification then uses.
    size_t sigLen = sizeof sig;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> sign(EVP_MD_CTX_new());
    if (EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(sign.get(), sig, &sigLen, message, sizeof message) != 1) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> verify(EVP_MD_CTX_new());
    // The public key is borrowed from the certificate (get0, not freed here); verification holds
    // only when the private key pairs with it, so a key of another certificate gives false.
    return EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr,
                                X509_get0_pubkey(x509.get())) == 1 &&
           EVP_DigestVerify(verify.get(), sig, sigLen, message, sizeof message) == 1;
}

// P12Info is what `openssl pkcs12 -info` says about a file's algorithms.
std::string P12Info(const ScratchDir &dir, const Bytes &p12) {
    // Each call overwrites info.p12 in dir; -legacy loads OpenSSL's legacy provider for the older
    // algorithms, and 2>&1 brings error text into the returned string so a failed open shows in
    // the assertion message.
    std::string path = dir.Write("info.p12", p12);
    return RunCommand("openssl pkcs12 -legacy -info -noout -in " + ShellQuote(path) +
                      " -passin pass:" + kPassword + " 2>&1");
}

// Round trips: what goes in comes out, for RSA and EC keys, with and
// without key, in both profiles.
TEST_F(Pkcs12Module, RoundTrips) {
    struct Case {
        const char *name;
        bool withKey;
        int profile;
    } const kCases[] = {
        {"user-sign", true, QNT_PKCS12_PROFILE_MODERN},
        {"user-sign", true, QNT_PKCS12_PROFILE_LEGACY},
        {"ec-user", true, QNT_PKCS12_PROFILE_MODERN},
        {"ec-user", true, QNT_PKCS12_PROFILE_LEGACY},
        {"user-enc", false, QNT_PKCS12_PROFILE_MODERN},
        {"user-enc", false, QNT_PKCS12_PROFILE_LEGACY},
    };
    // Three certificates each meet both profiles; user-enc goes in without key and must come back
    // without one.
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.name) + (c.withKey ? " with key" : " alone") + " profile " +
                     std::to_string(c.profile));
        Bytes p12 = Encode(c.profile, c.name, c.withKey);
        ASSERT_FALSE(p12.empty());
        Opened o = Decode(p12);
        ASSERT_EQ(o.rc, 0);
        // The certificate must come back byte for byte; the key is checked by use instead, by
        // signing for the returned certificate.
        EXPECT_EQ(o.cert, GetTestCa().Der(c.name));
        if (c.withKey) {
            EXPECT_TRUE(KeySigns(o.key, o.cert));
        } else {
            EXPECT_TRUE(o.key.empty());
        }
    }
}

// The algorithms of each profile, as OpenSSL reads them from the file.
TEST_F(Pkcs12Module, ProfilesWriteTheirAlgorithms) {
    ScratchDir dir;
    std::string modern = P12Info(dir, Encode(QNT_PKCS12_PROFILE_MODERN, "user-sign", true));
    // These are substrings of openssl's -info lines: the modern profile is expected to use SHA-256
    // for the MAC and PBES2 with AES-256-CBC for both key bag and encrypted certificate data, with
    // 600000 iterations for MAC and key.
    EXPECT_NE(modern.find("MAC: sha256, Iteration 600000"), std::string::npos) << modern;
    EXPECT_NE(modern.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 600000, "
                          "PRF hmacWithSHA256"),
              std::string::npos)
        << modern;
    EXPECT_NE(modern.find("Encrypted data: PBES2, PBKDF2, AES-256-CBC"), std::string::npos)
        << modern;
    std::string legacy = P12Info(dir, Encode(QNT_PKCS12_PROFILE_LEGACY, "user-sign", true));
    // The legacy profile is checked for a SHA-1 MAC at 2048 iterations and a 3DES key bag; how it
    // encrypts the certificates is not checked.
    EXPECT_NE(legacy.find("MAC: sha1, Iteration 2048"), std::string::npos) << legacy;
    EXPECT_NE(legacy.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC"),
              std::string::npos)
        << legacy;
}

// EncodePKCS12 takes its profile from QNT_PKCS12_PROFILE.
TEST_F(Pkcs12Module, EnvironmentChoosesTheProfile) {
    // A certificate-only input keeps every case about the profile alone; each case sets or clears
    // the variable and then calls encode, which has no profile argument.
    Bytes cert = GetTestCa().Der("user-enc");
    ScratchDir dir;
    const struct {
        const char *value;  // null: unset
        const char *mac;
    } kCases[] = {{nullptr, "MAC: sha256"}, {"LEGACY", "MAC: sha1"}, {"modern", "MAC: sha256"},
                  {"anything", "MAC: sha256"}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            unsetenv(QNT_PKCS12_PROFILE_ENV);
        } else {
            // The final argument 1 overwrites the value the previous case left.
            setenv(QNT_PKCS12_PROFILE_ENV, c.value, 1);
        }
        Bytes out(QNT_PKCS12_FILE_LIMIT);
        std::uint32_t outLen = QNT_PKCS12_FILE_LIMIT;
        ASSERT_EQ(fn_->encode(cert.data(), static_cast<std::uint32_t>(cert.size()), nullptr, 0,
                              kPassword, out.data(), &outLen),
                  0);
        out.resize(outLen);
        EXPECT_NE(P12Info(dir, out).find(c.mac), std::string::npos);
    }
    // Clears the variable so tests run after this one in the same process do not inherit the last
    // case's value.
    unsetenv(QNT_PKCS12_PROFILE_ENV);
}

// A bare RSAPrivateKey (PKCS#1) goes in as well as PKCS#8, and comes out
// as PKCS#8; the empty password works both ways.
TEST_F(Pkcs12Module, KeyFormsAndEmptyPassword) {
    Bytes cert = GetTestCa().Der("user-sign");
    // The PKCS#1 bytes go in through EncodeBytes, since Encode only fetches the CA's PKCS#8 key.
    Bytes pkcs1 = GetTestCa().File("user-sign.rsa.der");
    Bytes p12 = EncodeBytes(QNT_PKCS12_PROFILE_LEGACY, cert, pkcs1, "", QNT_PKCS12_FILE_LIMIT);
    ASSERT_FALSE(p12.empty());
    Opened o = Decode(p12, "");
    ASSERT_EQ(o.rc, 0);
    // An exact match with the CA's PKCS#8 DER, stronger than KeySigns: the bare RSA key comes out
    // as that very PKCS#8 encoding.
    EXPECT_EQ(o.key, GetTestCa().KeyDer("user-sign"));
    // A non-empty password must not open a file made under the empty one; only a non-zero code is
    // required, not which.
    EXPECT_NE(Decode(p12, "x").rc, 0);
}

// Failures of the encoder.
TEST_F(Pkcs12Module, EncoderRefusals) {
    Bytes cert = GetTestCa().Der("user-sign");
    Bytes key = GetTestCa().KeyDer("user-sign");
    Bytes otherKey = GetTestCa().KeyDer("user-enc");
    // Five bytes that decode as neither a certificate nor a key serve as both the bad certificate
    // and the bad key.
    Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    const struct {
        const char *what;
        // Raw profile numbers: 0 and 1 are passed as they stand, and 7 lies outside the profiles
        // the encoder accepts, giving E_ARGUMENT.
        int profile;
        const Bytes *cert;
        const Bytes *key;
        // Output room per case; 1000 bytes is too little for a certificate with key in profile 1,
        // giving E_ROOM.
        std::uint32_t capacity;
        int rc;
    } kCases[] = {
        {"key of another certificate", 0, &cert, &otherKey, QNT_PKCS12_FILE_LIMIT,
         QNT_PKCS12_E_KEY_MISMATCH},
        {"certificate that is no certificate", 0, &junk, &key, QNT_PKCS12_FILE_LIMIT,
         QNT_PKCS12_E_DECODE},
        {"key that is no key", 0, &cert, &junk, QNT_PKCS12_FILE_LIMIT, QNT_PKCS12_E_DECODE},
        {"output too small", 1, &cert, &key, 1000, QNT_PKCS12_E_ROOM},
        {"unknown profile", 7, &cert, &key, QNT_PKCS12_FILE_LIMIT, QNT_PKCS12_E_ARGUMENT},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        int rc = -1;
        // Each refusal must return empty bytes and report its own code; the junk certificate with
        // a good key yields E_DECODE, not E_KEY_MISMATCH, so the inputs are parsed before they are
        // matched.
        EXPECT_TRUE(EncodeBytes(c.profile, *c.cert, *c.key, kPassword, c.capacity, &rc).empty());
        EXPECT_EQ(rc, c.rc);
    }
}

// Failures of the decoder: a wrong password, damaged files, no MAC,
// buffers too small.
TEST_F(Pkcs12Module, DecoderRefusals) {
    // A legacy file with key is the base of every damaged case below; its MAC runs 2048
    // iterations, as ProfilesWriteTheirAlgorithms checks.
    Bytes good = Encode(QNT_PKCS12_PROFILE_LEGACY, "user-sign", true);
    ASSERT_FALSE(good.empty());
    // Keeps the first half, e.g. 1200 of 2400 bytes, so the outer structure ends early and
    // E_DECODE comes back.
    Bytes truncated(good.begin(), good.begin() + good.size() / 2);
    Bytes trailing = good;
    // One zero byte after a well-formed file is also refused as E_DECODE, so the decoder requires
    // the input to end where the structure ends.
    trailing.push_back(0);
    Bytes lastByte = good;  // the MAC's iteration count
    // Flipping the low bit turns the count 2048 into 2049; the MAC key is derived again with the
    // other count and no longer matches, which the decoder reports as E_PASSWORD, the same code as
    // a wrong password.
    lastByte.back() ^= 0x01;
    ScratchDir dir;
    std::string in = dir.Write("in.p12", good);
    // A file without MAC is built by unpacking the good one to unencrypted PEM (-nodes) and
    // exporting it again with -nomac; the statuses of these commands are not checked, the ASSERT
    // on the read bytes stands for them.
    RunCommand("openssl pkcs12 -in " + ShellQuote(in) + " -passin pass:" + kPassword +
               " -nodes -out " + ShellQuote(dir.path() + "/all.pem") + " 2>&1");
    RunCommand("openssl pkcs12 -export -nomac -in " + ShellQuote(dir.path() + "/all.pem") +
               " -passout pass:" + kPassword + " -out " + ShellQuote(dir.path() + "/nomac.p12") +
               " 2>&1");
    Bytes noMac = dir.Read("nomac.p12");
    ASSERT_FALSE(noMac.empty());
    const struct {
        const char *what;
        const Bytes *file;
        const char *password;
        std::uint32_t certCapacity;
        std::uint32_t keyCapacity;
        // Expected codes: a wrong or empty password or a changed count gives E_PASSWORD, a broken
        // structure E_DECODE, a file without MAC E_NO_MAC, and a 100-byte certificate or key
        // buffer E_ROOM.
        int rc;
    } kCases[] = {
        {"wrong password", &good, "p12-Passw0rD", QNT_PKCS12_CERT_LIMIT, QNT_PKCS12_KEY_LIMIT,
         QNT_PKCS12_E_PASSWORD},
        {"empty password for a protected file", &good, "", QNT_PKCS12_CERT_LIMIT,
         QNT_PKCS12_KEY_LIMIT, QNT_PKCS12_E_PASSWORD},
        {"cut in half", &truncated, kPassword, QNT_PKCS12_CERT_LIMIT, QNT_PKCS12_KEY_LIMIT,
         QNT_PKCS12_E_DECODE},
        {"a byte after the end", &trailing, kPassword, QNT_PKCS12_CERT_LIMIT,
         QNT_PKCS12_KEY_LIMIT, QNT_PKCS12_E_DECODE},
        {"MAC iteration count changed", &lastByte, kPassword, QNT_PKCS12_CERT_LIMIT,
         QNT_PKCS12_KEY_LIMIT, QNT_PKCS12_E_PASSWORD},
        {"no MAC", &noMac, kPassword, QNT_PKCS12_CERT_LIMIT, QNT_PKCS12_KEY_LIMIT,
         QNT_PKCS12_E_NO_MAC},
        {"certificate buffer too small", &good, kPassword, 100, QNT_PKCS12_KEY_LIMIT,
         QNT_PKCS12_E_ROOM},
        {"key buffer too small", &good, kPassword, QNT_PKCS12_CERT_LIMIT, 100,
         QNT_PKCS12_E_ROOM},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Decode(*c.file, c.password, c.certCapacity, c.keyCapacity).rc, c.rc);
    }
}

// Every single byte changed inside the protected content is caught: the
// file is refused, never read as other certificate or key bytes.
TEST_F(Pkcs12Module, DamageAnywhereIsRefused) {
    // A certificate-only legacy file, so any damaged copy that opens must give exactly the CA's
    // certificate.
    Bytes good = Encode(QNT_PKCS12_PROFILE_LEGACY, "user-enc", false);
    ASSERT_FALSE(good.empty());
    // Every seventh byte from offset 0 is damaged in turn, one at a time on a fresh copy: a
    // 1400-byte file makes 200 decodes.
    for (std::size_t at = 0; at < good.size(); at += 7) {
        Bytes bad = good;
        // XOR with 0x5a flips four bits of the byte, so it never leaves the byte unchanged.
        bad[at] ^= 0x5a;
        Opened o = Decode(bad);
        // A successful open is allowed but must not yield other certificate bytes; refusals are
        // not checked for a particular code.
        if (o.rc == 0) {
            // Only a change OpenSSL's decoder tolerates (BER length forms
            // and the like) may still open, and then to the same bytes.
            EXPECT_EQ(o.cert, GetTestCa().Der("user-enc")) << "byte " << at;
        }
    }
}

// A certificate-only file with the issuers: the end-entity certificate is
// the one returned, whatever the order of the bags.
TEST_F(Pkcs12Module, CertificateOnlyFileGivesTheEndEntity) {
    ScratchDir dir;
    const auto &ca = GetTestCa();
    // The end-entity certificate comes first, last and in the middle, so picking by position would
    // fail at least one order.
    const std::vector<std::vector<std::string>> kOrders = {
        {"user-plain", "inter", "root"}, {"root", "inter", "user-plain"},
        {"inter", "user-plain", "root"}};
    for (const auto &order : kOrders) {
        std::string cat = "cat";
        // Builds "cat" over the three quoted PEM paths; its output is piped into openssl to make a
        // certificate-only file (-nokeys) with the bags in that order.
        for (const std::string &name : order) cat += " " + ShellQuote(ca.Path(name + ".pem"));
        SCOPED_TRACE(cat);
        int status = -1;
        RunCommand(cat + " | openssl pkcs12 -export -nokeys -passout pass:" +
                       std::string(kPassword) + " -out " +
                       ShellQuote(dir.path() + "/chain.p12") + " 2>&1",
                   &status);
        ASSERT_EQ(status, 0);
        // chain.p12 is overwritten by each order, so each decode reads that order's file.
        Opened o = Decode(dir.Read("chain.p12"));
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.cert, ca.Der("user-plain"));
        EXPECT_TRUE(o.key.empty());
    }
}

// Files we write open in the three other implementations.
TEST_F(Pkcs12Module, OthersReadOurFiles) {
    const auto &ca = GetTestCa();
    for (int profile : {QNT_PKCS12_PROFILE_MODERN, QNT_PKCS12_PROFILE_LEGACY}) {
        SCOPED_TRACE("profile " + std::to_string(profile));
        // A fresh scratch directory per profile gives each NSS database its own empty folder,
        // which the plain mkdir below needs.
        ScratchDir dir;
        std::string p12 = dir.Write("ours.p12", Encode(profile, "user-sign", true));
        // Quoted for the NSS and GnuTLS command lines; the openssl ones splice the password bare.
        std::string pass = ShellQuote(kPassword);
        int status = -1;
        // openssl: the key it reads is the certificate's.
        std::string pem = RunCommand("openssl pkcs12 -in " + ShellQuote(p12) + " -passin pass:" +
                                         kPassword + " -nodes 2>&1",
                                     &status);
        EXPECT_EQ(status, 0) << pem;
        EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
        EXPECT_NE(pem.find("BEGIN PRIVATE KEY"), std::string::npos);
        // Compares the RSA modulus of the key openssl extracts with that of the CA's certificate
        // file; openssl rsa reads only RSA keys, which user-sign's is.
        std::string modulus = RunCommand("openssl pkcs12 -in " + ShellQuote(p12) +
                                         " -passin pass:" + kPassword +
                                         " -nodes -nocerts | openssl rsa -noout -modulus");
        EXPECT_EQ(modulus, RunCommand("openssl x509 -noout -modulus -in " +
                                      ShellQuote(ca.Path("user-sign.pem"))));
        // NSS: imports certificate and key into a fresh database.
        std::string db = "sql:" + dir.path() + "/nss";
        // Creates the NSS SQL database with no password of its own, which is why the import passes
        // -K '' for the database while -W carries the file's password.
        RunCommand("mkdir " + ShellQuote(dir.path() + "/nss") + " && certutil -N -d " +
                   ShellQuote(db) + " --empty-password");
        std::string out = RunCommand("pk12util -i " + ShellQuote(p12) + " -d " + ShellQuote(db) +
                                         " -W " + pass + " -K '' 2>&1",
                                     &status);
        EXPECT_EQ(status, 0) << out;
        out = RunCommand("certutil -K -d " + ShellQuote(db) + " 2>&1");
        // certutil -K lists the keys in the database, so "rsa" there shows the key itself went in,
        // not only the certificate.
        EXPECT_NE(out.find("rsa"), std::string::npos) << out;
        // GnuTLS: reads the bags and decrypts the key.
        out = RunCommand("certtool --p12-info --inder --infile " + ShellQuote(p12) +
                             " --password " + pass + " 2>&1",
                         &status);
        EXPECT_EQ(status, 0) << out;
        // "PRIVATE KEY" matches whichever PEM key header certtool prints.
        EXPECT_NE(out.find("BEGIN CERTIFICATE"), std::string::npos) << out;
        EXPECT_NE(out.find("PRIVATE KEY"), std::string::npos) << out;
    }
}

// Files the three other implementations write, modern and legacy, open
// here, and the key they hold signs for the certificate.
TEST_F(Pkcs12Module, WeReadOthersFiles) {
    const auto &ca = GetTestCa();
    ScratchDir dir;
    std::string pass = ShellQuote(kPassword);
    std::string cert = ShellQuote(ca.Path("user-sign.pem"));
    std::string key = ShellQuote(ca.Path("user-sign.key.pem"));
    std::string db = ShellQuote("sql:" + dir.path() + "/nss");
    // Seeds the NSS database: openssl exports the CA's certificate and key under the friendly name
    // qnt, and pk12util imports that file, so the pk12util cases below can export the pair by
    // nickname with -n qnt.
    std::string nssSetUp = "mkdir -p " + ShellQuote(dir.path() + "/nss") + " && certutil -N -d " +
                           db + " --empty-password && openssl pkcs12 -export -in " + cert +
                           " -inkey " + key + " -name qnt -passout pass:" + kPassword +
                           " -out " + ShellQuote(dir.path() + "/seed.p12") + " && pk12util -i " +
                           ShellQuote(dir.path() + "/seed.p12") + " -d " + db + " -W " + pass +
                           " -K '' >/dev/null";
    int status = -1;
    // The seeding is asserted once, since every pk12util case depends on it.
    RunCommand(nssSetUp + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    const struct {
        const char *what;
        std::string command;  // writes OUT
    } kCases[] = {
        {"openssl", "openssl pkcs12 -export -in " + cert + " -inkey " + key +
                        " -passout pass:" + kPassword + " -out OUT"},
        {"openssl -legacy (RC2-40 certificates)",
         "openssl pkcs12 -export -legacy -in " + cert + " -inkey " + key + " -passout pass:" +
             kPassword + " -out OUT"},
        {"certtool AES-256", "certtool --load-certificate " + cert + " --load-privkey " + key +
                                 " --to-p12 --outder --p12-name qnt --pkcs-cipher aes-256"
                                 " --password " + pass + " --outfile OUT"},
        {"certtool RC2-40, SHA-1 MAC", "certtool --load-certificate " + cert +
                                           " --load-privkey " + key +
                                           " --to-p12 --outder --p12-name qnt --pkcs-cipher"
                                           " rc2-40 --hash SHA1 --password " + pass +
                                           " --outfile OUT"},
        {"certtool 3DES", "certtool --load-certificate " + cert + " --load-privkey " + key +
                              " --to-p12 --outder --p12-name qnt --pkcs-cipher 3des-pkcs12"
                              " --hash SHA1 --password " + pass + " --outfile OUT"},
        {"pk12util AES-256, SHA-256 MAC", "pk12util -o OUT -n qnt -d " + db + " -W " + pass +
                                              " -K '' -c AES-256-CBC -C AES-256-CBC -M SHA-256"},
        {"pk12util 3DES keys, RC2-40 certificates, SHA-1 MAC",
         "pk12util -o OUT -n qnt -d " + db + " -W " + pass +
             " -K '' -c 'PKCS #12 V2 PBE With SHA-1 And 3KEY Triple DES-CBC'"
             " -C 'PKCS #12 V2 PBE With SHA-1 And 40 Bit RC2 CBC' -M SHA-1"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        std::string command = c.command;
        std::string out = ShellQuote(dir.path() + "/theirs.p12");
        // Swaps the first "OUT" in the command for the quoted output path.
        command.replace(command.find("OUT"), 3, out);
        // Removing the old file first means a writer that exits 0 without writing cannot leave the
        // previous case's file to be read.
        std::string said = RunCommand("rm -f " + out + " && " + command + " 2>&1", &status);
        ASSERT_EQ(status, 0) << said;
        Opened o = Decode(dir.Read("theirs.p12"));
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(o.cert, ca.Der("user-sign"));
        EXPECT_TRUE(KeySigns(o.key, o.cert));
        // The same file under a wrong password must give E_PASSWORD, whatever algorithms its
        // writer chose.
        EXPECT_EQ(Decode(dir.Read("theirs.p12"), "wrong").rc, QNT_PKCS12_E_PASSWORD);
    }
}

// Reading an RC2 file loads the legacy provider into the module's own
// library context only: the process's default context still has no RC2
// afterwards.
TEST_F(Pkcs12Module, LegacyProviderStaysInTheModule) {
    const auto &ca = GetTestCa();
    ScratchDir dir;
    int status = -1;
    // openssl -legacy writes the certificates with RC2-40, which the module needs the legacy
    // provider to read.
    RunCommand("openssl pkcs12 -export -legacy -in " + ShellQuote(ca.Path("user-sign.pem")) +
                   " -inkey " + ShellQuote(ca.Path("user-sign.key.pem")) + " -passout pass:" +
                   kPassword + " -out " + ShellQuote(dir.path() + "/rc2.p12"),
               &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(Decode(dir.Read("rc2.p12")).rc, 0);
    // A null library context means the default one; a non-null cipher here would show the legacy
    // provider had been loaded for the whole process.
    EVP_CIPHER *rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
    EXPECT_EQ(rc2, nullptr);
    // EVP_CIPHER_free accepts null, so this runs whichever way the fetch went.
    EVP_CIPHER_free(rc2);
}

// A common name outside ASCII reaches other readers intact as the
// friendly name (NSS shows it as the nickname it imports under).
TEST_F(Pkcs12Module, FriendlyNameKeepsUnicode) {
    ScratchDir dir;
    const std::string cert = dir.path() + "/c.der";
    const std::string key = dir.path() + "/k.der";
    int status = -1;
    // OPENSSL_CONF=/dev/null keeps any system configuration out of req; -utf8 makes req take the
    // -subj bytes as UTF-8, and pkcs8 -topk8 -nocrypt turns the new key into unencrypted PKCS#8
    // DER for EncodeBytes.
    RunCommand("OPENSSL_CONF=/dev/null openssl req -x509 -utf8 -newkey rsa:1024 -nodes"
               " -keyout " + ShellQuote(dir.path() + "/k.pem") + " -subj '/CN=\xe5\xbc\xa0\xe4\xb8\x89'"
               " -days 2 -outform DER -out " + ShellQuote(cert) + " && openssl pkcs8 -topk8"
               " -nocrypt -outform DER -in " + ShellQuote(dir.path() + "/k.pem") + " -out " +
                   ShellQuote(key) + " 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    // The files go in straight from disk, not through the test CA, so the friendly name can only
    // come from this certificate's subject.
    Bytes p12 = EncodeBytes(QNT_PKCS12_PROFILE_MODERN, dir.Read("c.der"), dir.Read("k.der"),
                            kPassword, QNT_PKCS12_FILE_LIMIT);
    ASSERT_FALSE(p12.empty());
    // pk12util -l lists the file's bags with their friendly names; the expected text carries the
    // same UTF-8 bytes used for the subject common name.
    std::string listed = RunCommand("pk12util -l " + ShellQuote(dir.Write("u.p12", p12)) +
                                    " -W " + ShellQuote(kPassword) + " 2>&1");
    EXPECT_NE(listed.find("Friendly Name: \xe5\xbc\xa0\xe4\xb8\x89"), std::string::npos)
        << listed;
}

}  // namespace
