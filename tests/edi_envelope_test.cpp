// The EDI envelope in both directions, on the in-memory test token
// (modules/testtoken: IDEA-CBC and RSA; SoftHSM2 has no IDEA), and the
// frame and RSA key formats of the envelope and key export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qnt.h"
#include "qnt/token.h"
#include "support/softhsm.h"
#include "support/test_ca.h"
#include "verify/edi_frame.h"

namespace qnt::test {
namespace {

using Bytes = std::vector<unsigned char>;

// Bytes cycle through i*7+3 modulo 256, so any length gives the same contents every time; for
// example, i = 37 gives 262, stored as 6.
Bytes Pattern(std::size_t length) {
    Bytes data(length);
    for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    return data;
}

// The frame is an 8-byte length field, then the data, then zero bytes up to a multiple of 8. The
// field holds the decimal digits in reverse order at its end, with zero bytes before them: 123 is
// stored as '3','2','1'.
TEST(EdiFrameTest, LengthFieldAndPadding) {
    const Bytes data = Pattern(123);
    const std::vector<std::uint8_t> frame = EdiBuildFrame(data.data(), data.size());
    // 136 is 8 for the field plus 123 rounded up to 128, which leaves 5 padding bytes from 131 on.
    ASSERT_EQ(frame.size(), 136u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), (Bytes{0, 0, 0, 0, 0, '3', '2', '1'}));
    EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 131), data);
    EXPECT_EQ(Bytes(frame.begin() + 131, frame.end()), Bytes(5, 0));
    struct Case {
        std::size_t data, frame;
    } cases[] = {{0, 8}, {1, 16}, {8, 16}, {16, 24}, {17, 32}, {9999999, 10000008}};
    for (const Case &c : cases) EXPECT_EQ(EdiFrameLength(c.data), c.frame) << c.data;
}

// Reading the field back fails if the digits name more bytes than follow the field (123 needs 131,
// and the frame has 130), if there is no digit, if something other than zero precedes the digits,
// or if a zero sits between two digits.
TEST(EdiFrameTest, LengthFieldIsReadBack) {
    struct Case {
        Bytes field;
        std::size_t frameLength;
        bool ok;
        std::size_t length;
    } cases[] = {
        {{0, 0, 0, 0, 0, '3', '2', '1'}, 136, true, 123},
        {{0, 0, 0, 0, 0, 0, 0, '0'}, 8, true, 0},
        {{0, '7', '6', '5', '4', '3', '2', '1'}, 1234567 + 8, true, 1234567},
        {{0, 0, 0, 0, 0, '3', '2', '1'}, 130, false, 0},  // names more than the frame holds
        {{0, 0, 0, 0, 0, 0, 0, 0}, 16, false, 0},         // no digit
        {{0, 0, 'x', 0, 0, 0, 0, '1'}, 16, false, 0},     // not zero before the digits
        {{0, 0, 0, 0, '1', 0, 0, '1'}, 16, false, 0},
    };
    for (const Case &c : cases) {
        Bytes frame = c.field;
        frame.resize(c.frameLength, 0);
        // 99 marks the output as untouched; it is only compared when the read succeeds.
        std::size_t length = 99;
        EXPECT_EQ(EdiFrameDataLength(frame.data(), frame.size(), &length), c.ok) << c.frameLength;
        if (c.ok) {
            EXPECT_EQ(length, c.length);
        }
    }
}

