// p11_e2e_test.cpp - the library on PKCS#11 tokens, end to end: SoftHSM2
// tokens made afresh for each test are key devices of card types served
// by qntp11 and qntp11csp, on SQLite and PostgreSQL.
//
// - A user's certificates and protected keys, written to files 0 and 1 of
//   the token's slots through the media driver, are installed from the
//   device, load under the PIN and sign for `openssl dgst -verify`.
// - A key pair made on the token by the request generator gets a
//   certificate from the test authority; the token signs with it, and
//   opens envelopes that the library and `openssl cms -encrypt` made for
//   that certificate. EC pairs of the home's NewKeyAlgorithm sign too.
// - The library's password change is the token's PIN change; a wrong PIN
//   is the library's wrong-password result.
// - Two tokens of one module serve two card types at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/home.h"
#include "platform/ini.h"
#include "qnt.h"
#include "qnt/device.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/p11_token.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::DeviceModule;
using qnt::test::GetTestCa;
using qnt::test::kSoftHsmModule;
using qnt::test::MediumCode;
using qnt::test::Protected;
using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;

// The PIN is the password of every slot, and the protected keys of the
// test authority are protected under the same text.
const char *const kPin = qnt::test::kKeyPassword;
const char *const kWrongPin = "87654321";
constexpr std::uint16_t kPort = 1;
constexpr const char *kPortName = "com1";  // port 1 for adding and for loading
constexpr int kSha256 = 3;
constexpr unsigned kRequestCapacity = 4096;

// Token is one card type over one SoftHSM2 token: the type's number, the
// reader it lists and the StoreMedium code of its first slot.
struct Token {
    int card;
    std::uint16_t reader;
    std::string label;
    int code() const { return static_cast<int>(MediumCode(card, reader)); }
};

class P11E2eTest : public qnt::test::KeyDbTest {
  protected:
    // Each test has a token folder of its own (|tokens_| points
    // SOFTHSM2_CONF at it). The modules finalise SoftHSM2 when the library
    // releases them, so the next initialisation reads that configuration.
    void SetUp() override {
        if (tokens_.missing()) GTEST_SKIP() << "SoftHSM2 is not installed (scripts/deps.sh)";
        ASSERT_TRUE(tokens_.error().empty()) << tokens_.error();
        KeyDbTest::SetUp();
    }

    // MakeToken initialises a token labelled |t.label| with the PIN and
    // registers card type |t.card| for it at reader |t.reader|: qntp11 and
    // qntp11csp, "Algorithm" 1 when the token computes with its own keys.
    void MakeToken(const Token &t, bool oncard) {
        ASSERT_TRUE(tokens_.AddToken(t.label, kPin)) << "softhsm2-util --init-token " << t.label;
        ICCardDescription d{};
        std::strcpy(d.cardLib, "qntp11.dll");
        std::strcpy(d.cspLib, "qntp11csp.dll");
        std::strcpy(d.cspDescription, "PKCS#11 token");
        d.saveCertEnabled = 1;
        d.algorithm = oncard ? 1 : 0;
        const int readerCount = t.reader > 0 ? 1 : 0;  // reader 0 is not listed
        d.readerCount = static_cast<unsigned char>(readerCount);
        d.readerIds[0] = static_cast<unsigned char>(t.reader);
        const unsigned char readers[] = {static_cast<unsigned char>(t.reader)};
        char readerNames[QNT_CARD_NAME_SLOT] = "Token reader";
        ASSERT_NE(QNT_PKI_AddICCard(t.card, "Token", &d, readerCount, readers, readerNames), 0);
        const std::string config = qnt::HomePath(qnt::kConfigIniName);
        const std::string section = SectionOf(t.card);
        for (const auto &key : {std::make_pair("PKCS11 Module", std::string(kSoftHsmModule)),
                                std::make_pair("Token Label", t.label)})
            ASSERT_NE(qnt::IniWriteString(config.c_str(), section.c_str(), key.first,
                                          key.second.c_str()),
                      0);
        DeviceModule driver("qntp11.dll");
        auto create = driver.Fn<QntDevice_Create_fn>("QntDevice_Create");
        ASSERT_NE(create, nullptr);
        ASSERT_EQ(create(kPort, t.reader, kPin, oncard ? 1 : 0), 0);
    }

