// QNT_VerifyCertByCRL against real servers on the loopback: a loopback HTTP
// server serving CRLs made by OpenSSL as DER and as base64 text, answering
// 404 or never, a port nobody listens on, and the cache table on both
// database backends. Every case states the result the callers rely on and,
// where it matters, where the verdict came from and what the cache holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qnt.h"
#include "store/crl_cache.h"
#include "support/crl_authority.h"
#include "support/db_fixture.h"
#include "support/http_server.h"
#include "support/slapd.h"
#include "support/test_ca.h"
#include "verify/crl.h"
#include "verify/crl_index.h"

namespace {

using qnt::test::Base64Of;
using qnt::test::Bytes;
using qnt::test::CrlAuthority;
using qnt::test::DistributionPointsDer;
using qnt::test::LoopbackHttpServer;
using qnt::test::RawExtension;
using qnt::test::TextBytes;

// Registered as a global gtest environment, so SetUp runs once before the first test of the
// program and TearDown once after the last. Every fetch below goes through the engine that
// QNT_InitEnvironment opens here.
class EngineEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Called before QNT_InitEnvironment, so the modules it points at are the ones the engine
        // loads.
        qnt::test::UseBuiltModules();
        ASSERT_EQ(QNT_InitEnvironment(), 0);
    }
    void TearDown() override { QNT_ClearEnvironment(); }
};
// A namespace-scope initialiser registers the environment during static initialisation, before
// RUN_ALL_TESTS. gtest takes ownership of the pointer.
const auto *const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Built on first use and never destroyed, so every test in the process signs with the same key.
// The fetch results and the cache rows therefore stay comparable across tests and backends.
const CrlAuthority &Ca() {
    static const CrlAuthority *ca = new CrlAuthority("CRL Fetch CA");
    return *ca;
}
// A separate object with its own key but the same name as Ca(). Its CRLs pass a name-only check,
// and only a signature check under Ca()'s certificate rejects them.
const CrlAuthority &Impostor() {  // same name, another key
    static const CrlAuthority *ca = new CrlAuthority("CRL Fetch CA");
    return *ca;
}

std::string Str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Ca() signs the certificate. The extension under the standard CRL distribution points OID lists
// the URLs in order, and QNT_VerifyCertByCRL tries them in that order.
Bytes CertWithUrls(const std::string &serial, const std::vector<std::string> &urls) {
    return Ca().Issue(serial, {{"2.5.29.31", DistributionPointsDer(urls)}});
}

class CrlFetch : public qnt_test::DbTest {
  protected:
    // DbTest may skip the test or fail in its own SetUp. Returning first leaves server_ null, and
    // nothing after that uses it.
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server_ = std::make_unique<LoopbackHttpServer>();
        // The engine keeps a per-process index of CRLs it has read. Clearing it keeps one test or
        // backend from answering from another's lists.
        qnt::CrlIndexClear();
    }

    LoopbackHttpServer &server() { return *server_; }
    std::string Url(const std::string &path) { return server_->Url(path); }
    void Serve(const std::string &path, const std::string &body) {
        server_->Route(path, LoopbackHttpServer::OkResponse(body));
    }

    // QNT_VerifyCertByCRLEx returns QNT_E_PARAM for a null verdict (see CertificateCases), so a
    // local verdict stands in when the caller does not want one. The length is passed as unsigned
    // short, so test certificates must stay under 65536 bytes. top is passed through as is; 1
    // marks the top of the chain.
    static int Check(const Bytes &cert, QntCrlVerdict *verdict = nullptr, int top = 0) {
        QntCrlVerdict local;
        return QNT_VerifyCertByCRLEx(cert.data(), static_cast<unsigned short>(cert.size()), top,
                                     verdict ? verdict : &local);
    }
    // Any failure to select, including the absence of a row, reads as "(none)". Tests use that
    // text to assert that nothing was cached under a URL.
    std::string Cached(const std::string &url) {
        std::string text;
        return qnt::CrlCacheSelect(url, &text).ok() ? text : "(none)";
    }
    // The URL of a port that refuses connections.
    static std::string ClosedPortUrl() {
        // The server binds a port and the scope then destroys it. The port is left with no
        // listener, so a fetch from it fails to connect rather than getting an HTTP answer.
        std::uint16_t port;
        {
            LoopbackHttpServer gone;
            port = gone.port();
        }
        return "http://127.0.0.1:" + std::to_string(port) + "/crl";
    }

    std::unique_ptr<LoopbackHttpServer> server_;
};

