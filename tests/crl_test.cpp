// The revocation-list pieces that need no network: the location reader,
// the scheme test, the current-time test and serial lookup through the
// engine (with the per-process index, also on a 100,000-entry CRL), the
// cache table on both database backends (texts of megabytes included) and
// the trust rule (issuer name, signature under a key at hand).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "qnt.h"
#include "store/crl_cache.h"
#include "support/crl_authority.h"
#include "support/db_fixture.h"
#include "support/test_ca.h"
#include "verify/crl.h"
#include "verify/crl_dp.h"
#include "verify/crl_index.h"

namespace {

using qnt::test::Base64Of;
using qnt::test::Bytes;
using qnt::test::Concat;
using qnt::test::CrlAuthority;
using qnt::test::DerElement;
using qnt::test::DistributionPointsDer;
using qnt::test::RawExtension;
using qnt::test::TextBytes;

// The standard CRL distribution points extension OID.
constexpr char kDpOid[] = "2.5.29.31";
// The certificate extension that the location reader falls back to when there are no distribution
// points. Its value is the location text itself.
constexpr char kPrivateOid[] = "2.16.840.1.113732.3";

// The engine stays open for every test program of this file.
class EngineEnvironment : public ::testing::Environment {
  public:
    // Runs once before any test in this program and once after the last. The index and trust tests
    // all call into this one open engine.
    void SetUp() override {
        qnt::test::UseBuiltModules();
        ASSERT_EQ(QNT_InitEnvironment(), 0);
    }
    void TearDown() override { QNT_ClearEnvironment(); }
};
const auto *const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Created on first use and never destroyed, so every certificate and CRL in this file shares one
// name and key.
const CrlAuthority &Authority() {
    static const CrlAuthority *ca = new CrlAuthority("CRL Test CA");
    return *ca;
}

// EXPECT is used rather than ASSERT because the function returns a value. A failed decode is
// reported, but the test keeps going with the record as it is.
std::unique_ptr<CertRecord> Decode(const Bytes &cert) {
    auto record = std::make_unique<CertRecord>();
    EXPECT_TRUE(qnt::EngineDecodeCert(cert.data(), static_cast<std::uint16_t>(cert.size()),
                                      record.get())
                    .ok());
    return record;
}

std::vector<std::string> UrlsOf(const qnt::CrlUrlList &list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.count(); ++i) out.emplace_back(list.url(i));
    return out;
}

// A point whose first name is a directory name, and one without a
// distributionPoint field (reasons only).
Bytes DirectoryNamePoint() {
    // A point SEQUENCE whose distributionPoint [0] holds fullName [0] with a directoryName [4] of
    // an empty name. Its first name is not a URI.
    Bytes name = DerElement(0xA4, DerElement(0x30, {}));
    return DerElement(0x30, DerElement(0xA0, DerElement(0xA0, name)));
}
// A point SEQUENCE carrying only the reasons field [1] and no distributionPoint.
Bytes ReasonsOnlyPoint() { return DerElement(0x30, DerElement(0x81, {0x06, 0x40})); }
Bytes UriPoint(const std::string &uri) {
    // A point whose fullName holds one uniformResourceIdentifier [6] with the given text.
    return DerElement(0x30, DerElement(0xA0, DerElement(0xA0, DerElement(0x86, TextBytes(uri)))));
}

TEST(CrlScheme, OnlyLowerCaseHttpAndLdapCount) {
    const struct {
        const char *url;
        int scheme;
    } kCases[] = {
        {"http://h/c.crl", qnt::kCrlSchemeHttp}, {"ldap://h/cn=x", qnt::kCrlSchemeLdap},
        {"HTTP://h/c.crl", -1},                  {"Ldap://h", -1},
        {"https://h/c.crl", -1},                 {"http:/", -1},
        {"", -1},                                {nullptr, -1},
    };
    // Only the exact lower-case prefixes count. Upper or mixed case, https, a single slash after
    // the colon, the empty string and null all give -1.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.url ? c.url : "(null)");
        EXPECT_EQ(qnt::CrlSchemeOf(c.url), c.scheme);
    }
}