    static std::string SectionOf(int card) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(card));
        return hex;
    }

    // WriteFile writes |bytes| into |file| of |slot| with the media
    // driver's own call, as a card issuer's program would.
    void WriteFile(const Token &t, std::uint32_t slot, std::int32_t file, const Bytes &bytes) {
        DeviceModule driver("qntp11.dll");
        auto write = driver.Fn<MediaWriteEx_fn>("MediaWriteEx");
        ASSERT_NE(write, nullptr);
        ASSERT_EQ(write(kPort, slot, kPin, file, static_cast<std::uint32_t>(bytes.size()),
                        bytes.data(), t.reader),
                  0);
    }

    // PutPair writes certificate and protected key of the authority's
    // |name| into |slot| of the token.
    void PutPair(const Token &t, std::uint32_t slot, const std::string &name) {
        WriteFile(t, slot, 0, GetTestCa().Der(name));
        WriteFile(t, slot, 1, Protected(name));
    }

    // Install installs the pair of the token's slots 2 and 1 from the
    // device; the signing certificate's CertID, or the result negated.
    int Install(const Token &t, const std::string &password = kPin) {
        std::string pw = password;
        char name[QNT_NAME_SIZE] = {};
        int certId = 0;
        const int rc = QNT_AddUserCertAndKey(t.code(), kPortName, 0, t.code(), kPortName, pw.data(),
                                             0, &certId, name);
        return rc == 0 ? certId - 10000 : -rc;
    }

    // Load loads a key through QNT_LoadUserPrivateKey with a copy of
    // |password| (the call may shorten the caller's text).
    static int Load(const std::string &id, const std::string &password) {
        std::string pw = password;
        return QNT_LoadUserPrivateKey(id.c_str(), pw.data());
    }

    // SignsFor signs |data| with what is loaded and asks openssl whether
    // the signature verifies with the certificate in PEM file |certPem|.
    bool SignsFor(const std::string &data, const std::string &certPem) {
        Bytes sig(QNT_SIGNATURE_MAX);
        unsigned length = 0;
        const int rc = QNT_SignData(reinterpret_cast<const unsigned char *>(data.data()),
                                    static_cast<unsigned>(data.size()), kSha256, sig.data(),
                                    &length);
        EXPECT_EQ(rc, 0);
        if (rc != 0) return false;
        sig.resize(length);
        const std::string sigFile = scratch_.Write("sig.bin", sig);
        const std::string dataFile = scratch_.Write("data.bin", data);
        const std::string pub = scratch_.path() + "/signer.pub";
        int status = -1;
        RunCommand("openssl x509 -in " + ShellQuote(certPem) + " -pubkey -noout > " +
                       ShellQuote(pub) + " && openssl dgst -sha256 -verify " + ShellQuote(pub) +
                       " -signature " + ShellQuote(sigFile) + " " + ShellQuote(dataFile) +
                       " >/dev/null 2>&1",
                   &status);
        return status == 0;
    }

    qnt::test::SoftHsmTokens tokens_;
    ScratchDir scratch_;
};

// ---- certificates and protected keys kept on the token -----------------------

TEST_P(P11E2eTest, InstalledFromTheTokenLoadsUnderThePinAndSigns) {
    const Token t{7, 3, "qnt-e2e-install"};
    MakeToken(t, false);
    PutPair(t, 1, "user-sign");
    PutPair(t, 2, "user-enc");

    // A wrong PIN installs nothing: the device refuses the first read.
    EXPECT_EQ(Install(t, kWrongPin), -static_cast<int>(QNT_E_INSTALL_BAD_KEY));
    EXPECT_EQ(db().QueryInt("select count(*) from CertTbl"), 0);

    const int signId = Install(t);
    ASSERT_GT(signId, 0);
    EXPECT_EQ(db().QueryInt("select StoreMedium from SKTbl where SKID=(select SKID from CertTbl "
                            "where CertID=?)",
                            {qnt::SqlValue::Int(signId)}),
              t.code());
    EXPECT_EQ(db().QueryInt("select count(*) from CertTbl"), 2);

    EXPECT_EQ(Load(std::to_string(signId), kWrongPin), static_cast<int>(QNT_E_BAD_KEY));
    ASSERT_EQ(Load(std::to_string(signId), kPin), 0);
    EXPECT_TRUE(SignsFor("signed with a key kept on a token", GetTestCa().Path("user-sign.pem")));
    EXPECT_FALSE(SignsFor("signed with a key kept on a token", GetTestCa().Path("user-enc.pem")));
}

