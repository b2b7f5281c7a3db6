// crl_cache.cpp - statements on CrlTbl and the issuer lookup of the
// revocation check.
//
// Each operation runs on a connection of its own. CRL texts can be tens of
// megabytes, more than any fixed area: they are read with SQLGetData in
// pieces until the driver reports the end, which both the SQLite driver
// and psqlODBC support for text columns.
#include "store/crl_cache.h"

#include <utility>

#include "store/db.h"

namespace qnt {
namespace {

constexpr std::size_t kReadPiece = 1 << 20;

// ConnectFailure maps the connection step's failure to the cache's code.
Status ConnectFailure(Status connect) {
    return connect == kDbEnvFailed ? kCrlCacheNoEnvironment : kCrlCacheRefused;
}

// RunOnNewConnection connects and hands a fresh statement to |work|.
template <typename Work>
Status RunOnNewConnection(Work work) {
    Connection conn;
    Status connected = conn.Connect();
    if (!connected.ok()) return ConnectFailure(connected);
    Statement stmt(conn.dbc());
    if (!stmt.allocated()) return kCrlCacheNoStatement;
    return work(stmt);
}

// ReadLongText reads column |column| of the current row whole into
// |*text|. False when the driver fails or the text exceeds |maxBytes|
// (|*text| is then empty); SQL NULL reads as the empty text.
bool ReadLongText(SQLHSTMT stmt, int column, std::size_t maxBytes, std::string *text) {
    text->clear();
    std::string piece(kReadPiece + 1, '\0');
    for (;;) {
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(stmt, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR,
                                  piece.data(), static_cast<SQLLEN>(piece.size()), &indicator);
        if (rc == SQL_NO_DATA) return true;
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
        if (indicator == SQL_NULL_DATA) return true;
        // A full piece is size - 1 characters and its terminator; the last
        // piece says its own length.
        std::size_t got = piece.size() - 1;
        if (indicator != SQL_NO_TOTAL && indicator >= 0 &&
            static_cast<std::size_t>(indicator) < piece.size()) {
            got = static_cast<std::size_t>(indicator);
        }
        if (text->size() + got > maxBytes) break;
        text->append(piece.data(), got);
        if (rc == SQL_SUCCESS) return true;
    }
    text->clear();
    return false;
}

}  // namespace

Status CrlCacheSelect(const std::string &url, std::string *text) {
    text->clear();
    return RunOnNewConnection([&](Statement &stmt) -> Status {
        switch (stmt.QueryRow("select CrlPem from CrlTbl where CrlUrl=?",
                              {SqlValue::Text(url)})) {
            case FetchResult::kRow:
                ReadLongText(stmt.handle(), 1, kCrlMaxText, text);
                return Status::Ok();
            case FetchResult::kNoRow:
                return kCrlCacheNoRow;
            case FetchResult::kError:
                break;
        }
        return kCrlCacheStatementFailed;
    });
}

Status CrlCacheInsert(const std::string &url, const std::string &text) {
    return RunOnNewConnection([&](Statement &stmt) {
        return stmt.Exec("insert into CrlTbl(CrlUrl,CrlPem) values(?,?)",
                         {SqlValue::Text(url), SqlValue::Text(text)}, kCrlCacheStatementFailed);
    });
}

Status CrlCacheUpdate(const std::string &url, const std::string &text) {
    return RunOnNewConnection([&](Statement &stmt) {
        return stmt.Exec("update CrlTbl set CrlPem=? where CrlUrl=?",
                         {SqlValue::Text(text), SqlValue::Text(url)}, kCrlCacheStatementFailed);
    });
}

Status CrlCacheList(std::vector<CrlCacheRow> *rows) {
    rows->clear();
    return RunOnNewConnection([&](Statement &stmt) -> Status {
        if (!stmt.Run("select CrlUrl,CrlPem from CrlTbl order by CrlUrl")) {
            return kCrlCacheStatementFailed;
        }
        for (;;) {
            switch (stmt.Fetch()) {
                case FetchResult::kNoRow:
                    return Status::Ok();
                case FetchResult::kError:
                    return kCrlCacheStatementFailed;
                case FetchResult::kRow:
                    break;
            }
            CrlCacheRow row;
            ReadLongText(stmt.handle(), 1, kCrlMaxText, &row.url);
            ReadLongText(stmt.handle(), 2, kCrlMaxText, &row.text);
            rows->push_back(std::move(row));
        }
    });
}

Status CrlCacheClear(const std::string &url, int *removed) {
    *removed = 0;
    return RunOnNewConnection([&](Statement &stmt) -> Status {
        bool ran = url.empty() ? stmt.Run("delete from CrlTbl")
                               : stmt.Run("delete from CrlTbl where CrlUrl=?",
                                          {SqlValue::Text(url)});
        if (!ran) return kCrlCacheStatementFailed;
        SQLLEN count = 0;
        if (SQLRowCount(stmt.handle(), &count) == SQL_SUCCESS && count > 0) {
            *removed = static_cast<int>(count);
        }
        return Status::Ok();
    });
}

Status CrlIssuerTexts(std::vector<std::string> *texts) {
    texts->clear();
    static const char *const kQueries[] = {
        "select PemCert from CertPTb",
        "select PEM from CertTbl where CertType=0",
    };
    for (const char *sql : kQueries) {
        Status done = RunOnNewConnection([&](Statement &stmt) -> Status {
            if (!stmt.Run(sql)) return kCrlCacheStatementFailed;
            FetchResult fetched;
            while ((fetched = stmt.Fetch()) == FetchResult::kRow) {
                std::string text;
                if (ReadLongText(stmt.handle(), 1, kCrlMaxText, &text) && !text.empty()) {
                    texts->push_back(std::move(text));
                }
            }
            return fetched == FetchResult::kNoRow ? Status::Ok() : kCrlCacheStatementFailed;
        });
        QNT_RETURN_IF_ERROR(done);
    }
    return Status::Ok();
}

}  // namespace qnt
