// The EDI token operations against SoftHSM2 as a real PKCS#11 token:
// opening the session on each device, the login settings, the key search,
// signing, verification and the public key export. The signatures and
// exported keys are checked with the openssl command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qnt.h"
#include "qnt/token.h"
#include "support/softhsm.h"
#include "support/test_ca.h"

namespace qnt::test {
namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kMessage = {'E', 'D', 'I', ' ', 'o', 'r', 'd', 'e', 'r', ' ', '4', '2'};

class EdiSoftHsmTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        token_ = new SoftHsmToken(QNT_TOKEN_DEFAULT_PIN);
        if (!token_->error().empty()) return;
        // Each device name leads to SoftHSM2, except IC_PKCS11.DLL, which
        // the login tests link themselves.
        TokenModuleDir(token_->dir(), "pci_pkcs11.so", kSoftHsmModule);
        TokenModuleDir(token_->dir(), "libISA_PKCS11.so", kSoftHsmModule);
        TokenModuleDir(token_->dir(), "ic_pkcs11.so", kSoftHsmModule);
        setenv("QNT_HOME", token_->dir().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete token_;
        token_ = nullptr;
    }
    void SetUp() override {
        if (token_->missing()) GTEST_SKIP() << token_->error();
        ASSERT_EQ(token_->error(), "");
        WriteSettings("");
    }
    void TearDown() override { QNT_EDI_Finalize(); }

    // WriteSettings replaces the home's configuration with |lines| under
    // [Solvanta CertMgr].
    void WriteSettings(const std::string &lines) {
        const std::string path = token_->dir() + "/SolvantaQNTConfig.ini";
        RunCommand("printf '%s' " + ShellQuote("[Solvanta CertMgr]\n" + lines) + " > " +
                   ShellQuote(path));
    }

    static Bytes Sign(const Bytes &data) {
        Bytes signature(512, 0);
        unsigned int length = signature.size();
        EXPECT_EQ(QNT_EDI_SignData(data.data(), data.size(), signature.data(), &length), 0);
        signature.resize(length);
        return signature;
    }

    static Bytes PublicKey(int choice) {
        Bytes der(QNT_EDI_PUBLIC_KEY_SIZE, 0);
        unsigned int length = 0;
        EXPECT_EQ(QNT_EDI_GetPublicKey(choice, der.data(), &length), 0);
        der.resize(length);
        return der;
    }

    // SpkiPem turns a DER RSAPublicKey into a public key file openssl reads.
    static std::string SpkiPem(const ScratchDir &dir, const Bytes &rsaPublicKey) {
        const std::string in = dir.Write("key.der", rsaPublicKey);
        const std::string out = dir.path() + "/key.pem";
        int status = -1;
        RunCommand("openssl rsa -RSAPublicKey_in -inform DER -in " + ShellQuote(in) +
                       " -pubout -out " + ShellQuote(out) + " 2>&1",
                   &status);
        EXPECT_EQ(status, 0);
        return out;
    }

    static SoftHsmToken *token_;
};

SoftHsmToken *EdiSoftHsmTest::token_ = nullptr;

TEST_F(EdiSoftHsmTest, DevicesWithoutLoginOpenAndClose) {
    for (int device : {0, 2}) {
        SCOPED_TRACE(device);
        EXPECT_EQ(QNT_EDI_Initialize(device), 0);
        // The token answers on the session: the key pair is there.
        EXPECT_EQ(QNT_EDI_FindSpecialRsaKeyPair(0, nullptr, 0), 0);
        EXPECT_EQ(QNT_EDI_Finalize(), 0);
    }
}

