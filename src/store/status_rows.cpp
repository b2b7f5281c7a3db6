// status_rows.cpp - statements of the status refresh and of the
// verification settings (contract in status_rows.h).
//
// The single-row reads go through Statement::ReadOneRow; the writes are one
// statement each on a connection borrowed for the call.
#include "store/status_rows.h"

#include <string>
#include <utility>
#include <vector>

#include "qnt.h"
#include "store/db.h"

namespace qnt {
namespace {

// Longest stored status text the refresh looks at.
constexpr std::size_t kStatusTextMax = 8;

// ReadRow runs one single-row select on a borrowed connection.
template <typename Reader>
Status ReadRow(const char *sql, std::vector<SqlValue> params, Reader read, Status noRow) {
    Connection conn;
    static_cast<void>(conn.Connect());  // a failed connection fails the statement
    Statement stmt(conn.dbc());
    // ReadOneRow returns |noRow| when the select yields no row and kStatusDatabase for any
    // failure, including one left by the failed connection; |read| runs only on a fetched row.
    return stmt.ReadOneRow(sql, std::move(params), read, noRow, kStatusDatabase);
}

}  // namespace

Status CheckMaskSet(int certType, const std::string &uniqueId, std::int32_t mode) {
    // The values are bound in the order of the ? marks: mode, then certType, then uniqueId.
    return ExecOnNewConnection(
        "update CertTbl set CertCheckClass=? where CertType=? AND UniqueID=?",
        {SqlValue::Int(mode), SqlValue::Int(certType), SqlValue::Text(uniqueId)});
}

Status CheckMaskGet(int certType, const std::string &uniqueId, std::int32_t *mode, Status noRow) {
    // |noRow| comes from the caller, so each caller picks the code for an unknown certificate.
    return ReadRow("select CertCheckClass from CertTbl where CertType=? AND UniqueID=?",
                   {SqlValue::Int(certType), SqlValue::Text(uniqueId)},
                   [&](Statement &row) { *mode = row.ReadInt(1); }, noRow);
}

Status ForeignModeSet(std::int32_t mode) {
    return ExecOnNewConnection("update CertCfg set Mode=? where CertType=?",
                               {SqlValue::Int(mode), SqlValue::Int(kCfgTypeForeign)});
}

Status ForeignModeGet(std::int32_t *mode) {
    // A missing CertCfg row gives kStatusDatabase, the same code as a failed statement.
    return ReadRow("select Mode from CertCfg where CertType=?", {SqlValue::Int(kCfgTypeForeign)},
                   [&](Statement &row) { *mode = row.ReadInt(1); }, kStatusDatabase);
}

Status StatusSubjectGet(std::int32_t id, int kind, StatusSubject *subject) {
    // kind 0 selects CertTbl and any other value selects CertPTb. The columns have different names
    // but come in the same order, so one reader serves both tables.
    const char *sql = kind == 0 ? "select PEM, ParentCertID, Status from CertTbl where CertID=?"
                                : "select PemCert, ParentID, Status from CertPTb where ID=?";
    return ReadRow(
        sql, {SqlValue::Int(id)},
        [&](Statement &row) {
            // The PEM is read up to one character less than QNT_CERT_PEM_SIZE, and the status text
            // up to kStatusTextMax (8).
            subject->pem = row.ReadString(1, QNT_CERT_PEM_SIZE - 1);
            subject->parentId = row.ReadInt(2);
            subject->status = row.ReadString(3, kStatusTextMax);
        },
        Status::Code(QNT_E_CERT_NOT_FOUND));
}

Status StatusSubjectWrite(std::int32_t id, int kind, const std::string &status, std::int32_t mode) {
    // The same kind rule as in StatusSubjectGet picks the table. Status and mode are written in
    // one statement, so both change together.
    const char *sql = kind == 0 ? "update CertTbl set Status=?, CertCheckClass=? where CertID=?"
                                : "update CertPTb set Status=?, CertCheckClass=? where ID=?";
    return ExecOnNewConnection(sql,
                               {SqlValue::Text(status), SqlValue::Int(mode), SqlValue::Int(id)});
}

Status TypedCertPem(int certType, const std::string &uniqueId, std::string *pem) {
    return ReadRow("select PEM from CertTbl where CertType=? AND UniqueID=?",
                   {SqlValue::Int(certType), SqlValue::Text(uniqueId)},
                   [&](Statement &row) { *pem = row.ReadString(1, QNT_CERT_PEM_SIZE - 1); },
                   Status::Code(QNT_E_CERT_NOT_FOUND));
}

Status TypedStatusWrite(int certType, const std::string &uniqueId, int code) {
    // The code is stored as its decimal text, for example 3 as "3", because StatusSubjectGet reads
    // the Status column back as text.
    return ExecOnNewConnection("update CertTbl set Status=? where CertType=? AND UniqueID=?",
                               {SqlValue::Text(std::to_string(code)), SqlValue::Int(certType),
                                SqlValue::Text(uniqueId)});
}

}  // namespace qnt
