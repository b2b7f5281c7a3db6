// `qnt crl` end to end: the built tool on a fresh SQLite home, checking
// certificates whose lists a loopback HTTP server in this process serves,
// and listing and clearing the cache it fills.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/crl_authority.h"
#include "support/http_server.h"
#include "support/test_ca.h"

namespace {

using qnt::test::Bytes;
using qnt::test::CrlAuthority;
using qnt::test::DistributionPointsDer;
using qnt::test::LoopbackHttpServer;

// ToolRun is one run of the tool: its exit status (-1 if it could not start or did not exit
// normally) and its stdout and stderr together.
struct ToolRun {
    int status = -1;
    std::string out;
};

class CrlCli : public ::testing::Test {
  protected:
    // Each test gets a new home in its own scratch directory through QNT_HOME, with the ODBC
    // settings removed from the environment. It runs "qnt init" there first; every later Tool run
    // inherits these variables.
    void SetUp() override {
        qnt::test::UseBuiltModules();
        unsetenv("ODBCINI");
        unsetenv("ODBCSYSINI");
        home_ = scratch_.path() + "/home";
        setenv("QNT_HOME", home_.c_str(), 1);
        ToolRun init = Tool("init");
        ASSERT_EQ(init.status, 0) << init.out;
    }

    // Tool runs the built qnt through the shell with leak detection off and a 60-second timeout.
    // It reads the output to the end before pclose. args go into the shell line as they are, so
    // paths with blanks would split.
    static ToolRun Tool(const std::string &args) {
        ToolRun r;
        std::string cmd = "ASAN_OPTIONS=detect_leaks=0 timeout 60 " + std::string(QNT_BINARY_DIR) +
                          "/bin/qnt " + args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr) return r;
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }

    std::string CertFile(const std::string &serial, const std::vector<std::string> &urls) {
        std::vector<qnt::test::RawExtension> ext;
        if (!urls.empty()) ext.push_back({"2.5.29.31", DistributionPointsDer(urls)});
        return scratch_.Write(serial + ".der", ca_.Issue(serial, ext));
    }

    qnt::test::ScratchDir scratch_;
    std::string home_;
    CrlAuthority ca_{"CRL Tool CA"};
    LoopbackHttpServer server_;
};

TEST_F(CrlCli, CheckShowsWhereTheVerdictCameFrom) {
    // The served list revokes A1 only, so A2 is "not revoked". The first run fetches the list; the
    // second run of the same file finds it in the cache the first run filled.
    const Bytes crl = ca_.Crl({"A1"});
    server_.Route("/ca.crl",
                  LoopbackHttpServer::OkResponse(std::string(crl.begin(), crl.end())));
    const std::string url = server_.Url("/ca.crl");
    const std::string good = CertFile("A2", {url});

    ToolRun r = Tool("crl " + good + " --json");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"verdict\":\"not revoked\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"source\":\"fetched\",\"url\":\"" + url + "\""), std::string::npos)
        << r.out;

    r = Tool("crl " + good);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("source:      cache of " + url), std::string::npos) << r.out;
    // Only the start of the next-update date is matched, so the check does not depend on the
    // current date.
    EXPECT_NE(r.out.find("next update: 20"), std::string::npos) << r.out;

    // The exit status is 0 for not revoked, 3 for revoked, and 1 when no verdict is reached;
    // /missing is never routed, so A4's only location serves nothing.
    const struct {
        const char *what;
        std::string file;
        int status;
        const char *verdict;
    } kCases[] = {
        {"revoked", CertFile("A1", {url}), 3, "revoked"},
        {"no location", CertFile("A3", {}), 1, "no location"},
        {"no list", CertFile("A4", {server_.Url("/missing")}), 1, "no list at the last location"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        r = Tool("crl " + c.file + " --json");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(std::string("\"verdict\":\"") + c.verdict + "\""), std::string::npos)
            << r.out;
    }
    EXPECT_EQ(Tool("crl " + CertFile("A5", {}) + " --top").status, 0);
    // No certificate argument is a usage error (2); a file that is not a certificate is a failure
    // (1).
    EXPECT_EQ(Tool("crl").status, 2);
    EXPECT_EQ(Tool("crl " + scratch_.Write("junk.der", std::string("junk"))).status, 1);
}

TEST_F(CrlCli, CacheListAndClear) {
    // Both URLs serve the same empty list, so after the two checks the cache holds two entries.
    // Clearing one URL removes exactly one; a bare clear removes the remaining one, and an unknown
    // cache subcommand exits 2.
    const Bytes crl = ca_.Crl({});
    for (const char *path : {"/one.crl", "/two.crl"}) {
        server_.Route(path, LoopbackHttpServer::OkResponse(std::string(crl.begin(), crl.end())));
    }
    ASSERT_EQ(Tool("crl " + CertFile("B1", {server_.Url("/one.crl")})).status, 0);
    ASSERT_EQ(Tool("crl " + CertFile("B2", {server_.Url("/two.crl")})).status, 0);
    ToolRun r = Tool("crl cache --json");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"url\":\"" + server_.Url("/one.crl") + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"current\":1"), std::string::npos) << r.out;
    r = Tool("crl cache clear " + server_.Url("/one.crl") + " --json");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("{\"removed\":1}"), std::string::npos) << r.out;
    r = Tool("crl cache list");
    EXPECT_NE(r.out.find("1 cached list(s)"), std::string::npos) << r.out;
    r = Tool("crl cache clear");
    EXPECT_NE(r.out.find("removed 1 cached list(s)"), std::string::npos) << r.out;
    EXPECT_EQ(Tool("crl cache frob").status, 2);
}

}  // namespace
