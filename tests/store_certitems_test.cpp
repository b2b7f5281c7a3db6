// store_certitems_test.cpp - QNT_GetCertItemFromDB and QNT_SetCertItem2DB
// on SQLite and PostgreSQL: every item, the no-data and empty-column rules,
// the container password sealed in the row and opened for the caller, the
// registry items, the withdrawal of container keys (with a real NSS store
// when the browser module is built), and the caller's buffers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/home.h"
#include "platform/module.h"
#include "platform/secret_box.h"
#include "qnt.h"
#include "store/container_password.h"
#include "store/container_registry.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"

namespace {

using qnt::SqlValue;
using qnt_test::CertRow;
using qnt_test::DbTest;
using qnt_test::KeyRow;

constexpr std::size_t kValueSize = QNT_CERT_ITEM_VALUE_SIZE;
constexpr unsigned char kFill = 0xEE;
constexpr std::size_t kCanary = 64;

// Item is one getter call on a buffer of exactly kValueSize bytes followed
// by canary bytes.
struct Item {
    int rc = 0;
    unsigned int length = 0xDEADu;
    std::vector<unsigned char> buf = std::vector<unsigned char>(kValueSize + kCanary, kFill);

    Item(int certId, int item) { rc = QNT_GetCertItemFromDB(certId, item, buf.data(), &length); }
    std::string text() const { return std::string(reinterpret_cast<const char *>(buf.data())); }
    std::vector<unsigned char> bytes() const { return {buf.begin(), buf.begin() + length}; }
    bool untouched() const {
        for (unsigned char c : buf) {
            if (c != kFill) return false;
        }
        return length == 0xDEADu;
    }
    bool canaryIntact() const {
        for (std::size_t i = kValueSize; i < buf.size(); ++i) {
            if (buf[i] != kFill) return false;
        }
        return true;
    }
};

std::string B64(const std::vector<unsigned char> &der) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < der.size(); i += 3) {
        unsigned v = der[i] << 16;
        if (i + 1 < der.size()) v |= der[i + 1] << 8;
        if (i + 2 < der.size()) v |= der[i + 2];
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += i + 1 < der.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < der.size() ? a[v & 63] : '=';
    }
    return out;
}

class CertItemsTest : public DbTest {
  protected:
    int AddCert(int skid = -1, int rootCertId = 0) {
        CertRow row;
        row.skid = skid;
        row.rootCertId = rootCertId;
        row.pem = qnt::test::GetTestCa().B64("user-sign");
        return db().InsertCert(row);
    }
    int AddContainer(int certId, const std::string &uuid, const std::string &passwordText) {
        EXPECT_TRUE(db().Exec("insert into cspKeyStore(certID,uuid,devType,curPasswd,pemPubkey,"
                              "pemPvtkey) values(?,?,?,?,?,?)",
                              {SqlValue::Int(certId), SqlValue::Text(uuid), SqlValue::Int(0),
                               SqlValue::Text(passwordText), SqlValue::Text("PUBKEYPEM"),
                               SqlValue::Text("PVTKEYPEM")}));
        return db().QueryInt("select ID from cspKeyStore where uuid=?", {SqlValue::Text(uuid)});
    }
    std::string StoredPassword(int certId) {
        return db().QueryText("select curPasswd from cspKeyStore where certID=?",
                              {SqlValue::Int(certId)});
    }
};