// The served form and the certificate's serial decide the result; the
// first check fetches, caches under the first location and the second is
// answered from the cache without a connection.
TEST_P(CrlFetch, FetchesThenAnswersFromCache) {
    // Each body is served as is. A DER body starts with 0x30, the SEQUENCE tag, and a base64 body
    // is text. The serial decides whether the CRL lists the certificate: 0 means not listed, -1
    // means listed.
    const struct {
        const char *what;
        std::string body;
        const char *serial;
        int result;
    } kCases[] = {
        {"DER body, not listed", Str(Ca().Crl({"AA01"})), "AA02", 0},
        {"DER body, listed", Str(Ca().Crl({"AA01", "AA03"})), "AA03", -1},
        {"base64 body, listed", Base64Of(Ca().Crl({"AA04"})), "AA04", -1},
        {"base64 body, not listed", Base64Of(Ca().Crl({"AA04"})), "AA05", 0},
        {"serial zero listed (its text is empty)", Str(Ca().Crl({"AA06", "0"})), "0", -1},
    };
    int n = 0;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        // A new path per case gives each case its own cache row. The second check of one case can
        // then only hit its own entry.
        const std::string path = "/crl" + std::to_string(n++);
        Serve(path, c.body);
        Bytes cert = CertWithUrls(c.serial, {Url(path)});
        QntCrlVerdict verdict;
        EXPECT_EQ(Check(cert, &verdict), c.result);
        EXPECT_EQ(verdict.source, QNT_CRL_SOURCE_FETCHED);
        EXPECT_EQ(std::string(verdict.url), Url(path));
        // Both times come back as 14 characters, the length of a YYYYMMDDHHMMSS time.
        EXPECT_EQ(std::string(verdict.thisUpdate).size(), 14u);
        EXPECT_EQ(std::string(verdict.nextUpdate).size(), 14u);
        // The cache always holds text. A DER body (first byte 0x30) is stored base64-encoded,
        // while a body already in base64 is stored unchanged.
        const std::string wanted = c.body[0] == 0x30 ? Base64Of(TextBytes(c.body)) : c.body;
        EXPECT_EQ(Cached(Url(path)), wanted);
        // The connection count is taken between the two checks. An unchanged count proves the
        // second verdict came from the cache row alone.
        int connections = server().connections();
        EXPECT_EQ(Check(cert, &verdict), c.result);
        EXPECT_EQ(verdict.source, QNT_CRL_SOURCE_CACHE);
        EXPECT_EQ(server().connections(), connections) << "the cached CRL was fetched again";
    }
}

