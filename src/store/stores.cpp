// stores.cpp - the root, self and else certificate stores: three views of
// CertTbl by certificate kind (CertType 0, 1 and 2), addressed by UniqueID.
//
// Each store has an enumeration over a caller-owned DbHandle (initial, get,
// close), single lookups, a count and a deletion; the root and else stores
// also take new certificates. The families are built alike but keep their
// own buffer sizes and result rules, which callers rely on:
//
//   - the enumerations end with QNT_E_END_OF_LIST; the self and root close
//     calls return the release result (0 or -1), the else close call
//     QNT_E_DATABASE when a handle cannot be freed;
//   - the lookups report a missing row as QNT_E_CERT_NOT_FOUND, except
//     QNT_GetRootCert, which reports it as QNT_E_DATABASE;
//   - QNT_DeleteSelfCertificate reports -4 when it cannot get a statement
//     handle for the key lookup, and goes on.
//
// Every UniqueID reaches the database as a bound parameter, so a quote in
// it is stored and matched like any other character.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "qnt.h"
#include "store/db.h"

namespace qnt {
namespace {

// Caller buffer sizes of one enumeration family.
struct ListSizes {
    std::size_t uniqueId, userName, email, status, pem;
};
constexpr ListSizes kSelfList{64, 64, 80, 8, QNT_STORE_PEM_SIZE};
constexpr ListSizes kRootList{20, 20, 50, 5, QNT_STORE_PEM_SIZE};
constexpr ListSizes kElseList{50, 50, 80, 8, QNT_STORE_PEM_SIZE};

// Caller buffer sizes of the single lookups.
struct LookupSizes {
    std::size_t userName, email, status, pem;
};
constexpr LookupSizes kSelfRootLookup{20, 50, 5, QNT_STORE_PEM_SIZE};
constexpr LookupSizes kElseLookup{50, 80, 8, QNT_STORE_PEM_SIZE};

// Item buffers of QNT_AddElseCertificate: serial number text (item 2),
// subject common name (item 17), e-mail (item 19).
constexpr std::uint32_t kElseUniqueIdItemSize = 50;
constexpr std::uint32_t kElseUserNameItemSize = 50;
constexpr std::uint32_t kElseEmailItemSize = 80;
constexpr std::uint16_t kItemSerialText = 2;
constexpr std::uint16_t kItemSubjectCommonName = 17;
constexpr std::uint16_t kItemEmail = 19;

// A root's UniqueID is its subject common name, cut to what the root
// enumeration's 20-byte buffer can deliver, so the identifier a caller
// lists can be handed back to the lookups and the deletion.
constexpr std::size_t kRootUniqueIdMax = kRootList.uniqueId - 1;
// Subject field of the certificate record holding the common name.
constexpr std::size_t kRecordCommonName = 3;

// Longest one-line base64 text whose DER can fit QNT_CERT_DER_MAX bytes.
constexpr std::size_t kCertPemMax = 4 * ((QNT_CERT_DER_MAX + 2) / 3);

// The enumeration statements; no caller value in them.
constexpr const char *kSelfListSql =
    "select UniqueID,UserName,EMail,Status,PEM from CertTbl where CertType=1";
constexpr const char *kRootListSql =
    "select UniqueID,UserName,EMail,Status,PEM from CertTbl where CertType=0";
constexpr const char *kElseListSql =
    "select UniqueID,UserName,EMail,Status,PEM from CertTbl where CertType=2";

// ClearTexts empties each non-null caller buffer.
void ClearTexts(std::initializer_list<char *> buffers) {
    for (char *b : buffers) {
        if (b != nullptr) b[0] = '\0';
    }
}

// StartEnumeration connects |handle| with a statement handle and runs
// |sql| on it. Whatever was allocated stays in |handle| for the close
// call. Returns 0, or QNT_E_DATABASE when a step fails; a statement that
// succeeds only with a warning counts as failed, as the families always
// did.
int StartEnumeration(DbHandle *handle, const char *sql) {
    if (handle == nullptr) return QNT_E_PARAM;
    *handle = DbHandle{};
    if (DbConnectWithStatement(handle) != kDbOk) return QNT_E_DATABASE;
    SQLCHAR *text = reinterpret_cast<SQLCHAR *>(const_cast<char *>(sql));
    if (SQLExecDirect(static_cast<SQLHSTMT>(handle->stmt), text, SQL_NTS) != SQL_SUCCESS) {
        return QNT_E_DATABASE;
    }
    return QNT_OK;
}

// NextListing fetches the next row of the enumeration in |handle| into the
// caller's buffers of |sizes|. Returns 0, QNT_E_END_OF_LIST when no row
// follows, QNT_E_PARAM for a null pointer or a handle without a query.
int NextListing(DbHandle *handle, const ListSizes &sizes, char *uniqueId, char *userName,
                char *email, char *status, char *pem) {
    if (handle == nullptr || handle->stmt == nullptr || uniqueId == nullptr ||
        userName == nullptr || email == nullptr || status == nullptr || pem == nullptr) {
        return QNT_E_PARAM;
    }
    SQLHSTMT stmt = static_cast<SQLHSTMT>(handle->stmt);
    if (FetchRow(stmt) != FetchResult::kRow) return QNT_E_END_OF_LIST;
    ReadTextColumn(stmt, 1, uniqueId, sizes.uniqueId);
    ReadTextColumn(stmt, 2, userName, sizes.userName);
    ReadTextColumn(stmt, 3, email, sizes.email);
    ReadTextColumn(stmt, 4, status, sizes.status);
    ReadTextColumn(stmt, 5, pem, sizes.pem);
    return QNT_OK;
}

// DropStatement frees the statement handle of |handle| if there is one.
// Returns false when freeing fails.
bool DropStatement(DbHandle *handle) {
    if (handle->stmt == nullptr) return true;
    SQLRETURN rc = SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(handle->stmt));
    handle->stmt = nullptr;
    return SQL_SUCCEEDED(rc);
}

// CloseSelfOrRoot ends a self or root enumeration: the statement is
// dropped, then the connection released. Returns the release result, 0 or
// -1.
int CloseSelfOrRoot(DbHandle *handle) {
    if (handle == nullptr) return QNT_E_PARAM;
    DropStatement(handle);
    return DbRelease(handle);
}

// FreeOwned frees handle |*field| of |type| and zeroes the field. A
// missing handle counts as a failed free: there was nothing to close.
bool FreeOwned(SQLSMALLINT type, void **field) {
    if (*field == nullptr) return false;
    SQLRETURN rc = SQLFreeHandle(type, static_cast<SQLHANDLE>(*field));
    *field = nullptr;
    return SQL_SUCCEEDED(rc);
}

// CloseElse ends an else enumeration: frees the statement, disconnects,
// frees the connection and the environment, trying every step. Returns
// QNT_E_DATABASE when any handle could not be freed (or was never
// allocated), else 0.
int CloseElse(DbHandle *handle) {
    if (handle == nullptr) return QNT_E_PARAM;
    bool ok = FreeOwned(SQL_HANDLE_STMT, &handle->stmt);
    if (handle->dbc != nullptr) SQLDisconnect(static_cast<SQLHDBC>(handle->dbc));
    ok = FreeOwned(SQL_HANDLE_DBC, &handle->dbc) && ok;
    ok = FreeOwned(SQL_HANDLE_ENV, &handle->env) && ok;
    return ok ? QNT_OK : QNT_E_DATABASE;
}

// LookupByUniqueId runs |sql| (one ? for the UniqueID) and copies UserName,
// EMail, Status and PEM of the first row into the caller's buffers of
// |sizes|. The buffers are emptied first. Returns 0,
// QNT_E_CERT_NOT_FOUND when no row matches, QNT_E_DATABASE when the
// database cannot be reached or the statement fails.
int LookupByUniqueId(const char *sql, const LookupSizes &sizes, const char *uniqueId,
                     char *userName, char *email, char *status, char *pem) {
    if (uniqueId == nullptr || userName == nullptr || email == nullptr || status == nullptr ||
        pem == nullptr) {
        return QNT_E_PARAM;
    }
    ClearTexts({userName, email, status, pem});
    Connection conn;
    if (conn.Open() != kDbOk) return QNT_E_DATABASE;
    Statement stmt(conn.dbc());
    if (!stmt.Run(sql, {SqlValue::Text(uniqueId)})) return QNT_E_DATABASE;
    switch (stmt.Fetch()) {
        case FetchResult::kRow:
            break;
        case FetchResult::kNoRow:
            return QNT_E_CERT_NOT_FOUND;
        case FetchResult::kError:
            return QNT_E_DATABASE;
    }
    stmt.ReadText(1, userName, sizes.userName);
    stmt.ReadText(2, email, sizes.email);
    stmt.ReadText(3, status, sizes.status);
    stmt.ReadText(4, pem, sizes.pem);
    return QNT_OK;
}

// CountRows runs a "select count(*)" statement. Returns the count, or
// QNT_E_DATABASE when any step fails or no row comes back.
int CountRows(const char *sql) {
    Connection conn;
    if (conn.Open() != kDbOk) return QNT_E_DATABASE;
    Statement stmt(conn.dbc());
    if (!stmt.Run(sql)) return QNT_E_DATABASE;
    if (stmt.Fetch() != FetchResult::kRow) return QNT_E_DATABASE;
    return stmt.ReadInt(1);
}

// RunDelete runs one delete statement with the UniqueID bound. Returns 0
// or QNT_E_DATABASE.
int RunDelete(const char *sql, const char *uniqueId, bool requireConnection) {
    if (uniqueId == nullptr) return QNT_E_PARAM;
    Connection conn;
    if (conn.Open() != kDbOk && requireConnection) return QNT_E_DATABASE;
    Statement stmt(conn.dbc());
    if (!stmt.Run(sql, {SqlValue::Text(uniqueId)})) return QNT_E_DATABASE;
    return QNT_OK;
}

// SelfKeyIds reads the SKID of every self certificate with |uniqueId|
// (-1, "no key", left out) into |skids|. Returns 0, -4 when no statement
// handle can be had, QNT_E_DATABASE when the statement fails.
int SelfKeyIds(SQLHDBC dbc, const char *uniqueId, std::vector<int32_t> *skids) {
    Statement stmt(dbc);
    if (!stmt.allocated()) return -4;
    if (!stmt.Run("SELECT SKID from CertTbl where CertType=1 AND UniqueID=?",
                  {SqlValue::Text(uniqueId)})) {
        return QNT_E_DATABASE;
    }
    while (stmt.Fetch() == FetchResult::kRow) {
        int32_t skid = stmt.ReadInt(1);
        if (skid != -1) skids->push_back(skid);
    }
    return QNT_OK;
}

// DecodeOneLinePem turns the caller's one-line base64 into DER of at most
// QNT_CERT_DER_MAX bytes. False when the text is too long or not base64.
bool DecodeOneLinePem(const char *pem, std::vector<unsigned char> *der) {
    std::size_t length = std::strlen(pem);
    if (length > kCertPemMax) return false;
    der->assign(QNT_CERT_DER_MAX, 0);
    std::uint32_t derLength = 0;
    if (!PemDecode(pem, static_cast<std::uint32_t>(length), der->data(), QNT_CERT_DER_MAX,
                   &derLength).ok()) {
        return false;
    }
    der->resize(derLength);
    return true;
}

// ReadItem reads certificate item |item| of |der| into a buffer of
// |capacity| bytes. False when the engine fails or the item does not fit.
bool ReadItem(const std::vector<unsigned char> &der, std::uint16_t item, std::uint32_t capacity,
              std::string *out) {
    std::vector<unsigned char> buf(capacity, 0);
    std::uint16_t length = 0;
    if (!EngineCertItem(der.data(), static_cast<std::uint16_t>(der.size()), item, buf.data(),
                        capacity, &length).ok()) {
        return false;
    }
    out->assign(reinterpret_cast<const char *>(buf.data()), length);
    return true;
}

// ElseIdentity is what an else certificate is stored under.
struct ElseIdentity {
    std::string uniqueId, userName, email;
};

// ReadElseIdentity takes the serial number text, the subject common name
// and the e-mail address from |der|. False when any item cannot be read.
bool ReadElseIdentity(const std::vector<unsigned char> &der, ElseIdentity *id) {
    return ReadItem(der, kItemSerialText, kElseUniqueIdItemSize, &id->uniqueId) &&
           ReadItem(der, kItemSubjectCommonName, kElseUserNameItemSize, &id->userName) &&
           ReadItem(der, kItemEmail, kElseEmailItemSize, &id->email);
}

// RootUniqueId decodes |der| and returns its subject common name cut to
// kRootUniqueIdMax bytes. False when the certificate does not decode.
bool RootUniqueId(const std::vector<unsigned char> &der, std::string *uniqueId) {
    auto record = std::make_unique<CertRecord>();
    if (!EngineDecodeCert(der.data(), static_cast<std::uint16_t>(der.size()), record.get()).ok()) {
        return false;
    }
    const char *cn = record->subject[kRecordCommonName];
    uniqueId->assign(cn, strnlen(cn, kRootUniqueIdMax));
    return true;
}

}  // namespace
}  // namespace qnt

