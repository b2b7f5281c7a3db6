// crl_cache.h - the revocation-list cache: table CrlTbl of CertDB, one CRL
// text (one line of base64 of the DER CRL) per location.
//
// Rows are inserted and updated by the revocation check and removed only by
// CrlCacheClear (the administrator's clearing). Every location and text
// reaches the database as a bound value. Texts are read back whole, in
// pieces, up to kCrlMaxText characters, on SQLite and PostgreSQL alike.
//
// Failure codes, as the check's callers know them:
//   kCrlCacheNoRow            -1  select: no row for the location
//   kCrlCacheStatementFailed  -2  the statement failed
//   kCrlCacheNoStatement      -3  no statement handle
//   kCrlCacheRefused          -4  CertDB refused the connection
//   kCrlCacheNoEnvironment    -6  no ODBC environment
// (-5, no connection handle, is reported as -4: the connection step does
// not tell the two apart.)
#ifndef QNT_STORE_CRL_CACHE_H
#define QNT_STORE_CRL_CACHE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace qnt {

// Largest DER CRL the check takes, and its text as one line of base64.
// Real authorities publish CRLs of megabytes; 64 MiB leaves room for
// millions of entries.
constexpr std::uint32_t kCrlMaxDer = 64u * 1024 * 1024;
constexpr std::uint32_t kCrlMaxText = (kCrlMaxDer + 2) / 3 * 4;

inline constexpr Status kCrlCacheNoRow = Status::Code(-1);
inline constexpr Status kCrlCacheStatementFailed = Status::Code(-2);
inline constexpr Status kCrlCacheNoStatement = Status::Code(-3);
inline constexpr Status kCrlCacheRefused = Status::Code(-4);
inline constexpr Status kCrlCacheNoEnvironment = Status::Code(-6);

// CrlCacheSelect reads the text cached for |url| into |*text|: the first
// row's, whole. A text longer than kCrlMaxText is read as the empty text
// (no usable CRL). Ok, kCrlCacheNoRow or a database failure.
Status CrlCacheSelect(const std::string &url, std::string *text);

// CrlCacheInsert adds a row; CrlCacheUpdate rewrites the text of every row
// of |url|. Ok or a database failure.
Status CrlCacheInsert(const std::string &url, const std::string &text);
Status CrlCacheUpdate(const std::string &url, const std::string &text);

// CrlCacheRow is one row as the cache listing shows it.
struct CrlCacheRow {
    std::string url;
    std::string text;
};

// CrlCacheList reads every row, in location order. Ok or a database
// failure.
Status CrlCacheList(std::vector<CrlCacheRow> *rows);

// CrlCacheClear deletes the rows of |url|, or every row when |url| is
// empty, and sets |*removed| to the number of rows deleted. Ok or a
// database failure.
Status CrlCacheClear(const std::string &url, int *removed);

// CrlIssuerTexts lists the issuer certificates at hand, as their one-line
// base64 texts: every row of the chain table (CertPTb) and of the root
// store (CertTbl, CertType 0). Ok or a database failure.
Status CrlIssuerTexts(std::vector<std::string> *texts);

}  // namespace qnt

#endif  // QNT_STORE_CRL_CACHE_H
