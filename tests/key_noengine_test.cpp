// key_noengine_test.cpp - the key code in a process that never loads the
// crypto engine, on SQLite and PostgreSQL: every step that needs the engine
// must report QNT_E_LIBRARY_LOAD, so that a missing engine is never taken
// for a wrong password or for a key that does not belong to its
// certificate. Nothing in this program calls QNT_InitEnvironment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/session.h"
#include "keys/devices.h"
#include "keys/protect.h"
#include "qnt.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::GetTestCa;
using qnt_test::Backend;

// Bytes that stand for a protected key: without an engine nothing ever
// gets to decrypt them.
const Bytes kSealedStandIn(64, 0x5A);

TEST(KeyProtectWithoutEngine, EveryProtectionStepReportsTheMissingEngine) {
    ASSERT_FALSE(qnt::EngineModule().loaded());
    const Bytes cert(16, 2);
    Bytes out(256);
    std::uint32_t length = 0;
    struct Case {
        const char *step;
        qnt::Status (*run)(const Bytes &blob, const Bytes &cert, Bytes *out,
                           std::uint32_t *length);
    };
    const Case cases[] = {
        {"Protect",
         [](const Bytes &blob, const Bytes &, Bytes *o, std::uint32_t *n) {
             char password[] = "password";
             return qnt::Protect(blob.data(), 64, password, o->data(), 256, n);
         }},
        {"Unprotect",
         [](const Bytes &blob, const Bytes &, Bytes *o, std::uint32_t *n) {
             char password[] = "password";
             return qnt::Unprotect(blob.data(), 64, password, o->data(), 256, n);
         }},
        {"OpenKey",
         [](const Bytes &blob, const Bytes &, Bytes *o, std::uint32_t *n) {
             char password[] = "password";
             return qnt::OpenKey(blob.data(), 64, password, qnt::KeyTest::kLoader, o->data(), 256,
                                 n);
         }},
        {"CheckKeyPassword",
         [](const Bytes &blob, const Bytes &, Bytes *, std::uint32_t *) {
             char password[] = "password";
             return qnt::CheckKeyPassword(blob.data(), 64, password);
         }},
        {"KeyMatchesCertificate",
         [](const Bytes &blob, const Bytes &c, Bytes *, std::uint32_t *) {
             char password[] = "password";
             return qnt::KeyMatchesCertificate(blob.data(), 64, c.data(), 16, password);
         }},
        {"PlainKeyMatchesCertificate",
         [](const Bytes &blob, const Bytes &c, Bytes *, std::uint32_t *) {
             return qnt::PlainKeyMatchesCertificate(blob.data(), 64, c.data(), 16);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        EXPECT_EQ(c.run(kSealedStandIn, cert, &out, &length).code(), QNT_E_LIBRARY_LOAD);
    }
}

// ---- the exports over a database -------------------------------------------

class NoEngineTest : public qnt_test::DbTest {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(GetTestCa().ok()); }
    void SetUp() override {
        qnt_test::DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(qnt::EngineModule().loaded());
        qnt::test::ResetKeyState();
    }
    void TearDown() override {
        qnt::test::ResetKeyState();
        qnt_test::DbTest::TearDown();
    }
};

TEST_P(NoEngineTest, LoadersReportTheMissingEngineAndLeaveNoKey) {
    qnt_test::KeyRow key;
    key.storePath = "0";
    key.pem = qnt::test::B64(kSealedStandIn);
    qnt_test::CertRow cert;
    cert.uniqueId = "UID-NOENGINE";
    cert.skid = db().InsertKey(key);
    const int id = db().InsertCert(cert);
    ASSERT_GT(id, 0);

    // A key loaded before must not survive the failed load.
    const Bytes before = GetTestCa().KeyDer("user-sign");
    ASSERT_TRUE(qnt::SetLoadedPrivateKey(before.data(), before.size()));
    char password[] = "12345678";
    EXPECT_EQ(QNT_LoadUserPrivateKey(std::to_string(id).c_str(), password), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(qnt::LoadedPrivateKey().length, 0u);
    EXPECT_EQ(QNT_LoadPrivateKey("UID-NOENGINE", password), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(qnt::LoadedPrivateKey().length, 0u);
}

TEST_P(NoEngineTest, InstallationReportsTheMissingEngineAndStoresNothing) {
    qnt::test::ScratchDir folder;
    const std::string certFile = folder.Write("Usercert.der", GetTestCa().Der("user-sign"));
    const std::string keyFile = folder.Write("Userkey.key", kSealedStandIn);
    char password[] = "12345678";
    char name[QNT_NAME_SIZE] = {};
    int certId = -1;
    EXPECT_EQ(QNT_AddUserCertAndKey(0, certFile.c_str(), 0, 0, keyFile.c_str(), password, 0,
                                    &certId, name),
              QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(certId, 0);
    EXPECT_EQ(db().QueryInt("select count(*) from CertTbl"), 0);
    EXPECT_EQ(db().QueryInt("select count(*) from SKTbl"), 0);
}

// A device that signs with its own key: its password is checked by its
// CSP library, which needs no engine, but the trial signature does.
TEST_P(NoEngineTest, OnCardInstallationReportsTheMissingEngine) {
    qnt::test::RegisterCard(4, "qntcardex.dll", "qntcspex.dll", 1);
    qnt::test::CreateDevice(1, 3, true);
    ASSERT_FALSE(qnt::test::GenerateDeviceKey(1, 3).empty());
    qnt::test::WriteDeviceFile(true, 1, 3, 1, qnt::kDeviceFileCertificate,
                               GetTestCa().Der("user-sign"));
    const auto code = static_cast<int>(qnt::test::MediumCode(4, 3));
    char password[] = "12345678";
    char name[QNT_NAME_SIZE] = {};
    int certId = -1;
    EXPECT_EQ(QNT_AddUserCertAndKey(code, "usb1", 0, code, "usb1", password, 0, &certId, name),
              QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(db().QueryInt("select count(*) from CertTbl"), 0);
    EXPECT_EQ(db().QueryInt("select count(*) from SKTbl"), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, NoEngineTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         qnt_test::BackendName);

}  // namespace