// The expected DER is a SEQUENCE of 137 bytes (0x81 0x89): an INTEGER of 129 bytes for the
// modulus, then the exponent as 02 03 01 00 01. The sum is 3 + 129 + 5 = 137.
TEST(EdiFrameTest, RsaPublicKeyDer) {
    EdiRsaPublicKey key;
    const Bytes modulus = Pattern(128);
    Bytes high = modulus;
    // With the top bit set, the modulus needs a leading 0x00 to stay positive, which turns 128
    // bytes into 129.
    high[0] = 0xC1;
    ASSERT_TRUE(EdiSetValue(high.data(), high.size(), &key.modulus));
    const std::uint8_t e[] = {0, 0, 1, 0, 1};  // leading zero bytes are left out
    ASSERT_TRUE(EdiSetValue(e, sizeof e, &key.exponent));
    const std::vector<std::uint8_t> der = EdiKeyToDer(key);
    Bytes expected = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
    expected.insert(expected.end(), high.begin(), high.end());
    expected.insert(expected.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
    EXPECT_EQ(Bytes(der.begin(), der.end()), expected);
    // A value of zero is one zero byte; more than 128 bytes does not fit.
    EdiRsaPublicKey zero;
    // A default key's modulus trims to the single byte 0.
    const std::vector<std::uint8_t> trimmed = EdiTrimmed(zero.modulus);
    EXPECT_EQ(Bytes(trimmed.begin(), trimmed.end()), Bytes{0});
    const Bytes big(129, 0x11);
    EXPECT_FALSE(EdiSetValue(big.data(), big.size(), &zero.modulus));
}

class EdiEnvelopeTest : public ::testing::Test {
  protected:
    // Two 1024-bit pairs and a self-signed DER certificate for each are made once for the whole
    // suite. The environment points the test token, its call log and QNT_HOME at the scratch
    // folder before any QNT_EDI call is made.
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        const std::string d = dir_->path();
        RunCommand("openssl genrsa -out " + d + "/pair1.pem 1024 2>/dev/null");
        // The second pair has exponent 3: the export still says 65537.
        RunCommand("openssl genrsa -3 -out " + d + "/pair2.pem 1024 2>/dev/null");
        RunCommand("openssl x509 -new -key " + d + "/pair1.pem -subj /CN=edi-1 -days 2" +
                   " -outform DER -out " + d + "/cert1.der 2>/dev/null");
        RunCommand("openssl x509 -new -key " + d + "/pair2.pem -subj /CN=edi-2 -days 2" +
                   " -outform DER -out " + d + "/cert2.der 2>/dev/null");
        setenv("QNT_TESTTOKEN_DIR", d.c_str(), 1);
        setenv("QNT_TESTTOKEN_LOG", (d + "/calls").c_str(), 1);
        setenv("QNT_HOME", d.c_str(), 1);
        const std::string token = std::string(QNT_BINARY_DIR) + "/lib/qnt/testtoken.so";
        // The same test token library is passed under each of the two module names.
        TokenModuleDir(d, "pci_pkcs11.so", token);
        TokenModuleDir(d, "IC_PKCS11.DLL", token);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // RunCommand prints "y" only when the module file exists, so empty output means the token
        // was not built.
        if (RunCommand("test -f " + std::string(QNT_BINARY_DIR) + "/lib/qnt/testtoken.so && echo y")
                .empty()) {
            GTEST_SKIP() << "test token not built (libgcrypt missing)";
        }
        ASSERT_FALSE(dir_->Read("cert1.der").empty());
        // Deleting the call log lets each test see only its own token calls, and the settings file
        // is reset to a bare section.
        std::remove((dir_->path() + "/calls").c_str());
        dir_->Write("SolvantaQNTConfig.ini", std::string("[Solvanta CertMgr]\n"));
    }
    // Finalizing after each test means the next QNT_EDI_Initialize starts without the previous
    // session.
    void TearDown() override { QNT_EDI_Finalize(); }

    static Bytes Cert(int pair) { return dir_->Read("cert" + std::to_string(pair) + ".der"); }

    static std::string Calls() { return RunCommand("cat " + dir_->path() + "/calls 2>/dev/null"); }

    // Open with |choice|'s pair and |cert|'s public key.
    static void Use(int device, int choice, int pair) {
        ASSERT_EQ(QNT_EDI_Initialize(device), 0);
        const Bytes cert = Cert(pair);
        ASSERT_EQ(QNT_EDI_FindSpecialRsaKeyPair(choice, cert.data(), cert.size()), 0);
    }

    // The buffer is sized by QNT_EDI_ENVELOPE_SIZE and mode 1 seals into it. It is cut to the
    // reported length only on success.
    static int Seal(const Bytes &data, Bytes *envelope) {
        envelope->assign(QNT_EDI_ENVELOPE_SIZE(data.size()), 0);
        unsigned int length = 0;
        const int rc = QNT_EDI_Envelope(1, data.data(), data.size(), envelope->data(), &length);
        if (rc == 0) envelope->resize(length);
        return rc;
    }

    // Mode 2 opens. The envelope size is enough room, because the opened data is never longer than
    // the envelope.
    static int Open(const Bytes &envelope, Bytes *data) {
        data->assign(envelope.size(), 0);
        unsigned int length = 0;
        const int rc = QNT_EDI_Envelope(2, envelope.data(), envelope.size(), data->data(), &length);
        if (rc == 0) data->resize(length);
        return rc;
    }

    static ScratchDir *dir_;
};