TEST_P(CertItemsTest, CertificateAndKeyRowItems) {
    const std::vector<unsigned char> key = {0x30, 0x82, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                            0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
    KeyRow kr;
    kr.storeMedium = 3;
    kr.storePath = "C:\\O'Brien's \"keys\"\\user.key";
    kr.pem = B64(key);
    const int certId = AddCert(db().InsertKey(kr));

    Item medium(certId, 0);
    EXPECT_EQ(medium.rc, 0);
    EXPECT_EQ(medium.text(), "3");
    EXPECT_EQ(medium.length, 1u);

    Item cert(certId, 1);
    const std::vector<unsigned char> der = qnt::test::GetTestCa().Der("user-sign");
    ASSERT_EQ(cert.rc, 0);
    EXPECT_EQ(cert.bytes(), der);
    EXPECT_EQ(cert.buf[der.size()], 0);

    Item keyDer(certId, 2);
    ASSERT_EQ(keyDer.rc, 0);
    EXPECT_EQ(keyDer.bytes(), key);

    Item path(certId, 3);
    EXPECT_EQ(path.rc, 0);
    EXPECT_EQ(path.text(), kr.storePath);
    EXPECT_EQ(path.length, kr.storePath.size());
}

// No row gives 100 and an empty column 0, both without writing anything.
TEST_P(CertItemsTest, MissingRowsAndEmptyColumnsWriteNothing) {
    const int noKeyRow = AddCert(/*skid=*/987654);
    for (int item : {0, 1, 2, 3, 4, 6, 7, 8, 9}) {
        Item missing(424242, item);
        EXPECT_EQ(missing.rc, QNT_SQL_NO_DATA) << item;
        EXPECT_TRUE(missing.untouched()) << item;
    }
    for (int item : {0, 2, 3}) {
        Item noKey(noKeyRow, item);
        EXPECT_EQ(noKey.rc, QNT_SQL_NO_DATA) << item;
        EXPECT_TRUE(noKey.untouched()) << item;
    }
    // A key row holding a marker or nothing is no key; an empty path is 0.
    for (const char *marker : {"", "0", "SHORTKEYTEXT1234"}) {
        KeyRow kr;
        kr.pem = marker;
        const int certId = AddCert(db().InsertKey(kr));
        Item k(certId, 2);
        EXPECT_EQ(k.rc, QNT_SQL_NO_DATA) << marker;
        EXPECT_TRUE(k.untouched()) << marker;
        Item p(certId, 3);
        EXPECT_EQ(p.rc, 0);
        EXPECT_TRUE(p.untouched());
    }
    // Item numbers above 9 do nothing.
    Item beyond(noKeyRow, 10);
    EXPECT_EQ(beyond.rc, 0);
    EXPECT_TRUE(beyond.untouched());
}

TEST_P(CertItemsTest, CompanionAndHighestCertId) {
    Item empty(1, 5);
    EXPECT_EQ(empty.rc, 0);  // max() of an empty table is NULL
    EXPECT_TRUE(empty.untouched());

    const int single = AddCert();
    const int paired = AddCert(-1, single);
    Item none(single, 4);
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.text(), "");
    EXPECT_EQ(none.length, 0u);
    Item companion(paired, 4);
    EXPECT_EQ(companion.rc, 0);
    EXPECT_EQ(companion.text(), std::to_string(single));
    EXPECT_EQ(companion.length, 4u);

    Item highest(-77, 5);  // the identifier is not used
    EXPECT_EQ(highest.rc, 0);
    EXPECT_EQ(highest.text(), std::to_string(paired));
}

