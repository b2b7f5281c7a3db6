// The crypto service exports over the real engine: argument checks, the
// PEM text codec, symmetric protection, random bytes, verification with
// keys of every size the test authority has, certificates that do not
// decode, and the environment's life cycle. The interop tests cover the
// signature, envelope and digest formats against the openssl command line.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "frame/session.h"
#include "qnt.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::GetTestCa;

Bytes Sample(size_t size) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
    return data;
}

// OpenSSL's one-line base64 of |bytes|.
std::string Base64(const Bytes &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

class CryptoExports : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qnt::test::UseBuiltModules();
        ASSERT_TRUE(GetTestCa().ok());
    }
    void SetUp() override { ASSERT_EQ(QNT_InitEnvironment(), 0); }
    void TearDown() override {
        qnt::ClearLoadedKey();
        QNT_ClearEnvironment();
    }
    static void LoadKey(const std::string &name) {
        Bytes key = GetTestCa().KeyDer(name);
        ASSERT_TRUE(qnt::SetLoadedPrivateKey(key.data(), key.size()));
    }
};

TEST_F(CryptoExports, NullPointersAreRefused) {
    unsigned char buf[QNT_SIGNATURE_MAX] = {};
    unsigned int len = 0;
    unsigned short len16 = 0;
    char text[64] = {};
    const unsigned char key[QNT_SYMMETRIC_KEY_SIZE] = {};
    const struct {
        const char *name;
        std::function<int()> call;
    } kCases[] = {
        {"PEMEncode der", [&] { return QNT_PEMEncode(nullptr, 3, text, &len); }},
        {"PEMEncode length", [&] { return QNT_PEMEncode(buf, 3, text, nullptr); }},
        {"PEMDecode pem", [&] { return QNT_PEMDecode(nullptr, 4, buf, &len); }},
        {"SignData out", [&] { return QNT_SignData(buf, 4, 3, nullptr, &len); }},
        {"Digest data", [&] { return QNT_Digest(nullptr, 4, 3, buf, &len); }},
        {"Verify cert", [&] { return QNT_VerifySignData(buf, 4, 3, buf, 4, nullptr, 4); }},
        {"Envelope out", [&] { return QNT_Envelope(1, buf, 4, nullptr, &len, "AAAA", 4); }},
        {"GenRandomBytes", [&] { return QNT_GenRandomBytes(nullptr, 4); }},
        {"EncryptData key", [&] { return QNT_EncryptData(buf, 4, buf, &len, nullptr); }},
        {"DecryptData out", [&] { return QNT_DecryptData(buf, 4, nullptr, &len, key); }},
        {"SessionKey name",
         [&] { return QNT_GetSessionKeyFromEnv(buf, 4, buf, &len, nullptr, 8, 32); }},
        {"DecryptDataEx key",
         [&] { return QNT_DecryptDataEx(buf, 4, buf, &len, nullptr, 32, 64); }},
        {"GetCertInfo record", [&] { return QNT_GetCertInfo("AAAA", 4, nullptr); }},
        {"GetCertDetail length", [&] { return QNT_GetCertDetail("AAAA", 4, 5, buf, nullptr); }},
        {"GetCertDetails value", [&] { return QNT_GetCertDetails("AAAA", 4, 5, nullptr, &len16); }},
    };
    for (const auto &c : kCases) EXPECT_EQ(c.call(), QNT_E_PARAM) << c.name;
    // Zero random bytes need no buffer.
    EXPECT_EQ(QNT_GenRandomBytes(nullptr, 0), 0);
}