// Results when no location gives a usable CRL, the last one deciding.
TEST_P(CrlFetch, LastLocationDecidesWithoutUsableCrl) {
    // The two offsets put both thisUpdate and nextUpdate in the past, so the CRL is expired.
    Serve("/expired", Str(Ca().Crl({}, -7200, -60)));
    Serve("/garbage", "this is no base64 text at all!!");
    Serve("/short", "MIIBshort15char");
    Serve("/forged-name", Str(CrlAuthority("Someone Else").Crl({})));
    Serve("/good", Str(Ca().Crl({"BB01"})));
    // Requests to /hang never get an answer. Unlike the closed port, the result is -2, the same as
    // a 404.
    server().RouteMode("/hang", LoopbackHttpServer::Mode::kHang);
    const std::string closed = ClosedPortUrl();
    const struct {
        const char *what;
        std::vector<std::string> urls;
        // As the cases show, -2 means a server answered without a CRL, -3 means a CRL arrived but
        // was expired, unreadable or not the issuer's, and QNT_E_SERVER_COMM means nobody
        // listened. An unknown or upper-case scheme as the last location gives 0. In every case no
        // source is recorded and nothing is cached under the first URL.
        int result;
    } kCases[] = {
        {"404", {Url("/missing")}, -2},
        {"no answer", {Url("/hang")}, -2},
        {"nobody listening", {closed}, static_cast<int>(QNT_E_SERVER_COMM)},
        {"expired CRL", {Url("/expired")}, -3},
        {"not base64", {Url("/garbage")}, -3},
        {"CRL of another issuer", {Url("/forged-name")}, -3},
        {"a text of 15 characters", {Url("/short"), Url("/good")}, 0},
        {"capital-letter scheme last", {Url("/missing"), "HTTP://127.0.0.1/x.crl"}, 0},
        {"unknown scheme last", {closed, "ftp://127.0.0.1/x.crl"}, 0},
        {"reachable after unreachable", {closed, Url("/missing")}, -2},
        {"unusable after unreachable", {closed, Url("/expired")}, -3},
    };
    // Each case gets its own serial (B100, B101, ...). Its hex text fits in the 8-byte buffer with
    // room to spare.
    int serial = 0xB100;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", serial++);
        QntCrlVerdict verdict;
        EXPECT_EQ(Check(CertWithUrls(hex, c.urls), &verdict), c.result);
        EXPECT_EQ(verdict.source, QNT_CRL_SOURCE_NONE);
        EXPECT_EQ(Cached(c.urls[0]), "(none)");
    }
}

// The first location answers 404 and the second supplies a CRL that lists C001, so the result is
// -1 and the verdict names /second. The fetched CRL is stored base64-encoded under the
// certificate's first location and not under the location that served it.
TEST_P(CrlFetch, SecondLocationAnswersAndIsCachedUnderFirst) {
    const Bytes crl = Ca().Crl({"C001"});
    Serve("/second", Str(crl));
    Bytes cert = CertWithUrls("C001", {Url("/first-missing"), Url("/second")});
    QntCrlVerdict verdict;
    EXPECT_EQ(Check(cert, &verdict), -1);
    EXPECT_EQ(std::string(verdict.url), Url("/second"));
    EXPECT_EQ(Cached(Url("/first-missing")), Base64Of(crl));
    EXPECT_EQ(Cached(Url("/second")), "(none)");
}

// A cached CRL that is no longer current, or that is not its issuer's, is
// fetched again and its row rewritten; a current one that lists the serial
// answers without any network traffic.
TEST_P(CrlFetch, CachedCrlUsedOnlyWhileCurrentAndTrusted) {
    // With the issuer in the chain table, a cached CRL must verify under that certificate's key.
    // That is what makes the impostor's cached CRL count as untrusted.
    qnt_test::ChainRow issuer;
    issuer.pem = Base64Of(Ca().Cert());
    ASSERT_GT(db().InsertChainCert(issuer), 0);
    // The served CRL lists D001. Every case therefore ends at -1, whether the verdict comes from
    // the cache or from a new fetch.
    const std::string fresh = Base64Of(Ca().Crl({"D001"}));
    Serve("/crl", fresh);
    Bytes cert = CertWithUrls("D001", {Url("/crl")});
    const struct {
        const char *what;
        std::string cached;
        int source;
    } kCases[] = {
        {"current and listing the serial", Base64Of(Ca().Crl({"D001"}, -60)), QNT_CRL_SOURCE_CACHE},
        {"next update passed", Base64Of(Ca().Crl({}, -7200, -60)), QNT_CRL_SOURCE_FETCHED},
        {"signed by another key", Base64Of(Impostor().Crl({})), QNT_CRL_SOURCE_FETCHED},
        {"not a CRL", "AAAAAAAAAAAAAAAAAAAA", QNT_CRL_SOURCE_FETCHED},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        int removed = 0;
        // Clearing with a null URL empties the whole table before each case, so the case's row is
        // the only one.
        ASSERT_EQ(QNT_CrlCacheClear(nullptr, &removed), 0);
        // The row is planted directly under the certificate's only location, which is the URL the
        // check looks up.
        ASSERT_TRUE(qnt::CrlCacheInsert(Url("/crl"), c.cached).ok());
        int connections = server().connections();
        QntCrlVerdict verdict;
        EXPECT_EQ(Check(cert, &verdict), -1);
        EXPECT_EQ(verdict.source, c.source);
        if (c.source == QNT_CRL_SOURCE_CACHE) {
            EXPECT_EQ(server().connections(), connections);
            // A cache hit leaves the row untouched. Any other outcome replaces its text with the
            // freshly fetched one.
            EXPECT_EQ(Cached(Url("/crl")), c.cached);
        } else {
            EXPECT_EQ(Cached(Url("/crl")), fresh);
        }
        // A count of exactly one shows that a stale or untrusted row is updated in place rather
        // than joined by a second row.
        EXPECT_EQ(db().QueryInt("select count(*) from CrlTbl"), 1) << "the row was not rewritten";
    }
}

