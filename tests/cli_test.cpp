// cli_test.cpp - the qnt tool end to end: it runs the built binary on a
// fresh home backed by the real SQLite ODBC driver.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "qnt.h"
#include "support/test_ca.h"

namespace {

struct Result {
    int status = -1;
    std::string out;
};

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qnt-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        home_ = dir_ + "/home";
        // The tool chooses its own data source files from the home.
        unsetenv("ODBCINI");
        unsetenv("ODBCSYSINI");
        setenv("QNT_HOME", home_.c_str(), 1);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Run runs `qnt ARGS` (stdout and stderr together). A run that takes
    // longer than 30 seconds is stopped and reported with status 124, so a
    // tool that blocks on its input fails the test instead of hanging it.
    static Result Run(const std::string &args) {
        Result r;
        // In sanitizer builds the leak checker runs at the tool's exit, after
        // the ODBC driver manager has unloaded its driver, and cannot name
        // the driver's own caches; leaks of our code are checked in process
        // by the library tests.
        std::string cmd = "ASAN_OPTIONS=detect_leaks=0 timeout 30 " + std::string(QNT_BINARY_DIR) + "/bin/qnt " +
                          args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return r;
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    std::string dir_;
    std::string home_;
};

TEST_F(CliTest, InitMakesAPrivateHomeAndKeepsDataWhenRunAgain) {
    Result r = Run("init");
    ASSERT_EQ(r.status, 0) << r.out;
    struct stat st;
    ASSERT_EQ(stat(home_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char *f : {"SolvantaQNTConfig.ini", "certdb.sqlite", "odbc.ini", "env", "registry"})
        EXPECT_EQ(stat((home_ + "/" + f).c_str(), &st), 0) << f;
    ASSERT_EQ(stat((home_ + "/odbc.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    ASSERT_EQ(Run("demo").status, 0);
    ASSERT_EQ(Run("init").status, 0);
    r = Run("list --json");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"uniqueId\":\"qnt-demo-user\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"name\":\"qnt Demo Root CA\""), std::string::npos) << r.out;

    // The env file hands the home to a shell.
    r = Run("error 0 >/dev/null; . '" + home_ + "/env' && echo \"$QNT_HOME|$ODBCINI|$ODBCSYSINI\"");
    EXPECT_EQ(r.out, home_ + "|" + home_ + "/odbc.ini|" + home_ + "\n");
}

TEST_F(CliTest, DemoListAndShowAgree) {
    ASSERT_EQ(Run("init").status, 0);
    Result demo = Run("demo");
    ASSERT_EQ(demo.status, 0) << demo.out;
    EXPECT_NE(demo.out.find("Zhang San"), std::string::npos);
    EXPECT_NE(demo.out.find("Demo USB key"), std::string::npos);
    // The pair tour: installed from the hand-out files, listed, a signature
    // by the loaded key that verifies (and fails on changed data), removed.
    for (const char *step : {"QNT_AddUserCertAndKey(folder) -> 0: signing certificate 10003 for \"Li Si\"",
                             "QNT_AddRootCert(\"qnt Demo Pair CA\") -> 0",
                             "self store: 2 certificates", "root store: 1 certificate\n  qnt Demo Pair CA",
                             "QNT_LoadUserPrivateKey(3) -> 0", "QNT_SignData(SHA-256) -> 0",
                             "QNT_VerifySignData with the signing certificate -> 0; of changed data -> 0x82030015",
                             "QNT_DeleteCertificate(3, mode 1", "QNT_DeleteRootCertificate(\"qnt Demo Pair CA\") -> 0",
                             "left in the store: 1 self and 0 root certificates"}) {
        EXPECT_NE(demo.out.find(step), std::string::npos) << step << "\n" << demo.out;
    }
    // A second run reuses the demonstration rows and tours a new pair.
    demo = Run("demo");
    EXPECT_EQ(demo.status, 0) << demo.out;
    EXPECT_NE(demo.out.find("already in the store"), std::string::npos);
    EXPECT_NE(demo.out.find("left in the store: 1 self and 0 root certificates"), std::string::npos) << demo.out;
    EXPECT_NE(Run("roots --json").out.find("\"count\":0"), std::string::npos);
    // The hand-out files (protected keys) are gone from the home.
    EXPECT_EQ(Run("error 0 >/dev/null; ls -a '" + home_ + "' | grep -c demo-pair").out, "0\n");

    Result list = Run("list");
    ASSERT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("10001  Zhang San"), std::string::npos) << list.out;
    Result show = Run("show 10001 --json");
    ASSERT_EQ(show.status, 0) << show.out;
    EXPECT_NE(show.out.find("\"subject\":\"C = CN, O = qnt demo, CN = Zhang San\""), std::string::npos)
        << show.out;
    Result missing = Run("show 10999");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("0x82030003"), std::string::npos) << missing.out;
}

TEST_F(CliTest, ErrorPrintsMessages) {
    const struct { const char *arg; const char *want; } kCases[] = {
        {"0x82030014", "0x82030014 数据库查询已到结尾"},
        {"0", "0x00000000 成功完成操作"},
        {"0x82040001", "0x82040001 未知的内部错误"},
        {"-2113732607", "0x82030001 数据库操作出现错误"},
    };
    for (const auto &c : kCases) {
        Result r = Run(std::string("error ") + c.arg);
        EXPECT_EQ(r.status, 0);
        // The code with its message, then a line of description.
        EXPECT_EQ(r.out.rfind(std::string(c.want) + "\n", 0), 0u) << r.out;
        EXPECT_GT(r.out.size(), std::string(c.want).size() + 2) << r.out;
    }
    EXPECT_EQ(Run("error 0x82030007 --json").out.rfind(
                  "{\"code\":\"0x82030007\",\"message\":\"无效的私钥，也许是口令错误\",\"description\":\"", 0),
              0u);
    EXPECT_EQ(Run("error banana").status, 2);
}

TEST_F(CliTest, CardsAndReadersRoundTrip) {
    ASSERT_EQ(Run("init").status, 0);
    Result add = Run("add-card 2 'Token X' --lib tokx.dll --csp-lib tokxcsp.dll --csp-desc 'Token X CSP' "
                     "--algorithm 1 --save-cert 0 --reader 1:COM1 --reader 3:USB");
    ASSERT_EQ(add.status, 0) << add.out;
    Result cards = Run("cards --json");
    ASSERT_EQ(cards.status, 0);
    EXPECT_NE(cards.out.find("\"id\":2,\"name\":\"Token X \",\"cardLib\":\"tokx.dll\",\"saveCertEnabled\":0,"
                             "\"algorithm\":1,\"cspDescription\":\"Token X CSP\",\"cspLib\":\"tokxcsp.dll\","
                             "\"readers\":[1,3]"),
              std::string::npos)
        << cards.out;
    EXPECT_EQ(Run("cards --filter 1 --json").out, "[]\n");
    Result readers = Run("readers --json");
    EXPECT_NE(readers.out.find("{\"id\":1,\"name\":\"COM1\"}"), std::string::npos) << readers.out;
    EXPECT_NE(readers.out.find("{\"id\":3,\"name\":\"USB\"}"), std::string::npos) << readers.out;
    EXPECT_EQ(Run("add-card 0 bad --lib x.dll").status, 2);
    EXPECT_EQ(Run("add-card 3 bad").status, 2);  // --lib is required
}

TEST_F(CliTest, EveryCommandHasHelpAndUnknownInputIsRefused) {
    for (const char *cmd : {"init", "demo", "list", "show", "error", "cards", "readers", "add-card",
                            "roots", "selfs", "elses", "add-root", "add-else", "delete-root",
                            "delete-else", "delete-self", "install", "delete", "key",
                            "device"}) {
        Result r = Run(std::string(cmd) + " --help");
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_EQ(r.out.rfind("usage: qnt " + std::string(cmd), 0), 0u) << r.out;
    }
    EXPECT_EQ(Run("frobnicate").status, 2);
    EXPECT_EQ(Run("list --bogus").status, 2);
    EXPECT_EQ(Run("").status, 2);
}

TEST_F(CliTest, StoresTakeCertificatesFromPemAndDerFilesAndDeleteThem) {
    ASSERT_EQ(Run("init").status, 0);
    const qnt::test::TestCa &ca = qnt::test::GetTestCa();
    ASSERT_TRUE(ca.ok());
    EXPECT_EQ(Run("roots --json").out, "{\"store\":\"root\",\"count\":0,\"certificates\":[]}\n");

    Result r = Run("add-root " + ca.Path("inter.pem"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"QNT Test Intermedia\""), std::string::npos) << r.out;  // cut to 19
    r = Run("add-root " + ca.Path("root.der") + " --json");
    EXPECT_EQ(r.out, "{\"added\":\"root\",\"uniqueId\":\"QNT Test Root\"}\n");
    r = Run("roots --json");
    EXPECT_NE(r.out.find("\"count\":2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"uniqueId\":\"QNT Test Root\",\"userName\":\"\""), std::string::npos) << r.out;

    ASSERT_EQ(Run("add-else " + ca.Path("user-sign.der")).status, 0);
    r = Run("elses --json");
    EXPECT_NE(r.out.find("\"count\":1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"uniqueId\":\"A1B\",\"userName\":\"Zhang San\","
                         "\"email\":\"zhangsan@example.com\",\"status\":\"0\"}"),
              std::string::npos)
        << r.out;

    EXPECT_EQ(Run("delete-root 'QNT Test Root'").status, 0);
    r = Run("delete-root 'QNT Test Root'");  // already gone: said so
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("no root certificate"), std::string::npos) << r.out;
    EXPECT_NE(Run("roots").out.find("root store: 1 certificate\n"), std::string::npos);
    EXPECT_EQ(Run("delete-else A1B --json").out, "{\"deleted\":\"else\",\"uniqueId\":\"A1B\"}\n");
    EXPECT_NE(Run("elses --json").out.find("\"count\":0"), std::string::npos);

