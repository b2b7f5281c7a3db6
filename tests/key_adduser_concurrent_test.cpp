// key_adduser_concurrent_test.cpp - eight processes installing pairs with
// QNT_AddUserCertAndKey into one certificate database at the same time, on
// SQLite and PostgreSQL: every installation succeeds, and the database
// holds each pair whole, with one key row per certificate and no orphan.
// On SQLite the data source waits only briefly for a lock, so a writer
// that kept the database locked through its key work would make the
// others give up; and a lock that is never let go ends an installation
// with QNT_E_DATABASE and an error log line that names it.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "asn1/errlog.h"
#include "qnt.h"
#include "store/db.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using qnt::test::GetTestCa;
using qnt::test::Protected;
using qnt::test::ScratchDir;

constexpr int kProcesses = 8;
constexpr int kInstallsEach = 4;
constexpr int kPairs = kProcesses * kInstallsEach;

// Queries over the installed rows and what each must give.
struct Check {
    const char *what;
    const char *sql;
    int expected;
};
const Check kChecks[] = {
    {"encryption rows", "select count(*) from CertTbl where CertType=5", kPairs},
    {"signing rows", "select count(*) from CertTbl where CertType=1", kPairs},
    {"key rows", "select count(*) from SKTbl", 2 * kPairs},
    {"key rows named once each", "select count(distinct SKID) from CertTbl", 2 * kPairs},
    {"certificates without their key row",
     "select count(*) from CertTbl where SKID not in (select SKID from SKTbl)", 0},
    {"encryption rows named once each",
     "select count(distinct RootCertID) from CertTbl where CertType=1", kPairs},
    {"signing rows naming a missing encryption row",
     "select count(*) from CertTbl s where CertType=1 and not exists "
     "(select 1 from CertTbl e where e.CertID=s.RootCertID and e.CertType=5)",
     0},
};

// How long the SQLite data source waits for a lock here, in milliseconds.
constexpr const char *kShortLockWait = "200";

class AddUserConcurrentTest : public qnt::test::KeyDbTest {
  protected:
    void SetUp() override {
        KeyDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        folder_.Write("Usercryp.der", GetTestCa().Der("user-enc"));
        folder_.Write("Usercert.der", GetTestCa().Der("user-sign"));
        folder_.Write("Usercryp.key", Protected("user-enc"));
        folder_.Write("Userkey.key", Protected("user-sign"));
        if (GetParam() == qnt_test::Backend::kSqlite) ShortenLockWait();
    }

    // ShortenLockWait rewrites the SQLite data source's Timeout entry to
    // kShortLockWait.
    void ShortenLockWait() {
        std::ifstream in(db().home().Path("odbc.ini"));
        std::stringstream text;
        text << in.rdbuf();
        std::string ini = text.str();
        const std::string entry = "Timeout = ";
        const std::size_t at = ini.find(entry);
        ASSERT_NE(at, std::string::npos);
        const std::size_t end = ini.find('\n', at);
        ini.replace(at, end - at, entry + kShortLockWait);
        db().home().WriteFile("odbc.ini", ini);
    }

    // Install installs the pair of folder_ once.
    int Install() const {
        char password[] = "12345678";
        char name[QNT_NAME_SIZE] = {};
        int certId = 0;
        return QNT_AddUserCertAndKey(0, (folder_.path() + "/usercryp.der").c_str(), 0, 0,
                                     (folder_.path() + "/usercryp.key").c_str(), password, 0,
                                     &certId, name);
    }

    // InstallInChild installs the pair kInstallsEach times once the pipe
    // |start| reads end of file (every write end closed); the exit status
    // is the number of failed installations, each told on stderr.
    pid_t InstallInChild(const int start[2]) const {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid != 0) return pid;
        close(start[1]);
        char byte = 0;
        static_cast<void>(read(start[0], &byte, 1));
        int failed = 0;
        for (int i = 0; i < kInstallsEach; ++i) {
            if (const int rc = Install(); rc != 0) {
                std::fprintf(stderr, "installation %d of process %d: 0x%08X\n", i,
                             static_cast<int>(getpid()), static_cast<unsigned>(rc));
                ++failed;
            }
        }
        _exit(failed);
    }

    ScratchDir folder_;
};

TEST_P(AddUserConcurrentTest, EightProcessesInstallingPairsAllSucceed) {
    // The children wait on one pipe and start together when it closes.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = InstallInChild(start);
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    close(start[0]);
    close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed installations of process " << pid;
    }
    for (const Check &c : kChecks) EXPECT_EQ(db().QueryInt(c.sql), c.expected) << c.what;
}

TEST_P(AddUserConcurrentTest, LockThatIsNeverLetGoEndsTheInstallationAndIsLogged) {
    if (GetParam() != qnt_test::Backend::kSqlite) GTEST_SKIP() << "an insert locks only SQLite";
    {
        // Another connection holds the write lock with an open insert.
        qnt::Connection holder;
        ASSERT_TRUE(holder.Connect().ok());
        qnt::Transaction txn(holder);
        ASSERT_TRUE(txn.Begin().ok());
        qnt::Statement insert(holder.dbc());
        ASSERT_TRUE(insert.Run("insert into SKTbl(StorePath) values('held')"));
        qnt::ErrLogReset();
        EXPECT_EQ(Install(), QNT_E_DATABASE);
        ASSERT_EQ(qnt::ErrLogCount(), 1);
        EXPECT_NE(std::string(qnt::ErrLogEntry(0)).find("CertDB write lock"), std::string::npos)
            << qnt::ErrLogEntry(0);
    }
    EXPECT_EQ(db().QueryInt("select count(*) from CertTbl"), 0);
    EXPECT_EQ(db().QueryInt("select count(*) from SKTbl"), 0);
    EXPECT_EQ(Install(), 0);  // once the lock is gone
}

INSTANTIATE_TEST_SUITE_P(Backends, AddUserConcurrentTest,
                         ::testing::Values(qnt_test::Backend::kSqlite,
                                           qnt_test::Backend::kPostgres),
                         qnt_test::BackendName);

}  // namespace
