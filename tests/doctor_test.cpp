// doctor_test.cpp - the tool explains itself: `qnt doctor` on healthy homes
// of both backends and on homes broken one way each, descriptions of result
// codes in the user's language, `qnt --version` and the manual page. Every
// case runs the built tool on a real home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "support/db_fixture.h"
#include "support/p11_token.h"

namespace {

using qnt_test::Backend;

struct Result {
    int status = -1;
    std::string out;
};

// RunTool runs `qnt ARGS` with |env| (VAR=value ...) before it, stdout and
// stderr together, stopped after 30 seconds (status 124).
Result RunTool(const std::string &args, const std::string &env = "") {
    Result r;
    const std::string cmd = "env " + env + " ASAN_OPTIONS=detect_leaks=0 timeout 30 " +
                            std::string(QNT_BINARY_DIR) + "/bin/qnt " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

bool Contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

void Shell(const std::string &command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// DoctorHome is a home of either backend that the tool finds healthy: the
// test database with its schema, a card configuration, a secret key and
// private modes, as `qnt init` leaves them.
class DoctorHome {
  public:
    static std::unique_ptr<DoctorHome> Create(Backend backend, std::string *error) {
        std::unique_ptr<DoctorHome> home(new DoctorHome);
        home->db_ = qnt_test::TestDatabase::Create(backend, error);
        if (!home->db_) return nullptr;
        home->db_->home().WriteFile(
            "SolvantaQNTConfig.ini",
            "[Solvanta CertMgr]\nICCardNums=0\nCardReaderNums=0\n\n[ICCard Info]\n\n"
            "[CardReader Info]\n");
        const std::string dir = home->path();
        if (std::system(("head -c 32 /dev/urandom > '" + dir + "/secret.key' && chmod -R go-rwx '" +
                         dir + "'")
                            .c_str()) != 0) {
            *error = "cannot write the secret key";
            return nullptr;
        }
        return home;
    }
    const std::string &path() const { return db_->home().path(); }
    std::string Path(const std::string &name) const { return db_->home().Path(name); }
    bool Exec(const std::string &sql) const { return db_->Exec(sql); }
    Result Doctor(const std::string &options = "--json", const std::string &env = "") const {
        return RunTool("doctor --home '" + path() + "' " + options, env);
    }

  private:
    DoctorHome() = default;
    std::unique_ptr<qnt_test::TestDatabase> db_;
};

class DoctorTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (GetParam() == Backend::kPostgres && qnt_test::PostgresSettings().empty())
            GTEST_SKIP() << "QNT_TEST_PG is not set";
        std::string error;
        home_ = DoctorHome::Create(GetParam(), &error);
        ASSERT_TRUE(home_) << error;
    }
    std::unique_ptr<DoctorHome> home_;
};

TEST_P(DoctorTest, HealthyHomeHasNoProblem) {
    Result r = home_->Doctor();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "\"healthy\":true")) << r.out;
    EXPECT_FALSE(Contains(r.out, "\"state\":\"problem\"")) << r.out;
    const std::string backend = GetParam() == Backend::kPostgres ? "PostgreSQL" : "SQLite";
    EXPECT_TRUE(Contains(r.out, backend + " database reached; every table and index is there"))
        << r.out;
    for (const char *check :
         {"home.modes", "secret.key", "cards", "odbc", "module.engine", "module.directory",
          "module.ocsp", "module.pkcs12", "module.browser", "ocsp.responder", "directory.server",
          "keys.newkind"}) {
        EXPECT_TRUE(Contains(r.out, std::string("\"name\":\"") + check + "\"")) << check << "\n"
                                                                                << r.out;
    }
    Result text = home_->Doctor("");
    EXPECT_EQ(text.status, 0) << text.out;
    EXPECT_TRUE(Contains(text.out, "ok       module.engine")) << text.out;
}

