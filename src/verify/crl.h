// crl.h - the revocation-list check: is a certificate's serial number
// listed in a current CRL of its issuer?
//
// The check (CrlVerifyCert) finds the certificate's CRL locations
// (crl_dp.h), uses the CRL cached for the first location (store/
// crl_cache.h) while it is current and trusted, and otherwise fetches the
// CRL from each location in turn, over HTTP or from the directory module,
// caching what it got under the first location. Every CRL is read through
// the engine's CRL decoder once per process (crl_index.h).
//
// A CRL counts as evidence only when it is current (this-update before
// now, next-update after now), its issuer name equals the certificate's
// issuer name byte for byte, and, when the issuer's certificate is at hand
// (chain table or root store, matched by subject name), its signature
// verifies under that certificate's key. A CRL that fails any of these is
// "not a usable CRL": a cached one is fetched again, a fetched one makes
// the check try the next location.
//
// Result codes are the check's own (docs/revocation.md): small integers,
// carried as Status codes where a function says so.
#ifndef QNT_VERIFY_CRL_H
#define QNT_VERIFY_CRL_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"
#include "qnt.h"
#include "store/crl_cache.h"

namespace qnt {

// CrlIsCurrent: 1 when the DER CRL is current at the present UTC time, 0
// when it decodes but is not, -1 when it does not decode.
int CrlIsCurrent(const unsigned char *der, std::uint32_t length);

// CrlListsSerial: 1 when the serial number of the DER certificate |cert|
// is listed in the DER CRL, 0 when not, -1 when the certificate's serial
// cannot be read or the CRL cannot be walked.
int CrlListsSerial(const unsigned char *cert, std::uint16_t certLength,
                   const unsigned char *der, std::uint32_t length);

// CrlTextToDer decodes a CRL text into |*der|: one-line base64, or any
// text the engine's PEM converter takes (line breaks, armour). False when
// it does not decode, is empty, or is longer than kCrlMaxText / kCrlMaxDer.
bool CrlTextToDer(const std::string &text, std::vector<unsigned char> *der);

// CrlTrusted tells whether the DER CRL may speak about the certificate
// whose decoded record is |record|: same issuer name and, when the
// issuer's certificate is at hand, a signature that verifies under it.
bool CrlTrusted(const CertRecord &record, const unsigned char *der, std::uint32_t length);
// The same for a CRL whose facts the caller has read already (crl_index.h).
struct CrlFacts;
bool CrlTrusted(const CertRecord &record, const CrlFacts &facts, const unsigned char *der,
                std::uint32_t length);

// Failure codes of the fetching operations besides those they pass on.
constexpr int kCrlNotReachable = static_cast<int>(0x80090002u);  // could not connect
constexpr int kCrlNoList = static_cast<int>(0x80090003u);        // answered without a CRL
// A body larger than a CRL may be (kCrlMaxDer of DER, kCrlMaxText of
// text); the check counts it as no usable CRL.
inline constexpr Status kCrlTooLarge = Status::Code(-7);

// CrlFetchByUrl fetches the CRL published at |url| into |*text| as one
// line of base64 (an HTTP body in DER is encoded, a body in text is taken
// as it stands). Returns Ok; -1 for an unknown scheme, a missing directory
// module or function, or a DER body that cannot be encoded; kCrlNoList
// when the server or directory has no CRL; kCrlTooLarge for a body larger
// than a CRL may be; every other failure of the HTTP client or the
// directory module as it came.
Status CrlFetchByUrl(const char *url, std::string *text);

// CrlFetchFromDirectory gives the CRL for the "ldap://" location |url|:
// the cached one while it is current, else a fresh one from the directory
// module's CRLSearch, cached. Returns Ok with the text; -1 when the
// directory search fails; QNT_E_LIBRARY_LOAD when the module or function
// is missing; a cache failure code (-2 to -6).
Status CrlFetchFromDirectory(const char *url, std::string *text);

// Where a verdict came from.
enum class CrlSource { kNone = 0, kCache = 1, kFetched = 2 };

// CrlVerdict describes the CRL a check decided with.
struct CrlVerdict {
    CrlSource source = CrlSource::kNone;
    std::string url;         // location fetched from; the first one for the cache
    std::string thisUpdate;  // YYYYMMDDHHMMSS
    std::string nextUpdate;
};

// CrlVerifyCert checks DER certificate |cert|. |topOfChain| 1 means the
// root of a chain: nothing is checked. Returns the export's result code:
// 0 not revoked (also in the soft cases of docs/revocation.md), -1
// revoked or no location, -2 no CRL at the last location, -3 no usable
// CRL from the last location, QNT_E_SERVER_COMM the last location could
// not be reached. |verdict| (may be null) tells which CRL decided.
int CrlVerifyCert(const unsigned char *cert, std::uint16_t certLength, int topOfChain,
                  CrlVerdict *verdict);

// CrlCacheSummary describes one cached CRL.
struct CrlCacheSummary {
    std::string url;
    std::size_t textLength = 0;
    std::string thisUpdate;  // empty when the text does not decode
    std::string nextUpdate;
    int current = -1;  // as CrlIsCurrent
};

// CrlCacheDescribe describes every cached CRL, in location order. Ok, or
// QNT_E_DATABASE when the cache cannot be read.
Status CrlCacheDescribe(std::vector<CrlCacheSummary> *rows);

// CrlCacheForget deletes the cached CRL of |url| (every one when |url| is
// empty) and forgets the CRLs the process has read. Ok, or QNT_E_DATABASE.
Status CrlCacheForget(const std::string &url, int *removed);

}  // namespace qnt

#endif  // QNT_VERIFY_CRL_H