extern "C" {

// ---- enumerations --------------------------------------------------------

QNT_EXPORT int QNT_InitialSelfDataBase(DbHandle *handle) {
    return qnt::StartEnumeration(handle, qnt::kSelfListSql);
}

QNT_EXPORT int QNT_GetSelfCertificateLists(DbHandle *handle, char *uniqueId, char *userName,
                                           char *email, char *status, char *pem) {
    return qnt::NextListing(handle, qnt::kSelfList, uniqueId, userName, email, status, pem);
}

QNT_EXPORT int QNT_CloseSelfDataBase(DbHandle *handle) { return qnt::CloseSelfOrRoot(handle); }

QNT_EXPORT int QNT_InitialRootDataBase(DbHandle *handle) {
    return qnt::StartEnumeration(handle, qnt::kRootListSql);
}

QNT_EXPORT int QNT_GetRootCertificateLists(DbHandle *handle, char *uniqueId, char *userName,
                                           char *email, char *status, char *pem) {
    return qnt::NextListing(handle, qnt::kRootList, uniqueId, userName, email, status, pem);
}

QNT_EXPORT int QNT_CloseRootDataBase(DbHandle *handle) { return qnt::CloseSelfOrRoot(handle); }

QNT_EXPORT int QNT_InitialElseDataBase(DbHandle *handle) {
    return qnt::StartEnumeration(handle, qnt::kElseListSql);
}

QNT_EXPORT int QNT_GetElseCertificateLists(DbHandle *handle, char *uniqueId, char *userName,
                                           char *email, char *status, char *pem) {
    return qnt::NextListing(handle, qnt::kElseList, uniqueId, userName, email, status, pem);
}

QNT_EXPORT int QNT_CloseElseDataBase(DbHandle *handle) { return qnt::CloseElse(handle); }

// ---- single lookups ------------------------------------------------------

QNT_EXPORT int QNT_GetSelfCertificate(const char *uniqueId, char *userName, char *email,
                                      char *status, char *pem) {
    return qnt::LookupByUniqueId(
        "select UserName,EMail,Status,PEM from CertTbl where (CertType=1 AND UniqueID=?)",
        qnt::kSelfRootLookup, uniqueId, userName, email, status, pem);
}

QNT_EXPORT int QNT_GetRootCertificate(const char *uniqueId, char *userName, char *email,
                                      char *status, char *pem) {
    return qnt::LookupByUniqueId(
        "select UserName,EMail,Status,PEM from CertTbl where (CertType=0 AND UniqueID=?)",
        qnt::kSelfRootLookup, uniqueId, userName, email, status, pem);
}

QNT_EXPORT int QNT_GetElseCertificate(const char *uniqueId, char *userName, char *email,
                                      char *status, char *pem) {
    return qnt::LookupByUniqueId(
        "select UserName,EMail,Status,PEM from CertTbl where CertType=2 AND UniqueID=?",
        qnt::kElseLookup, uniqueId, userName, email, status, pem);
}

QNT_EXPORT int QNT_GetRootCert(const char *uniqueId, char *pem, unsigned int *pemLength) {
    if (uniqueId == nullptr || pem == nullptr || pemLength == nullptr) return QNT_E_PARAM;
    pem[0] = '\0';
    *pemLength = 0;
    qnt::Connection conn;
    if (conn.Open() != qnt::kDbOk) return QNT_E_DATABASE;
    qnt::Statement stmt(conn.dbc());
    if (!stmt.Run("select PEM from CertTbl where UniqueID=?", {qnt::SqlValue::Text(uniqueId)})) {
        return QNT_E_DATABASE;
    }
    // A missing row is a failure here, unlike the other lookups.
    if (stmt.Fetch() != qnt::FetchResult::kRow) return QNT_E_DATABASE;
    int length = 0;
    stmt.ReadText(1, pem, QNT_STORE_PEM_SIZE, &length);
    *pemLength = static_cast<unsigned int>(length);
    return QNT_OK;
}

// ---- counts --------------------------------------------------------------

QNT_EXPORT int QNT_GetSelfTotalNumber(void) {
    return qnt::CountRows("select count(*) from CertTbl where CertType=1");
}

QNT_EXPORT int QNT_GetRootTotalNumber(void) {
    return qnt::CountRows("select count(*) from CertTbl where CertType=0");
}

QNT_EXPORT int QNT_GetElseTotalNumber(void) {
    DbHandle handle{};
    if (QNT_InitialElseDataBase(&handle) != QNT_OK) {
        QNT_CloseElseDataBase(&handle);
        return QNT_E_DATABASE;
    }
    char uniqueId[50], userName[50], email[80], status[8];
    std::vector<char> pem(QNT_STORE_PEM_SIZE);
    int count = 0;
    while (QNT_GetElseCertificateLists(&handle, uniqueId, userName, email, status, pem.data()) ==
           QNT_OK) {
        ++count;
    }
    if (QNT_CloseElseDataBase(&handle) != QNT_OK) return QNT_E_DATABASE;
    return count;
}

// ---- deletions -----------------------------------------------------------

QNT_EXPORT int QNT_DeleteRootCertificate(const char *uniqueId) {
    return qnt::RunDelete("delete from CertTbl where CertType=0 AND UniqueID=?", uniqueId, false);
}

QNT_EXPORT int QNT_DeleteElseCertificate(const char *uniqueId) {
    return qnt::RunDelete("delete from CertTbl where CertType=2 AND UniqueID=?", uniqueId, true);
}

QNT_EXPORT int QNT_DeleteSelfCertificate(const char *uniqueId) {
    if (uniqueId == nullptr) return QNT_E_PARAM;
    qnt::Connection conn;
    conn.Open();  // a failed connection shows as failed statements below
    // Each step records its failure and the deletion goes on; the last
    // failure recorded is the result.
    int result = QNT_OK;
    std::vector<int32_t> skids;
    if (int rc = qnt::SelfKeyIds(conn.dbc(), uniqueId, &skids); rc != QNT_OK) result = rc;
    // The key rows go first: every certificate row with this UniqueID takes
    // its key with it, so no key row is left without its certificate.
    for (int32_t skid : skids) {
        qnt::Statement stmt(conn.dbc());
        if (!stmt.Run("delete from SKTbl where SKID=?", {qnt::SqlValue::Int(skid)})) {
            result = QNT_E_DATABASE;
        }
    }
    qnt::Statement stmt(conn.dbc());
    if (!stmt.Run("delete from CertTbl where CertType=1 AND UniqueID=?",
                  {qnt::SqlValue::Text(uniqueId)})) {
        result = QNT_E_DATABASE;
    }
    return result;
}

// ---- insertions ----------------------------------------------------------

QNT_EXPORT int QNT_AddElseCertificate(const char *pem) {
    if (pem == nullptr) return QNT_E_PARAM;
    std::vector<unsigned char> der;
    if (!qnt::DecodeOneLinePem(pem, &der)) return QNT_E_FORMAT;
    qnt::ElseIdentity id;
    if (!qnt::ReadElseIdentity(der, &id)) return QNT_E_FORMAT;
    qnt::Connection conn;
    if (conn.Open() != qnt::kDbOk) return QNT_E_DATABASE;
    qnt::Statement stmt(conn.dbc());
    if (!stmt.Run("insert into CertTbl(CertType,UniqueID,UserName,Email,Status,PEM) "
                  "values(2,?,?,?,?,?)",
                  {qnt::SqlValue::Text(id.uniqueId), qnt::SqlValue::Text(id.userName),
                   qnt::SqlValue::Text(id.email), qnt::SqlValue::Text("0"),
                   qnt::SqlValue::Text(pem)})) {
        return QNT_E_DATABASE;
    }
    return QNT_OK;
}

QNT_EXPORT int QNT_AddRootCert(const char *pem) {
    if (pem == nullptr) return QNT_E_PARAM;
    if (std::strlen(pem) % 4 != 0) return QNT_E_FORMAT;
    std::vector<unsigned char> der;
    if (!qnt::DecodeOneLinePem(pem, &der)) return QNT_E_FORMAT;
    std::string uniqueId;
    if (!qnt::RootUniqueId(der, &uniqueId)) return QNT_E_FORMAT;
    qnt::Connection conn;
    conn.Open();  // a failed connection shows as a failed statement below
    qnt::Statement stmt(conn.dbc());
    if (!stmt.Run("insert into CertTbl(CertType,UniqueID,PEM) values(0,?,?)",
                  {qnt::SqlValue::Text(uniqueId), qnt::SqlValue::Text(pem)})) {
        return QNT_E_DATABASE;
    }
    return QNT_OK;
}

}  // extern "C"