    EXPECT_EQ(Run("add-root " + ca.Path("root.key.pem")).status, 1);  // not a certificate
    EXPECT_EQ(Run("add-else " + dir_ + "/missing.pem").status, 1);
    EXPECT_EQ(Run("add-root").status, 2);
    EXPECT_EQ(Run("delete-self").status, 2);

    // The demonstration user certificate is the user's own.
    ASSERT_EQ(Run("demo").status, 0);
    r = Run("selfs --json");
    EXPECT_NE(r.out.find("\"uniqueId\":\"qnt-demo-user\""), std::string::npos) << r.out;
}

// init prepares the database through the library; a data source it cannot
// reach is reported as such.
TEST_F(CliTest, InitSaysWhenItCannotReachTheDatabase) {
    Result r = Run("init --postgres 'host=127.0.0.1 port=1 dbname=none user=none password=none'");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot prepare the database"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(0x82030001); the data source CertDB cannot be reached"), std::string::npos) << r.out;
}

TEST_F(CliTest, ListWithoutAHomeSaysWhatFailed) {
    Result r = Run("list");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("0x82030001"), std::string::npos) << r.out;
}

// A pair handed out as the four files of a certificate authority goes in
// with `qnt install` (password and key checked), shows as one user
// certificate, and `qnt delete` removes it with its companion.
TEST_F(CliTest, InstallsAPairFromHandOutFilesAndDeletesIt) {
    ASSERT_EQ(Run("init").status, 0);
    const auto &ca = qnt::test::GetTestCa();
    const std::string out = dir_ + "/floppy";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(std::system(("cp '" + ca.Path("user-sign.der") + "' '" + out + "/Usercert.der' && cp '" +
                           ca.Path("user-enc.der") + "' '" + out + "/Usercryp.der'")
                              .c_str()),
              0);
    for (const auto &[name, file] : {std::pair<std::string, std::string>{"user-sign", "Userkey.key"},
                                     {"user-enc", "Usercryp.key"}}) {
        Result r = Run("key protect --in '" + ca.Path(name + ".key.pem") + "' --form binary --out '" +
                       out + "/" + file + "' --password s3cret");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    const std::string paths = "--cert '" + out + "/Usercryp.der' --key '" + out + "/Usercryp.key'";
    Result wrong = Run("install " + paths + " --password wrong");
    EXPECT_EQ(wrong.status, 1) << wrong.out;
    EXPECT_EQ(Run("list --json").out.find("\"id\""), std::string::npos);

    Result ok = Run("install " + paths + " --password s3cret --json");
    ASSERT_EQ(ok.status, 0) << ok.out;
    EXPECT_NE(ok.out.find("\"userName\":\"Zhang San\""), std::string::npos) << ok.out;
    Result list = Run("list --json");
    EXPECT_NE(list.out.find("Zhang San"), std::string::npos) << list.out;
    const std::size_t at = ok.out.find("\"certId\":");
    ASSERT_NE(at, std::string::npos);
    const int certId = std::atoi(ok.out.c_str() + at + 9);

    EXPECT_EQ(Run("delete 999999").status, 1);
    Result del = Run("delete " + std::to_string(certId));
    EXPECT_EQ(del.status, 0) << del.out;
    EXPECT_EQ(Run("list --json").out.find("Zhang San"), std::string::npos);
    EXPECT_EQ(Run("selfs --json").out.find("Zhang San"), std::string::npos);
}

// WriteBytes makes |path| hold |size| bytes: |head| followed by '0's.
void WriteBytes(const std::string &path, std::size_t size, const std::string &head = "") {
    std::string data = head;
    data.resize(size, '0');
    std::ofstream(path, std::ios::binary) << data;
}

// Every file the tool is handed is read within a size fitted to what it
// holds, and must be a regular file: /dev/zero, a FIFO nobody writes to
// and a file one byte over the size are refused at once with a message
// that says why, never read without end or waited on.
TEST_F(CliTest, InputsAreRegularFilesWithinTheirSize) {
    const auto &ca = qnt::test::GetTestCa();
    ASSERT_TRUE(ca.ok());
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string bigPassword = dir_ + "/password-1025", bigCert = dir_ + "/cert-16385",
                      bigDevice = dir_ + "/device-2049", bigKey = dir_ + "/key-16385";
    WriteBytes(bigPassword, 1025, "1234\n");
    WriteBytes(bigCert, 16385);
    WriteBytes(bigDevice, 2049);
    WriteBytes(bigKey, 16385);
    const std::string cert = ca.Path("user-sign.der"), key = ca.Path("user-sign.key.pem");
    const std::string notRegular = "is not a regular file";

    // Each command with @ where the input goes, its exit status on a
    // refused input and its file one byte over the size.
    const std::string tooLarge = "is larger than a";
    const struct {
        std::string command;
        int status;
        std::string big, bigWhy;
    } kCommands[] = {
        {"install --cert x --key y --password-file @", 2, bigPassword, "larger than a password file (at most 1024"},
        {"device create --reader 1 --port 1 --password-file @", 2, bigPassword, tooLarge},
        {"device write --reader 1 --port 1 --slot 1 --file 0 --password 1234 @", 1, bigDevice,
         "file longer than 2048 bytes"},
        {"add-root @", 1, bigCert, "larger than a certificate (at most 16384"},
        {"add-else @", 1, bigCert, tooLarge},
        {"key protect --in @ --out /dev/null --password pw", 1, bigKey, "larger than a key (at most 16384"},
        {"key check --in @ --password pw", 1, bigKey, tooLarge},
        {"key store --cert @ --key y", 1, bigCert, tooLarge},
        {"key store --cert " + cert + " --key @", 1, bigKey, tooLarge},
        {"key check --in " + key + " --password-file @", 1, bigPassword, tooLarge},
    };
    for (const auto &c : kCommands) {
        for (const auto &[input, why] : {std::pair<std::string, std::string>{"/dev/zero", notRegular},
                                         {fifo, notRegular},
                                         {c.big, c.bigWhy}}) {
            std::string run = c.command;
            run.replace(run.find('@'), 1, input);
            Result r = Run(run);
            EXPECT_EQ(r.status, c.status) << run << "\n" << r.out;
            EXPECT_NE(r.out.find(why), std::string::npos) << run << "\n" << r.out;
        }
    }
    // Standard input is read up to the size too.
    Result r = Run("install --cert x --key y --password-file - < /dev/zero");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("standard input is larger than a password file (at most 1024 bytes)"), std::string::npos)
        << r.out;
}

