// key_protect_test.cpp - private key protection over the real engine:
// round trips, the 8-character password rule, wrong and empty passwords,
// the key test (a decrypted key must parse as a private key) on keys of
// several kinds and sizes and on decrypted bytes that are no key, the
// trial signature against matching and foreign certificates, and the
// return to software operation after each check.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qnt/engine.h"
#include "frame/engine.h"
#include "frame/session.h"
#include "keys/protect.h"
#include "qnt.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::GetTestCa;

// Protected form of |plain| under |password| (a copy: the call cuts it).
Bytes ProtectUnder(const Bytes &plain, std::string password) {
    Bytes out(plain.size() + QNT_ENGINE_CIPHER_OVERHEAD);
    std::uint32_t length = 0;
    EXPECT_EQ(qnt::Protect(plain.data(), static_cast<std::uint32_t>(plain.size()), &password[0],
                           out.data(), static_cast<std::uint32_t>(out.size()), &length)
                  .code(),
              0);
    out.resize(length);
    return out;
}

// Plain key of |protectedKey| under |password|; |*rc| gets the result.
Bytes UnprotectWith(const Bytes &protectedKey, std::string password, int *rc) {
    Bytes plain(qnt::kPlainKeyCapacity);
    std::uint32_t length = 0;
    *rc = qnt::Unprotect(protectedKey.data(), static_cast<std::uint32_t>(protectedKey.size()),
                         &password[0], plain.data(), static_cast<std::uint32_t>(plain.size()),
                         &length)
              .code();
    plain.resize(*rc == 0 ? length : 0);
    return plain;
}

int Check(const Bytes &protectedKey, std::string password) {
    return qnt::CheckKeyPassword(protectedKey.data(),
                                 static_cast<std::uint32_t>(protectedKey.size()), &password[0])
        .code();
}

int Matches(const Bytes &protectedKey, const Bytes &cert, std::string password) {
    return qnt::KeyMatchesCertificate(protectedKey.data(),
                                      static_cast<std::uint32_t>(protectedKey.size()), cert.data(),
                                      static_cast<std::uint16_t>(cert.size()), &password[0])
        .code();
}

// An RSA key whose PKCS#1 DER begins 30 82 03 (content 768-1023 bytes),
// which no lead-byte test of RSA-1024 keys would take.
Bytes Rsa1536Der() {
    EVP_PKEY *key = EVP_RSA_gen(1536);
    if (key == nullptr) return {};
    unsigned char *der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    Bytes out;
    if (n > 0) out.assign(der, der + n);
    OPENSSL_clear_free(der, n > 0 ? static_cast<std::size_t>(n) : 0);
    EVP_PKEY_free(key);
    return out;
}

class KeyProtect : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qnt::test::UseBuiltModules();
        ASSERT_TRUE(GetTestCa().ok());
    }
    void SetUp() override { ASSERT_EQ(QNT_InitEnvironment(), 0); }
    void TearDown() override {
        QNT_ClearEnvironment();
        qnt::ResetDeviceSelection();
    }
};