// An input pointer may be null when its length is 0: the call then works
// on empty input, as with any other pointer and length 0.
TEST_F(CryptoExports, NullInputOfLengthZeroIsEmptyInput) {
    LoadKey("user-enc");
    unsigned char out[QNT_SIGNATURE_MAX] = {};
    unsigned int len = 99;
    char text[8] = "x";
    EXPECT_EQ(QNT_PEMEncode(nullptr, 0, text, &len), 0);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(text, "");
    len = 99;
    EXPECT_EQ(QNT_PEMDecode(nullptr, 0, out, &len), 0);
    EXPECT_EQ(len, 0u);

    // SHA-256 of no bytes.
    ASSERT_EQ(QNT_Digest(nullptr, 0, 3, out, &len), 0);
    ASSERT_EQ(len, 32u);
    const unsigned char kEmptySha256[4] = {0xE3, 0xB0, 0xC4, 0x42};
    EXPECT_EQ(std::memcmp(out, kEmptySha256, sizeof kEmptySha256), 0);

    unsigned char sig[QNT_SIGNATURE_MAX];
    unsigned int sigLen = 0;
    ASSERT_EQ(QNT_SignData(nullptr, 0, 3, sig, &sigLen), 0);
    const std::string pem = GetTestCa().B64("user-enc");
    const auto pemLen = static_cast<unsigned short>(pem.size());
    EXPECT_EQ(QNT_VerifySignData(nullptr, 0, 3, sig, sigLen, pem.c_str(), pemLen), 0);

    // Opening an envelope needs no certificate.
    Bytes data = Sample(10);
    Bytes env(10 + QNT_ENVELOPE_OVERHEAD);
    unsigned int envLen = 0;
    ASSERT_EQ(QNT_Envelope(1, data.data(), 10, env.data(), &envLen, pem.c_str(), pemLen), 0);
    Bytes plain(envLen);
    unsigned int plainLen = 0;
    ASSERT_EQ(QNT_Envelope(2, env.data(), envLen, plain.data(), &plainLen, nullptr, 0), 0);
    plain.resize(plainLen);
    EXPECT_EQ(plain, data);

    // Without a certificate there is no key to take.
    EXPECT_EQ(QNT_Envelope(1, data.data(), 10, env.data(), &envLen, nullptr, 0), QNT_E_FORMAT);
    EXPECT_EQ(QNT_VerifySignData(data.data(), 10, 3, sig, sigLen, nullptr, 0), QNT_E_FORMAT);
    CertRecord record;
    EXPECT_EQ(QNT_GetCertInfo(nullptr, 0, &record), QNT_E_FORMAT);
    unsigned short len16 = 0;
    EXPECT_EQ(QNT_GetCertDetail(nullptr, 0, 5, out, &len16), QNT_E_FORMAT);
    char value[QNT_CERT_ITEM_SIZE];
    EXPECT_EQ(QNT_GetCertDetails(nullptr, 0, 5, value, &len16), 1);  // no DER to convert
}

TEST_F(CryptoExports, PemTextCodecMatchesOpenssl) {
    for (size_t size : {0, 1, 2, 3, 4, 5, 57, 1500}) {
        SCOPED_TRACE(size);
        Bytes der = Sample(size);
        der.reserve(1);  // a real pointer also for 0 bytes
        std::string want = Base64(der);
        // Exactly the documented room, so a write past it is caught by ASan.
        std::vector<char> pem(4 * ((size + 2) / 3) + 1);
        unsigned int pemLen = 0;
        ASSERT_EQ(QNT_PEMEncode(der.data(), static_cast<unsigned>(size), pem.data(), &pemLen), 0);
        EXPECT_EQ(std::string(pem.data(), pemLen), want);
        EXPECT_EQ(pem[pemLen], '\0');

        Bytes back(3 * (want.size() / 4) + 1);  // +1: never a zero-sized buffer
        unsigned int backLen = 0;
        ASSERT_EQ(QNT_PEMDecode(want.c_str(), static_cast<unsigned>(want.size()), back.data(),
                                &backLen),
                  0);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + backLen), der);
    }
    unsigned char der[16];
    unsigned int derLen = 77;
    for (const char *bad : {"QUJ", "Q===", "QUJD\r\n", "QU*D"}) {
        EXPECT_EQ(QNT_PEMDecode(bad, static_cast<unsigned>(std::strlen(bad)), der, &derLen),
                  QNT_E_FORMAT)
            << bad;
    }
    EXPECT_EQ(derLen, 77u);
}

