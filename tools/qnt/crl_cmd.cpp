// crl_cmd.cpp - `qnt crl`: check a certificate against its revocation
// lists and show where the verdict came from, and look after the cache of
// fetched lists.
//
//   qnt crl FILE         the check (QNT_VerifyCertByCRLEx)
//   qnt crl cache [list] the cached lists (QNT_CrlCacheList)
//   qnt crl cache clear [URL]
//
// Exit status of the check: 0 not revoked, 3 revoked, 1 no verdict (no
// location, no usable list, a location out of reach), 2 usage.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "qnt.h"

namespace cli {
namespace {

constexpr const char *kUsage =
    "usage: qnt crl FILE [--top] [--home DIR] [--json]\n"
    "       qnt crl cache [list] [--home DIR] [--json]\n"
    "       qnt crl cache clear [URL] [--home DIR] [--json]\n";

constexpr int kExitRevoked = 3;

int UsageError() {
    std::fputs(kUsage, stderr);
    return 2;
}

// ReadCertificate reads FILE as PEM or DER and gives its DER.
bool ReadCertificate(const std::string &path, std::vector<unsigned char> *der) {
    // ReadCertificate reads the whole file; text without "-----BEGIN" is taken as DER as it
    // stands, unparsed, and both paths cap the size at 0xFFFF because Check passes the length to
    // the library as an unsigned short.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find("-----BEGIN") == std::string::npos) {
        der->assign(bytes.begin(), bytes.end());
        return !der->empty() && der->size() <= 0xFFFF;
    }
    // A PEM file gives its first certificate, which is encoded again as DER.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return false;
    // i2d_X509 with a null pointer only measures; the second call writes into the sized buffer.
    int n = i2d_X509(cert.get(), nullptr);
    if (n <= 0 || n > 0xFFFF) return false;
    der->resize(static_cast<std::size_t>(n));
    unsigned char *p = der->data();
    i2d_X509(cert.get(), &p);
    return true;
}

// Time14 shows YYYYMMDDHHMMSS as "YYYY-MM-DD HH:MM:SS UTC".
std::string Time14(const std::string &t) {
    // Text shorter than fourteen characters, such as an empty next-update, comes back unchanged.
    if (t.size() < 14) return t;
    return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(8, 2) +
           ":" + t.substr(10, 2) + ":" + t.substr(12, 2) + " UTC";
}

const char *SourceName(int source) {
    switch (source) {
        case QNT_CRL_SOURCE_CACHE:
            return "cache";
        case QNT_CRL_SOURCE_FETCHED:
            return "fetched";
        default:
            return "none";
    }
}

// Verdict names the check's result; -1 means revoked only when a list
// decided it.
std::string Verdict(int rc, const QntCrlVerdict &v) {
    // A result of 0 with no source is reported as not checked, as with --top, where nothing is
    // looked up.
    if (rc == 0) return v.source == QNT_CRL_SOURCE_NONE ? "not checked" : "not revoked";
    if (rc == -1) return v.source == QNT_CRL_SOURCE_NONE ? "no location" : "revoked";
    if (rc == -2) return "no list at the last location";
    if (rc == -3) return "no usable list at the last location";
    if (rc == static_cast<int>(QNT_E_SERVER_COMM)) return "last location out of reach";
    return "failed";
}

// With no source, 0 exits 0 and any other result 1; with a source, -1 exits kExitRevoked and every
// other result 0.
int ExitFor(int rc, const QntCrlVerdict &v) {
    if (v.source == QNT_CRL_SOURCE_NONE) return rc == 0 ? 0 : 1;
    return rc == -1 ? kExitRevoked : 0;
}

void PrintVerdict(int rc, const QntCrlVerdict &v, bool json) {
    if (json) {
        std::printf("{\"result\":%d,\"verdict\":%s,\"source\":\"%s\",\"url\":%s,"
                    "\"thisUpdate\":%s,\"nextUpdate\":%s}\n",
                    rc, JsonString(Verdict(rc, v)).c_str(), SourceName(v.source),
                    JsonString(v.url).c_str(), JsonString(v.thisUpdate).c_str(),
                    JsonString(v.nextUpdate).c_str());
        return;
    }
    // Results from -3 upward print in decimal; library error codes below that print as the eight
    // hex digits of their bit pattern.
    if (rc >= -3) {
        std::printf("%s (result %d)\n", Verdict(rc, v).c_str(), rc);
    } else {
        std::printf("%s (result 0x%08X)\n", Verdict(rc, v).c_str(), static_cast<unsigned>(rc));
    }
    // Without a source there is no location or update time to show.
    if (v.source == QNT_CRL_SOURCE_NONE) return;
    std::printf("source:      %s %s\n", v.source == QNT_CRL_SOURCE_CACHE ? "cache of" : "fetched from", v.url);
    std::printf("this update: %s\n", Time14(v.thisUpdate).c_str());
    std::printf("next update: %s\n", Time14(v.nextUpdate).c_str());
}

// Check starts the crypto engine only around the library call and clears it before printing;
// QNT_E_PARAM goes to Fail without a verdict, every other result is printed and mapped to an exit
// status.
int Check(const std::string &file, bool top, bool json) {
    std::vector<unsigned char> der;
    if (!ReadCertificate(file, &der)) {
        std::fprintf(stderr, "qnt: crl: %s is not a certificate in PEM or DER\n", file.c_str());
        return 1;
    }
    int rc = QNT_InitEnvironment();
    if (rc != 0) return Fail("cannot start the crypto engine", rc);
    QntCrlVerdict verdict;
    // With --top the library is asked to treat the certificate as the root of its chain.
    rc = QNT_VerifyCertByCRLEx(der.data(), static_cast<unsigned short>(der.size()), top ? 1 : 0,
                               &verdict);
    QNT_ClearEnvironment();
    if (rc == QNT_E_PARAM) return Fail("cannot check the certificate", rc);
    PrintVerdict(rc, verdict, json);
    return ExitFor(rc, verdict);
}

// CacheList asks twice: a first call with no buffer gives the number of entries, a second fills a
// vector of that size. The second count can come back smaller, so the vector is cut to it and only
// filled entries print.
int CacheList(bool json) {
    QNT_InitEnvironment();  // without the engine the lists show as undecodable
    unsigned int count = 0;
    int rc = QNT_CrlCacheList(nullptr, 0, &count);
    std::vector<QntCrlCacheEntry> entries(count);
    // Nothing is fetched when the cache is empty, and then the first call's rc decides the error.
    if (rc == 0 && count > 0) rc = QNT_CrlCacheList(entries.data(), count, &count);
    QNT_ClearEnvironment();
    if (rc != 0) return Fail("cannot read the CRL cache", rc);
    entries.resize(std::min<std::size_t>(entries.size(), count));
    if (json) {
        std::printf("[");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const QntCrlCacheEntry &e = entries[i];
            std::printf("%s{\"url\":%s,\"textLength\":%u,\"thisUpdate\":%s,\"nextUpdate\":%s,"
                        "\"current\":%d}",
                        i ? "," : "", JsonString(e.url).c_str(), e.textLength,
                        JsonString(e.thisUpdate).c_str(), JsonString(e.nextUpdate).c_str(),
                        e.current);
        }
        std::printf("]\n");
        return 0;
    }
    for (const QntCrlCacheEntry &e : entries) {
        // Any current value other than 1 or 0 shows as unreadable.
        const char *state = e.current == 1 ? "current" : e.current == 0 ? "not current" : "unreadable";
        std::printf("%s\n  %u characters, %s, next update %s\n", e.url, e.textLength, state,
                    e.nextUpdate[0] ? Time14(e.nextUpdate).c_str() : "-");
    }
    std::printf("%zu cached list(s)\n", entries.size());
    return 0;
}