// Inputs of exactly their size are taken: a password file of 1024 bytes
// (its first line is the password), a device file of 2048 bytes, and a
// typed password line on standard input with nothing after it.
TEST_F(CliTest, InputsOfExactlyTheirSizeAreTaken) {
    const std::string password = dir_ + "/password-1024", data = dir_ + "/device-2048", out = dir_ + "/out";
    WriteBytes(password, 1024, "1234\r\n");
    WriteBytes(data, 2048, "data");
    Result r = Run("device create --reader 1 --port 1 --password-file " + password);
    ASSERT_EQ(r.status, 0) << r.out;
    r = Run("device write --reader 1 --port 1 --slot 1 --file 0 --password-file " + password + " " + data);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("2048 bytes written"), std::string::npos) << r.out;
    r = Run("device read --reader 1 --port 1 --slot 1 --file 0 --password-file - --out " + out +
            " < " + password);
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream in(out, std::ios::binary);
    const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back.size(), 2048u);
    EXPECT_EQ(back.compare(0, 4, "data"), 0);
}

// WrongModesUnder lists every entry under |root| (the root too) whose mode is
// not 0700 for a folder or 0600 for a file, as "mode path".
std::vector<std::string> g_wrongModes;
int NoteWrongMode(const char *path, const struct stat *st, int type, struct FTW *) {
    const unsigned want = type == FTW_D ? 0700u : 0600u;
    if ((type == FTW_D || type == FTW_F) && (st->st_mode & 07777) != want) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st->st_mode & 07777));
        g_wrongModes.push_back(std::string(mode) + " " + path);
    }
    return 0;
}
std::vector<std::string> WrongModesUnder(const std::string &root) {
    g_wrongModes.clear();
    nftw(root.c_str(), NoteWrongMode, 16, FTW_PHYS);
    return g_wrongModes;
}