ScratchDir *EdiEnvelopeTest::dir_ = nullptr;

TEST_F(EdiEnvelopeTest, SealedDataOpensWhole) {
    Use(0, 0, 1);
    for (std::size_t length : {0u, 1u, 7u, 8u, 16u, 17u, 123u, 4096u, 100001u}) {
        SCOPED_TRACE(length);
        const Bytes data = Pattern(length);
        Bytes envelope;
        ASSERT_EQ(Seal(data, &envelope), 0);
        // The envelope is the frame plus a 128-byte key block, one 1024-bit RSA block. For 123
        // bytes that is 136 + 128 = 264.
        EXPECT_EQ(envelope.size(), EdiFrameLength(length) + 128);
        Bytes opened;
        ASSERT_EQ(Open(envelope, &opened), 0);
        EXPECT_EQ(opened, data);
    }
}

TEST_F(EdiEnvelopeTest, FreshKeyForEachEnvelope) {
    Use(0, 0, 1);
    const Bytes data = Pattern(40);
    Bytes first, second;
    ASSERT_EQ(Seal(data, &first), 0);
    ASSERT_EQ(Seal(data, &second), 0);
    // Equal data sealed twice must differ, since each seal uses a new key.
    EXPECT_NE(first, second);
}

TEST_F(EdiEnvelopeTest, OnlyTheMatchingPairOpens) {
    Use(0, 0, 1);
    Bytes envelope;
    ASSERT_EQ(Seal(Pattern(50), &envelope), 0);
    // The second pair's private key cannot take the IDEA key out.
    ASSERT_EQ(QNT_EDI_FindSpecialRsaKeyPair(1, nullptr, 0), 0);
    Bytes opened;
    EXPECT_EQ(Open(envelope, &opened), 3);
    // Sealed for the second pair, it opens with it.
    const Bytes cert2 = Cert(2);
    ASSERT_EQ(QNT_EDI_FindSpecialRsaKeyPair(1, cert2.data(), cert2.size()), 0);
    ASSERT_EQ(Seal(Pattern(50), &envelope), 0);
    ASSERT_EQ(Open(envelope, &opened), 0);
    EXPECT_EQ(opened, Pattern(50));
}

TEST_F(EdiEnvelopeTest, DamagedEnvelopesAreRefused) {
    Use(0, 0, 1);
    Bytes envelope;
    ASSERT_EQ(Seal(Pattern(30), &envelope), 0);
    Bytes opened;
    Bytes keyBlock = envelope;
    // Flipping a bit 60 bytes from the end lands inside the trailing 128-byte key block, which
    // gives the same 3 as a wrong pair.
    keyBlock[keyBlock.size() - 60] ^= 0x40;
    EXPECT_EQ(Open(keyBlock, &opened), 3);
    // The length field no longer reads: the first block is damaged.
    Bytes frame = envelope;
    frame[3] ^= 0x01;
    // A broken length field is reported as 7, unlike a broken key block.
    EXPECT_EQ(Open(frame, &opened), 7);
    // The frame is not a whole number of blocks.
    Bytes cut(envelope.begin() + 1, envelope.end());
    EXPECT_NE(Open(cut, &opened), 0);
    // Shorter than the key block.
    Bytes tiny(100, 1);
    // 100 bytes cannot hold the 128-byte key block, which gives 1.
    EXPECT_EQ(Open(tiny, &opened), 1);
}

TEST_F(EdiEnvelopeTest, OtherModesTouchNothing) {
    Use(0, 0, 1);
    const std::string before = Calls();
    Bytes out(64, 0x5A);
    unsigned int length = 77;
    // Any mode other than 1 or 2 returns 3. The call log, the length and the buffer must all be
    // left as they were.
    for (unsigned short mode : {0, 3, 0xFFFF}) {
        EXPECT_EQ(QNT_EDI_Envelope(mode, out.data(), 8, out.data(), &length), 3) << mode;
    }
    // Null pointers with a zero size still return 3.
    EXPECT_EQ(QNT_EDI_Envelope(3, nullptr, 0, nullptr, nullptr), 3);
    EXPECT_EQ(Calls(), before);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(out, Bytes(64, 0x5A));
}