// A fetched CRL signed by another key than the issuer's at hand is not
// evidence: the next location is tried, and the last one decides.
TEST_P(CrlFetch, FetchedCrlMustVerifyUnderIssuerAtHand) {
    // With Ca()'s certificate in the root store (certType 0), fetched CRLs must verify under its
    // key. The impostor's CRL then fails even though its issuer name matches.
    qnt_test::CertRow root;
    root.certType = 0;
    root.pem = Base64Of(Ca().Cert());
    ASSERT_GT(db().InsertCert(root), 0);
    Serve("/forged", Str(Impostor().Crl({})));
    Serve("/real", Str(Ca().Crl({"E001"})));
    // With the forged CRL at the only location, that location decides the result: -3, an unusable
    // CRL. With a second location, the real CRL listing E001 decides instead: -1.
    EXPECT_EQ(Check(CertWithUrls("E001", {Url("/forged")})), -3);
    EXPECT_EQ(Check(CertWithUrls("E001", {Url("/forged"), Url("/real")})), -1);
}

TEST_P(CrlFetch, CertificateCases) {
    Serve("/dp", Str(Ca().Crl({"F001"})));
    // The certificate carries both the private extension, pointing at a path that is not served,
    // and a distribution point that is. A result of -1 with /dp in the verdict shows the private
    // extension was never consulted.
    const Bytes both = Ca().Issue("F001", {{"2.16.840.1.113732.3", TextBytes(Url("/own-missing"))},
                                           {"2.5.29.31", DistributionPointsDer({Url("/dp")})}});
    QntCrlVerdict verdict;
    EXPECT_EQ(Check(both, &verdict), -1) << "both extensions: only the distribution points count";
    EXPECT_EQ(std::string(verdict.url), Url("/dp"));
    Serve("/own", Base64Of(Ca().Crl({"F002"})));
    // With only the private extension present, its text is the location. Here it serves a base64
    // CRL listing F002.
    EXPECT_EQ(Check(Ca().Issue("F002", {{"2.16.840.1.113732.3", TextBytes(Url("/own"))}})), -1);
    EXPECT_EQ(Check(Ca().Issue("F003", {})), -1) << "no location";
    const Bytes junk = TextBytes("not a certificate");
    // Input that does not decode as a certificate gives -1 when it is not the top of the chain.
    // With top set to 1 the same input gives 0 without being read.
    EXPECT_EQ(Check(junk), -1);
    EXPECT_EQ(Check(junk, nullptr, 1), 0) << "top of chain is never checked";
    EXPECT_EQ(QNT_VerifyCertByCRL(junk.data(), static_cast<unsigned short>(junk.size()), 1), 0);
    EXPECT_EQ(QNT_VerifyCertByCRL(nullptr, 0, 0), -1);
    // A length of 3 does not matter here: the null verdict pointer alone makes the call return
    // QNT_E_PARAM.
    EXPECT_EQ(QNT_VerifyCertByCRLEx(junk.data(), 3, 0, nullptr), QNT_E_PARAM);
}

