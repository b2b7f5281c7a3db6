// store_delete_test.cpp - QNT_DeleteCertificate on SQLite and PostgreSQL:
// what each mode removes and keeps (certificate rows, key rows, key
// containers and their registry values, the companion of a pair), the
// detach mode's status flag, bad arguments, and a pair installed with
// QNT_AddUserCertAndKey deleted again down to the browser copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/engine.h"
#include "frame/session.h"
#include "keys/protect.h"
#include "platform/home.h"
#include "platform/module.h"
#include "qnt.h"
#include "store/container_registry.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"

namespace {

using qnt::SqlValue;
using qnt::test::GetTestCa;
using qnt::test::ScratchDir;
using qnt_test::CertRow;
using qnt_test::KeyRow;

// One certificate row with what hangs on it.
struct Member {
    int certId = 0;
    int skid = 0;
    // The container name is both the cspKeyStore uuid and the registry value's name.
    std::string container;
};

class DeleteTest : public qnt_test::DbTest {
  protected:
    static void SetUpTestSuite() {
        // The built modules and the test CA are set up once for the suite; if the CA fails to
        // load, every test fails.
        qnt::test::UseBuiltModules();
        ASSERT_TRUE(GetTestCa().ok());
    }

    // AddMember stores certificate |name| of |type| with a key row and a
    // container (cspKeyStore row and registry value) named |container|.
    Member AddMember(int type, const std::string &name, const std::string &container,
                     int rootCertId = 0) {
        Member m;
        m.container = container;
        // The key row is made first so the certificate row can name its SKID.
        m.skid = db().InsertKey(KeyRow{});
        CertRow row;
        row.certType = type;
        row.skid = m.skid;
        // A nonzero RootCertID links a signing row to its encryption row; 0 means the row has no
        // companion.
        row.rootCertId = rootCertId;
        // A nonzero ParentCertID gives every row an issuer link.
        row.parentCertId = 9;
        row.pem = GetTestCa().B64(name);
        m.certId = db().InsertCert(row);
        // curPasswd holds the same values that the registry write below stores.
        EXPECT_TRUE(db().Exec("insert into cspKeyStore(certID,uuid,devType,curPasswd) "
                              "values(?,?,0,'1 0 pw 1')",
                              {SqlValue::Int(m.certId), SqlValue::Text(container)}));
        EXPECT_EQ(qnt::ContainerRegistryWrite(container, 1, 0, 1, "pw", "lib.dll", nullptr, 0), 0);
        return m;
    }

    int Count(const char *table) {
        return db().QueryInt(std::string("select count(*) from ") + table);
    }

    // Present lists which of certificate row, key row, container row and
    // registry value of |m| still exist, as four '1'/'0' characters.
    std::string Present(const Member &m) {
        std::string out;
        // One character per item, in the order certificate, key, container row, registry value;
        // '1' means exactly one exists. Thus "0011" means the certificate and key rows are gone
        // but the container row and registry value remain.
        out += db().QueryInt("select count(*) from CertTbl where CertID=?",
                             {SqlValue::Int(m.certId)}) == 1 ? '1' : '0';
        out += db().QueryInt("select count(*) from SKTbl where SKID=?", {SqlValue::Int(m.skid)}) == 1
                   ? '1' : '0';
        out += db().QueryInt("select count(*) from cspKeyStore where certID=?",
                             {SqlValue::Int(m.certId)}) == 1 ? '1' : '0';
        qnt::ContainerValue value;
        out += qnt::ContainerRegistryRead(m.container, &value) == 0 ? '1' : '0';
        return out;
    }