TEST_P(P11E2eTest, PasswordChangeIsThePinChange) {
    const Token t{7, 3, "qnt-e2e-pin"};
    MakeToken(t, false);
    PutPair(t, 1, "user-sign");
    PutPair(t, 2, "user-enc");
    const int signId = Install(t);
    ASSERT_GT(signId, 0);

    std::string oldPw = kWrongPin, newPw = "n3w-pin8";
    EXPECT_EQ(QNT_ChangePasswd(signId, oldPw.data(), newPw.data()),
              static_cast<int>(QNT_E_BAD_KEY));
    oldPw = kPin;
    ASSERT_EQ(QNT_ChangePasswd(signId, oldPw.data(), newPw.data()), 0);

    EXPECT_EQ(Load(std::to_string(signId), kPin), static_cast<int>(QNT_E_BAD_KEY));
    ASSERT_EQ(Load(std::to_string(signId), "n3w-pin8"), 0);
    EXPECT_TRUE(SignsFor("after the PIN change", GetTestCa().Path("user-sign.pem")));

    // The token itself takes the new PIN and refuses the old one.
    const std::string tool = "pkcs11-tool --module " + std::string(kSoftHsmModule) +
                             " --token-label " + ShellQuote(t.label) +
                             " --login --list-objects --pin ";
    int status = -1;
    RunCommand(tool + "n3w-pin8 >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);
    RunCommand(tool + ShellQuote(kPin) + " >/dev/null 2>&1", &status);
    EXPECT_NE(status, 0);
}

TEST_P(P11E2eTest, TwoTokensServeTwoCardTypesAtOnce) {
    const Token a{7, 3, "qnt-e2e-a"}, b{8, 4, "qnt-e2e-b"};
    MakeToken(a, false);
    MakeToken(b, false);
    PutPair(a, 1, "user-sign");
    PutPair(a, 2, "user-enc");
    PutPair(b, 1, "user-plain");
    PutPair(b, 2, "user-fallback");
    const int signA = Install(a), signB = Install(b);
    ASSERT_GT(signA, 0);
    ASSERT_GT(signB, 0);
    EXPECT_EQ(db().QueryInt("select count(*) from CertTbl"), 4);

    // Loading alternates between the tokens; each signs for its own.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Load(std::to_string(signA), kPin), 0);
        EXPECT_TRUE(SignsFor("token a", GetTestCa().Path("user-sign.pem")));
        ASSERT_EQ(Load(std::to_string(signB), kPin), 0);
        EXPECT_TRUE(SignsFor("token b", GetTestCa().Path("user-plain.pem")));
    }
}

// ---- a key pair made on the token ----------------------------------------------

class P11OnCardTest : public P11E2eTest {
  protected:
    // Issue has the test authority's intermediate issue a certificate with
    // serial number |serial| (hex) for |request|; its PEM path, empty on
    // failure.
    std::string Issue(const Bytes &request, const std::string &serial) {
        const std::string req = scratch_.Write("req.der", request);
        const std::string cert = scratch_.path() + "/issued-" + serial + ".pem";
        int status = -1;
        RunCommand("openssl x509 -req -inform DER -in " + ShellQuote(req) + " -CA " +
                       ShellQuote(GetTestCa().Path("inter.pem")) + " -CAkey " +
                       ShellQuote(GetTestCa().Path("inter.key.pem")) + " -set_serial 0x" +
                       serial + " -days 30 -out " + ShellQuote(cert) + " 2>/dev/null",
                   &status);
        return status == 0 ? cert : "";
    }

    // CertifiedPair has the request generator make a pair in slot 1 of the
    // token, the authority certify it with |serial|, and the certificate
    // written to file 0; the certificate's PEM path. The request goes to
    // |*request| when given.
    std::string CertifiedPair(const Token &t, const std::string &serial, Bytes *request = nullptr) {
        QntRequestSubject subject{};
        subject.country = "CN";
        subject.organization = "Qnt Test";
        subject.commonName = "Token Holder";
        Bytes req(kRequestCapacity);
        unsigned length = kRequestCapacity;
        const std::string envSn = "SN-" + serial;
        const int rc = QNT_GenPKCS10Req_Ex(envSn.c_str(), static_cast<unsigned>(t.code()), kPort,
                                           kPin, &subject, req.data(), &length);
        EXPECT_EQ(rc, 0);
        if (rc != 0) return "";
        req.resize(length);
        if (request != nullptr) *request = req;
        const std::string cert = Issue(req, serial);
        if (!cert.empty()) WriteFile(t, 1, 0, DerOf(cert));
        return cert;
    }

    // DerOf and B64Of read a PEM certificate file as DER and as one line
    // of base64.
    Bytes DerOf(const std::string &pem) {
        RunCommand("openssl x509 -in " + ShellQuote(pem) + " -outform DER -out " +
                   ShellQuote(scratch_.path() + "/cert.der"));
        return scratch_.Read("cert.der");
    }
    std::string B64Of(const std::string &pem) {
        return RunCommand("openssl x509 -in " + ShellQuote(pem) +
                          " -outform DER | openssl base64 -A");
    }

