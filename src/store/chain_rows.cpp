// chain_rows.cpp - finding, inserting and listing chain table rows
// (contract in chain_rows.h).
#include "store/chain_rows.h"

#include <string>
#include <utility>

#include "qnt.h"
#include "store/db.h"

namespace qnt {

namespace {

constexpr const char *kFindByNameSql = "select ID from CertPTb where ParentID=? and CertCommonName=?";
constexpr const char *kFindBySerialSql = "select ID from CertPTb where ParentID=? and CertSerialNo=?";
constexpr const char *kInsertSql =
    "insert into CertPTb(CertCommonName,CertSerialNo,CertCheckClass,Status,PemCert,ParentID) "
    "values(?,?,0,?,?,?)";
constexpr const char *kCandidatesSql =
    "select ID,PemCert from CertPTb where CertCommonName=? order by ID";
// Taking the chain table before the look-ups (see LockChainTable).
constexpr const char *kLockPostgresSql = "LOCK TABLE CertPTb IN SHARE ROW EXCLUSIVE MODE";
constexpr const char *kLockSqliteSql = "update CertPTb set ParentID=ParentID where 1=0";

// LockChainTable makes the transaction on |dbc| the only recorder of
// chains until it ends, so two programs recording the same chain cannot
// both find a level missing and both insert it. PostgreSQL: a table lock
// that recorders take in turn and readers pass. SQLite: a write that
// changes nothing takes the database's write lock now, before the
// look-ups; a transaction that only read first would find its snapshot
// stale at its first insert and have to start again.
Status LockChainTable(SQLHDBC dbc) {
    Statement stmt(dbc);
    // A driver that does not say which database it reaches is taken for SQLite.
    const Result<bool> postgres = DbReachesPostgres(dbc);
    return stmt.Exec(postgres.ok() && postgres.value() ? kLockPostgresSql : kLockSqliteSql);
}

// FindOrInsert gives the ID of |row| under |parentId|, inserting it when
// no row matches.
Result<std::int32_t> FindOrInsert(SQLHDBC dbc, const ChainRow &row, std::int32_t parentId,
                                  ChainKey key) {
    const std::string &text = key == ChainKey::kCommonName ? row.commonName : row.serial;
    QNT_ASSIGN_OR_RETURN(const std::int32_t found, ChainRowFind(dbc, key, text, parentId));
    if (found != 0) return found;
    return ChainRowInsert(dbc, row, parentId);
}

}  // namespace

Result<std::int32_t> ChainRowFind(SQLHDBC dbc, ChainKey key, const std::string &text,
                                  std::int32_t parentId) {
    Statement stmt(dbc);
    std::int32_t id = 0;
    const char *sql = key == ChainKey::kCommonName ? kFindByNameSql : kFindBySerialSql;
    QNT_RETURN_IF_ERROR(stmt.ReadOneRow(
        sql, {SqlValue::Int(parentId), SqlValue::Text(text)},
        [&](Statement &s) { id = s.ReadInt(1); }, Status::Ok(), kStatusDatabase));
    return id;
}

Result<std::int32_t> ChainRowInsert(SQLHDBC dbc, const ChainRow &row, std::int32_t parentId) {
    std::int32_t id = 0;
    if (!InsertReturningKey(dbc, kInsertSql, "ID",
                            {SqlValue::Text(row.commonName), SqlValue::Text(row.serial),
                             SqlValue::Text(row.status), SqlValue::Text(row.pem),
                             SqlValue::Int(parentId)},
                            &id)) {
        return kStatusDatabase;
    }
    return id;
}

Status RecordChain(const std::vector<ChainRow> &rows, std::vector<std::int32_t> *ids) {
    ids->clear();
    std::vector<std::int32_t> recorded;
    QNT_RETURN_IF_ERROR(RunWriteTransaction([&](SQLHDBC dbc) -> Status {
        recorded.clear();  // a try after a lock starts again from the root
        QNT_RETURN_IF_ERROR(LockChainTable(dbc));
        std::int32_t parent = 0;
        for (const ChainRow &row : rows) {
            const ChainKey key = recorded.empty() ? ChainKey::kCommonName : ChainKey::kSerial;
            QNT_ASSIGN_OR_RETURN(parent, FindOrInsert(dbc, row, parent, key));
            recorded.push_back(parent);
        }
        return Status::Ok();
    }));
    *ids = std::move(recorded);
    return Status::Ok();
}

Result<std::vector<ChainCandidate>> ChainCandidatesByName(const std::string &commonName) {
    Connection conn;
    if (!conn.Connect().ok()) return kStatusDatabase;
    Statement stmt(conn.dbc());
    if (!stmt.Run(kCandidatesSql, {SqlValue::Text(commonName)})) return kStatusDatabase;
    std::vector<ChainCandidate> candidates;
    for (;;) {
        switch (stmt.Fetch()) {
            case FetchResult::kRow: {
                ChainCandidate c;
                c.id = stmt.ReadInt(1);
                c.pem = stmt.ReadString(2, QNT_CERT_PEM_SIZE - 1);
                candidates.push_back(std::move(c));
                break;
            }
            case FetchResult::kNoRow:
                return candidates;
            case FetchResult::kError:
                return kStatusDatabase;
        }
    }
}

}  // namespace qnt