TEST_F(KeyProtect, RoundTripHidesTheKeyAndRespectsCapacities) {
    const Bytes plain = GetTestCa().KeyDer("user-sign");
    const Bytes sealed = ProtectUnder(plain, "pass1234");
    ASSERT_FALSE(sealed.empty());
    EXPECT_LE(sealed.size(), plain.size() + QNT_ENGINE_CIPHER_OVERHEAD);
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), plain.begin() + 32, plain.begin() + 64),
              sealed.end());
    int rc = 0;
    EXPECT_EQ(UnprotectWith(sealed, "pass1234", &rc), plain);
    EXPECT_EQ(rc, 0);

    // Outputs that do not fit are refused, never overrun. A key that opens
    // but does not fit is too large (QNT_E_FORMAT), not a wrong password.
    char password[] = "pass1234";
    Bytes small(plain.size() + 16, 0xEE);
    std::uint32_t length = 0;
    EXPECT_EQ(qnt::Protect(plain.data(), static_cast<std::uint32_t>(plain.size()), password,
                           small.data(), static_cast<std::uint32_t>(plain.size()), &length)
                  .code(),
              QNT_E_ENGINE);
    std::fill(small.begin(), small.end(), 0xEE);
    EXPECT_EQ(qnt::Unprotect(sealed.data(), static_cast<std::uint32_t>(sealed.size()), password,
                             small.data(), 100, &length)
                  .code(),
              QNT_E_FORMAT);
    EXPECT_TRUE(std::all_of(small.begin(), small.begin() + 100, [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(small.begin() + 100, small.end(), [](unsigned char b) { return b == 0xEE; }));
    char wrong[] = "wrong123";
    EXPECT_EQ(qnt::Unprotect(sealed.data(), static_cast<std::uint32_t>(sealed.size()), wrong,
                             small.data(), 100, &length)
                  .code(),
              QNT_E_BAD_KEY);
    EXPECT_EQ(qnt::Protect(plain.data(), 10, nullptr, small.data(), 100, &length).code(),
              QNT_E_PARAM);
    EXPECT_EQ(qnt::CheckKeyPassword(sealed.data(), 10, nullptr).code(), QNT_E_PARAM);
}

TEST_F(KeyProtect, OnlyTheFirstEightCharactersCount) {
    const Bytes plain = GetTestCa().KeyDer("user-sign");
    char twelve[] = "abcdefgh1234";
    Bytes sealed(plain.size() + QNT_ENGINE_CIPHER_OVERHEAD);
    std::uint32_t length = 0;
    ASSERT_EQ(qnt::Protect(plain.data(), static_cast<std::uint32_t>(plain.size()), twelve,
                           sealed.data(), static_cast<std::uint32_t>(sealed.size()), &length)
                  .code(),
              0);
    sealed.resize(length);
    EXPECT_STREQ(twelve, "abcdefgh");  // the caller's text is shortened

    char other[] = "abcdefghXYZW";
    EXPECT_EQ(qnt::CheckKeyPassword(sealed.data(), length, other).code(), 0);
    EXPECT_STREQ(other, "abcdefgh");
    EXPECT_EQ(Check(sealed, "abcdefgh"), 0);
    EXPECT_EQ(Check(sealed, "abcdefg"), QNT_E_BAD_KEY);

    char exact[] = "12345678";
    qnt::CutPassword(exact);
    EXPECT_STREQ(exact, "12345678");
    qnt::CutPassword(nullptr);
}

TEST_F(KeyProtect, EmptyPasswordIsValidAndWrongPasswordsFail) {
    const Bytes plain = GetTestCa().KeyDer("user-enc");
    const Bytes sealedEmpty = ProtectUnder(plain, "");
    EXPECT_EQ(Check(sealedEmpty, ""), 0);
    EXPECT_EQ(Check(sealedEmpty, "x"), QNT_E_BAD_KEY);

    const Bytes sealed = ProtectUnder(plain, "right");
    EXPECT_EQ(Check(sealed, "right"), 0);
    EXPECT_EQ(Check(sealed, "wrong"), QNT_E_BAD_KEY);
    EXPECT_EQ(Check(sealed, ""), QNT_E_BAD_KEY);
    int rc = 0;
    UnprotectWith(sealed, "wrong", &rc);
    EXPECT_EQ(rc, QNT_E_BAD_KEY);

    // A damaged key fails like a wrong password.
    Bytes damaged = sealed;
    damaged[damaged.size() / 2] ^= 0x01;
    EXPECT_EQ(Check(damaged, "right"), QNT_E_BAD_KEY);
}

// Every key kind opens under both tests; decrypted bytes that are no key
// fail like a wrong password, even when they begin as an RSA-1024 key.
TEST_F(KeyProtect, KeyTestTakesEveryKindAndRefusesWhatIsNoKey) {
    const Bytes rsa1536 = Rsa1536Der();
    ASSERT_GE(rsa1536.size(), 3u);
    Bytes leadOnly(610, 0x41);  // 30 82 02 5e and then no key at all
    leadOnly[0] = 0x30, leadOnly[1] = 0x82, leadOnly[2] = 0x02, leadOnly[3] = 0x5e;
    Bytes padded = GetTestCa().KeyDer("user-sign");
    padded.push_back(0x00);
    struct Case {
        const char *label;
        Bytes key;
        bool isKey;
    };
    const Case cases[] = {
        {"user-sign, RSA 1024", GetTestCa().KeyDer("user-sign"), true},
        {"RSA 1536 (PKCS#1)", rsa1536, true},
        {"inter, RSA 2048", GetTestCa().KeyDer("inter"), true},
        {"ec-user, EC", GetTestCa().KeyDer("ec-user"), true},
        {"ec384-root, EC", GetTestCa().KeyDer("ec384-root"), true},
        {"the RSA-1024 lead bytes only", leadOnly, false},
        {"a key with a byte after it", padded, false},
        {"nothing", Bytes{}, false},
    };
    for (const Case &c : cases) {
        const Bytes sealed = ProtectUnder(c.key, "pw");
        EXPECT_EQ(Check(sealed, "pw"), c.isKey ? 0 : QNT_E_BAD_KEY) << c.label;
        EXPECT_EQ(Check(sealed, "wp"), QNT_E_BAD_KEY) << c.label;
        int rc = 0;
        Bytes plain = UnprotectWith(sealed, "pw", &rc);
        EXPECT_EQ(rc, 0) << c.label;
        EXPECT_EQ(qnt::IsPlainPrivateKey(plain.data(), static_cast<std::uint32_t>(plain.size())),
                  c.isKey)
            << c.label;
        for (qnt::KeyTest test : {qnt::KeyTest::kLoader, qnt::KeyTest::kStrong}) {
            std::string password = "pw";
            Bytes out(qnt::kPlainKeyCapacity, 0xEE);
            std::uint32_t length = 0;
            EXPECT_EQ(qnt::OpenKey(sealed.data(), static_cast<std::uint32_t>(sealed.size()),
                                   &password[0], test, out.data(),
                                   static_cast<std::uint32_t>(out.size()), &length)
                          .code(),
                      c.isKey ? 0 : QNT_E_BAD_KEY)
                << c.label;
            if (!c.isKey) {
                EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0; }))
                    << c.label;
            }
        }
    }
    EXPECT_FALSE(qnt::IsPlainPrivateKey(nullptr, 0));
}