// A CRL of 100,000 entries (megabytes) travels, is cached and answers
// later checks from the cache, on both backends.
TEST_P(CrlFetch, LargeCrlIsFetchedCachedAndAnswered) {
    // Serials run 500000, 500003, 500006 and so on, one every third number. For example 500003 is
    // i = 1, and 5493DD is 0x500000 + 3 × 99999, the last entry. 500004 falls between two entries,
    // so it is not listed.
    std::vector<std::string> revoked;
    for (int i = 0; i < 100000; ++i) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", 0x500000 + 3 * i);
        revoked.emplace_back(hex);
    }
    const Bytes crl = Ca().Crl(revoked);
    Serve("/big", Str(crl));
    // The first check fetches the list and caches it. The next two certificates use the same URL,
    // and their verdicts come from the cache, checked for both listed and unlisted serials.
    EXPECT_EQ(Check(CertWithUrls("500003", {Url("/big")})), -1);
    EXPECT_EQ(Cached(Url("/big")), Base64Of(crl));
    QntCrlVerdict verdict;
    EXPECT_EQ(Check(CertWithUrls("500004", {Url("/big")}), &verdict), 0);
    EXPECT_EQ(verdict.source, QNT_CRL_SOURCE_CACHE);
    EXPECT_EQ(Check(CertWithUrls("5493DD", {Url("/big")}), &verdict), -1);
    EXPECT_EQ(verdict.source, QNT_CRL_SOURCE_CACHE);
}

// Bodies beyond the limit are no usable CRL (-3 from the last location):
// text longer than a CRL text may be, DER longer than a CRL may be, and a
// response the HTTP client refuses as too large. The database plays no
// part, so one backend suffices.
TEST_P(CrlFetch, BodiesBeyondTheLimitAreNotUsable) {
    // The limits are checked before anything is stored, so one backend covers them.
    if (GetParam() != qnt_test::Backend::kSqlite) GTEST_SKIP() << "same on every backend";
    // A body one byte over kCrlMaxDer that starts with 0x30 is taken as DER. A body of 'A'
    // characters is taken as text.
    std::string der(qnt::kCrlMaxDer + 1, 'A');
    der[0] = 0x30;
    const struct {
        const char *what;
        std::string body;
    } kCases[] = {
        {"text over the limit", std::string(qnt::kCrlMaxText + 1, 'A')},
        {"DER over the limit", der},
        {"response over the client's limit", std::string(qnt::kCrlMaxText + 128 * 1024, 'A')},
    };
    int n = 0;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/huge" + std::to_string(n++);
        Serve(path, c.body);
        EXPECT_EQ(Check(CertWithUrls("C0FFEE", {Url(path)})), -3);
        // Replacing the route with an empty body releases the server's copy of the large body
        // before the next case.
        server().Route(path, "");  // let the server drop the copy
    }
}

TEST_P(CrlFetch, CacheListAndClear) {
    Serve("/a", Str(Ca().Crl({})));
    // An empty CRL lists nothing, so the first check gives 0 and leaves one cached row under /a.
    ASSERT_EQ(Check(CertWithUrls("1234", {Url("/a")})), 0);
    ASSERT_TRUE(qnt::CrlCacheInsert("http://x/broken.crl", "not a crl").ok());
    unsigned int count = 0;
    // A null buffer with capacity 0 only reports the number of rows. The second call fills a
    // buffer of exactly that size.
    ASSERT_EQ(QNT_CrlCacheList(nullptr, 0, &count), 0);
    ASSERT_EQ(count, 2u);
    std::vector<QntCrlCacheEntry> entries(count);
    ASSERT_EQ(QNT_CrlCacheList(entries.data(), count, &count), 0);
    EXPECT_EQ(std::string(entries[0].url), Url("/a"));
    EXPECT_EQ(entries[0].current, 1);
    EXPECT_EQ(std::string(entries[0].nextUpdate).size(), 14u);
    EXPECT_EQ(entries[0].textLength, Base64Of(Ca().Crl({})).size());
    EXPECT_EQ(std::string(entries[1].url), "http://x/broken.crl");
    // current is 1 for a CRL that is in date and -1 for text that cannot be read as a CRL.
    EXPECT_EQ(entries[1].current, -1);
    int removed = 0;
    ASSERT_EQ(QNT_CrlCacheClear(Url("/a").c_str(), &removed), 0);
    EXPECT_EQ(removed, 1);
    // A URL clears only its own row. The empty string clears whatever remains, here the broken
    // row.
    ASSERT_EQ(QNT_CrlCacheClear("", &removed), 0);
    EXPECT_EQ(removed, 1);
    ASSERT_EQ(QNT_CrlCacheList(nullptr, 0, &count), 0);
    EXPECT_EQ(count, 0u);
    // A null buffer with a nonzero capacity is rejected as a parameter error.
    EXPECT_EQ(QNT_CrlCacheList(nullptr, 1, &count), QNT_E_PARAM);
}