TEST(CrlDistributionPoints, ReadsFirstNameOfUpToThreePoints) {
    const std::string long256(256, 'a');
    const struct {
        const char *what;
        Bytes value;
        int result;
        std::vector<std::string> urls;
    } kCases[] = {
        {"one point", DistributionPointsDer({"http://a/1.crl"}), 0, {"http://a/1.crl"}},
        {"four points give three",
         DistributionPointsDer({"http://a/1", "http://a/2", "ldap://a/3", "http://a/4"}), 0,
         {"http://a/1", "http://a/2", "ldap://a/3"}},
        {"only the first name of a point",
         DerElement(0x30, DerElement(0x30, DerElement(0xA0, DerElement(0xA0,
             Concat({DerElement(0x86, TextBytes("http://first")),
                     DerElement(0x86, TextBytes("http://second"))}))))),
         0, {"http://first"}},
        {"a location over 255 characters is left out",
         DistributionPointsDer({"http://" + long256, "http://b/2"}), 0, {"http://b/2"}},
        {"directory name first", DerElement(0x30, Concat({UriPoint("http://a"), DirectoryNamePoint()})),
         -2, {}},
        {"no distributionPoint field", DerElement(0x30, ReasonsOnlyPoint()), -2, {}},
        {"empty list", DerElement(0x30, {}), -1, {}},
        {"not a SEQUENCE", DerElement(0x04, TextBytes("http://a")), -1, {}},
        {"truncated", Bytes{0x30, 0x10, 0x30}, -1, {}},
        {"empty point", DerElement(0x30, DerElement(0x30, {})), -1, {}},
    };
    // The URLs are compared only when the reading succeeds. On failure the list's contents are not
    // part of the contract.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        qnt::CrlUrlList list;
        EXPECT_EQ(qnt::CrlDistributionUrls(c.value.data(),
                                           static_cast<std::uint32_t>(c.value.size()), &list),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(UrlsOf(list), c.urls);
        }
    }
}

TEST(CrlLocations, DistributionPointsFirstThenPrivateExtension) {
    const struct {
        const char *what;
        std::vector<RawExtension> extensions;
        int result;
        std::vector<std::string> urls;
    } kCases[] = {
        {"distribution points", {{kDpOid, DistributionPointsDer({"http://a/1", "http://a/2"})}},
         0, {"http://a/1", "http://a/2"}},
        {"private extension", {{kPrivateOid, TextBytes("http://own/ca.crl")}}, 0,
         {"http://own/ca.crl"}},
        {"both: only the distribution points",
         {{kPrivateOid, TextBytes("http://own/ca.crl")},
          {kDpOid, DistributionPointsDer({"http://dp/ca.crl"})}},
         0, {"http://dp/ca.crl"}},
        {"distribution point with a directory name",
         {{kDpOid, DerElement(0x30, DirectoryNamePoint())},
          {kPrivateOid, TextBytes("http://own/ca.crl")}},
         -1, {}},
        {"empty private extension", {{kPrivateOid, {}}}, -1, {}},
        {"no location at all", {}, -1, {}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        auto record = Decode(Authority().Issue("1001", c.extensions));
        qnt::CrlUrlList list;
        EXPECT_EQ(qnt::CrlLocationsOf(*record, &list), c.result);
        if (c.result == 0) {
            EXPECT_EQ(UrlsOf(list), c.urls);
        }
    }
}

// The offsets place thisUpdate and nextUpdate relative to now. The false argument leaves
// nextUpdate out.
TEST(CrlCurrent, ThisUpdatePastAndNextUpdateFuture) {
    const struct {
        const char *what;
        Bytes der;
        int result;
    } kCases[] = {
        {"current", Authority().Crl({}, -3600, 3600), 1},
        {"next update passed", Authority().Crl({}, -7200, -60), 0},
        {"this update ahead", Authority().Crl({}, 600, 7200), 0},
        {"no next update", Authority().Crl({}, -3600, 0, false), 0},
        {"not a CRL", TextBytes("MIIB not a crl"), -1},
        {"a certificate", Authority().Cert(), -1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qnt::CrlIsCurrent(c.der.data(), static_cast<std::uint32_t>(c.der.size())),
                  c.result);
    }
}

TEST(CrlSerial, ListedNotListedAndUnreadable) {
    // Serials are compared as numbers, not as text. "FF" matches the listed "00FF", while "10", a
    // prefix of "1001", and "A0" do not match. A 25-digit serial is matched whole.
    const Bytes crl = Authority().Crl({"0A", "1001", "00FF", "123456789ABCDEF0123456789"});
    const struct {
        const char *serial;
        int result;
    } kCases[] = {
        {"1001", 1}, {"FF", 1}, {"123456789ABCDEF0123456789", 1}, {"0A", 1},
        {"1002", 0}, {"A0", 0}, {"10", 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.serial);
        Bytes cert = Authority().Issue(c.serial, {});
        EXPECT_EQ(qnt::CrlListsSerial(cert.data(), static_cast<std::uint16_t>(cert.size()),
                                      crl.data(), static_cast<std::uint32_t>(crl.size())),
                  c.result);
    }
    Bytes cert = Authority().Issue("1001", {});
    Bytes junk = TextBytes("not a crl at all");
    // An unreadable CRL and an unreadable certificate each give -1 rather than "not listed".
    EXPECT_EQ(qnt::CrlListsSerial(cert.data(), static_cast<std::uint16_t>(cert.size()),
                                  junk.data(), static_cast<std::uint32_t>(junk.size())),
              -1);
    Bytes badCert = TextBytes("not a certificate");
    EXPECT_EQ(qnt::CrlListsSerial(badCert.data(), static_cast<std::uint16_t>(badCert.size()),
                                  crl.data(), static_cast<std::uint32_t>(crl.size())),
              -1);
}

// A CRL of 100,000 entries is read once; every later question about it is
// answered from the index, and the answers match the entries.
TEST(CrlIndex, LargeCrlIsReadOnceAndAnsweredByLookup) {
    std::vector<std::string> revoked;
    for (int i = 0; i < 100000; ++i) {
        char hex[16];
        // Serials run 0x100000 + 7 × i. For example 100007 is i = 1 and 1AAE59 is 0x100000 + 7 ×
        // 99999, the last entry. 100001 falls between entries, and FFFFFF lies beyond the last
        // one.
        std::snprintf(hex, sizeof hex, "%X", 0x100000 + 7 * i);
        revoked.emplace_back(hex);
    }
    const Bytes crl = Authority().Crl(revoked);
    // Over 2 MiB, so the single read covers a list of real size.
    ASSERT_GT(crl.size(), 2u * 1024 * 1024);
    qnt::CrlIndexClear();
    auto first = qnt::CrlFactsOf(crl.data(), static_cast<std::uint32_t>(crl.size()));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((*first)->serials.size(), 100000u);
    EXPECT_FALSE((*first)->walkFailed);
    // Asking again about the same bytes returns the same facts object, the same pointer, instead
    // of reading the list a second time.
    auto again = qnt::CrlFactsOf(crl.data(), static_cast<std::uint32_t>(crl.size()));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(first->get(), again->get()) << "the second question walked the CRL again";
    EXPECT_EQ(qnt::CrlIndexSize(), 1u);
    const struct {
        const char *serial;
        int result;
    } kCases[] = {{"100000", 1}, {"100007", 1}, {"100001", 0}, {"1AAE59", 1}, {"FFFFFF", 0}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.serial);
        Bytes cert = Authority().Issue(c.serial, {});
        EXPECT_EQ(qnt::CrlListsSerial(cert.data(), static_cast<std::uint16_t>(cert.size()),
                                      crl.data(), static_cast<std::uint32_t>(crl.size())),
                  c.result);
    }
    // The lookups through CrlListsSerial reuse the indexed entry. The index still holds one list.
    EXPECT_EQ(qnt::CrlIndexSize(), 1u);
}