// CacheClear passes an empty URL when none is given, which the help describes as removing every
// cached list; removed is the count the library reports.
int CacheClear(const std::string &url, bool json) {
    int removed = 0;
    int rc = QNT_CrlCacheClear(url.c_str(), &removed);
    if (rc != 0) return Fail("cannot clear the CRL cache", rc);
    if (json) {
        std::printf("{\"removed\":%d}\n", removed);
    } else {
        std::printf("removed %d cached list(s)\n", removed);
    }
    return 0;
}

}  // namespace

const char *CrlHelp() {
    return "Check a certificate against the revocation lists it names and show\n"
           "where the verdict came from (the cache or the location fetched, with\n"
           "the list's this-update and next-update). --top treats the certificate\n"
           "as the root of its chain (nothing to check). Exit status: 0 not\n"
           "revoked, 3 revoked, 1 no verdict.\n"
           "`qnt crl cache` lists the cached lists; `qnt crl cache clear [URL]`\n"
           "removes one location's list, or all of them.";
}

// Options are taken before the positional arguments are read, and the home is applied for both the
// check and the cache commands. A first positional of exactly "cache" selects the cache commands,
// so a certificate file by that name needs a path such as ./cache.
int CmdCrl(Args &args) {
    std::string home, bad;
    args.Option("--home", &home);
    bool json = args.Flag("--json");
    bool top = args.Flag("--top");
    auto pos = args.Positional();
    if (args.HasUnknownOption(&bad) || pos.empty()) return UsageError();
    ApplyHome(ResolveHome(home));
    if (pos[0] != "cache") {
        if (pos.size() != 1) return UsageError();
        return Check(pos[0], top, json);
    }
    // Accepted forms: cache, cache list, cache clear and cache clear URL; anything else is a usage
    // error.
    if (pos.size() == 1 || (pos.size() == 2 && pos[1] == "list")) return CacheList(json);
    if (pos[1] == "clear" && pos.size() <= 3) return CacheClear(pos.size() == 3 ? pos[2] : "", json);
    return UsageError();
}

}  // namespace cli