TEST_P(CertItemsTest, ContainerPasswordIsSealedInTheRowAndClearForTheCaller) {
    const int certId = AddCert();
    const int rowId = AddContainer(certId, "0123456789abcdef0123456789abcdef", "2 1 NULL 1");

    char text[] = "1 0 it's a secret? 1";  // not four fields: refused, nothing changed
    EXPECT_EQ(QNT_SetCertItem2DB(certId, 2, text, 0), QNT_E_PARAM);
    EXPECT_EQ(StoredPassword(certId), "2 1 NULL 1");

    char good[] = "1 0 Secr'etPw 1";
    ASSERT_EQ(QNT_SetCertItem2DB(certId, 2, good, 0), 0);
    const std::string stored = StoredPassword(certId);
    EXPECT_EQ(stored.rfind("1 0 qs1:", 0), 0u) << stored;
    EXPECT_EQ(stored.find("Secr'etPw"), std::string::npos);
    Item clear(certId, 8);
    EXPECT_EQ(clear.rc, 0);
    EXPECT_EQ(clear.text(), "1 0 Secr'etPw 1");
    EXPECT_EQ(clear.length, clear.text().size());

    // Item 7 replaces the password field only.
    char replacement[] = "new pass 'with' blanks";
    ASSERT_EQ(QNT_SetCertItem2DB(certId, 7, replacement, 0), 0);
    EXPECT_EQ(StoredPassword(certId).find("new pass"), std::string::npos);
    EXPECT_EQ(Item(certId, 8).text(), "1 0 new pass 'with' blanks 1");

    // Item 9 addresses the container by name.
    char byName[] = "0123456789abcdef0123456789abcdef 1 1 pw9 1";
    ASSERT_EQ(QNT_SetCertItem2DB(0, 9, byName, 0), 0);
    EXPECT_EQ(StoredPassword(certId).rfind("1 1 qs1:", 0), 0u);
    EXPECT_EQ(Item(certId, 8).text(), "1 1 pw9 1");

    Item name(certId, 6);
    EXPECT_EQ(name.text(), "0123456789abcdef0123456789abcdef");
    Item row(certId, 7);
    EXPECT_EQ(row.text(), std::to_string(rowId));

    // Item 8 moves the container to another certificate.
    const int other = AddCert();
    std::string otherText = std::to_string(other);
    ASSERT_EQ(QNT_SetCertItem2DB(rowId, 8, &otherText[0], 0), 0);
    EXPECT_EQ(Item(other, 6).text(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(Item(certId, 6).rc, QNT_SQL_NO_DATA);
}

TEST_P(CertItemsTest, PasswordTooLongToReadBackIsRefused) {
    const int certId = AddCert();
    AddContainer(certId, "0123456789abcdef0123456789abcdef", "2 1 NULL 1");
    char good[] = "1 0 pw 1";
    ASSERT_EQ(QNT_SetCertItem2DB(certId, 2, good, 0), 0);
    const std::string before = StoredPassword(certId);

    // Sealed, an 800-byte password is longer than item 8 reads back; a cut
    // sealed text would be handed out as the password.
    const std::string longWord(800, 'p');
    std::string text = "1 0 " + longWord + " 1";
    EXPECT_EQ(QNT_SetCertItem2DB(certId, 2, &text[0], 0), QNT_E_PARAM);
    std::string replacement = longWord;
    EXPECT_EQ(QNT_SetCertItem2DB(certId, 7, &replacement[0], 0), 1);
    std::string byName = "0123456789abcdef0123456789abcdef " + text;
    EXPECT_EQ(QNT_SetCertItem2DB(0, 9, &byName[0], 0), QNT_E_PARAM);
    EXPECT_EQ(StoredPassword(certId), before);
    Item clear(certId, 8);
    EXPECT_EQ(clear.rc, 0);
    EXPECT_EQ(clear.text(), "1 0 pw 1");
}

// A text longer than the library ever writes (another program's, or
// edited by hand) arrives cut; it is neither handed out nor written back.
TEST_P(CertItemsTest, OverlongStoredPasswordTextIsRefused) {
    const int certId = AddCert();
    const std::string stored = "1 1 " + std::string(qnt::kPasswordTextMax, 'p') + " 1";
    AddContainer(certId, "0123456789abcdef0123456789abcdef", stored);
    Item password(certId, 8);
    EXPECT_NE(password.rc, 0);
    const std::string delivered(password.buf.begin(), password.buf.end());
    EXPECT_EQ(delivered.find("ppp"), std::string::npos);
    EXPECT_NE(QNT_SetCertItem2DB(certId, 6, nullptr, 0), 0);
    EXPECT_EQ(StoredPassword(certId), stored);
}

TEST_P(CertItemsTest, RegistryItems) {
    const int certId = AddCert();
    const std::string name = "o'neil";
    AddContainer(certId, name, "1 0 NULL 1");
    char nonNull[] = "x";
    EXPECT_EQ(QNT_SetCertItem2DB(certId, 3, nonNull, 5), 1);
    qnt::ContainerValue v;
    EXPECT_EQ(qnt::ContainerRegistryRead(name, &v), 1);  // nothing written
    EXPECT_EQ(QNT_SetCertItem2DB(AddCert(), 3, nullptr, 5), 1);  // no container
    // A container without a registry value: items 3 and 4 change a value
    // that is there; they make none.
    char early[] = "early";
    EXPECT_EQ(QNT_SetCertItem2DB(certId, 3, nullptr, 5), 1);
    EXPECT_EQ(QNT_SetCertItem2DB(certId, 4, early, 0), 1);
    EXPECT_EQ(qnt::ContainerRegistryRead(name, &v), 1);

    ASSERT_EQ(qnt::ContainerRegistryWrite(name, 1, 7, 1, "first", "card.dll", nullptr, 0), 0);
    ASSERT_EQ(QNT_SetCertItem2DB(certId, 3, nullptr, 2), 0);
    char password[] = "regPass";
    ASSERT_EQ(QNT_SetCertItem2DB(certId, 4, password, 0), 0);
    ASSERT_EQ(qnt::ContainerRegistryRead(name, &v), 0);
    EXPECT_EQ(v.field1, 2);
    EXPECT_EQ(v.field2, 7);
    EXPECT_EQ(v.password, "regPass");
    EXPECT_EQ(v.library, "card.dll");

    // Item 9 of the getter: refused while the third character is '0'.
    Item refused(certId, 9);
    EXPECT_EQ(refused.rc, 1);
    EXPECT_TRUE(refused.untouched());
    ASSERT_TRUE(db().Exec("update cspKeyStore set curPasswd='1 1 NULL 1' where certID=?",
                          {SqlValue::Int(certId)}));
    Item fromRegistry(certId, 9);
    EXPECT_EQ(fromRegistry.rc, 0);
    EXPECT_EQ(fromRegistry.text(), "2 7 regPass 1");
    EXPECT_EQ(fromRegistry.length, fromRegistry.text().size());
    ASSERT_EQ(qnt::ContainerRegistryRemove(name), 0);
    EXPECT_EQ(Item(certId, 9).rc, 1);
}

TEST_P(CertItemsTest, CertificateRowUpdates) {
    const int certId = AddCert();
    char companion[] = "4711junk";
    ASSERT_EQ(QNT_SetCertItem2DB(certId, 0, companion, 4), 0);
    EXPECT_STREQ(companion, "4711");  // the caller's text is cut
    EXPECT_EQ(db().QueryInt("select RootCertID from CertTbl where CertID=?", {SqlValue::Int(certId)}),
              4711);
    char notNumber[] = "1 or 1=1";
    EXPECT_NE(QNT_SetCertItem2DB(certId, 0, notNumber, 100), 0);
    EXPECT_EQ(db().QueryInt("select RootCertID from CertTbl where CertID=?", {SqlValue::Int(certId)}),
              4711);

    ASSERT_EQ(QNT_SetCertItem2DB(certId, 1, nullptr, 0), 0);
    EXPECT_EQ(db().QueryInt("select CertType from CertTbl where CertID=?", {SqlValue::Int(certId)}), 5);

    EXPECT_EQ(QNT_SetCertItem2DB(certId, 0, nullptr, 0), QNT_E_PARAM);
    EXPECT_EQ(QNT_SetCertItem2DB(certId, 10, nullptr, 0), 0);
    EXPECT_EQ(QNT_GetCertItemFromDB(certId, 1, nullptr, nullptr), QNT_E_PARAM);
}

// Item 5 removes the container's keys once; a second call changes no row.
// Item 6 clears the browser flag and removes the registry value.
TEST_P(CertItemsTest, WithdrawingContainerKeys) {
    const int certId = AddCert();
    AddContainer(certId, "cafe", "1 1 qs1:x 1");
    ASSERT_EQ(qnt::ContainerRegistryWrite("cafe", 1, 0, 1, "pw", "lib", nullptr, 0), 0);
    EXPECT_EQ(QNT_SetCertItem2DB(424242, 5, nullptr, 0), QNT_SQL_NO_DATA);

    ASSERT_EQ(QNT_SetCertItem2DB(certId, 5, nullptr, 0), 0);
    EXPECT_EQ(StoredPassword(certId), "2 1 NULL 1");
    EXPECT_EQ(db().QueryText("select pemPvtkey from cspKeyStore where certID=?",
                             {SqlValue::Int(certId)}),
              " ");
    ASSERT_TRUE(db().Exec("update cspKeyStore set pemPubkey='KEPT' where certID=?",
                          {SqlValue::Int(certId)}));
    ASSERT_EQ(QNT_SetCertItem2DB(certId, 5, nullptr, 0), 0);
    EXPECT_EQ(db().QueryText("select pemPubkey from cspKeyStore where certID=?",
                             {SqlValue::Int(certId)}),
              "KEPT");
    qnt::ContainerValue v;
    EXPECT_EQ(qnt::ContainerRegistryRead("cafe", &v), 0);  // item 5 keeps the value

    ASSERT_EQ(QNT_SetCertItem2DB(certId, 6, nullptr, 0), 0);
    EXPECT_EQ(StoredPassword(certId), "2 0 NULL 1");
    EXPECT_EQ(qnt::ContainerRegistryRead("cafe", &v), 1);
}

// With the browser module built, item 5 asks it to delete the certificate
// from store 0 also when the keys were already removed.
TEST_P(CertItemsTest, WithdrawingAlsoDeletesTheBrowserCopy) {
    {
        qnt::Module browser;
        if (!browser.Load("qntmisc.dll") || browser.RawSymbol("Z_DeleteCertFromIE") == nullptr) {
            GTEST_SKIP() << "browser store module not built";
        }
    }
    const auto &ca = qnt::test::GetTestCa();
    qnt::test::ScratchDir nss;
    int status = -1;
    qnt::test::RunCommand("certutil -N -d sql:" + nss.path() + " --empty-password 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "certutil cannot make an NSS database";
    const std::string pem = nss.Write("cert.der", ca.Der("user-sign"));
    qnt::test::RunCommand("certutil -A -d sql:" + nss.path() + " -n itemtest -t ,, -i " + pem +
                              " 2>&1",
                          &status);
    ASSERT_EQ(status, 0);
    db().home().WriteFile(qnt::kConfigIniName,
                          "[Solvanta CertMgr]\nBrowserStore0=sql:" + nss.path() + "\n");
    auto listed = [&] {
        return qnt::test::RunCommand("certutil -L -d sql:" + nss.path() + " 2>&1")
                   .find("itemtest") != std::string::npos;
    };
    ASSERT_TRUE(listed());

    const int certId = AddCert();
    AddContainer(certId, "beef", "2 1 NULL 1");
    std::vector<unsigned char> der = ca.Der("user-sign");
    ASSERT_EQ(QNT_SetCertItem2DB(certId, 5, reinterpret_cast<char *>(der.data()),
                                 static_cast<int>(der.size())),
              0);
    EXPECT_FALSE(listed());
    EXPECT_EQ(StoredPassword(certId), "2 1 NULL 1");
}

TEST_P(CertItemsTest, LongValuesAreCutToTheBuffer) {
    KeyRow kr;
    kr.storePath = std::string(5000, 'p');
    const int certId = AddCert(db().InsertKey(kr));
    Item path(certId, 3);
    EXPECT_EQ(path.rc, 0);
    EXPECT_EQ(path.length, kValueSize - 1);
    EXPECT_EQ(path.text(), std::string(kValueSize - 1, 'p'));
    EXPECT_TRUE(path.canaryIntact());

    // A certificate whose DER does not fit the value is refused whole.
    CertRow big;
    big.pem = B64(std::vector<unsigned char>(kValueSize, 0x41));
    Item tooBig(db().InsertCert(big), 1);
    EXPECT_EQ(tooBig.rc, QNT_E_FORMAT);
    EXPECT_TRUE(tooBig.untouched());
}

QNT_INSTANTIATE_DB_TEST(CertItemsTest);

// The stored password text is opened field by field: the password between
// the second and the last blank, every other byte as stored. "SEALED"
// in a case stands for the sealed form of "pw", "BROKEN" for a sealed
// text that does not open.
TEST(ContainerPasswordTest, OpeningStoredTexts) {
    qnt_test::TempHome home;
    std::string sealed;
    ASSERT_TRUE(qnt::SealText("pw", &sealed));
    auto expand = [&](std::string text) {
        for (auto [name, value] : {std::pair<std::string, std::string>{"SEALED", sealed},
                                   {"BROKEN", "qs1:AAAA"}}) {
            for (std::size_t at; (at = text.find(name)) != std::string::npos;) {
                text.replace(at, name.size(), value);
            }
        }
        return text;
    };
    const struct {
        const char *stored;
        bool opens;
        const char *text;   // OpenPasswordText
        const char *field;  // OpenPasswordField
    } kCases[] = {
        {"1 0 SEALED 1", true, "1 0 pw 1", "pw"},
        {"2 1 NULL 1", true, "2 1 NULL 1", "NULL"},
        // Clear texts of earlier versions: passwords may hold blanks.
        {"1 0 pass word 1", true, "1 0 pass word 1", "pass word"},
        // The flag characters are handed over exactly as stored.
        {"01 1 SEALED 1", true, "01 1 pw 1", "pw"},
        // A trailing blank makes the field "qs1:... 1", which does not open.
        {"1 0 SEALED 1 ", false, "", ""},
        // No password field: as stored, and no password.
        {"1 0 SEALED", true, "1 0 SEALED", ""},
        {"SEALED", true, "SEALED", ""},
        {"", true, "", ""},
        {"1 0 BROKEN 1", false, "", ""},
    };
    for (const auto &c : kCases) {
        const std::string stored = expand(c.stored);
        SCOPED_TRACE(c.stored);
        qnt::SecretString text("left over");
        qnt::SecretString field("left over");
        EXPECT_EQ(qnt::OpenPasswordText(stored, &text), c.opens);
        EXPECT_EQ(std::string(text.data(), text.size()), expand(c.text));
        EXPECT_EQ(qnt::OpenPasswordField(stored, &field), c.opens);
        EXPECT_EQ(std::string(field.data(), field.size()), expand(c.field));
    }
}

// A caller's text must be exactly four words with three numbers; its
// password is sealed, "NULL" and sealed words are kept.
TEST(ContainerPasswordTest, SealingCallersTexts) {
    qnt_test::TempHome home;
    const struct {
        std::string text;
        bool ok;
        const char *opened;  // the stored text opened again
    } kCases[] = {
        {"1 0 pw 1", true, "1 0 pw 1"},
        {"1 0 NULL 1", true, "1 0 NULL 1"},
        {"+1 00 pw 1", true, "1 0 pw 1"},
        {"1 0 it's a secret? 1", false, nullptr},
        {"1 0 pw", false, nullptr},
        {"a 0 pw 1", false, nullptr},
        {"1 0 pw x", false, nullptr},
        // Sealed, an 800-byte password is longer than the readers take back.
        {"1 0 " + std::string(800, 'p') + " 1", false, nullptr},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string stored = "unchanged";
        ASSERT_EQ(qnt::SealPasswordText(c.text, &stored), c.ok);
        if (!c.ok) {
            EXPECT_EQ(stored, "unchanged");
            continue;
        }
        EXPECT_LE(stored.size(), qnt::kPasswordTextMax);
        if (std::string(c.opened).find("NULL") == std::string::npos) {
            EXPECT_NE(stored.find(" qs1:"), std::string::npos) << stored;
        }
        qnt::SecretString opened;
        ASSERT_TRUE(qnt::OpenPasswordText(stored, &opened));
        EXPECT_EQ(std::string(opened.data(), opened.size()), c.opened);
    }
}

}  // namespace