TEST_F(EdiEnvelopeTest, CertificateWithoutAnRsaKeyIsRefused) {
    ASSERT_EQ(QNT_EDI_Initialize(0), 0);
    const std::string d = dir_->path();
    int status = -1;
    // The second argument of RunCommand receives the exit status of the openssl chain.
    RunCommand("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ec.pem && " +
                   "openssl x509 -new -key " + d + "/ec.pem -subj /CN=ec -days 2 -outform DER" +
                   " -out " + d + "/ec.der 2>/dev/null",
               &status);
    ASSERT_EQ(status, 0);
    const Bytes cert = dir_->Read("ec.der");
    EXPECT_EQ(QNT_EDI_FindSpecialRsaKeyPair(0, cert.data(), cert.size()), 3);
}

TEST_F(EdiEnvelopeTest, SealingNeedsThePublicKeyOfACertificate) {
    ASSERT_EQ(QNT_EDI_Initialize(0), 0);
    ASSERT_EQ(QNT_EDI_FindSpecialRsaKeyPair(0, nullptr, 0), 0);
    Bytes envelope;
    // With no certificate given there is no public key to seal to, so sealing returns 7.
    EXPECT_EQ(Seal(Pattern(10), &envelope), 7);
}

// Only device 1 logs in, with user type 3 and the default PIN unless the settings name others. A
// wrong PIN or user type still attempts C_Login, then returns 3.
TEST_F(EdiEnvelopeTest, LoginOnlyOnDeviceOne) {
    struct Case {
        int device;
        const char *settings;
        int result;
        bool login;
    } cases[] = {
        {0, "", 0, false},
        // The token family's own user type 3 and issued PIN by default.
        {1, "", 0, true},
        {1, "EdiTokenPin=Another-PIN\n", 3, true},
        {1, "EdiTokenUserType=1\n", 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        dir_->Write("SolvantaQNTConfig.ini", std::string("[Solvanta CertMgr]\n") + c.settings);
        std::remove((dir_->path() + "/calls").c_str());
        EXPECT_EQ(QNT_EDI_Initialize(c.device), c.result);
        // Whether a login happened is read from the token's call log.
        EXPECT_EQ(Calls().find("C_Login") != std::string::npos, c.login);
        QNT_EDI_Finalize();
    }
    // With the token's PIN set to the one in the settings, device 1 initializes.
    setenv("QNT_TESTTOKEN_PIN", "Another-PIN", 1);
    dir_->Write("SolvantaQNTConfig.ini",
                std::string("[Solvanta CertMgr]\nEdiTokenPin=Another-PIN\n"));
    EXPECT_EQ(QNT_EDI_Initialize(1), 0);
    // Unsetting the PIN lets later tests see the default again.
    unsetenv("QNT_TESTTOKEN_PIN");
}

TEST_F(EdiEnvelopeTest, PublicKeyExportSaysExponent65537) {
    ASSERT_EQ(QNT_EDI_Initialize(0), 0);
    Bytes der(QNT_EDI_PUBLIC_KEY_SIZE, 0);
    unsigned int length = 0;
    // Choice 1 is the second pair, whose real exponent is 3; the expected DER still ends in 01 00
    // 01.
    ASSERT_EQ(QNT_EDI_GetPublicKey(1, der.data(), &length), 0);
    der.resize(length);
    const std::string text =
        RunCommand("openssl rsa -in " + dir_->path() + "/pair2.pem -noout -modulus 2>/dev/null");
    ASSERT_EQ(text.rfind("Modulus=", 0), 0u);
    Bytes expected = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
    // The text after "Modulus=" (8 characters) holds 256 hex digits, read two at a time into 128
    // bytes.
    for (std::size_t i = 8; i + 1 < text.size() && i < 8 + 256; i += 2) {
        expected.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    expected.insert(expected.end(), {0x02, 0x03, 0x01, 0x00, 0x01});
    EXPECT_EQ(der, expected);
}

// The exports may be called from several threads: each envelope is made
// and opened whole on the shared session.
TEST_F(EdiEnvelopeTest, ThreadsShareTheSession) {
    Use(0, 0, 1);
    // Each thread counts only into its own slot, so no counter is written by two threads.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 20; ++i) {
                // Thread t seals lengths t*100 to t*100+19; thread 2, for example, uses 200 to
                // 219.
                const Bytes data = Pattern(static_cast<std::size_t>(t * 100 + i));
                Bytes envelope, opened;
                if (Seal(data, &envelope) != 0 || Open(envelope, &opened) != 0 || opened != data) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace qnt::test