// A schema that lost an index (a home of an older version) is named, and
// `qnt init` is what puts it right.
TEST_P(DoctorTest, MissingIndexIsNamed) {
    ASSERT_TRUE(home_->Exec("drop index CertTblPem"));
    Result r = home_->Doctor("");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "lacks 1 of the schema's tables and indexes: CertTblPem")) << r.out;
    EXPECT_TRUE(Contains(r.out, "fix: run `qnt init`")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Backends, DoctorTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         qnt_test::BackendName);

// Homes broken one way each: the command that breaks it, the check that
// must say so and words of what it says.
TEST(DoctorBroken, EachBreakageIsFoundAndExplained) {
    const std::string modules = "/tmp/qnt-doctor-modules";
    Shell("rm -rf " + modules + " && mkdir -p " + modules + " && echo garbage > " + modules +
          "/libbroken.so");
    const struct {
        const char *what;
        std::string breakIt;  // run with H set to the home
        std::string check, says;
        std::string env;
    } kCases[] = {
        {"driver missing from odbcinst", "sed -i 's|^Driver.*|Driver = SQLite3|' \"$H/odbc.ini\"",
         "odbc", "names driver \\\"SQLite3\\\", which", ""},
        {"odbc.ini names a driver file that is not there",
         "sed -i 's|^Driver.*|Driver = /usr/lib/qnt-no-such-driver.so|' \"$H/odbc.ini\"", "odbc",
         "/usr/lib/qnt-no-such-driver.so does not exist", ""},
        {"database file replaced by a folder",
         "rm -f \"$H/certdb.sqlite\" && mkdir -m 700 \"$H/certdb.sqlite\"", "database",
         "certdb.sqlite is not a file", ""},
        {"database file replaced by garbage",
         "rm -f \"$H\"/certdb.sqlite-* && head -c 4096 /dev/urandom > \"$H/certdb.sqlite\"",
         "database", "certdb.sqlite is not an SQLite database", ""},
        {"PostgreSQL not running",
         "printf '[CertDB]\\nDriver = /usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so\\nServername = "
         "127.0.0.1\\n"
         "Port = 1\\nDatabase = certdb\\nUsername = qnt\\nPassword = x\\n' > \"$H/odbc.ini\"",
         "database", "no PostgreSQL server answers at 127.0.0.1:1", ""},
        {"a card driver that does not load", "$Q add-card 3 Broken --lib broken.dll --home \"$H\"",
         "card.3.driver", "broken.dll (card type 3 driver) does not load",
         "QNT_MODULE_PATH=" + modules},
        {"a file made world-readable", "chmod 0644 \"$H/secret.key\"", "home.modes",
         "1 entry other users can read: 0644", ""},
        {"secret key gone", "rm \"$H/secret.key\"", "secret.key", "secret.key is missing", ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        std::string error;
        auto home = DoctorHome::Create(Backend::kSqlite, &error);
        ASSERT_TRUE(home) << error;
        Shell("H='" + home->path() + "'; Q='" + std::string(QNT_BINARY_DIR) + "/bin/qnt'; (" +
              c.breakIt + ") >/dev/null");
        Result r = home->Doctor("--json", c.env);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(Contains(r.out, "\"healthy\":false")) << r.out;
        const std::string line = "{\"name\":\"" + c.check + "\",\"state\":\"problem\",\"detail\":";
        const std::size_t at = r.out.find(line);
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string entry = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_TRUE(Contains(entry, c.says)) << entry;
        EXPECT_TRUE(Contains(entry, "\"fix\":\"") && !Contains(entry, "\"fix\":\"\"")) << entry;
    }
    Shell("rm -rf " + modules);
}

// A card type whose driver loads but lacks the driver functions is told
// apart from one that does not load.
TEST(DoctorBroken, ModuleWithoutItsFunctionsIsNamed) {
    std::string error;
    auto home = DoctorHome::Create(Backend::kSqlite, &error);
    ASSERT_TRUE(home) << error;
    // The browser store module is a real library without any media function.
    ASSERT_EQ(RunTool("add-card 4 Odd --lib qntmisc.dll --csp-lib qntcsp.dll --home '" +
                      home->path() + "'")
                  .status,
              0);
    Result r = home->Doctor("");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "problem  card.4.driver")) << r.out;
    EXPECT_TRUE(Contains(r.out, "lacks MediaReadEx")) << r.out;
    EXPECT_TRUE(Contains(r.out, "ok       card.4.csp")) << r.out;
}