std::string Join(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += l + "\n";
    return out;
}

// Only the owner reads what a home holds: every file is 0600 and every
// folder 0700, the database's -wal and -shm files too, also when another
// program with a lax umask opens the database afterwards.
TEST_F(CliTest, EveryFileOfTheHomeIsPrivate) {
    const mode_t old = umask(022);
    ASSERT_EQ(Run("init").status, 0);
    ASSERT_EQ(Run("demo").status, 0);
    ASSERT_EQ(Run("device create --reader 1 --port 1 --password 1234").status, 0);
    EXPECT_EQ(Join(WrongModesUnder(home_)), "");

    // A program of the caller's opens the database under umask 022; SQLite
    // makes the write-ahead files while the enumeration is open.
    DbHandle h{};
    ASSERT_EQ(QNT_InitialRootDataBase(&h), 0);
    struct stat st;
    for (const char *name : {"certdb.sqlite-wal", "certdb.sqlite-shm"}) {
        ASSERT_EQ(stat((home_ + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    QNT_CloseRootDataBase(&h);
    umask(old);
}

// A home made before its files were private is repaired by `qnt init`.
TEST_F(CliTest, InitMakesAnOpenHomePrivateAgain) {
    ASSERT_EQ(Run("init").status, 0);
    ASSERT_EQ(Run("device create --reader 1 --port 1 --password 1234").status, 0);
    ASSERT_EQ(std::system(("find '" + home_ + "' -type f -exec chmod 0644 {} + && find '" + home_ +
                           "' -type d -exec chmod 0755 {} +")
                              .c_str()),
              0);
    ASSERT_NE(Join(WrongModesUnder(home_)), "");
    Result r = Run("init");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("private (files 0600, folders 0700)"), std::string::npos) << r.out;
    EXPECT_EQ(Join(WrongModesUnder(home_)), "");
    // The data is still there and the repaired home works.
    EXPECT_EQ(Run("roots").status, 0);
    EXPECT_EQ(Run("init").out.find("private (files"), std::string::npos);  // nothing left to repair
}

}  // namespace