TEST(CrlIndex, KeepsAtMostItsBoundOfLists) {
    qnt::CrlIndexClear();
    for (std::size_t i = 0; i < qnt::kCrlIndexMaxLists + 4; ++i) {
        // A thisUpdate one step earlier on each round makes every CRL's bytes different, so each
        // one becomes a new index entry.
        Bytes crl = Authority().Crl({"1"}, -3600 - static_cast<long>(i));
        EXPECT_EQ(qnt::CrlIsCurrent(crl.data(), static_cast<std::uint32_t>(crl.size())), 1);
    }
    // Four lists beyond the bound were read and each call still succeeded. The index kept only
    // kCrlIndexMaxLists of them.
    EXPECT_EQ(qnt::CrlIndexSize(), qnt::kCrlIndexMaxLists);
}

// ---- the cache table ------------------------------------------------------

class CrlCache : public qnt_test::DbTest {};

TEST_P(CrlCache, SelectInsertUpdateRoundTrip) {
    std::string text;
    // A missing row is reported as kCrlCacheNoRow, distinct from other failures.
    EXPECT_EQ(qnt::CrlCacheSelect("http://a/ca.crl", &text), qnt::kCrlCacheNoRow);
    ASSERT_TRUE(qnt::CrlCacheInsert("http://a/ca.crl", "MIIBAAAA").ok());
    ASSERT_TRUE(qnt::CrlCacheSelect("http://a/ca.crl", &text).ok());
    EXPECT_EQ(text, "MIIBAAAA");
    ASSERT_TRUE(qnt::CrlCacheUpdate("http://a/ca.crl", "MIIBBBBB").ok());
    ASSERT_TRUE(qnt::CrlCacheSelect("http://a/ca.crl", &text).ok());
    EXPECT_EQ(text, "MIIBBBBB");
    // Locations are bound values: a quote is just a character.
    const std::string quoted = "http://a/o'brien.crl' or '1'='1";
    EXPECT_EQ(qnt::CrlCacheSelect(quoted, &text), qnt::kCrlCacheNoRow);
    ASSERT_TRUE(qnt::CrlCacheInsert(quoted, "QUOTED==").ok());
    ASSERT_TRUE(qnt::CrlCacheSelect(quoted, &text).ok());
    EXPECT_EQ(text, "QUOTED==");
}