// ---- the directory: ldap:// locations on a private slapd ----------------

class CrlDirectory : public qnt_test::DbTest {
  protected:
    void SetUp() override {
        // Skipped before DbTest::SetUp runs, so no database is prepared when the directory server
        // is missing.
        if (!qnt::test::Slapd::Installed()) GTEST_SKIP() << "slapd is not installed";
        DbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string why;
        // One slapd serves every test in the process. Entries from earlier tests stay in it, which
        // is why each test names its entries through UniqueCn.
        slapd_ = qnt::test::SharedSlapd(&why);
        ASSERT_NE(slapd_, nullptr) << why;
        qnt::CrlIndexClear();
    }
    // AddCa puts an authority entry |cn| holding |crl| (none when empty).
    std::string AddCa(const std::string &cn, const Bytes &crl) {
        const std::string rdn = "cn=" + cn;
        std::string why;
        EXPECT_TRUE(slapd_->Add(qnt::test::Slapd::CaEntry(rdn, Ca().Cert(), crl), &why)) << why;
        return slapd_->Url(rdn + "," + qnt::test::Slapd::kSuffix,
                           "certificateRevocationList;binary");
    }
    static int Check(const Bytes &cert, QntCrlVerdict *verdict) {
        return QNT_VerifyCertByCRLEx(cert.data(), static_cast<unsigned short>(cert.size()), 0,
                                     verdict);
    }
    // The backend label and a process-wide counter keep names distinct across tests and across the
    // runs for each backend, for example "Small <label> 1".
    std::string UniqueCn(const char *stem) {
        return std::string(stem) + " " + qnt_test::BackendLabel(GetParam()) + " " +
               std::to_string(++counter_);
    }

    qnt::test::Slapd *slapd_ = nullptr;
    static int counter_;
};
int CrlDirectory::counter_ = 0;

TEST_P(CrlDirectory, LdapLocationsAnswerLikeHttp) {
    std::vector<std::string> revoked;
    // Serials run from 700000 to 70C34F (0x700000 + 49999). 70C34F is therefore the last entry,
    // and 70C350 is one past the end.
    for (int i = 0; i < 50000; ++i) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X", 0x700000 + i);
        revoked.emplace_back(hex);
    }
    const Bytes big = Ca().Crl(revoked);
    const std::string small = AddCa(UniqueCn("Small"), Ca().Crl({"7A01"}));
    const std::string large = AddCa(UniqueCn("Large"), big);
    const std::string empty = AddCa(UniqueCn("Empty"), {});
    const std::string expired = AddCa(UniqueCn("Expired"), Ca().Crl({}, -7200, -60));
    const struct {
        const char *what;
        const char *serial;
        std::vector<std::string> urls;
        int result;
    } kCases[] = {
        {"listed", "7A01", {small}, -1},
        {"not listed", "7A02", {small}, 0},
        {"a CRL of megabytes", "70C350", {large}, 0},
        {"listed in a CRL of megabytes", "70C34F", {large}, -1},
        {"entry without a CRL", "7A03", {empty}, -2},
        {"expired", "7A04", {expired}, -3},
        {"second location", "7A01", {empty, small}, -1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        QntCrlVerdict verdict;
        // Each case uses a new certificate with the serial and locations shown. The cases reuse
        // the same four directory locations, so a location already cached answers from the cache.
        EXPECT_EQ(Check(CertWithUrls(c.serial, c.urls), &verdict), c.result);
        // The first check of a location fetches, later ones use the cache.
        EXPECT_EQ(verdict.source != QNT_CRL_SOURCE_NONE, c.result == 0 || c.result == -1);
    }
    std::string text;
    ASSERT_TRUE(qnt::CrlCacheSelect(large, &text).ok());
    EXPECT_EQ(text, Base64Of(big));
}