TEST(DoctorSettings, RevocationSettingsAreReadAndExplained) {
    const struct {
        std::string settings;
        std::string says;
        int status;
    } kCases[] = {
        {"OcspDefaultResponder=ocsp.example.net\nDirectoryDefaultServer=ldap.example.net:1389\n",
         "asked at ocsp.example.net:3000", 0},
        {"OcspDefaultResponder=ocsp.example.net\nDirectoryDefaultServer=ldap.example.net:1389\n",
         "searched at LDAP://ldap.example.net:1389", 0},
        {"OcspDefaultResponder=http://ocsp.example.net/ocsp\n",
         "asked at http://ocsp.example.net/ocsp", 0},
        {"OcspDefaultResponder=ftp://x\n", "does not read as a responder", 1},
        {"DirectoryDefaultServer=ldap://x/o=a\n", "is not a host or host:port", 1},
        {"BrowserStore1=relative/folder\n", "names no absolute folder", 1},
        {"NewKeyAlgorithm=EC-P384\n", "new key pairs are EC-P384", 0},
        {"NewKeyAlgorithm=RSA-4096\n", "names no key kind", 1},
        {"", "new key pairs are RSA-1024", 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.settings);
        std::string error;
        auto home = DoctorHome::Create(Backend::kSqlite, &error);
        ASSERT_TRUE(home) << error;
        std::ofstream(home->Path("SolvantaQNTConfig.ini"))
            << "[Solvanta CertMgr]\nICCardNums=0\nCardReaderNums=0\n"
            << c.settings;
        Result r = home->Doctor("");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(Contains(r.out, c.says)) << r.out;
    }
}

// A PKCS#11 card type is checked for its module and its token: a token
// that is there is named, one that is out of its reader is a warning, a
// module that does not load is a problem.
TEST(DoctorSettings, PkcsElevenCardTypesNameTheirToken) {
    qnt::test::SoftHsmTokens tokens;
    if (tokens.missing()) GTEST_SKIP() << "SoftHSM2 is not installed";
    ASSERT_TRUE(tokens.error().empty()) << tokens.error();
    ASSERT_TRUE(tokens.AddToken("doctor-token", "11112222"));
    struct Case {
        std::string module, label, says;
        int status;
    };
    const Case kCases[] = {
        {qnt::test::kSoftHsmModule, "doctor-token", "token \"doctor-token\"", 0},
        {qnt::test::kSoftHsmModule, "not-plugged-in", "no token labelled \"not-plugged-in\"", 0},
        {"/nonexistent/pkcs11.so", "doctor-token", "PKCS#11 module /nonexistent/pkcs11.so", 1},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.module + " " + c.label);
        std::string error;
        auto home = DoctorHome::Create(Backend::kSqlite, &error);
        ASSERT_TRUE(home) << error;
        qnt::test::P11CardType type;
        type.type = 3;
        type.module = c.module;
        type.label = c.label;
        type.readers = {1};
        ASSERT_TRUE(qnt::test::WriteP11Home(home->path(), {type}));
        std::ofstream(home->Path("SolvantaQNTConfig.ini"), std::ios::app)
            << "\n[ICCard Info]\n3=Doctor token ,1\n";
        Result r = home->Doctor("");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(Contains(r.out, "card.3.token")) << r.out;
        EXPECT_TRUE(Contains(r.out, c.says)) << r.out;
    }
}

