// key_e2e_test.cpp - keys from outside, all the way to a signature that
// the openssl command line accepts: openssl makes a key and certificate,
// `qnt key protect` and `qnt key store` put them into a home's database,
// QNT_LoadUserPrivateKey loads the key and QNT_SignData signs with it.
// The device case does the same through a key device that computes with
// its own key pair: the first signature after the device password check is
// the device's, the next one the loaded key's again.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qnt/device.h"
#include "qnt.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"

namespace {

using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;

constexpr unsigned short kSha256 = 3;
const char kPassword[] = "pw-1234567";  // 10 characters: the library keeps 8

std::string Qnt(const std::string &args, int *status) {
    return RunCommand("ASAN_OPTIONS=detect_leaks=0 " + std::string(QNT_BINARY_DIR) + "/bin/qnt " + args + " 2>&1",
                      status);
}

// Verified asks openssl whether |sig| is the SHA-256 signature over |data|
// by the public key in PEM file |pub| (or the key of certificate |pub|).
bool Verified(const ScratchDir &dir, const std::string &pub, const std::vector<unsigned char> &sig,
              const std::string &data, bool isCert) {
    const std::string sigFile = dir.Write("sig.bin", sig), dataFile = dir.Write("data.bin", data);
    std::string key = pub;
    if (isCert) {
        RunCommand("openssl x509 -in " + ShellQuote(pub) + " -pubkey -noout > " + ShellQuote(dir.path() + "/cert.pub"));
        key = dir.path() + "/cert.pub";
    }
    int status = -1;
    std::string out = RunCommand("openssl dgst -sha256 -verify " + ShellQuote(key) + " -signature " +
                                     ShellQuote(sigFile) + " " + ShellQuote(dataFile) + " 2>&1",
                                 &status);
    return status == 0 && out.find("Verified OK") != std::string::npos;
}

std::vector<unsigned char> Sign(const std::string &data, int *rc) {
    std::vector<unsigned char> sig(QNT_SIGNATURE_MAX);
    unsigned int length = 0;
    *rc = QNT_SignData(reinterpret_cast<const unsigned char *>(data.data()), static_cast<unsigned int>(data.size()),
                       kSha256, sig.data(), &length);
    sig.resize(*rc == 0 ? length : 0);
    return sig;
}

// Load calls QNT_LoadUserPrivateKey with a copy of |password| (the call
// may shorten the caller's text).
int Load(const std::string &id, const std::string &password) {
    std::vector<char> pw(password.begin(), password.end());
    pw.push_back('\0');
    return QNT_LoadUserPrivateKey(id.c_str(), pw.data());
}

class KeyE2eTest : public qnt_test::DbTest {
  protected:
    void SetUp() override {
        qnt::test::UseBuiltModules();
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(QNT_InitEnvironment(), 0);
    }
    void TearDown() override {
        QNT_ClearUserPrivateKey();
        DbTest::TearDown();
    }

    // Migrate protects the key file |key| with the tool, stores it with
    // certificate |cert| and returns the CertID (-1 on failure).
    int Migrate(const std::string &key, const std::string &cert, const std::string &extra = "") {
        const std::string text = scratch_.path() + "/key.text";
        int status = -1;
        std::string out = Qnt("key protect --in " + ShellQuote(key) + " " + extra + " --out " + ShellQuote(text) +
                                  " --password " + ShellQuote(kPassword),
                              &status);
        EXPECT_EQ(status, 0) << out;
        out = Qnt("key store --cert " + ShellQuote(cert) + " --key " + ShellQuote(text) + " --password " +
                      ShellQuote(kPassword) + " --json",
                  &status);
        EXPECT_EQ(status, 0) << out;
        const std::size_t at = out.find("{\"certId\":");
        return status == 0 && at != std::string::npos ? std::atoi(out.c_str() + at + 10) : -1;
    }