// The status refresh's retrieval: a fresh CRL is cached, a current cached
// one is kept without asking the directory, an expired one is replaced.
TEST_P(CrlDirectory, FetchFromDirectoryKeepsCacheCurrent) {
    const Bytes crl = Ca().Crl({"7B01"});
    const std::string url = AddCa(UniqueCn("Refresh"), crl);
    std::string text;
    // The first retrieval finds no row, fetches the DER from the directory, and stores it as
    // base64, creating the one row.
    ASSERT_TRUE(qnt::CrlFetchFromDirectory(url.c_str(), &text).ok());
    EXPECT_EQ(text, Base64Of(crl));
    EXPECT_EQ(db().QueryInt("select count(*) from CrlTbl"), 1);

    // With no nextUpdate offset given, the planted CRL stays current. The retrieval must return it
    // as is, without replacing it by the directory's copy.
    const std::string cachedCurrent = Base64Of(Ca().Crl({}, -120));
    ASSERT_TRUE(qnt::CrlCacheUpdate(url, cachedCurrent).ok());
    ASSERT_TRUE(qnt::CrlFetchFromDirectory(url.c_str(), &text).ok());
    EXPECT_EQ(text, cachedCurrent);

    // An expired row is replaced by the directory's CRL. The text returned, the stored row and the
    // single-row count all show an update rather than an insert.
    ASSERT_TRUE(qnt::CrlCacheUpdate(url, Base64Of(Ca().Crl({}, -7200, -60))).ok());
    ASSERT_TRUE(qnt::CrlFetchFromDirectory(url.c_str(), &text).ok());
    EXPECT_EQ(text, Base64Of(crl));
    std::string stored;
    ASSERT_TRUE(qnt::CrlCacheSelect(url, &stored).ok());
    EXPECT_EQ(stored, Base64Of(crl));
    EXPECT_EQ(db().QueryInt("select count(*) from CrlTbl"), 1);

    const std::string none = AddCa(UniqueCn("None"), {});
    // An entry without a CRL attribute gives code -1.
    EXPECT_EQ(qnt::CrlFetchFromDirectory(none.c_str(), &text).code(), -1);
}

// Without the directory module an ldap:// location is an "other failure"
// (0 when it is the last location) and the status refresh's retrieval
// reports the missing library.
TEST_P(CrlFetch, LdapLocationsReportAMissingDirectoryModule) {
    // The module path is saved and restored around the test. The checks use EXPECT, not ASSERT, so
    // the restore below always runs.
    const char *saved = std::getenv("QNT_MODULE_PATH");
    const std::string keep = saved ? saved : "";
    qnt::test::ScratchDir empty;
    // Pointing the engine at an empty directory keeps the directory module from loading.
    setenv("QNT_MODULE_PATH", empty.path().c_str(), 1);
    std::string text;
    const char *url = "ldap://127.0.0.1:1/cn=CA,dc=qnt,dc=test";
    EXPECT_EQ(qnt::CrlFetchFromDirectory(url, &text).code(), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(qnt::CrlFetchByUrl(url, &text).code(), -1);
    const Bytes cert = CertWithUrls("9A01", {url});
    // The ldap location is the certificate's last and only one, so its other failure decides the
    // result as 0.
    EXPECT_EQ(QNT_VerifyCertByCRL(cert.data(), static_cast<unsigned short>(cert.size()), 0), 0);
    if (saved) {
        setenv("QNT_MODULE_PATH", keep.c_str(), 1);
    } else {
        unsetenv("QNT_MODULE_PATH");
    }
}

// Each TEST_P above runs once per database backend that GetParam() yields.
QNT_INSTANTIATE_DB_TEST(CrlFetch);
QNT_INSTANTIATE_DB_TEST(CrlDirectory);

}  // namespace
