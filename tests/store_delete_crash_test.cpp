// store_delete_crash_test.cpp - deleting a pair with QNT_DeleteCertificate
// in a process that dies at its Nth write to the database files, for every
// N until the deletion gets through: the database, reopened, holds the
// pair whole or not at all, never a certificate without its key row, a
// key row without its certificate, an encryption row without its signing
// row or a key container without its certificate.
//
// The writes are counted by stand-ins for write, pwrite64, fsync and
// fdatasync defined in this program: the SQLite library the ODBC driver
// loads binds to them before the C library's. They count only in the
// deleting child, and only writes to files whose path starts with the
// database's (the database, its WAL, shared memory and journal files).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qnt.h"
#include "store/container_registry.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"

namespace {

// Exit statuses of the deleting child.
constexpr int kCrashed = 77;   // stopped at the chosen write
constexpr int kFinished = 0;   // the deletion returned 0
constexpr int kFailed = 1;     // the deletion returned a failure

// The write to stop at (0: count nothing), the writes counted so far and
// the path prefix of the database files.
std::atomic<long> g_crashAt{0};
std::atomic<long> g_writes{0};
char g_databasePath[PATH_MAX] = {};

// IsDatabaseFile tells whether |fd| is open on one of the database files.
bool IsDatabaseFile(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strncmp(target, g_databasePath, std::strlen(g_databasePath)) == 0;
}

// CountWrite ends the process, as a kill would, when |fd| takes the
// chosen write; the write itself never happens.
void CountWrite(int fd) {
    if (g_crashAt.load() == 0 || !IsDatabaseFile(fd)) return;
    if (++g_writes == g_crashAt.load()) _exit(kCrashed);
}

// Next is the C library's function |name|.
template <typename Fn>
Fn Next(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The program is built with hidden symbols; the stand-ins must be seen by
// the libraries loaded at run time.
#define QNT_STAND_IN __attribute__((visibility("default")))

extern "C" QNT_STAND_IN ssize_t write(int fd, const void *buf, size_t n) {
    static const auto real = Next<ssize_t (*)(int, const void *, size_t)>("write");
    CountWrite(fd);
    return real(fd, buf, n);
}

extern "C" QNT_STAND_IN ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t offset) {
    static const auto real = Next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    CountWrite(fd);
    return real(fd, buf, n, offset);
}

extern "C" QNT_STAND_IN int fsync(int fd) {
    static const auto real = Next<int (*)(int)>("fsync");
    CountWrite(fd);
    return real(fd);
}

extern "C" QNT_STAND_IN int fdatasync(int fd) {
    static const auto real = Next<int (*)(int)>("fdatasync");
    CountWrite(fd);
    return real(fd);
}

namespace {

using qnt::SqlValue;
using qnt::test::GetTestCa;
using qnt_test::Backend;

// Queries that count orphans; each must find none.
const struct Orphan {
    const char *what;
    const char *sql;
} kOrphans[] = {
    {"certificate without its key row",
     "select count(*) from CertTbl where SKID<>0 and SKID not in (select SKID from SKTbl)"},
    {"key row without its certificate",
     "select count(*) from SKTbl where SKID not in (select SKID from CertTbl)"},
    {"encryption row without its signing row",
     "select count(*) from CertTbl e where CertType=5 and not exists "
     "(select 1 from CertTbl s where s.RootCertID=e.CertID)"},
    {"signing row naming a missing encryption row",
     "select count(*) from CertTbl where RootCertID<>0 and RootCertID not in "
     "(select CertID from CertTbl)"},
    {"key container without its certificate",
     "select count(*) from cspKeyStore where certID not in (select CertID from CertTbl)"},
};

class DeleteCrashTest : public qnt_test::DbTest {
  protected:
    static void SetUpTestSuite() {
        qnt::test::UseBuiltModules();
        ASSERT_TRUE(GetTestCa().ok());
    }