// Texts far beyond the old 10 KB column come back whole on both backends.
TEST_P(CrlCache, MegabyteTextsComeBackWhole) {
    // 10239 and 10240 sit just below and at 10 × 1024. The others are 1 MiB and 5 MiB plus 3
    // bytes, checked on each backend.
    for (std::size_t size : {10239u, 10240u, 1u << 20, (5u << 20) + 3}) {
        SCOPED_TRACE(size);
        std::string big(size, 'A');
        // A marker every 997 bytes makes a truncated, padded or shifted text differ from the
        // original, not just one of the same length.
        for (std::size_t i = 0; i < size; i += 997) big[i] = static_cast<char>('B' + i % 20);
        const std::string url = "http://big/" + std::to_string(size);
        ASSERT_TRUE(qnt::CrlCacheInsert(url, big).ok());
        std::string back;
        ASSERT_TRUE(qnt::CrlCacheSelect(url, &back).ok());
        EXPECT_EQ(back.size(), big.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
        EXPECT_TRUE(back == big);
    }
}

TEST_P(CrlCache, ListAndClear) {
    // Inserted out of order, so the listing's order by URL can be seen.
    ASSERT_TRUE(qnt::CrlCacheInsert("http://b/2.crl", "BBBB").ok());
    ASSERT_TRUE(qnt::CrlCacheInsert("http://a/1.crl", "AAAA").ok());
    std::vector<qnt::CrlCacheRow> rows;
    ASSERT_TRUE(qnt::CrlCacheList(&rows).ok());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].url, "http://a/1.crl");
    EXPECT_EQ(rows[1].text, "BBBB");
    int removed = -1;
    // Clearing by URL removes one row. The empty string removes all that remain, here one.
    ASSERT_TRUE(qnt::CrlCacheClear("http://a/1.crl", &removed).ok());
    EXPECT_EQ(removed, 1);
    ASSERT_TRUE(qnt::CrlCacheClear("", &removed).ok());
    EXPECT_EQ(removed, 1);
    ASSERT_TRUE(qnt::CrlCacheList(&rows).ok());
    EXPECT_TRUE(rows.empty());
}

// ---- trust ---------------------------------------------------------------

class CrlTrust : public qnt_test::DbTest {};

TEST_P(CrlTrust, IssuerNameAndSignatureUnderKeyAtHand) {
    const CrlAuthority &ca = Authority();
    // Built once for the whole process. It reuses Authority()'s name with its own key, so only a
    // signature check can tell its CRLs apart.
    static const CrlAuthority *impostor = new CrlAuthority("CRL Test CA");  // same name, other key
    static const CrlAuthority *other = new CrlAuthority("Other CA");
    auto record = Decode(ca.Issue("2001", {}));
    const Bytes good = ca.Crl({"2001"});
    const Bytes forged = impostor->Crl({"2002"});
    const Bytes foreign = other->Crl({"2001"});
    auto trusted = [&](const Bytes &crl) {
        return qnt::CrlTrusted(*record, crl.data(), static_cast<std::uint32_t>(crl.size()));
    };
    // No issuer certificate at hand: the name decides.
    EXPECT_TRUE(trusted(good));
    EXPECT_TRUE(trusted(forged));
    EXPECT_FALSE(trusted(foreign));
    // The issuer in the chain table: only its own signature counts.
    qnt_test::ChainRow chain;
    chain.pem = Base64Of(ca.Cert());
    ASSERT_GT(db().InsertChainCert(chain), 0);
    // Once the issuer sits in the chain table, the CRL must also verify under its key. The
    // impostor now fails as well.
    EXPECT_TRUE(trusted(good));
    EXPECT_FALSE(trusted(forged));
    EXPECT_FALSE(trusted(foreign));
}

TEST_P(CrlTrust, IssuerInRootStoreChecksSignature) {
    static const CrlAuthority *impostor = new CrlAuthority("CRL Test CA");
    auto record = Decode(Authority().Issue("2003", {}));
    qnt_test::CertRow root;
    root.certType = 0;
    root.pem = Base64Of(Authority().Cert());
    // A certType 0 row puts the issuer in the root store. That, like the chain table, makes the
    // signature decide.
    ASSERT_GT(db().InsertCert(root), 0);
    const Bytes good = Authority().Crl({});
    const Bytes forged = impostor->Crl({});
    EXPECT_TRUE(qnt::CrlTrusted(*record, good.data(), static_cast<std::uint32_t>(good.size())));
    EXPECT_FALSE(
        qnt::CrlTrusted(*record, forged.data(), static_cast<std::uint32_t>(forged.size())));
}

// Both cache and trust tests run once per database backend.
QNT_INSTANTIATE_DB_TEST(CrlCache);
QNT_INSTANTIATE_DB_TEST(CrlTrust);

}  // namespace