    ScratchDir scratch_;
};

TEST_P(KeyE2eTest, MigratedKeysLoadAndSignForOpenssl) {
    const qnt::test::TestCa &ca = qnt::test::GetTestCa();
    ASSERT_TRUE(ca.ok());
    int status = -1;
    RunCommand("cd " + ShellQuote(scratch_.path()) +
                   " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out own.key 2>/dev/null"
                   " && openssl rsa -in own.key -traditional -out own.rsa.pem 2>/dev/null"
                   " && openssl req -new -x509 -key own.key -subj '/CN=Li Si/emailAddress=li.si@example.com'"
                   " -days 30 -sha256 -out own.pem 2>/dev/null",
               &status);
    ASSERT_EQ(status, 0);
    struct Case {
        std::string key, cert, inform;
    } cases[] = {
        {scratch_.path() + "/own.rsa.pem", scratch_.path() + "/own.pem", ""},  // PKCS#1 PEM, self-signed
        {ca.Path("user-sign.key.der"), ca.Path("user-sign.pem"), "--inform DER"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const int certId = Migrate(c.key, c.cert, c.inform);
        ASSERT_GT(certId, 0);
        const std::string id = std::to_string(certId);
        EXPECT_EQ(db().QueryInt("select StoreMedium from SKTbl where SKID=(select SKID from CertTbl where CertID=?)",
                                {qnt::SqlValue::Int(certId)}),
                  0);
        EXPECT_EQ(Load(id, "pw-12345"), 0);  // the first 8 characters are the password
        EXPECT_EQ(Load(id, "pw-1234X"), QNT_E_BAD_KEY);
        ASSERT_EQ(Load(id, kPassword), 0);
        const std::string data = "migrated key signs " + id;
        int rc = -1;
        std::vector<unsigned char> sig = Sign(data, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_TRUE(Verified(scratch_, c.cert, sig, data, true));
        EXPECT_FALSE(Verified(scratch_, c.cert, sig, data + "!", true));
    }
    // The same certificate is not stored twice.
    Qnt("key store --cert " + ShellQuote(cases[0].cert) + " --key " + ShellQuote(scratch_.path() + "/key.text"),
        &status);
    EXPECT_EQ(status, 1);
    // A key that is not the certificate's is refused before anything is stored.
    const int rows = db().QueryInt("select count(*) from SKTbl");
    std::string out = Qnt("key store --cert " + ShellQuote(ca.Path("user-enc.pem")) + " --key " +
                              ShellQuote(scratch_.path() + "/key.text") + " --password " + ShellQuote(kPassword),
                          &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("does not belong to the certificate"), std::string::npos) << out;
    EXPECT_EQ(db().QueryInt("select count(*) from SKTbl"), rows);
}

// DeviceModule is the CSP module, loaded by the test only to give the
// device slot a key pair (what the device's own tools would do).
struct DlClose {
    void operator()(void *h) const { dlclose(h); }
};

std::unique_ptr<void, DlClose> LoadCspModule() {
    const char *env = std::getenv("QNT_MODULE_PATH");
    std::string paths = env ? env : "";
    std::size_t start = 0;
    while (start <= paths.size()) {
        std::size_t colon = paths.find(':', start);
        std::string dir = paths.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (void *h = dlopen((dir + "/qntcspex.so").c_str(), RTLD_NOW | RTLD_LOCAL)) return {h, DlClose()};
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return {nullptr, DlClose()};
}

TEST_P(KeyE2eTest, OnCardDeviceSignsOnceThenTheLoadedKeyAgain) {
    if (!std::filesystem::exists(QNT_SOURCE_DIR "/modules/engine/device_binding.cpp"))
        GTEST_SKIP() << "the engine's key device binding (modules/engine/device_binding.cpp) is not in the tree yet";
    const qnt::test::TestCa &ca = qnt::test::GetTestCa();
    ASSERT_TRUE(ca.ok());
    const int certId = Migrate(ca.Path("user-sign.key.der"), ca.Path("user-sign.pem"));
    ASSERT_GT(certId, 0);

    // An on-card device of card type 3 in reader 1, port 1: StoreMedium 260.
    const std::string devicePassword = "dev-pass";
    int status = -1;
    std::string out = Qnt("device create --reader 1 --port 1 --password " + devicePassword +
                              " --oncard --type 3 --name 'Migration key' --json",
                          &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_NE(out.find("\"storeMedium\":260"), std::string::npos) << out;
    auto csp = LoadCspModule();
    ASSERT_NE(csp, nullptr) << "qntcspex.so not found on QNT_MODULE_PATH";
    auto open = reinterpret_cast<QntDevice_Open_fn>(dlsym(csp.get(), "QntDevice_Open"));
    auto generate = reinterpret_cast<QntDevice_GenerateKeyPair_fn>(dlsym(csp.get(), "QntDevice_GenerateKeyPair"));
    auto close = reinterpret_cast<QntDevice_Close_fn>(dlsym(csp.get(), "QntDevice_Close"));
    ASSERT_TRUE(open && generate && close);
    std::uint32_t handle = 0;
    ASSERT_EQ(open(1, 1, 1, devicePassword.c_str(), &handle), 0);
    std::vector<unsigned char> pub(1024);
    std::uint32_t pubLength = static_cast<std::uint32_t>(pub.size());
    ASSERT_EQ(generate(handle, 1024, pub.data(), &pubLength), 0);
    close(&handle);
    pub.resize(pubLength);
    const std::string pubDer = scratch_.Write("device.pub.der", pub), pubPem = scratch_.path() + "/device.pub.pem";
    RunCommand("openssl rsa -RSAPublicKey_in -inform DER -in " + ShellQuote(pubDer) + " -pubout -out " +
                   ShellQuote(pubPem) + " 2>/dev/null",
               &status);
    ASSERT_EQ(status, 0);

    // A refused device password leaves no key loaded, so the software key
    // is loaded after that check and before the accepted one.
    const std::string onCard = "EXTINITCARD260 1";
    EXPECT_EQ(Load(onCard, "wrong-pw"), QNT_E_BAD_KEY);
    ASSERT_EQ(Load(std::to_string(certId), kPassword), 0);
    ASSERT_EQ(Load(onCard, devicePassword), 0);

    const std::string data = "signed on the device, then in software";
    int rc = -1;
    std::vector<unsigned char> first = Sign(data, &rc);
    ASSERT_EQ(rc, 0);
    std::vector<unsigned char> second = Sign(data, &rc);
    ASSERT_EQ(rc, 0);
    const std::string cert = ca.Path("user-sign.pem");
    EXPECT_TRUE(Verified(scratch_, pubPem, first, data, false)) << "first signature is not the device key's";
    EXPECT_FALSE(Verified(scratch_, cert, first, data, true));
    EXPECT_TRUE(Verified(scratch_, cert, second, data, true)) << "second signature is not the loaded key's";
    EXPECT_FALSE(Verified(scratch_, pubPem, second, data, false));
}

QNT_INSTANTIATE_DB_TEST(KeyE2eTest);

}  // namespace