    static int Delete(int certId, int mode) {
        // The CertID goes in as decimal text.
        return QNT_DeleteCertificate(std::to_string(certId).c_str(), mode);
    }
};

TEST_P(DeleteTest, EachModeRemovesWhatHangsOnTheRowAndNothingElse) {
    // A pair (the signing row names the encryption row) and a bystander.
    struct Case {
        const char *what;
        int mode;
        bool onPair;  // else on the bystander, whose RootCertID is 0
        const char *sign, *enc, *other;
    } cases[] = {
        {"mode 1 takes the companion along", 1, true, "0000", "0000", "1111"},
        {"mode 2 keeps the container and companion", 2, true, "0011", "1111", "1111"},
        {"mode 1 without a companion is one pass", 1, false, "1111", "1111", "0000"},
        {"mode 0 keeps everything", 0, true, "1111", "1111", "1111"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The tables are emptied for each case. Registry values are not cleared but are rewritten
        // by AddMember.
        for (const char *table : {"CertTbl", "SKTbl", "cspKeyStore"}) {
            ASSERT_TRUE(db().Exec(std::string("delete from ") + table));
        }
        Member enc = AddMember(5, "user-enc", "enc-container");
        Member sign = AddMember(1, "user-sign", "sign-container", enc.certId);
        Member other = AddMember(1, "user-plain", "other-container");
        // Every mode, mode 0 included, returns 0.
        EXPECT_EQ(Delete(c.onPair ? sign.certId : other.certId, c.mode), 0);
        EXPECT_EQ(Present(sign), c.sign);
        EXPECT_EQ(Present(enc), c.enc);
        EXPECT_EQ(Present(other), c.other);
    }
}

TEST_P(DeleteTest, DetachCutsTheIssuerLinkAndFlagsTheStatus) {
    struct Case {
        const char *status;
        const char *expected;
    } cases[] = {{"00000000", "01000000"}, {"10100011", "11100011"}, {"", "01"}, {"1", "11"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        CertRow row;
        // The nonzero issuer link shows that the detach resets it to 0.
        row.parentCertId = 12;
        row.status = c.status;
        row.skid = db().InsertKey(KeyRow{});
        const int id = db().InsertCert(row);
        ASSERT_EQ(Delete(id, 0), 0);
        auto key = SqlValue::Int(id);
        EXPECT_EQ(db().QueryInt("select ParentCertID from CertTbl where CertID=?", {key}), 0);
        EXPECT_EQ(db().QueryText("select Status from CertTbl where CertID=?", {key}), c.expected);
        // Detaching keeps the key row.
        EXPECT_EQ(db().QueryInt("select count(*) from SKTbl where SKID=?",
                                {SqlValue::Int(row.skid)}),
                  1);
    }
}

TEST_P(DeleteTest, BadArgumentsAndMissingRows) {
    Member m = AddMember(1, "user-sign", "kept-container");
    // A CertID with no row is not an error in mode 1 or mode 0.
    EXPECT_EQ(Delete(m.certId + 100, 1), 0);  // no such row: nothing to do
    EXPECT_EQ(Delete(m.certId + 100, 0), 0);
    // Modes 3 and -1 are rejected with QNT_E_PARAM, as is a null id.
    EXPECT_EQ(Delete(m.certId, 3), QNT_E_PARAM);
    EXPECT_EQ(Delete(m.certId, -1), QNT_E_PARAM);
    EXPECT_EQ(QNT_DeleteCertificate(nullptr, 1), QNT_E_PARAM);
    const std::string injected = std::to_string(m.certId) + " or 1=1";
    // Id text with anything after the number fails with QNT_E_DATABASE instead of matching more
    // rows; empty text fails the same way.
    EXPECT_EQ(QNT_DeleteCertificate(injected.c_str(), 1), QNT_E_DATABASE);
    EXPECT_EQ(QNT_DeleteCertificate("", 2), QNT_E_DATABASE);
    // None of the calls above touched the member.
    EXPECT_EQ(Present(m), "1111");
}

// A key row or key container the database refuses to delete is a failed
// deletion, not a success with the key left behind; and since a deletion
// is one transaction, the certificate row, its key row, its container and
// the container's registry value all stay as they were.
TEST_P(DeleteTest, KeyRowOrContainerThatStaysFailsTheWholeDeletion) {
    struct Case {
        const char *table;
        int mode;
    } cases[] = {{"SKTbl", 2}, {"SKTbl", 1}, {"cspKeyStore", 1}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.table) + " mode " + std::to_string(c.mode));
        for (const char *table : {"CertTbl", "SKTbl", "cspKeyStore"}) {
            ASSERT_TRUE(db().Exec(std::string("delete from ") + table));
        }
        Member m = AddMember(1, "user-sign", "kept-container");
        // Each case gets its own trigger name, qnt_keep1, qnt_keep2 and so on.
        const std::string name = "qnt_keep" + std::to_string(++n);
        // SQLite aborts the delete in the trigger itself; PostgreSQL needs a function that raises,
        // plus a row trigger that calls it.
        if (db().backend() == qnt_test::Backend::kSqlite) {
            ASSERT_TRUE(db().Exec("CREATE TRIGGER " + name + " BEFORE DELETE ON " + c.table +
                                  " BEGIN SELECT RAISE(ABORT, 'kept'); END"));
        } else {
            ASSERT_TRUE(db().Exec("CREATE FUNCTION " + name +
                                  "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'kept'; END $$ "
                                  "LANGUAGE plpgsql"));
            ASSERT_TRUE(db().Exec("CREATE TRIGGER " + name + " BEFORE DELETE ON " + c.table +
                                  " FOR EACH ROW EXECUTE FUNCTION " + name + "()"));
        }
        EXPECT_EQ(Delete(m.certId, c.mode), QNT_E_DATABASE);
        // The refused delete undoes the whole deletion, registry value included.
        EXPECT_EQ(Present(m), "1111");
        // On PostgreSQL, DROP TRIGGER must name the table.
        ASSERT_TRUE(db().Exec("DROP TRIGGER " + name +
                              (db().backend() == qnt_test::Backend::kSqlite
                                   ? std::string()
                                   : " ON " + std::string(c.table))));
    }
}

// NssStore is a fresh NSS database made with certutil, or none when
// certutil is missing.
class NssStore {
  public:
    NssStore() {
        int status = -1;
        // certutil creates the database with an empty password; ok_ records whether it exited with
        // 0.
        qnt::test::RunCommand("certutil -N -d " + Name() + " --empty-password 2>&1", &status);
        ok_ = status == 0;
    }
    bool ok() const { return ok_; }
    // The "sql:" prefix opens the directory as an SQLite-format NSS database.
    std::string Name() const { return "sql:" + dir_.path(); }
    bool Add(const std::vector<unsigned char> &der, const std::string &nickname) const {
        int status = -1;
        std::string file = dir_.Write(nickname + ".der", der);
        // The DER goes into a file named after the nickname and is imported with empty trust
        // flags.
        qnt::test::RunCommand("certutil -A -d " + Name() + " -n " + nickname + " -t ,, -i " + file +
                                  " 2>&1",
                              &status);
        return status == 0;
    }
    bool Lists(const std::string &nickname) const {
        // Finds the nickname anywhere in certutil's listing.
        return qnt::test::RunCommand("certutil -L -d " + Name() + " 2>&1").find(nickname) !=
               std::string::npos;
    }