TEST_F(EdiSoftHsmTest, DeviceOneLogsInWithItsSettings) {
    struct Case {
        const char *settings;
        int result;
    } cases[] = {
        // The default user type 3 is not one a standard token knows.
        {"", 3},
        {"EdiTokenUserType=1\n", 0},
        {"EdiTokenUserType=1\nEdiTokenPin=" QNT_TOKEN_DEFAULT_PIN "\n", 0},
        {"EdiTokenUserType=1\nEdiTokenPin=wrong-pin\n", 3},
        {"EdiTokenUserType=7\n", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        WriteSettings(c.settings);
        EXPECT_EQ(QNT_EDI_Initialize(1), c.result);
        QNT_EDI_Finalize();
    }
}

TEST_F(EdiSoftHsmTest, UnknownDevicesAndMissingLibrariesGive11) {
    for (int device : {-1, 3, 100}) EXPECT_EQ(QNT_EDI_Initialize(device), 11) << device;
    const std::string saved = std::getenv("QNT_MODULE_PATH");
    setenv("QNT_MODULE_PATH", token_->dir().c_str(), 1);  // no token library there
    EXPECT_EQ(QNT_EDI_Initialize(0), 11);
    setenv("QNT_MODULE_PATH", saved.c_str(), 1);
    // A library that is no token: the functions are missing.
    ScratchDir other;
    TokenModuleDir(other.path(), "pci_pkcs11.so",
                   std::string(QNT_BINARY_DIR) + "/lib/qnt/testmod.so");
    EXPECT_EQ(QNT_EDI_Initialize(0), 11);
    setenv("QNT_MODULE_PATH", saved.c_str(), 1);
}

TEST_F(EdiSoftHsmTest, SessionLifecycleResults) {
    EXPECT_EQ(QNT_EDI_Finalize(), 1);  // nothing open
    EXPECT_EQ(QNT_EDI_Initialize(0), 0);
    EXPECT_EQ(QNT_EDI_Initialize(2), 0);  // the first session is closed first
    EXPECT_EQ(QNT_EDI_FindSpecialRsaKeyPair(1, nullptr, 0), 0);
    EXPECT_EQ(QNT_EDI_Finalize(), 0);
    EXPECT_EQ(QNT_EDI_Finalize(), 1);
    // Without a session each operation fails at its first token step.
    Bytes out(512, 0);
    unsigned int length = out.size();
    EXPECT_EQ(QNT_EDI_FindSpecialRsaKeyPair(0, nullptr, 0), 1);
    EXPECT_EQ(QNT_EDI_SignData(kMessage.data(), kMessage.size(), out.data(), &length), 2);
    EXPECT_EQ(QNT_EDI_VerifySignData(kMessage.data(), kMessage.size(), out.data(), 128), 4);
    EXPECT_EQ(QNT_EDI_Envelope(1, kMessage.data(), kMessage.size(), out.data(), &length), 1);
    EXPECT_EQ(QNT_EDI_Envelope(2, out.data(), 256, out.data(), &length), 1);
    EXPECT_EQ(QNT_EDI_GetPublicKey(0, out.data(), &length), 2);
}

TEST_F(EdiSoftHsmTest, KeySearchByChoice) {
    ASSERT_EQ(QNT_EDI_Initialize(0), 0);
    for (int choice : {0, 1, 2}) EXPECT_EQ(QNT_EDI_FindSpecialRsaKeyPair(choice, nullptr, 0), 0);
    // A certificate of zero text length is no certificate.
    const Bytes empty = {0, 0x30, 0x82};
    EXPECT_EQ(QNT_EDI_FindSpecialRsaKeyPair(0, empty.data(), empty.size()), 0);
    for (int choice : {-1, 3}) EXPECT_EQ(QNT_EDI_FindSpecialRsaKeyPair(choice, nullptr, 0), 2);
    for (int choice : {-1, 3}) {
        Bytes der(QNT_EDI_PUBLIC_KEY_SIZE, 0);
        unsigned int length = 0;
        EXPECT_EQ(QNT_EDI_GetPublicKey(choice, der.data(), &length), 1);
    }
}

// Signing with each pair gives a SHA-1 RSA signature that openssl checks
// against the exported public key of the same choice, and not against the
// other pair's.
TEST_F(EdiSoftHsmTest, SignaturesVerifyUnderTheExportedKey) {
    ASSERT_EQ(QNT_EDI_Initialize(0), 0);
    ScratchDir dir;
    const std::string data = dir.Write("data", kMessage);
    for (int choice : {0, 1}) {
        SCOPED_TRACE(choice);
        ASSERT_EQ(QNT_EDI_FindSpecialRsaKeyPair(choice, nullptr, 0), 0);
        const Bytes signature = Sign(kMessage);
        ASSERT_EQ(signature.size(), 128u);
        const Bytes der = PublicKey(choice);
        // 1024-bit modulus with its sign byte, exponent 65537.
        ASSERT_EQ(der.size(), 140u);
        EXPECT_EQ(Bytes(der.end() - 5, der.end()), (Bytes{0x02, 0x03, 0x01, 0x00, 0x01}));
        const std::string sig = dir.Write("sig", signature);
        int status = -1;
        const std::string out = RunCommand("openssl dgst -sha1 -verify " + SpkiPem(dir, der) +
                                               " -signature " + sig + " " + data + " 2>&1",
                                           &status);
        EXPECT_EQ(status, 0) << out;
        const std::string other = SpkiPem(dir, PublicKey(1 - choice));
        RunCommand("openssl dgst -sha1 -verify " + other + " -signature " + sig + " " + data +
                       " >/dev/null 2>&1",
                   &status);
        EXPECT_NE(status, 0);
    }
}

TEST_F(EdiSoftHsmTest, SignatureLongerThanTheBufferFails) {
    ASSERT_EQ(QNT_EDI_Initialize(0), 0);
    ASSERT_EQ(QNT_EDI_FindSpecialRsaKeyPair(0, nullptr, 0), 0);
    Bytes signature(64, 0xAA);
    unsigned int length = signature.size();
    EXPECT_EQ(QNT_EDI_SignData(kMessage.data(), kMessage.size(), signature.data(), &length), 3);
    EXPECT_EQ(signature, Bytes(64, 0xAA));
}

// The public key of a certificate goes on the token (a standard token
// takes it only without CKA_MODULUS_BITS) and verifies the token's
// signatures: the data given is the PKCS#1 block content, here the SHA-1
// DigestInfo of the message.
TEST_F(EdiSoftHsmTest, VerifiesWithTheKeyOfACertificate) {
    ASSERT_EQ(QNT_EDI_Initialize(0), 0);
    ASSERT_EQ(QNT_EDI_FindSpecialRsaKeyPair(0, nullptr, 0), 0);
    const Bytes signature = Sign(kMessage);
    ScratchDir dir;
    const std::string pub = SpkiPem(dir, PublicKey(0));
    int status = -1;
    const std::string issuer = dir.path() + "/issuer.pem";
    RunCommand("openssl genrsa -out " + issuer + " 2048 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    const std::string cert = dir.path() + "/cert.der";
    RunCommand("openssl x509 -new -key " + issuer + " -force_pubkey " + pub +
                   " -subj /CN=edi-partner -days 2 -outform DER -out " + cert + " 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    const Bytes certDer = dir.Read("cert.der");
    ASSERT_EQ(QNT_EDI_FindSpecialRsaKeyPair(0, certDer.data(), certDer.size()), 0);

    const std::string data = dir.Write("data", kMessage);
    const std::string hex = RunCommand("openssl dgst -sha1 -r " + data + " | cut -c1-40");
    Bytes block = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    for (std::size_t i = 0; i + 1 < hex.size() && i < 40; i += 2) {
        block.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    ASSERT_EQ(block.size(), 35u);
    EXPECT_EQ(
        QNT_EDI_VerifySignData(block.data(), block.size(), signature.data(), signature.size()), 0);
    Bytes altered = block;
    altered.back() ^= 1;
    EXPECT_EQ(
        QNT_EDI_VerifySignData(altered.data(), altered.size(), signature.data(), signature.size()),
        5);
    // A certificate that is no certificate: its key cannot be read.
    const Bytes junk(certDer.begin(), certDer.begin() + 40);
    EXPECT_EQ(QNT_EDI_FindSpecialRsaKeyPair(0, junk.data(), junk.size()), 3);
}

}  // namespace
}  // namespace qnt::test
