// request_kinds_test.cpp - the key kind of new pairs (NewKeyAlgorithm) over
// the real engine, the device modules, OpenSSL's command line and the
// certificate database on SQLite and PostgreSQL. For each kind the home
// may name: a software request and one made on an on-card device carry a
// key of that kind and pass `openssl req -verify`; an authority made with
// OpenSSL issues the certificate, which installs with the pending key (or
// selects the device key) and signs what `openssl dgst -verify` accepts.
// A setting that names no kind is refused before anything happens,
// `qnt req --key-kind` overrides the setting for its run, and an engine
// without Crypt_GenKeyPair makes RSA kinds only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qnt.h"
#include "qnt/device.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::CreateDevice;
using qnt::test::DeviceModule;
using qnt::test::GetTestCa;
using qnt::test::MediumCode;
using qnt::test::RegisterCard;
using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;

const char *const kPassword = qnt::test::kKeyPassword;
constexpr unsigned kRequestCapacity = 8192;
constexpr int kCard = 1;  // card type 1: device number 1, StoreMedium 2
constexpr std::uint16_t kPort = 1;

// KindCase is one value of NewKeyAlgorithm, what `openssl req -text`
// shows of a key of that kind, and whether its protected software key
// fits the key column of a stored pair (callers read that column into
// QNT_KEY_PEM_SIZE bytes: an RSA-3072 key does not fit and is refused
// whole with QNT_E_FORMAT; it still signs as the loaded pending key).
struct KindCase {
    const char *kind;
    const char *keyText;
    const char *signature;
    bool storable;
};
const KindCase kKinds[] = {
    {"RSA-1024", "Public-Key: (1024 bit)", "sha256WithRSAEncryption", true},
    {"RSA-2048", "Public-Key: (2048 bit)", "sha256WithRSAEncryption", true},
    {"RSA-3072", "Public-Key: (3072 bit)", "sha256WithRSAEncryption", false},
    {"EC-P256", "NIST CURVE: P-256", "ecdsa-with-SHA256", true},
    {"EC-P384", "NIST CURVE: P-384", "ecdsa-with-SHA256", true},
};

class RequestKindsTest : public qnt::test::KeyDbTest {
  protected:
    void SetUp() override {
        KeyDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        CreateDevice(kPort, 0, true);
    }

    // SetKind writes NewKeyAlgorithm (|kind| null: no such key) and the
    // card type the device requests use.
    void SetKind(const char *kind) {
        db().home().WriteFile("SolvantaQNTConfig.ini",
                              kind == nullptr ? std::string()
                                              : std::string("[Solvanta CertMgr]\nNewKeyAlgorithm=") +
                                                    kind + "\n");
        RegisterCard(kCard, "qntcardex.dll", "qntcspex.dll", 1);
    }

    int Rows(const char *serial) {
        return db().QueryInt("select count(*) from TempKeyTbl where EnvSn=?",
                             {qnt::SqlValue::Text(serial)});
    }

