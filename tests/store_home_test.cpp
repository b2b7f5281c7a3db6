// store_home_test.cpp - the exports that set a home's database up and bring
// certificates in from outside (QNT_PrepareDatabase, QNT_StoreUserCertAndKey,
// QNT_AddChainCert), on SQLite and PostgreSQL: what they write, what they
// refuse, and that texts with quotes and SQL reach the rows unchanged.
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qnt.h"
#include "store/home_db.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"

namespace {

using qnt::SqlValue;
using qnt::test::GetTestCa;
using qnt_test::Backend;
using qnt_test::DbTest;

// A text full of what would break a statement built by pasting.
const char kHostile[] = "O'Brien'); delete from CertTbl; --";

std::string SchemaFile(Backend backend) {
    std::ifstream in(std::string(QNT_SOURCE_DIR) +
                     (backend == Backend::kSqlite ? "/sql/sqlite.sql" : "/sql/postgresql.sql"));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class HomeDbTest : public DbTest {
  protected:
    bool TableExists(const std::string &table) { return db().Exec("select count(*) from " + table); }
    int Count(const std::string &table) { return db().QueryInt("select count(*) from " + table); }
};

TEST_P(HomeDbTest, PrepareDatabaseRunsAWholeSchemaOrNothing) {
    // The installed schema again on a database in use: missing tables come
    // back, rows stay, the configuration row is not doubled.
    const int kept = db().InsertCert({});
    ASSERT_GT(kept, 0);
    ASSERT_TRUE(db().Exec("drop table CrlTbl"));
    // The library picks its own schema for the database it reaches: the
    // compiled-in text is the installed file of that database.
    EXPECT_EQ(qnt::SchemaText(GetParam() == Backend::kPostgres), SchemaFile(GetParam()));
    int failed = -1;
    ASSERT_EQ(QNT_PrepareDatabase(&failed), 0);
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(TableExists("CrlTbl"));
    EXPECT_EQ(Count("CertTbl"), 1);
    EXPECT_EQ(Count("CertCfg"), 1);

    struct Case {
        const char *name;
        const char *schema;  // run by the schema runner under the export
        int result, failedStatement;
        const char *created;  // a table the schema makes (exists only on success)
    } cases[] = {
        {"two statements, comments and blank lines",
         "-- tables\ncreate table HomeA (a integer);\n\n  -- more\ncreate table HomeB (\n  b integer\n);\n", 0, 0,
         "HomeB"},
        // A ';' inside a line does not end the statement; the value goes in verbatim.
        {"quotes and SQL inside a value",
         "create table HomeC (t text);\ninsert into HomeC values ('it''s; -- not a comment');\n", 0, 0, "HomeC"},
        {"the second statement fails: the first is rolled back",
         "create table HomeD (a integer);\nthis is not sql;\n", QNT_E_DATABASE, 2, "HomeD"},
        {"text after the last statement: nothing runs", "create table HomeE (a integer);\ncreate table HomeF (b integer)\n",
         QNT_E_PARAM, 0, "HomeE"},
        {"only comments", "-- nothing here\n   \n", QNT_E_PARAM, 0, nullptr},
        {"empty", "", QNT_E_PARAM, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        failed = -1;
        EXPECT_EQ(qnt::RunSchema(c.schema, &failed).code(), c.result);
        EXPECT_EQ(failed, c.failedStatement);
        if (c.created != nullptr) {
            EXPECT_EQ(TableExists(c.created), c.result == 0);
        }
    }
    EXPECT_TRUE(TableExists("HomeA"));
    EXPECT_EQ(db().QueryText("select t from HomeC"), "it's; -- not a comment");
    // The statement number is optional.
    EXPECT_EQ(QNT_PrepareDatabase(nullptr), 0);
}

// A base64 text of |length| characters that hardly compresses, as a real
// certificate's text: an index entry holding it keeps its full size.
std::string IncompressibleBase64(size_t length, unsigned seed) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(seed);
    std::string text(length, 'A');
    for (char &c : text) c = kAlphabet[random() % 64];
    return text;
}

TEST_P(HomeDbTest, PrepareDatabaseAddsTheLookupIndexesToAnExistingHome) {
    // The indexes on the columns the store looks rows up by (other than
    // the table keys).
    const char *const kIndexes[] = {"CertTblUniqueID", "CertTblPem",      "CertPTbPemCert",   "CrlTblUrl",
                                    "TempKeyTblEnvSn", "cspKeyStoreUuid", "cspKeyStoreCertID"};
    const bool postgres = GetParam() == Backend::kPostgres;
    auto indexExists = [&](const char *name) {
        return db().QueryInt(postgres ? "select count(*) from pg_indexes "
                                        "where schemaname=current_schema() and indexname=lower(?)"
                                      : "select count(*) from sqlite_master where type='index' and lower(name)=lower(?)",
                             {SqlValue::Text(name)}) == 1;
    };
    // A home made before the indexes: its rows stay, the indexes come.
    for (const char *name : kIndexes) ASSERT_TRUE(db().Exec(std::string("drop index if exists ") + name)) << name;
    const int kept = db().InsertCert({});
    ASSERT_GT(kept, 0);
    ASSERT_TRUE(db().Exec("insert into cspKeyStore (certID, uuid) values (?, 'twice')", {SqlValue::Int(kept)}));
    ASSERT_TRUE(db().Exec("insert into cspKeyStore (certID, uuid) values (?, 'twice')", {SqlValue::Int(kept)}));
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        int failed = -1;
        ASSERT_EQ(QNT_PrepareDatabase(&failed), 0);
        EXPECT_EQ(failed, 0);
        for (const char *name : kIndexes) EXPECT_TRUE(indexExists(name)) << name;
        EXPECT_EQ(Count("CertTbl"), 1);
        EXPECT_EQ(Count("cspKeyStore"), 2);  // a container name held twice is no error
    }

    // Certificate texts of the largest size read back go into the indexed
    // columns and are found by their text.
    const std::string userPem = IncompressibleBase64(QNT_CERT_PEM_SIZE - 1, 1);
    const std::string chainPem = IncompressibleBase64(QNT_CERT_PEM_SIZE - 1, 2);
    qnt_test::CertRow row;
    row.uniqueId = "long";
    row.pem = userPem;
    const int certId = db().InsertCert(row);
    ASSERT_GT(certId, 0);
    qnt_test::ChainRow chain;
    chain.pem = chainPem;
    const int chainId = db().InsertChainCert(chain);
    ASSERT_GT(chainId, 0);
    int id = 0, parent = -1;
    EXPECT_EQ(QNT_GetCertId(userPem.c_str(), 0, &id, &parent), 0);
    EXPECT_EQ(id, certId);
    EXPECT_EQ(QNT_GetCertId(chainPem.c_str(), 1, &id, &parent), 0);
    EXPECT_EQ(id, chainId);
    EXPECT_EQ(QNT_GetCertId(userPem.substr(1).c_str(), 0, &id, &parent), 0);
    EXPECT_EQ(id, 0);
}

// Stored holds what QNT_StoreUserCertAndKey handed back.
struct Stored {
    int rc = -999, certId = -999, skid = -999;
};

Stored Store(const char *cert, const char *key, const char *uniqueId, const char *userName, const char *viaName,
             const char *email, int parentId) {
    Stored s;
    s.rc = QNT_StoreUserCertAndKey(cert, key, uniqueId, userName, viaName, email, parentId, &s.certId, &s.skid);
    return s;
}

TEST_P(HomeDbTest, StoreUserCertAndKeyWritesTheRowsTheLibraryReads) {
    const std::string cert = GetTestCa().B64("user-sign");
    ASSERT_FALSE(cert.empty());
    const std::string key = "UHJvdGVjdGVkS2V5Qnl0ZXM=";  // any one-line base64 of 9 characters or more
    const int parent = db().InsertChainCert({});
    ASSERT_GT(parent, 0);

    Stored s = Store(cert.c_str(), key.c_str(), kHostile, "Zhang 'San'", "via; name", "a'b@example.com", parent);
    ASSERT_EQ(s.rc, 0);
    ASSERT_GT(s.certId, 0);
    ASSERT_GT(s.skid, 0);
    const std::vector<SqlValue> byId = {SqlValue::Int(s.certId)};
    EXPECT_EQ(db().QueryText("select UniqueID from CertTbl where CertID=?", byId), kHostile);
    EXPECT_EQ(db().QueryText("select UserName from CertTbl where CertID=?", byId), "Zhang 'San'");
    EXPECT_EQ(db().QueryText("select ViaName from CertTbl where CertID=?", byId), "via; name");
    EXPECT_EQ(db().QueryText("select Email from CertTbl where CertID=?", byId), "a'b@example.com");
    EXPECT_EQ(db().QueryText("select Status from CertTbl where CertID=?", byId), "00000000");
    EXPECT_EQ(db().QueryText("select PEM from CertTbl where CertID=?", byId), cert);
    for (const auto &[column, value] : {std::pair<const char *, int>{"CertType", 1}, {"CertCheckClass", 3},
                                        {"SKID", s.skid}, {"RootCertID", 0}, {"ParentCertID", parent}}) {
        EXPECT_EQ(db().QueryInt(std::string("select ") + column + " from CertTbl where CertID=?", byId), value)
            << column;
    }
    // The key row, read back through the export that serves the loaders.
    int skid = 0, medium = -1;
    char keyPem[QNT_KEY_PEM_SIZE], path[QNT_STORE_PATH_SIZE];
    ASSERT_EQ(QNT_GetPrivateKeyPemByCertId(s.certId, &skid, keyPem, &medium, path), 0);
    EXPECT_EQ(skid, s.skid);
    EXPECT_EQ(keyPem, key);
    EXPECT_EQ(medium, 0);
    EXPECT_STREQ(path, "0");
    // The enumeration lists it with its issuer row.
    DbHandle h{};
    ASSERT_EQ(QNT_InitialDataBase(&h), 0);
    int id = 0, chainCount = 0;
    char userName[QNT_NAME_SIZE], viaName[QNT_NAME_SIZE], uniqueId[QNT_UNIQUE_ID_SIZE], status[QNT_STATUS_SIZE];
    std::vector<char> pem(QNT_CERT_PEM_SIZE), chainIds(QNT_CHAIN_IDS_SIZE), chainNames(QNT_CHAIN_NAMES_SIZE);
    EXPECT_EQ(QNT_GetUserCertificateLists(&h, &id, userName, viaName, uniqueId, status, pem.data(), chainIds.data(),
                                          chainNames.data(), &chainCount),
              0);
    QNT_CloseDataBase(&h);
    EXPECT_EQ(id, s.certId + 10000);
    EXPECT_EQ(chainCount, 1);
    EXPECT_EQ(Count("CertTbl"), 1);  // the hostile texts did nothing but go in

    // Stored again: refused, the first row named, nothing written.
    Stored again = Store(cert.c_str(), key.c_str(), "other", "other", "", "", 0);
    EXPECT_EQ(again.rc, QNT_ALREADY_STORED);
    EXPECT_EQ(again.certId, s.certId);
    EXPECT_EQ(again.skid, -1);
    EXPECT_EQ(Count("CertTbl"), 1);
    EXPECT_EQ(Count("SKTbl"), 1);
}

TEST_P(HomeDbTest, StoreUserCertAndKeyWithoutKeyAndItsRefusals) {
    const std::string cert = GetTestCa().B64("user-enc");
    const std::string key = "UHJvdGVjdGVkS2V5Qnl0ZXM=";
    const std::string longCert(QNT_CERT_PEM_SIZE, 'A'), longKey(QNT_KEY_PEM_SIZE, 'A');
    const char *c = cert.c_str(), *k = key.c_str();
    struct Case {
        const char *name;
        const char *cert, *key, *uniqueId, *userName, *viaName, *email;
        int parentId, result;
    } cases[] = {
        {"null certificate", nullptr, k, "u", "n", "v", "e", 0, QNT_E_PARAM},
        {"null unique id", c, k, nullptr, "n", "v", "e", 0, QNT_E_PARAM},
        {"null user name", c, k, "u", nullptr, "v", "e", 0, QNT_E_PARAM},
        {"null via name", c, k, "u", "n", nullptr, "e", 0, QNT_E_PARAM},
        {"null e-mail", c, k, "u", "n", "v", nullptr, 0, QNT_E_PARAM},
        {"negative parent", c, k, "u", "n", "v", "e", -1, QNT_E_PARAM},
        {"empty certificate", "", k, "u", "n", "v", "e", 0, QNT_E_PARAM},
        {"certificate too long to read back", longCert.c_str(), k, "u", "n", "v", "e", 0, QNT_E_PARAM},
        {"key of 8 characters (a device port name to the loaders)", c, "QUJDREVG", "u", "n", "v", "e", 0,
         QNT_E_PARAM},
        {"key too long to read back", c, longKey.c_str(), "u", "n", "v", "e", 0, QNT_E_PARAM},
        {"certificate not base64", "MIIB not base64!", k, "u", "n", "v", "e", 0, QNT_E_FORMAT},
        {"key not base64", c, "UHJvdGVjdGVk'); --", "u", "n", "v", "e", 0, QNT_E_FORMAT},
        {"no such issuer row", c, k, "u", "n", "v", "e", 424242, QNT_E_CERT_NOT_FOUND},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        Stored s = Store(t.cert, t.key, t.uniqueId, t.userName, t.viaName, t.email, t.parentId);
        EXPECT_EQ(s.rc, t.result);
        EXPECT_EQ(Count("CertTbl"), 0);
        EXPECT_EQ(Count("SKTbl"), 0);
    }
    int certId = 0;
    EXPECT_EQ(QNT_StoreUserCertAndKey(c, k, "u", "n", "v", "e", 0, &certId, nullptr), QNT_E_PARAM);
    EXPECT_EQ(QNT_StoreUserCertAndKey(c, k, "u", "n", "v", "e", 0, nullptr, &certId), QNT_E_PARAM);

    // Without a key: no key row, SKID -1, as a certificate kept without key.
    Stored s = Store(c, nullptr, "no-key", "n", "v", "e", 0);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.skid, -1);
    EXPECT_EQ(db().QueryInt("select SKID from CertTbl where CertID=?", {SqlValue::Int(s.certId)}), -1);
    EXPECT_EQ(Count("SKTbl"), 0);
    char userName[20], email[50], status[5], pem[QNT_STORE_PEM_SIZE];
    EXPECT_EQ(QNT_GetSelfCertificate("no-key", userName, email, status, pem), 0);
    EXPECT_EQ(pem, cert);
}