TEST_F(KeyProtect, TrialSignatureTellsWhetherTheKeyBelongsToTheCertificate) {
    const Bytes sealed = ProtectUnder(GetTestCa().KeyDer("user-sign"), "pin");
    struct Case {
        const char *cert;
        const char *password;
        int expected;
    };
    const Case cases[] = {
        {"user-sign", "pin", 0},
        {"user-enc", "pin", QNT_E_KEY_MISMATCH},   // another key pair of the same size
        {"inter", "pin", QNT_E_KEY_MISMATCH},      // another key pair, another size
        {"ec-user", "pin", QNT_E_KEY_MISMATCH},    // another algorithm
        {"user-sign", "nip", QNT_E_BAD_KEY},       // wrong password
    };
    for (const Case &c : cases)
        EXPECT_EQ(Matches(sealed, GetTestCa().Der(c.cert), c.password), c.expected)
            << c.cert << " / " << c.password;

    // Bytes that are no certificate carry no public key.
    EXPECT_EQ(Matches(sealed, Bytes(40, 0x30), "pin"), QNT_E_KEY_MISMATCH);
    // An EC key is checked by an ECDSA trial signature.
    const Bytes ec = ProtectUnder(GetTestCa().KeyDer("ec-user"), "pin");
    const Case ecCases[] = {
        {"ec-user", "pin", 0},
        {"ec384-root", "pin", QNT_E_KEY_MISMATCH},  // another curve
        {"user-sign", "pin", QNT_E_KEY_MISMATCH},   // another algorithm
        {"ec-user", "nip", QNT_E_BAD_KEY},
    };
    for (const Case &c : ecCases)
        EXPECT_EQ(Matches(ec, GetTestCa().Der(c.cert), c.password), c.expected)
            << "EC key: " << c.cert << " / " << c.password;
}

// The trial signature signs with the key it is handed, not with a key
// loaded for the session, and never writes past its output.
TEST_F(KeyProtect, TrialSignatureUsesTheHandedKeyWithinCapacity) {
    const Bytes key = GetTestCa().KeyDer("user-sign");
    const Bytes loaded = GetTestCa().KeyDer("user-enc");
    const Bytes cert = GetTestCa().Der("user-sign");
    ASSERT_TRUE(qnt::SetLoadedPrivateKey(loaded.data(), loaded.size()));
    const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes signature(QNT_ENGINE_SIGNATURE_MAX + 1, 0xEE);
    std::uint32_t length = 0;
    ASSERT_EQ(qnt::EngineSignWithKey(data, sizeof data, QNT_ALG_SHA1, key.data(),
                                     static_cast<std::uint32_t>(key.size()), signature.data(),
                                     QNT_ENGINE_SIGNATURE_MAX, &length)
                  .code(),
              0);
    EXPECT_EQ(signature[QNT_ENGINE_SIGNATURE_MAX], 0xEE);
    EXPECT_EQ(qnt::EngineVerify(data, sizeof data, QNT_ALG_SHA1, signature.data(), length,
                                cert.data(), static_cast<std::uint16_t>(cert.size()))
                  .code(),
              0);

    // An output one byte short of the signature is refused untouched.
    Bytes small(length - 1, 0xEE);
    std::uint32_t smallLength = 7;
    EXPECT_EQ(qnt::EngineSignWithKey(data, sizeof data, QNT_ALG_SHA1, key.data(),
                                     static_cast<std::uint32_t>(key.size()), small.data(),
                                     static_cast<std::uint32_t>(small.size()), &smallLength)
                  .code(),
              QNT_E_ENGINE);
    EXPECT_EQ(smallLength, 7u);
    EXPECT_EQ(qnt::EngineSignWithKey(data, sizeof data, QNT_ALG_SHA1, nullptr, 10,
                                     signature.data(), QNT_ENGINE_SIGNATURE_MAX, &length)
                  .code(),
              QNT_E_PARAM);
    qnt::ClearLoadedKey();
}

TEST_F(KeyProtect, ChecksReturnTheEngineToSoftwareOperation) {
    const Bytes sealed = ProtectUnder(GetTestCa().KeyDer("user-sign"), "pin");
    const Bytes cert = GetTestCa().Der("user-sign");

    qnt::Device().onCardDevice = 2;
    EXPECT_EQ(Check(sealed, "pin"), 0);
    EXPECT_EQ(qnt::Device().onCardDevice, 0u);

    qnt::Device().onCardDevice = 2;
    EXPECT_EQ(Matches(sealed, cert, "wrong"), QNT_E_BAD_KEY);  // also on failure
    EXPECT_EQ(qnt::Device().onCardDevice, 0u);
    // The keyless context that replaced the old one works.
    EXPECT_EQ(Matches(sealed, cert, "pin"), 0);
}

}  // namespace