  private:
    ScratchDir dir_;
    bool ok_ = false;
};

TEST_P(DeleteTest, InstalledPairIsDeletedDownToTheBrowserCopies) {
    ASSERT_EQ(QNT_InitEnvironment(), 0);
    ScratchDir folder;
    // Encrypts the named key's DER with the password into a buffer with QNT_CIPHER_OVERHEAD spare
    // bytes, then trims it to the length Protect reports.
    auto protect = [](const std::string &name) {
        std::vector<unsigned char> plain = GetTestCa().KeyDer(name);
        std::vector<unsigned char> out(plain.size() + QNT_CIPHER_OVERHEAD);
        std::uint32_t length = 0;
        char pw[] = "12345678";
        EXPECT_TRUE(qnt::Protect(plain.data(), static_cast<std::uint32_t>(plain.size()), pw,
                                 out.data(), static_cast<std::uint32_t>(out.size()), &length)
                        .ok());
        out.resize(length);
        return out;
    };
    // The files have mixed-case names, but the install call below gives lowercase paths, so it
    // must find them despite the difference in case.
    folder.Write("Usercryp.der", GetTestCa().Der("user-enc"));
    folder.Write("Usercert.der", GetTestCa().Der("user-sign"));
    folder.Write("Usercryp.key", protect("user-enc"));
    folder.Write("Userkey.key", protect("user-sign"));
    char pw[] = "12345678";
    char name[QNT_NAME_SIZE];
    int certId = 0;
    ASSERT_EQ(QNT_AddUserCertAndKey(0, (folder.path() + "/usercryp.der").c_str(), 0, 0,
                                    (folder.path() + "/usercryp.key").c_str(), pw, 0, &certId,
                                    name),
              0);
    QNT_ClearEnvironment();
    // The returned certId is 10000 above the signing row's CertID, so 10005 means row 5.
    const int signId = certId - 10000;
    // The signing row's RootCertID names the encryption row the install created.
    const int encId = db().QueryInt("select RootCertID from CertTbl where CertID=?",
                                    {SqlValue::Int(signId)});
    ASSERT_GT(encId, 0);
    // Containers are added by hand for both rows, so the deletion has some to remove.
    for (int id : {signId, encId}) {
        const std::string container = "container-" + std::to_string(id);
        ASSERT_TRUE(db().Exec("insert into cspKeyStore(certID,uuid,devType,curPasswd) "
                              "values(?,?,0,'1 0 pw 1')",
                              {SqlValue::Int(id), SqlValue::Text(container)}));
        ASSERT_EQ(qnt::ContainerRegistryWrite(container, 1, 0, 1, "pw", "lib.dll", nullptr, 0), 0);
    }

    // The browser copies, when the browser module and certutil are here.
    bool browser = false;
    {
        qnt::Module module;
        // The module is unloaded when this scope ends; only whether it and its symbol exist is
        // kept.
        browser = module.Load("qntmisc.dll") && module.RawSymbol("Z_DeleteCertFromIE") != nullptr;
    }
    NssStore store0;
    NssStore store1;
    // Both stores must be made and filled, the signing certificate in store0 and the encryption
    // one in store1; otherwise the browser checks are skipped.
    browser = browser && store0.ok() && store1.ok() && store0.Add(GetTestCa().Der("user-sign"), "sign") &&
              store1.Add(GetTestCa().Der("user-enc"), "enc");
    if (browser) {
        // The config file points the deletion at the two NSS stores.
        db().home().WriteFile(qnt::kConfigIniName, "[Solvanta CertMgr]\nBrowserStore0=" +
                                                       store0.Name() + "\nBrowserStore1=" +
                                                       store1.Name() + "\n");
        ASSERT_TRUE(store0.Lists("sign"));
        ASSERT_TRUE(store1.Lists("enc"));
    }

    // Mode 1 on the signing row must remove the companion too, down to its key, container and
    // registry value.
    ASSERT_EQ(Delete(signId, 1), 0);
    EXPECT_EQ(Count("CertTbl"), 0);
    EXPECT_EQ(Count("SKTbl"), 0);
    EXPECT_EQ(Count("cspKeyStore"), 0);
    for (int id : {signId, encId}) {
        qnt::ContainerValue value;
        // A read result of 1 means the registry value is gone.
        EXPECT_EQ(qnt::ContainerRegistryRead("container-" + std::to_string(id), &value), 1);
    }
    if (browser) {
        EXPECT_FALSE(store0.Lists("sign"));
        EXPECT_FALSE(store1.Lists("enc"));
    } else {
        // The skip comes only after the database and registry checks have passed.
        GTEST_SKIP() << "browser module or certutil missing: browser copies not checked";
    }
}

QNT_INSTANTIATE_DB_TEST(DeleteTest);

}  // namespace