TEST_P(HomeDbTest, AddChainCertRecordsIssuerRowsUnderTheirParent) {
    const std::string root = GetTestCa().B64("root"), inter = GetTestCa().B64("inter");
    int rootId = 0, interId = 0;
    ASSERT_EQ(QNT_AddChainCert(root.c_str(), "QNT Test Root", "01", 0, &rootId), 0);
    ASSERT_EQ(QNT_AddChainCert(inter.c_str(), kHostile, "0A'1B", rootId, &interId), 0);
    ASSERT_GT(rootId, 0);
    ASSERT_GT(interId, rootId);
    const std::vector<SqlValue> byId = {SqlValue::Int(interId)};
    EXPECT_EQ(db().QueryInt("select ParentID from CertPTb where ID=?", byId), rootId);
    EXPECT_EQ(db().QueryText("select CertCommonName from CertPTb where ID=?", byId), kHostile);
    EXPECT_EQ(db().QueryText("select CertSerialNo from CertPTb where ID=?", byId), "0A'1B");
    EXPECT_EQ(db().QueryText("select Status from CertPTb where ID=?", byId), "00000000");
    EXPECT_EQ(db().QueryInt("select CertCheckClass from CertPTb where ID=?", byId), 0);
    EXPECT_EQ(db().QueryText("select PemCert from CertPTb where ID=?", byId), inter);
    // The chain as the lookup by identifier reads it.
    char pem[QNT_CERT_PEM_SIZE];
    EXPECT_EQ(QNT_GetCertById(std::to_string(rootId).c_str(), 1, pem), 0);
    EXPECT_EQ(pem, root);

    const std::string longPem(QNT_CERT_PEM_SIZE, 'A');
    int id = -1;
    struct Case {
        const char *name;
        const char *pem, *commonName, *serialNo;
        int parentId, result;
    } cases[] = {
        {"null certificate", nullptr, "cn", "01", 0, QNT_E_PARAM},
        {"null common name", root.c_str(), nullptr, "01", 0, QNT_E_PARAM},
        {"null serial", root.c_str(), "cn", nullptr, 0, QNT_E_PARAM},
        {"negative parent", root.c_str(), "cn", "01", -5, QNT_E_PARAM},
        {"certificate too long", longPem.c_str(), "cn", "01", 0, QNT_E_PARAM},
        {"certificate not base64", "not base64", "cn", "01", 0, QNT_E_FORMAT},
        {"no such parent row", root.c_str(), "cn", "01", 424242, QNT_E_CERT_NOT_FOUND},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(QNT_AddChainCert(t.pem, t.commonName, t.serialNo, t.parentId, &id), t.result);
        EXPECT_EQ(Count("CertPTb"), 2);
    }
    EXPECT_EQ(QNT_AddChainCert(root.c_str(), "cn", "01", 0, nullptr), QNT_E_PARAM);
}

QNT_INSTANTIATE_DB_TEST(HomeDbTest);

}  // namespace