// Descriptions follow LC_ALL, then LC_MESSAGES, then LANG: Chinese locales
// read Chinese, every other one English; the code follows the text.
TEST(Descriptions, FollowTheUsersLanguage) {
    const std::string english = "Installing the key: the private key did not open on the first try";
    const std::string chinese = u8"安装私钥：首次尝试时私钥无法打开";
    const struct {
        std::string env;
        bool chineseWanted;
    } kCases[] = {
        {"LANG=C", false},
        {"LANG=zh_CN.UTF-8", true},
        {"LANG=zh_CN.UTF-8 LC_MESSAGES=en_US.UTF-8", false},
        {"LANG=C LC_ALL=zh_TW.UTF-8", true},
        {"LANG= LC_ALL= LC_MESSAGES=", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.env);
        Result r = RunTool("error 0x8203000B", "-u LC_ALL -u LC_MESSAGES " + c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(u8"0x8203000B 未知的内部错误\n", 0), 0u) << r.out;
        EXPECT_TRUE(Contains(r.out, c.chineseWanted ? chinese : english)) << r.out;
    }
    Result json = RunTool("error 0x82030007 --json", "LANG=C");
    EXPECT_EQ(
        json.out.rfind(u8"{\"code\":\"0x82030007\",\"message\":\"无效的私钥，也许是口令错误\","
                       "\"description\":\"The private key could not be decrypted",
                       0),
        0u)
        << json.out;
    // A code outside the table is still explained.
    EXPECT_TRUE(Contains(RunTool("error 0x80020003", "LANG=C").out, "wrong device password"));
}

// A failing command prints the description in the user's language, then
// the code.
TEST(Descriptions, FailuresPrintTheDescriptionThenTheCode) {
    std::string error;
    auto home = DoctorHome::Create(Backend::kSqlite, &error);
    ASSERT_TRUE(home) << error;
    const std::string show = "show 10999 --home '" + home->path() + "'";
    Result en = RunTool(show, "LANG=C");
    EXPECT_EQ(en.status, 1) << en.out;
    EXPECT_TRUE(Contains(en.out, "The certificate asked for is not in the database.")) << en.out;
    EXPECT_TRUE(Contains(en.out, "(0x82030003)\n")) << en.out;
    Result zh = RunTool(show, "LANG=zh_CN.UTF-8");
    EXPECT_TRUE(Contains(zh.out, u8"所指定的证书不在数据库中。")) << zh.out;
    EXPECT_TRUE(Contains(zh.out, "(0x82030003)\n")) << zh.out;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Unescape turns roff text back into plain text for comparison.
std::string Unescape(std::string s) {
    const struct { const char *from, *to; } kEscapes[] = {{"\\-", "-"}, {"\\&", ""}, {"\\e", "\\"}};
    for (const auto &e : kEscapes)
        for (std::size_t at = s.find(e.from); at != std::string::npos; at = s.find(e.from, at))
            s.replace(at, std::string(e.from).size(), e.to);
    return s;
}

// The manual page carries every command's usage and help text as --help
// prints them; --version names the tool and the library interface.
TEST(ManPage, CarriesTheHelpOfEveryCommand) {
    const std::string page =
        Unescape(ReadFile(std::string(QNT_BINARY_DIR) + "/share/man/man1/qnt.1"));
    ASSERT_EQ(page.rfind(".TH QNT 1", 0), 0u);
    std::istringstream commands(RunTool("--help").out);
    std::string line;
    int seen = 0;
    while (std::getline(commands, line)) {
        if (line.rfind("  qnt ", 0) != 0) continue;
        const std::string name = line.substr(6, line.find(' ', 6) - 6);
        SCOPED_TRACE(name);
        Result help = RunTool(name + " --help");
        ASSERT_EQ(help.status, 0);
        // "usage: USAGE\n\nHELP\n": each line of both appears in the page.
        std::istringstream lines(help.out.substr(7));
        std::string l;
        while (std::getline(lines, l))
            if (!l.empty()) {
                EXPECT_TRUE(Contains(page, l)) << l;
            }
        ++seen;
    }
    EXPECT_GT(seen, 0);
    Result v = RunTool("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("qnt ", 0), 0u) << v.out;
    EXPECT_TRUE(Contains(v.out, "library interface 2.2, 8.4")) << v.out;
}

}  // namespace
