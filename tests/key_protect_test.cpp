// key_protect_test.cpp - private key protection over the real engine:
// round trips, the 8-character password rule, wrong and empty passwords,
// the two lead-byte tests on keys of several sizes, the trial signature
// against matching and foreign certificates, and the return to software
// operation after each check.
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

// An RSA key whose PKCS#1 DER begins 30 82 03 (content 768-1023 bytes).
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

    // Outputs that do not fit are refused, never overrun.
    char password[] = "pass1234";
    Bytes small(plain.size() + 16);
    std::uint32_t length = 0;
    EXPECT_EQ(qnt::Protect(plain.data(), static_cast<std::uint32_t>(plain.size()), password,
                           small.data(), static_cast<std::uint32_t>(plain.size()), &length)
                  .code(),
              QNT_E_ENGINE);
    EXPECT_EQ(qnt::Unprotect(sealed.data(), static_cast<std::uint32_t>(sealed.size()), password,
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

TEST_F(KeyProtect, StrongTestRefusesKeysTheLoadersAccept) {
    const Bytes rsa1536 = Rsa1536Der();
    ASSERT_GE(rsa1536.size(), 3u);
    struct Case {
        const char *label;
        Bytes key;
        bool strong;
    };
    const Case cases[] = {
        {"user-sign, 30 82 02", GetTestCa().KeyDer("user-sign"), true},
        {"RSA 1536, 30 82 03", rsa1536, false},
        {"inter (RSA 2048), 30 82 04", GetTestCa().KeyDer("inter"), false},
    };
    for (const Case &c : cases) {
        const Bytes sealed = ProtectUnder(c.key, "pw");
        EXPECT_EQ(Check(sealed, "pw"), c.strong ? 0 : QNT_E_BAD_KEY) << c.label;
        int rc = 0;
        Bytes plain = UnprotectWith(sealed, "pw", &rc);
        EXPECT_EQ(rc, 0) << c.label;
        EXPECT_TRUE(qnt::PassesLoaderKeyTest(plain.data(), static_cast<std::uint32_t>(plain.size())))
            << c.label;
        EXPECT_EQ(qnt::PassesStrongKeyTest(plain.data(), static_cast<std::uint32_t>(plain.size())),
                  c.strong)
            << c.label;
    }

    const unsigned char lead[] = {0x30, 0x82, 0x02};
    EXPECT_TRUE(qnt::PassesStrongKeyTest(lead, 3));
    EXPECT_FALSE(qnt::PassesStrongKeyTest(lead, 2));
    EXPECT_TRUE(qnt::PassesLoaderKeyTest(lead, 2));
    EXPECT_FALSE(qnt::PassesLoaderKeyTest(lead, 1));
    EXPECT_FALSE(qnt::PassesLoaderKeyTest(nullptr, 0));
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
    // A key that fails the strong test never reaches the signature.
    const Bytes ec = ProtectUnder(GetTestCa().KeyDer("ec-user"), "pin");
    EXPECT_EQ(Matches(ec, GetTestCa().Der("ec-user"), "pin"), QNT_E_BAD_KEY);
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