TEST_F(CryptoExports, SymmetricProtectionRoundTripsAndRefusesAWrongKey) {
    unsigned char key[QNT_SYMMETRIC_KEY_SIZE];
    unsigned int keyLen = 0;
    const unsigned char password[] = "secret";
    ASSERT_EQ(QNT_Digest(password, 6, 5, key, &keyLen), 0);
    ASSERT_EQ(keyLen, static_cast<unsigned>(QNT_SYMMETRIC_KEY_SIZE));

    Bytes plain = Sample(1000);
    Bytes sealed(plain.size() + QNT_CIPHER_OVERHEAD);
    unsigned int sealedLen = 0;
    ASSERT_EQ(QNT_EncryptData(plain.data(), 1000, sealed.data(), &sealedLen, key), 0);
    ASSERT_LE(sealedLen, sealed.size());

    Bytes opened(sealedLen);  // the documented room: input length
    unsigned int openedLen = 0;
    ASSERT_EQ(QNT_DecryptData(sealed.data(), sealedLen, opened.data(), &openedLen, key), 0);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + openedLen), plain);

    key[0] ^= 1;
    openedLen = 55;
    EXPECT_EQ(QNT_DecryptData(sealed.data(), sealedLen, opened.data(), &openedLen, key),
              QNT_E_ENGINE);
    EXPECT_EQ(openedLen, 55u);
}