    // CheckedRequest runs `openssl req -verify -text` on |request| and
    // checks the key and signature of |k|.
    void ExpectRequestOfKind(const ScratchDir &dir, const Bytes &request, const KindCase &k) {
        const std::string path = dir.Write("req.der", request);
        int status = -1;
        const std::string out = RunCommand(
            "openssl req -inform DER -in " + ShellQuote(path) + " -verify -noout -text 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(k.keyText), std::string::npos) << out;
        EXPECT_NE(out.find(k.signature), std::string::npos) << out;
    }

    // Issue has the test authority's intermediate (made with OpenSSL)
    // issue a certificate for the request; DER, empty on failure.
    Bytes Issue(const ScratchDir &dir, const Bytes &request) {
        const std::string req = dir.Write("issue.der", request);
        const std::string cert = dir.path() + "/issued.der";
        int status = -1;
        const std::string out = RunCommand(
            "openssl x509 -req -inform DER -in " + ShellQuote(req) + " -CA " +
                ShellQuote(GetTestCa().Path("inter.pem")) + " -CAkey " +
                ShellQuote(GetTestCa().Path("inter.key.pem")) +
                " -set_serial 0x5A5B -days 30 -outform DER -out " + ShellQuote(cert) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
        return dir.Read("issued.der");
    }

    // ExpectSigns signs with the loaded key (QNT_SignData, SHA-256) and
    // checks the signature against |cert| with openssl.
    void ExpectSigns(const ScratchDir &dir, const Bytes &cert) {
        const unsigned char data[] = "a new kind of key at work";
        unsigned char signature[QNT_SIGNATURE_MAX];
        unsigned signatureLength = sizeof signature;
        ASSERT_EQ(QNT_SignData(data, sizeof data, 3, signature, &signatureLength), 0);
        const std::string dataPath = dir.Write("data.bin", Bytes(data, data + sizeof data));
        const std::string sigPath =
            dir.Write("data.sig", Bytes(signature, signature + signatureLength));
        const std::string certPath = dir.Write("signer.der", cert);
        int status = -1;
        const std::string out = RunCommand(
            "openssl x509 -inform DER -in " + ShellQuote(certPath) + " -pubkey -noout > " +
                ShellQuote(dir.path() + "/pub.pem") + " && openssl dgst -sha256 -verify " +
                ShellQuote(dir.path() + "/pub.pem") + " -signature " + ShellQuote(sigPath) +
                " " + ShellQuote(dataPath) + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
    }

    // SoftwareRoundTrip: request, certificate, the pending key loaded and
    // signing, then the pair installed with it and signing again.
    void SoftwareRoundTrip(const KindCase &k) {
        ScratchDir dir;
        QntRequestSubject subject{};
        subject.commonName = k.kind;
        Bytes request(kRequestCapacity);
        unsigned length = kRequestCapacity;
        ASSERT_EQ(QNT_GenPKCS10ReqEx("SN-KIND", 0, kPassword, &subject, request.data(), &length),
                  0);
        request.resize(length);
        ExpectRequestOfKind(dir, request, k);
        const Bytes cert = Issue(dir, request);
        ASSERT_FALSE(cert.empty());
        ASSERT_EQ(QNT_ExportUserCertificateEx("LOADPKCSSN-KIND", 0, 0, 0, "", kPassword), 0);
        ExpectSigns(dir, cert);
        QNT_ClearUserPrivateKey();

        const std::string certPath = dir.Write("user.der", cert);
        const std::string keyPath = dir.path() + "/user.key";
        ASSERT_EQ(QNT_ExportUserCertificateEx("PKCS10SN-KIND", 0, 0, 0, keyPath.c_str(),
                                              kPassword),
                  0);
        EXPECT_EQ(Rows("SN-KIND"), 0);
        std::string pw = kPassword;
        char name[QNT_NAME_SIZE] = {};
        int certId = 0;
        const int added = QNT_AddUserCertAndKey(0, certPath.c_str(), 0, 0, keyPath.c_str(),
                                                pw.data(), 0, &certId, name);
        if (!k.storable) {
            EXPECT_EQ(added, static_cast<int>(QNT_E_FORMAT));
            return;
        }
        ASSERT_EQ(added, 0);
        pw = kPassword;
        ASSERT_EQ(QNT_LoadUserPrivateKey(std::to_string(certId - 10000).c_str(), pw.data()), 0);
        ExpectSigns(dir, cert);
        QNT_ClearUserPrivateKey();
    }

    // DeviceRoundTrip: the pair is made on the device; its note is taken
    // away and the device key signs for the certificate.
    void DeviceRoundTrip(const KindCase &k) {
        ScratchDir dir;
        Bytes request(kRequestCapacity);
        unsigned length = kRequestCapacity;
        ASSERT_EQ(QNT_GenPKCS10Req("SN-CARD", kCard, kPassword, request.data(), &length), 0);
        request.resize(length);
        ExpectRequestOfKind(dir, request, k);
        const Bytes cert = Issue(dir, request);
        ASSERT_FALSE(cert.empty());
        ASSERT_EQ(QNT_ExportUserCertificateEx("PKCS10SN-CARD", 0, 0, kCard, "", kPassword), 0);
        std::string id = "EXTINITCARD" + std::to_string(MediumCode(kCard, 0)) + " 1";
        std::string pw = kPassword;
        ASSERT_EQ(QNT_LoadUserPrivateKey(id.data(), pw.data()), 0);
        ExpectSigns(dir, cert);
        QNT_ClearUserPrivateKey();
    }

    // DevicePublicKey is slot 1's public key as the device reports it.
    Bytes DevicePublicKey() {
        DeviceModule csp("qntcspex.dll");
        auto open = csp.Fn<QntDevice_Open_fn>("QntDevice_Open");
        auto pub = csp.Fn<QntDevice_PublicKey_fn>("QntDevice_PublicKey");
        auto close = csp.Fn<QntDevice_Close_fn>("QntDevice_Close");
        if (open == nullptr || pub == nullptr || close == nullptr) return {};
        std::uint32_t handle = 0;
        if (open(kPort, 0, 1, kPassword, &handle) != 0) return {};
        Bytes key(2048);
        auto n = static_cast<std::uint32_t>(key.size());
        const int rc = pub(handle, key.data(), &n);
        close(&handle);
        key.resize(rc == 0 ? n : 0);
        return key;
    }
};

TEST_P(RequestKindsTest, EveryKindRequestsInstallsAndSignsInSoftwareAndOnTheDevice) {
    for (const KindCase &k : kKinds) {
        SCOPED_TRACE(k.kind);
        SetKind(k.kind);
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        ASSERT_TRUE(db().Exec("delete from SKTbl"));
        {
            SCOPED_TRACE("software key");
            SoftwareRoundTrip(k);
        }
        {
            SCOPED_TRACE("on-card key");
            DeviceRoundTrip(k);
        }
    }
}

TEST_P(RequestKindsTest, NoSettingIsRsa1024AndABadOneIsRefusedBeforeAnythingHappens) {
    SetKind(nullptr);
    ScratchDir dir;
    Bytes request(kRequestCapacity);
    unsigned length = kRequestCapacity;
    ASSERT_EQ(QNT_GenPKCS10Req("SN-DEFAULT", 0, kPassword, request.data(), &length), 0);
    request.resize(length);
    ExpectRequestOfKind(dir, request, kKinds[0]);

    // A device pair to compare with: a refused request must leave it.
    length = kRequestCapacity;
    ASSERT_EQ(QNT_GenPKCS10Req("SN-DEVICE", kCard, kPassword, request.data(), &length), 0);
    const Bytes devicePair = DevicePublicKey();
    ASSERT_FALSE(devicePair.empty());
    for (const char *bad : {"RSA-4096", "rsa-2048", "EC-P521", "RSA-1024x", ""}) {
        SCOPED_TRACE(bad);
        SetKind(bad);
        length = kRequestCapacity;
        EXPECT_EQ(QNT_GenPKCS10Req("SN-BAD", 0, kPassword, request.data(), &length),
                  static_cast<int>(QNT_E_PARAM));
        length = kRequestCapacity;
        EXPECT_EQ(QNT_GenPKCS10Req("SN-BAD", kCard, kPassword, request.data(), &length),
                  static_cast<int>(QNT_E_PARAM));
        EXPECT_EQ(Rows("SN-BAD"), 0);
        EXPECT_EQ(DevicePublicKey(), devicePair);
    }
}

TEST_P(RequestKindsTest, ToolKeyKindOverridesTheSettingForItsRun) {
    SetKind("RSA-2048");
    ScratchDir dir;
    auto tool = [&](const std::string &args, int *status) {
        return RunCommand("ASAN_OPTIONS=detect_leaks=0 " + std::string(QNT_BINARY_DIR) +
                              "/bin/qnt req " + args + " --home " +
                              ShellQuote(db().home().path()) + " 2>&1",
                          status);
    };
    struct Case {
        const char *what;
        const char *option;
        const KindCase &kind;
    } cases[] = {
        {"the setting", "", kKinds[1]},
        {"--key-kind EC-P384", " --key-kind EC-P384", kKinds[4]},
        {"--key-kind RSA-1024", " --key-kind RSA-1024", kKinds[0]},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int status = -1;
        const std::string out =
            tool("SN-TOOL --password 12345678 --out " + dir.path() + "/t.der" + c.option, &status);
        ASSERT_EQ(status, 0) << out;
        ExpectRequestOfKind(dir, dir.Read("t.der"), c.kind);
        EXPECT_EQ(Rows("SN-TOOL"), 1);
    }
    // A name that is no kind is a usage error; nothing is filed.
    for (const char *bad : {"RSA-4096", "ec-p256", ""}) {
        SCOPED_TRACE(bad);
        int status = -1;
        tool(std::string("SN-TOOLBAD --password 1 --out ") + dir.path() + "/u.der --key-kind '" +
                 bad + "'",
             &status);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(Rows("SN-TOOLBAD"), 0);
    }
}

TEST_P(RequestKindsTest, EngineWithoutTheKindCallMakesRsaKindsOnly) {
    // The recording engine (modules/testengine) has Crypt_GenRSAKeyPair,
    // which always fails, and no Crypt_GenKeyPair; the tool runs with it
    // under the engine's name.
    ScratchDir dir;
    const std::string engine = dir.path() + "/ra_dedav.so";
    ASSERT_EQ(symlink(QNT_BINARY_DIR "/lib/qnt/testengine.so", engine.c_str()), 0);
    struct Case {
        const char *kind;
        const char *code;  // the result the tool prints
    } cases[] = {
        {"EC-P256", "(0x82030016)"},  // QNT_E_LIBRARY_LOAD: the kind call is missing
        {"RSA-2048", "(0xFFFFFFFF)"},  // -1: Crypt_GenRSAKeyPair was asked and made no pair
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        SetKind(c.kind);
        int status = -1;
        const std::string out = RunCommand(
            "ASAN_OPTIONS=detect_leaks=0 QNT_MODULE_PATH=" + ShellQuote(dir.path()) + " " +
                std::string(QNT_BINARY_DIR) + "/bin/qnt req SN-OLD --password 12345678 --out " +
                ShellQuote(dir.path() + "/old.der") + " --home " +
                ShellQuote(db().home().path()) + " 2>&1",
            &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(c.code), std::string::npos) << out;
        EXPECT_EQ(Rows("SN-OLD"), 0);
    }
}

QNT_INSTANTIATE_DB_TEST(RequestKindsTest);

}  // namespace
