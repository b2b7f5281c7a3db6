// list_rows.cpp - the rows of a certificate list file (contracts in
// list_rows.h).
#include "store/list_rows.h"

#include "store/db.h"

namespace qnt {
namespace {

constexpr const char *kListRowsSql =
    "select c.CertType,c.UniqueID,c.UserName,c.Email,c.PEM,c.SKID,"
    "k.SKID,k.Pem,k.StoreMedium,k.StorePath "
    "from CertTbl c left join SKTbl k on k.SKID=c.SKID order by c.CertID";
constexpr const char *kCountSql = "select count(*) from CertTbl";
constexpr const char *kMarkCompanionSql = "update CertTbl set CertType=5 where CertID=?";
constexpr const char *kLinkCompanionSql = "update CertTbl set RootCertID=? where CertID=?";

// ReadListRow reads the current row of |stmt|; each text one character
// past its width, so the caller sees what does not fit.
ListRow ReadListRow(Statement &stmt, const ListRowWidths &w) {
    ListRow row;
    row.certType = stmt.ReadInt(1);
    // Each text is read one character past its width, so with a width of 64 a value of 65
    // characters comes back whole enough to show that it does not fit.
    row.uniqueId = stmt.ReadString(2, w.uniqueId + 1);
    row.userName = stmt.ReadString(3, w.userName + 1);
    row.email = stmt.ReadString(4, w.email + 1);
    row.pem = stmt.ReadString(5, w.pem + 1);
    row.skid = stmt.ReadInt(6);
    // Any key row whose SKID reads as 0 also counts as not found, because only a nonzero value
    // sets keyFound.
    row.keyFound = stmt.ReadInt(7) != 0;  // SQL NULL when the join found no key row
    row.keyPem = stmt.ReadString(8, w.keyPem + 1);
    row.keyMedium = stmt.ReadInt(9);
    row.keyPath = stmt.ReadString(10, w.keyPath + 1);
    return row;
}

}  // namespace

Status ForEachListRow(const ListRowWidths &widths,
                      const std::function<Status(const ListRow &)> &each) {
    Connection conn;
    // A connection that cannot be made is reported as QNT_E_DATABASE before any statement runs.
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    Statement stmt(conn.dbc());
    if (!stmt.Run(kListRowsSql)) return kStatusDatabase;
    for (;;) {
        switch (stmt.Fetch()) {
            case FetchResult::kNoRow:
                return Status::Ok();
            case FetchResult::kError:
                return kStatusDatabase;
            case FetchResult::kRow:
                // When |each| returns a status other than Ok, the walk stops and that status is
                // returned unchanged, so no later rows are fetched.
                QNT_RETURN_IF_ERROR(each(ReadListRow(stmt, widths)));
                break;
        }
    }
}

Status CountListRows(std::int32_t *count) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    Statement stmt(conn.dbc());
    // An empty result and a failing statement both give kStatusDatabase, and |*count| is written
    // only when a row comes back.
    return stmt.ReadOneRow(
        kCountSql, {}, [&](Statement &s) { *count = s.ReadInt(1); }, kStatusDatabase,
        kStatusDatabase);
}

Status MarkCompanionType(SQLHDBC dbc, std::int32_t certId) {
    // This runs on the caller's connection with no commit here, so the update joins whatever
    // transaction the caller holds.
    return Statement(dbc).Exec(kMarkCompanionSql, {SqlValue::Int(certId)});
}

Status LinkCompanion(SQLHDBC dbc, std::int32_t certId, std::int32_t companionId) {
    // The companion id binds to the first placeholder (RootCertID) and |certId| binds to the
    // second (the row to change).
    return Statement(dbc).Exec(kLinkCompanionSql,
                               {SqlValue::Int(companionId), SqlValue::Int(certId)});
}

}  // namespace qnt
