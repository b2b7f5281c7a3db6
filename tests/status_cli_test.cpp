// `qnt status` and `qnt verify` end to end: the built tool on a fresh
// SQLite home holding the test authority's root and intermediate, with
// each command's output and exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/test_ca.h"

namespace {

// Drives the built qnt command-line tool end to end and checks each command's exit status and
// merged output, each test on its own scratch home. SetUp seeds that home through the tool itself,
// so init, add-root and add-else must succeed in that order before any test body runs. Tool is the
// only path to the binary, and ElseId parses `list --json` to recover the intermediate's row
// number. Table-driven cases run in sequence against one store, so a command such as delete-root
// changes what every later case sees.
struct ToolRun {
    int status = -1;
    std::string out;
};

class StatusCli : public ::testing::Test {
  protected:
    void SetUp() override {
        qnt::test::UseBuiltModules();
        ASSERT_TRUE(qnt::test::GetTestCa().ok());
        // Dropping the ODBC configuration variables keeps settings from the caller's environment
        // out of the tool's database connection.
        unsetenv("ODBCINI");
        unsetenv("ODBCSYSINI");
        // Every child inherits QNT_HOME through popen's shell, so each test gets a fresh home
        // under its own scratch directory.
        setenv("QNT_HOME", (scratch_.path() + "/home").c_str(), 1);
        ASSERT_EQ(Tool("init").status, 0);
        ASSERT_EQ(Tool("add-root " + Ca("root.pem")).status, 0);
        // The intermediate goes in as an else certificate, and later cases address it by the
        // uniqueId 1001 that this JSON must report.
        const ToolRun added = Tool("add-else " + Ca("inter.pem") + " --json");
        ASSERT_NE(added.out.find("\"uniqueId\":\"1001\""), std::string::npos) << added.out;
    }

    static std::string Ca(const std::string &file) { return qnt::test::GetTestCa().Path(file); }

    static ToolRun Tool(const std::string &args) {
        ToolRun r;
        // Leak detection is off so a sanitizer leak report cannot make a passing command exit
        // nonzero, and 2>&1 folds stderr into the text the cases search.
        const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 timeout 60 " +
                                std::string(QNT_BINARY_DIR) + "/bin/qnt " + args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        // If the shell cannot be started, the result keeps status -1 and empty output, which fails
        // every exit-status expectation.
        if (p == nullptr) return r;
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    // ElseId is the identifier `qnt list` shows for the intermediate's row.
    static std::string ElseId() {
        const std::string list = Tool("list --json").out;
        const std::size_t at = list.find("\"uniqueId\":\"1001\"");
        const std::size_t id = list.rfind("\"id\":", at);
        if (at == std::string::npos || id == std::string::npos) return "?";
        // The value runs from just past the five characters of `"id":` to the next comma: for
        // `"id":2,` that is a substring of length 1, "2".
        return list.substr(id + 5, list.find(',', id) - id - 5);
    }

    qnt::test::ScratchDir scratch_;
};

TEST_F(StatusCli, RootAndElseCodes) {
    const struct {
        const char *args;
        int exit;
        const char *output;
    } kCases[] = {
        {"status root \"QNT Test Root\"", 0, "status 0, passed"},
        {"status root nobody", 4, "0x82030003"},
        {"status else 1001 --mask 3", 0, "status 0, passed"},
        {"status else 1001 --json", 0, "\"code\":0,\"meaning\":\"passed\""},
        {"status self 1001", 4, "0x82030003"},
        {"delete-root \"QNT Test Root\"", 0, ""},
        {"status else 1001", 1, "status 2, root certificate missing"},
        {"status else 1001 --mask 1", 0, "status 0, passed"},
    };
    // Cases share one store in order: after delete-root, the default else check reports the
    // missing root and exits 1, while --mask 1 still passes.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = Tool(c.args);
        EXPECT_EQ(r.status, c.exit) << r.out;
        // An empty expected output always matches, since find of an empty string returns 0.
        EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
    }
}

TEST_F(StatusCli, RefreshExplainsPositionsAndKeepsTheMode) {
    const std::string id = ElseId();
    ToolRun r = Tool("status " + id + " --mode 1 --json");
    // No issuer row: the chain is unknown and nothing past it ran.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\"mode\":1,\"status\":\"01111\",\"result\":0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"meaning\":\"issuer chain\",\"state\":\"unknown\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"meaning\":\"CRL checks\",\"state\":\"not run\""), std::string::npos)
        << r.out;

    // With no --mode the refresh prints mode 1 again, the mode stored by the previous call.
    r = Tool("status " + id);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("mode 1 (validity, chain and CRL)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status 01111"), std::string::npos) << r.out;

    r = Tool("status 99999");
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("0x82030003"), std::string::npos) << r.out;
}

TEST_F(StatusCli, ForeignModeAndVerify) {
    const std::string junk = scratch_.Write("junk.pem", std::string("not a certificate"));
    const struct {
        std::string args;
        int exit;
        const char *output;
    } kCases[] = {
        {"verify mode --json", 0, "{\"mode\":0,"},
        {"verify mode 2", 0, "foreign mode 2 (validity, chain and OCSP)"},
        {"verify mode --json", 0, "{\"mode\":2,"},
        {"verify mode 4", 2, "usage"},
        {"verify " + junk, 4, "is not a certificate"},
        // Neither the table nor a directory knows its chain.
        {"verify " + Ca("user-sign.pem") + " --json", 1, "\"mode\":2,\"result\":1,\"verdict\":\"failed\""},
        {"status", 2, "usage"},
        {"status self 1001 --chain", 2, "usage"},
        {"status root X --mask 1", 2, "usage"},
    };
    // `verify mode 2` persists in the store, which is why the third case reads 2 and the user-sign
    // check reports mode 2.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = Tool(c.args);
        EXPECT_EQ(r.status, c.exit) << r.out;
        EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
    }
    // The check leaves the store as it found it: the root and the intermediate.
    const std::string list = Tool("list --json").out;
    int rows = 0;
    // Counts occurrences of the id key, one per listed row; searching from at + 1 moves past the
    // previous match.
    for (std::size_t at = list.find("\"id\":"); at != std::string::npos; at = list.find("\"id\":", at + 1))
        ++rows;
    EXPECT_EQ(rows, 2) << list;
}

}  // namespace