    // OpenEnvelope opens |env| with the device key (selected again first:
    // a device selection serves one operation).
    Bytes OpenEnvelope(const Token &t, const Bytes &env) {
        EXPECT_EQ(Load(OnCardId(t), kPin), 0);
        Bytes plain(env.size());
        unsigned plainLength = 0;
        const int rc = QNT_Envelope(2, env.data(), static_cast<unsigned>(env.size()), plain.data(),
                                    &plainLength, nullptr, 0);
        EXPECT_EQ(rc, 0);
        plain.resize(rc == 0 ? plainLength : 0);
        return plain;
    }

    static std::string OnCardId(const Token &t) {
        return "EXTINITCARD" + std::to_string(t.code()) + " " + std::to_string(kPort);
    }
};

TEST_P(P11OnCardTest, PairMadeOnTheTokenSignsAndOpensEnvelopes) {
    // The request generator prepares the slot through the media driver
    // with reader 0, as it does for every device, so the token's card type
    // lists no reader: the type of every reader no other type lists.
    const Token t{9, 0, "qnt-e2e-oncard"};
    MakeToken(t, true);
    const std::string cert = CertifiedPair(t, "7E57");
    ASSERT_FALSE(cert.empty());

    // Installed from the device: the token signs the trial data itself.
    const int certId = Install(t);
    ASSERT_GT(certId, 0) << "install from the token failed with " << -certId;
    EXPECT_EQ(db().QueryText("select Pem from SKTbl where SKID=(select SKID from CertTbl where "
                             "CertID=?)",
                             {qnt::SqlValue::Int(certId)}),
              "0");

    EXPECT_EQ(Load(OnCardId(t), kWrongPin), static_cast<int>(QNT_E_BAD_KEY));
    ASSERT_EQ(Load(OnCardId(t), kPin), 0);
    EXPECT_TRUE(SignsFor("signed inside the token", cert));

    // An envelope the library makes for the certificate opens on the token.
    const std::string b64 = B64Of(cert);
    const std::string text = "sealed for a key that never leaves the token";
    Bytes env(text.size() + QNT_ENVELOPE_OVERHEAD);
    unsigned envLength = 0;
    ASSERT_EQ(QNT_Envelope(1, reinterpret_cast<const unsigned char *>(text.data()),
                           static_cast<unsigned>(text.size()), env.data(), &envLength, b64.c_str(),
                           static_cast<unsigned short>(b64.size())),
              0);
    env.resize(envLength);
    EXPECT_EQ(OpenEnvelope(t, env), Bytes(text.begin(), text.end()));

    // So does one that openssl makes.
    const std::string plainFile = scratch_.Write("plain.txt", text);
    int status = -1;
    RunCommand("openssl cms -encrypt -binary -aes256 -outform DER -in " + ShellQuote(plainFile) +
                   " -out " + ShellQuote(scratch_.path() + "/env.der") + " " + ShellQuote(cert),
               &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(OpenEnvelope(t, scratch_.Read("env.der")), Bytes(text.begin(), text.end()));
}

TEST_P(P11OnCardTest, EcPairsMadeOnTheTokenSign) {
    const Token t{9, 0, "qnt-e2e-ec"};
    MakeToken(t, true);
    const struct {
        const char *kind, *serial, *curve;  // curve as `openssl req -text` names it
    } kCases[] = {
        {"EC-P256", "EC256", "prime256v1"},
        {"EC-P384", "EC384", "secp384r1"},
    };
    const std::string config = qnt::HomePath(qnt::kConfigIniName);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.kind);
        ASSERT_NE(
            qnt::IniWriteString(config.c_str(), "Solvanta CertMgr", "NewKeyAlgorithm", c.kind), 0);
        Bytes request;
        const std::string cert = CertifiedPair(t, c.serial, &request);
        ASSERT_FALSE(cert.empty());
        const std::string text = RunCommand("openssl req -inform DER -in " +
                                            ShellQuote(scratch_.Write("ec-req.der", request)) +
                                            " -noout -text -verify 2>&1");
        EXPECT_NE(text.find(c.curve), std::string::npos) << text;

        const int certId = Install(t);
        ASSERT_GT(certId, 0) << "install from the token failed with " << -certId;
        ASSERT_EQ(Load(OnCardId(t), kPin), 0);
        EXPECT_TRUE(SignsFor(std::string("ECDSA inside the token, ") + c.kind, cert));
    }
}

QNT_INSTANTIATE_DB_TEST(P11E2eTest);
QNT_INSTANTIATE_DB_TEST(P11OnCardTest);

}  // namespace