TEST_F(CryptoExports, RandomBytesFillTheBuffer) {
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(QNT_GenRandomBytes(a, sizeof a), 0);
    ASSERT_EQ(QNT_GenRandomBytes(b, sizeof b), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// Every key size of the authority verifies, including RSA 2048 whose
// public key (270 bytes) is longer than 256 bytes.
TEST_F(CryptoExports, VerifyTakesTheSignersKeyOfAnySize) {
    Bytes data = Sample(100);
    for (const char *name : {"root", "user-sign", "ec-user", "ec384-root"}) {
        SCOPED_TRACE(name);
        LoadKey(name);
        unsigned char sig[QNT_SIGNATURE_MAX];
        unsigned int sigLen = 0;
        ASSERT_EQ(QNT_SignData(data.data(), 100, 3, sig, &sigLen), 0);
        std::string pem = GetTestCa().B64(name);
        auto pemLen = static_cast<unsigned short>(pem.size());
        EXPECT_EQ(QNT_VerifySignData(data.data(), 100, 3, sig, sigLen, pem.c_str(), pemLen), 0);
        sig[sigLen / 2] ^= 0x10;
        EXPECT_EQ(QNT_VerifySignData(data.data(), 100, 3, sig, sigLen, pem.c_str(), pemLen),
                  QNT_E_BAD_SIGNATURE);
    }
}

// The signer's key is taken through the engine context: once the context
// is closed, a certificate verified before gives the same answer as any
// other, the key cannot be taken.
TEST_F(CryptoExports, VerifyAfterClearCannotTakeTheKey) {
    LoadKey("user-sign");
    Bytes data = Sample(10);
    unsigned char sig[QNT_SIGNATURE_MAX];
    unsigned int sigLen = 0;
    ASSERT_EQ(QNT_SignData(data.data(), 10, 3, sig, &sigLen), 0);
    const std::string pem = GetTestCa().B64("user-sign");
    const auto pemLen = static_cast<unsigned short>(pem.size());
    ASSERT_EQ(QNT_VerifySignData(data.data(), 10, 3, sig, sigLen, pem.c_str(), pemLen), 0);
    ASSERT_EQ(QNT_ClearEnvironment(), 0);
    EXPECT_EQ(QNT_ClearEnvironment(), 0);  // nothing left to close is no failure
    EXPECT_EQ(QNT_VerifySignData(data.data(), 10, 3, sig, sigLen, pem.c_str(), pemLen),
              QNT_E_FORMAT);
    ASSERT_EQ(QNT_InitEnvironment(), 0);
    EXPECT_EQ(QNT_VerifySignData(data.data(), 10, 3, sig, sigLen, pem.c_str(), pemLen), 0);
}

// A certificate text that does not decode never reaches the engine as
// stale buffer contents.
TEST_F(CryptoExports, CertificatesThatDoNotDecodeAreFormatErrors) {
    LoadKey("user-sign");
    Bytes data = Sample(10);
    unsigned char sig[QNT_SIGNATURE_MAX];
    unsigned int sigLen = 0;
    ASSERT_EQ(QNT_SignData(data.data(), 10, 3, sig, &sigLen), 0);

    std::string good = GetTestCa().B64("user-sign");
    std::string broken = good;
    broken[10] = '*';
    const std::string tooLong = Base64(Sample(QNT_CERT_DER_MAX + 1));
    Bytes out(QNT_CERT_ITEM_SIZE + QNT_ENVELOPE_OVERHEAD);
    unsigned int outLen = 0;
    unsigned short len16 = 0;
    for (const std::string &pem : {broken, tooLong, good.substr(0, 1023)}) {
        auto pemLen = static_cast<unsigned short>(pem.size());
        SCOPED_TRACE(pemLen);
        EXPECT_EQ(QNT_VerifySignData(data.data(), 10, 3, sig, sigLen, pem.c_str(), pemLen),
                  QNT_E_FORMAT);
        EXPECT_EQ(QNT_Envelope(1, data.data(), 10, out.data(), &outLen, pem.c_str(), pemLen),
                  QNT_E_FORMAT);
        EXPECT_EQ(QNT_GetCertDetail(pem.c_str(), pemLen, 17, out.data(), &len16), QNT_E_FORMAT);
    }
    // Decodable bytes that are no certificate: the engine's item reader says so.
    const std::string junk = Base64(Sample(300));
    EXPECT_EQ(QNT_GetCertDetail(junk.c_str(), static_cast<unsigned short>(junk.size()), 17,
                                out.data(), &len16),
              QNT_E_FORMAT);
    EXPECT_EQ(QNT_VerifySignData(data.data(), 10, 3, sig, sigLen, junk.c_str(),
                                 static_cast<unsigned short>(junk.size())),
              QNT_E_FORMAT);
}

TEST_F(CryptoExports, ClearedEnvironmentFailsInTheEngineUntilInitAgain) {
    LoadKey("user-sign");
    Bytes data = Sample(10);
    unsigned char out[QNT_SIGNATURE_MAX];
    unsigned int len = 0;
    ASSERT_EQ(QNT_ClearEnvironment(), 0);
    EXPECT_EQ(QNT_SignData(data.data(), 10, 3, out, &len), QNT_E_ENGINE);
    EXPECT_EQ(QNT_GenRandomBytes(out, 8), QNT_E_ENGINE);
    // The digest needs no context.
    EXPECT_EQ(QNT_Digest(data.data(), 10, 3, out, &len), 0);

    ASSERT_EQ(QNT_InitEnvironment(), 0);
    EXPECT_EQ(QNT_SignData(data.data(), 10, 3, out, &len), 0);
    // A second init replaces the context; the old handle is closed.
    const CryptCtx first = qnt::EngineContext();
    ASSERT_EQ(QNT_InitEnvironment(), 0);
    EXPECT_NE(qnt::EngineContext(), first);
    EXPECT_EQ(QNT_SignData(data.data(), 10, 3, out, &len), 0);
}

// A device type with no device configured cannot be bound: the operation
// reports the missing library and the selection stays.
TEST_F(CryptoExports, DeviceBindingThatTheEngineRefusesIsALibraryLoadFailure) {
    LoadKey("user-sign");
    qnt::Device().onCardDevice = 2;
    Bytes data = Sample(10);
    unsigned char out[QNT_SIGNATURE_MAX];
    unsigned int len = 0;
    EXPECT_EQ(QNT_SignData(data.data(), 10, 3, out, &len), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(qnt::Device().onCardDevice, 2u);
    qnt::Device().onCardDevice = 0;
    EXPECT_EQ(QNT_SignData(data.data(), 10, 3, out, &len), 0);
}

}  // namespace
