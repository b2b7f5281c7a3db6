// tempkeys.cpp - the statements of TempKeyTbl.
#include "store/tempkeys.h"

#include <string_view>

#include "store/db.h"

namespace qnt {
namespace {

// Taking the table before the look-up (see LockTempKeys).
constexpr const char *kLockPostgresSql = "LOCK TABLE TempKeyTbl IN SHARE ROW EXCLUSIVE MODE";
constexpr const char *kLockSqliteSql = "update TempKeyTbl set EnvSn=EnvSn where 1=0";

// LockTempKeys makes the transaction on |dbc| the only writer of pending
// keys until it ends, so two programs filing the same serial cannot both
// find it missing and both insert it. PostgreSQL: a table lock that
// writers take in turn and readers pass. SQLite: a write that changes
// nothing takes the database's write lock now, before the look-up.
Status LockTempKeys(SQLHDBC dbc) {
    Statement stmt(dbc);
    // A driver that does not say which database it reaches is taken for SQLite.
    const Result<bool> postgres = DbReachesPostgres(dbc);
    return stmt.Exec(postgres.ok() && postgres.value() ? kLockPostgresSql : kLockSqliteSql);
}

// SerialFiled tells whether a row under |envSn| exists.
Result<bool> SerialFiled(SQLHDBC dbc, std::string_view envSn) {
    Statement stmt(dbc);
    switch (stmt.QueryRow("select ID from TempKeyTbl where EnvSn=?", {SqlValue::Text(envSn)})) {
        case FetchResult::kRow:
            return true;
        case FetchResult::kNoRow:
            return false;
        case FetchResult::kError:
            break;
    }
    return kStatusDatabase;
}

Status PutOn(SQLHDBC dbc, std::string_view envSn, std::string_view text) {
    QNT_RETURN_IF_ERROR(LockTempKeys(dbc));
    QNT_ASSIGN_OR_RETURN(bool filed, SerialFiled(dbc, envSn));
    Statement stmt(dbc);
    if (filed)
        return stmt.Exec("update TempKeyTbl set PEMCryptedKey=? where EnvSn=?",
                         {SqlValue::Text(text), SqlValue::Text(envSn)});
    return stmt.Exec("insert into TempKeyTbl(EnvSn,PEMCryptedKey) values(?,?)",
                     {SqlValue::Text(envSn), SqlValue::Text(text)});
}

}  // namespace

Status TempKeyPut(std::string_view envSn, std::string_view text) {
    return RunWriteTransaction([&](SQLHDBC dbc) { return PutOn(dbc, envSn, text); });
}

Status TempKeyGet(std::string_view envSn, PendingKey *key) {
    Connection conn;
    if (!conn.Connect().ok()) return kStatusDatabase;
    Statement stmt(conn.dbc());
    return stmt.ReadOneRow(
        "select ID, PEMCryptedKey from TempKeyTbl where EnvSn=?", {SqlValue::Text(envSn)},
        [&](Statement &row) {
            key->id = row.ReadInt(1);
            key->text = row.ReadSecret(2, kTempKeyTextMax);
        },
        Status::Code(QNT_E_END_OF_LIST), kStatusDatabase);
}

Status TempKeyDelete(std::int32_t id) {
    return ExecOnNewConnection("delete from TempKeyTbl where ID=?", {SqlValue::Int(id)});
}

}  // namespace qnt
