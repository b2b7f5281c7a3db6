// browser_store_test.cpp - the browser store module (qntmisc.so) against
// real NSS databases made and inspected with NSS's certutil.
//
// Each test gets a temporary home whose SolvantaQNTConfig.ini names fresh
// databases (certutil -N --empty-password) as BrowserStore0/BrowserStore1,
// loads the module as the library does ("qntmisc.dll") and checks the
// outcome of every call with certutil -L.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/module.h"
#include "qnt/browser.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"

namespace qnt {
namespace {

using test::GetTestCa;
using test::RunCommand;
using test::ShellQuote;

// Nickname -> trust flags, as certutil -L lists a database.
using Listing = std::map<std::string, std::string>;

std::string B64Of(const std::vector<unsigned char> &der) {
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), der.data(),
                            static_cast<int>(der.size()));
    out.resize(n);
    return out;
}

// HomeVariable points HOME elsewhere for its lifetime.
class HomeVariable {
  public:
    explicit HomeVariable(const std::string &value) {
        const char *old = std::getenv("HOME");
        if (old != nullptr) saved_ = old;
        setenv("HOME", value.c_str(), 1);
    }
    ~HomeVariable() {
        if (saved_) {
            setenv("HOME", saved_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

  private:
    std::optional<std::string> saved_;
};

class BrowserStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::UseBuiltModules();
        ASSERT_TRUE(GetTestCa().ok());
        int status = -1;
        RunCommand("command -v certutil", &status);
        ASSERT_EQ(status, 0) << "certutil (Debian package libnss3-tools) is needed";
        ASSERT_TRUE(lib_.Load("qntmisc.dll"));
        add_ = lib_.Symbol<Z_AddedCert2IE_fn>("Z_AddedCert2IE");
        exists_ = lib_.Symbol<Z_IsCertExistInIE_fn>("Z_IsCertExistInIE");
        delete_ = lib_.Symbol<Z_DeleteCertFromIE_fn>("Z_DeleteCertFromIE");
        ASSERT_TRUE(add_ && exists_ && delete_);
        db0_ = MakeDb("db0");
        db1_ = MakeDb("db1");
    }

    // MakeDb creates an empty database in the scratch folder; "sql:DIR".
    std::string MakeDb(const std::string &name) {
        std::string dir = scratch_.path() + "/" + name;
        int status = -1;
        RunCommand("mkdir -p " + ShellQuote(dir) + " && certutil -N -d " + ShellQuote("sql:" + dir) +
                       " --empty-password 2>&1",
                   &status);
        EXPECT_EQ(status, 0);
        return "sql:" + dir;
    }

    // Configure writes the store settings; nothing leaves a setting out.
    void Configure(std::optional<std::string> store0, std::optional<std::string> store1) {
        std::string ini = "[Solvanta CertMgr]\n";
        if (store0) ini += "BrowserStore0=" + *store0 + "\n";
        if (store1) ini += "BrowserStore1=" + *store1 + "\n";
        home_.WriteFile("SolvantaQNTConfig.ini", ini);
    }

    static Listing List(const std::string &db) {
        std::istringstream out(RunCommand("certutil -L -d " + ShellQuote(db) + " </dev/null"));
        static const std::regex row(R"(^(.*\S)\s+(\S*,\S*,\S*)\s*$)");
        Listing listing;
        std::string line;
        std::smatch m;
        while (std::getline(out, line)) {
            if (std::regex_match(line, m, row) && m[1] != "SSL,S/MIME,JAR/XPI") {
                listing[m[1]] = m[2];
            }
        }
        return listing;
    }

    // Exported is the base64 body of certutil -L -n NICK -a, one line.
    static std::string Exported(const std::string &db, const std::string &nick) {
        std::istringstream out(RunCommand("certutil -L -d " + ShellQuote(db) + " -n " +
                                          ShellQuote(nick) + " -a </dev/null"));
        std::string body, line;
        while (std::getline(out, line)) {
            if (line.rfind("-----", 0) == 0) continue;
            for (char c : line) {
                if (c != '\r' && c != '\n' && c != ' ') body += c;
            }
        }
        return body;
    }

    int Add(int mode, const std::vector<unsigned char> &der, const char *container) {
        return add_(mode, der.data(), static_cast<unsigned int>(der.size()), container);
    }
    int Exists(int store, const std::vector<unsigned char> &der) {
        return exists_(store, der.data(), static_cast<unsigned int>(der.size()));
    }
    int Delete(int store, const std::vector<unsigned char> &der) {
        return delete_(store, der.data(), static_cast<unsigned int>(der.size()));
    }

    qnt_test::TempHome home_;
    test::ScratchDir scratch_;
    Module lib_;
    Z_AddedCert2IE_fn add_ = nullptr;
    Z_IsCertExistInIE_fn exists_ = nullptr;
    Z_DeleteCertFromIE_fn delete_ = nullptr;
    std::string db0_, db1_;
};

TEST_F(BrowserStoreTest, AddPlacesCertificateInBothStores) {
    Configure(db0_, db1_);
    const auto der = GetTestCa().Der("user-sign");
    ASSERT_EQ(Add(0, der, "0123456789abcdef0123456789abcdef"), 0);
    for (const std::string &db : {db0_, db1_}) {
        SCOPED_TRACE(db);
        // A certificate without its key in the database: no trust flags.
        EXPECT_EQ(List(db), (Listing{{"0123456789abcdef0123456789abcdef", ",,"}}));
        EXPECT_EQ(Exported(db, "0123456789abcdef0123456789abcdef"), GetTestCa().B64("user-sign"));
    }
    EXPECT_EQ(Exists(0, der), 0);
    EXPECT_EQ(Exists(1, der), 0);

    // Adding again changes nothing, whatever name comes with it.
    ASSERT_EQ(Add(2, der, "other"), 0);
    EXPECT_EQ(List(db0_).size(), 1u);
    EXPECT_EQ(List(db1_).size(), 1u);
}

TEST_F(BrowserStoreTest, Nicknames) {
    Configure(db0_, std::nullopt);
    // A certificate whose subject has no common name.
    test::ScratchDir work;
    work.Write("req.cnf", std::string("[req]\ndistinguished_name=dn\n[dn]\n"));
    int status = -1;
    RunCommand("cd " + ShellQuote(work.path()) +
                   " && openssl req -config req.cnf -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256"
                   " -nodes -keyout key.pem -subj '/C=CN/O=No Common Name' -days 30"
                   " -outform DER -out nocn.der 2>&1",
               &status);
    ASSERT_EQ(status, 0);
    const auto no_cn = work.Read("nocn.der");

    const auto &ca = GetTestCa();
    struct Case {
        std::vector<unsigned char> der;
        const char *container;
        std::string nickname;
    };
    const std::vector<Case> cases = {
        {ca.Der("user-sign"), nullptr, "Zhang San"},        // subject's common name
        {ca.Der("user-plain"), "", "Plain User"},           // empty name: the same
        {no_cn, nullptr, "qnt certificate"},                 // neither
        {ca.Der("ec-user"), "tok:en\tname", "tok_en_name"},  // ':' would name a token
        // Taken by a certificate of another subject: numbered.
        {ca.Der("root"), "Zhang San", "Zhang San #2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nickname);
        ASSERT_EQ(Add(0, c.der, c.container), 0);
        EXPECT_EQ(List(db0_).count(c.nickname), 1u);
        EXPECT_EQ(Exported(db0_, c.nickname), B64Of(c.der));
    }
    EXPECT_EQ(List(db0_).size(), cases.size());
}

TEST_F(BrowserStoreTest, DeleteRemovesFromOneStore) {
    Configure(db0_, db1_);
    const auto der = GetTestCa().Der("user-sign");
    const auto other = GetTestCa().Der("user-enc");
    ASSERT_EQ(Add(0, der, "sign"), 0);
    ASSERT_EQ(Add(0, other, "enc"), 0);

    ASSERT_EQ(Delete(0, der), 0);
    EXPECT_EQ(List(db0_), (Listing{{"enc", ",,"}}));
    EXPECT_EQ(List(db1_).size(), 2u);
    EXPECT_EQ(Exists(0, der), 1);
    EXPECT_EQ(Exists(1, der), 0);
    EXPECT_EQ(Delete(0, der), 0);  // already gone

    ASSERT_EQ(Delete(1, der), 0);
    EXPECT_EQ(List(db1_), (Listing{{"enc", ",,"}}));
}

TEST_F(BrowserStoreTest, RemovedByHandIsReported) {
    Configure(db0_, db1_);
    const auto der = GetTestCa().Der("user-sign");
    ASSERT_EQ(Add(0, der, "box"), 0);
    int status = -1;
    RunCommand("certutil -D -d " + ShellQuote(db0_) + " -n box </dev/null 2>&1", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Exists(0, der), 1);
    EXPECT_EQ(Exists(1, der), 0);
}

TEST_F(BrowserStoreTest, SecondStoreNotConfiguredIsHarmless) {
    const auto der = GetTestCa().Der("user-sign");
    for (const std::optional<std::string> &store1 : {std::optional<std::string>(),
                                                     std::optional<std::string>("")}) {
        Configure(db0_, store1);
        EXPECT_EQ(Add(0, der, "box"), 0);
        EXPECT_EQ(Exists(1, der), 0);
        EXPECT_EQ(Delete(1, der), 0);
        EXPECT_EQ(List(db0_).count("box"), 1u);
    }
    EXPECT_TRUE(List(db1_).empty());
}

TEST_F(BrowserStoreTest, UnreadableStores) {
    const auto der = GetTestCa().Der("user-sign");
    const std::string damaged = scratch_.path() + "/damaged";
    ASSERT_EQ(mkdir(damaged.c_str(), 0700), 0);
    const std::string junk(4096, 'x');
    scratch_.Write("damaged/cert9.db", junk);
    scratch_.Write("damaged/key4.db", junk);
    struct Case {
        std::string setting;
        int delete_result;  // an absent database holds nothing: gone
    };
    const std::vector<Case> cases = {
        {"sql:" + scratch_.path() + "/missing", 0},
        {"sql:" + damaged, 1},
        {"sql:relative/db", 1},
        {"dbm:" + db0_.substr(4), 0},  // no cert8.db there
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        Configure(c.setting, std::nullopt);
        EXPECT_EQ(Exists(0, der), 0);  // nothing to withdraw
        EXPECT_NE(Add(0, der, "box"), 0);
        EXPECT_EQ(Delete(0, der), c.delete_result);
    }
    // Nothing was created or overwritten.
    struct stat st;
    EXPECT_NE(stat((scratch_.path() + "/missing").c_str(), &st), 0);
    EXPECT_EQ(scratch_.Read("damaged/cert9.db"), std::vector<unsigned char>(junk.begin(), junk.end()));
    EXPECT_TRUE(List(db0_).empty());

    // Store 1 unreadable: adding reports the failure after filling store 0.
    Configure(db0_, "sql:" + damaged);
    EXPECT_NE(Add(0, der, "box"), 0);
    EXPECT_EQ(Exists(1, der), 0);
}

TEST_F(BrowserStoreTest, DefaultStoreIsCreatedOnlyToAdd) {
    const std::string user = scratch_.path() + "/user";
    ASSERT_EQ(mkdir(user.c_str(), 0755), 0);
    HomeVariable home(user);
    Configure(std::nullopt, std::nullopt);
    const auto der = GetTestCa().Der("user-sign");

    const std::string pki = user + "/.pki";
    struct stat st;
    EXPECT_EQ(Exists(0, der), 0);
    EXPECT_EQ(Delete(0, der), 0);
    EXPECT_NE(stat(pki.c_str(), &st), 0) << "reading must not create the database";

    EXPECT_EQ(Add(0, der, nullptr), 0);
    ASSERT_EQ(stat((pki + "/nssdb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string db = "sql:" + pki + "/nssdb";
    EXPECT_EQ(List(db), (Listing{{"Zhang San", ",,"}}));
    // The new database has its (empty) password set, as certutil -N
    // --empty-password leaves it, so nothing asks the user to set one.
    std::string modules = RunCommand("modutil -dbdir " + ShellQuote(db) +
                                     " -list 'NSS Internal PKCS #11 Module' </dev/null 2>&1");
    EXPECT_NE(modules.rfind("User Pin: Initialized"), std::string::npos) << modules;
    EXPECT_GT(modules.rfind("User Pin: Initialized"), modules.rfind("User Pin: NOT"));

    EXPECT_EQ(Exists(0, der), 0);
    EXPECT_EQ(Delete(0, der), 0);
    EXPECT_EQ(Exists(0, der), 1);
}

TEST_F(BrowserStoreTest, BadArguments) {
    Configure(db0_, db1_);
    const auto der = GetTestCa().Der("user-sign");
    const std::vector<unsigned char> garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_NE(add_(0, nullptr, 100, "box"), 0);
    EXPECT_NE(add_(0, der.data(), 0, "box"), 0);
    EXPECT_NE(Add(3, der, "box"), 0);
    EXPECT_NE(Add(-1, der, "box"), 0);
    EXPECT_NE(Add(0, garbage, "box"), 0);
    EXPECT_TRUE(List(db0_).empty());

    // Whatever cannot be checked is reported as present: a "not there"
    // answer would make the caller withdraw the certificate's keys.
    EXPECT_EQ(exists_(0, nullptr, 100), 0);
    EXPECT_EQ(Exists(2, der), 0);
    EXPECT_EQ(Exists(-1, der), 0);
    EXPECT_EQ(delete_(0, nullptr, 100), 1);
    EXPECT_EQ(Delete(2, der), 1);
}

TEST_F(BrowserStoreTest, ModuleExportsItsFunctionsAndStaysLoaded) {
    const std::string file = std::string(QNT_BINARY_DIR) + "/lib/qnt/qntmisc.so";
    int status = -1;
    std::string out = RunCommand("nm -D --defined-only --format=just-symbols " + ShellQuote(file), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out,
              "Z_AddedCert2IE\nZ_AddedCertAndKey2IE\nZ_DeleteCertFromIE\nZ_IsCertExistInIE\n");

    // The library releases the module after each use; NSS and NSPR must
    // stay (an unloaded NSPR leaves thread-exit handlers pointing nowhere).
    Configure(db0_, std::nullopt);
    EXPECT_EQ(Exists(0, GetTestCa().Der("user-sign")), 1);
    lib_.Close();
    void *still = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(still, nullptr);
    dlclose(still);
    void *nspr = dlopen("libnspr4.so", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(nspr, nullptr);
    if (nspr != nullptr) dlclose(nspr);
}

}  // namespace
}  // namespace qnt