    // AddMember stores certificate |name| of |type| with a key row and a
    // key container (cspKeyStore row and registry value); returns its
    // CertID.
    int AddMember(int type, const std::string &name, int rootCertId) {
        qnt_test::CertRow row;
        row.certType = type;
        row.skid = db().InsertKey(qnt_test::KeyRow{});
        row.rootCertId = rootCertId;
        row.pem = GetTestCa().B64(name);
        const int certId = db().InsertCert(row);
        const std::string container = "container-" + name;
        EXPECT_TRUE(db().Exec("insert into cspKeyStore(certID,uuid,devType,curPasswd) "
                              "values(?,?,0,'1 0 pw 1')",
                              {SqlValue::Int(certId), SqlValue::Text(container)}));
        EXPECT_EQ(qnt::ContainerRegistryWrite(container, 1, 0, 1, "pw", "lib.dll", nullptr, 0), 0);
        return certId;
    }

    // FreshPair empties the tables, stores a pair and a bystander and
    // returns the signing row's CertID.
    int FreshPair() {
        for (const char *table : {"CertTbl", "SKTbl", "cspKeyStore"}) {
            EXPECT_TRUE(db().Exec(std::string("delete from ") + table));
        }
        const int enc = AddMember(5, "user-enc", 0);
        AddMember(1, "user-plain", 0);
        return AddMember(1, "user-sign", enc);
    }

    // DeleteDyingAt deletes |signId| in mode 1 in a child that ends at the
    // |n|th database write; returns the child's exit status.
    static int DeleteDyingAt(int signId, long n) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            g_writes = 0;
            g_crashAt = n;
            const int rc = QNT_DeleteCertificate(std::to_string(signId).c_str(), 1);
            _exit(rc == 0 ? kFinished : kFailed);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    int Count(const std::string &sql, std::vector<SqlValue> params = {}) {
        return db().QueryInt(sql, std::move(params));
    }

    // ExpectWholeOrGone checks the reopened database after a deletion cut
    // short: no orphan, the bystander intact, and the pair either all
    // there (with its registry values) or all gone.
    void ExpectWholeOrGone() {
        for (const Orphan &o : kOrphans) EXPECT_EQ(Count(o.sql), 0) << o.what;
        const int certs = Count("select count(*) from CertTbl");
        EXPECT_TRUE(certs == 1 || certs == 3) << certs << " certificate rows";
        EXPECT_EQ(Count("select count(*) from SKTbl"), certs);
        EXPECT_EQ(Count("select count(*) from cspKeyStore"), certs);
        EXPECT_EQ(Count("select count(*) from CertTbl where PEM=?",
                        {SqlValue::Text(GetTestCa().B64("user-plain"))}),
                  1);
        if (certs == 3) {
            for (const char *name : {"container-user-enc", "container-user-sign"}) {
                qnt::ContainerValue value;
                EXPECT_EQ(qnt::ContainerRegistryRead(name, &value), 0) << name;
            }
        }
    }
};

TEST_P(DeleteCrashTest, PairIsWholeOrGoneAfterADeathAtAnyWrite) {
    const std::string path = db().home().Path("certdb.sqlite");
    ASSERT_LT(path.size(), sizeof g_databasePath);
    std::strcpy(g_databasePath, path.c_str());

    // A deletion writes a few dozen times; the bound only stops a runaway.
    constexpr long kMostWrites = 400;
    long crashes = 0;
    bool finished = false;
    for (long n = 1; n <= kMostWrites && !finished; ++n) {
        SCOPED_TRACE("death at write " + std::to_string(n));
        const int signId = FreshPair();
        const int status = DeleteDyingAt(signId, n);
        ASSERT_TRUE(status == kCrashed || status == kFinished) << "child status " << status;
        finished = status == kFinished;
        if (!finished) ++crashes;
        ExpectWholeOrGone();
        if (HasFailure()) return;
    }
    ASSERT_TRUE(finished) << "the deletion never got through " << kMostWrites << " writes";
    EXPECT_GT(crashes, 0);
    EXPECT_EQ(Count("select count(*) from CertTbl"), 1);
}

// The write stand-ins see the files of SQLite only.
INSTANTIATE_TEST_SUITE_P(Backends, DeleteCrashTest, ::testing::Values(Backend::kSqlite),
                         qnt_test::BackendName);

}  // namespace
