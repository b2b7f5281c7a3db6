// usercerts.cpp - the user certificate exports: enumeration of CertTbl with
// issuer chains, and the single-row lookups and updates by identifier.
//
// Identifiers that arrive as decimal text are bound as integers; a text
// that is not a decimal number fails the statement (QNT_E_DATABASE) and
// never reaches the database.
#include "store/usercerts.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "store/db.h"

namespace qnt {

namespace {

// The enumeration hands out CertTbl keys with this offset.
constexpr int kCertIdOffset = 10000;
constexpr int32_t kCertTypeEncryption = 5;

// Largest values the columns hold.
constexpr std::size_t kViaNameMax = 64;
constexpr std::size_t kStatusMax = 12;

// Buffer sizes of QNT_GetUserCertificate.
constexpr std::size_t kLookupUserNameSize = 20;
constexpr std::size_t kLookupStatusSize = 12;
constexpr std::size_t kLookupUniqueIdSize = 32;
constexpr std::size_t kLookupViaNameSize = 64;
// Status buffer of QNT_GetCertStatus.
constexpr std::size_t kCertStatusSize = 9;

// CopyText copies |text| into |out| of |size| bytes, cut and terminated.
void CopyText(const std::string &text, char *out, std::size_t size) {
    if (size == 0) return;
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Chain is what a walk has read: the ids visited and the names of the rows
// found, each list bounded by QNT_CHAIN_MAX.
struct Chain {
    std::vector<int32_t> ids;
    std::vector<std::string> names;
};

// WriteChain renders |chain| into the caller's buffers.
void WriteChain(const Chain &chain, char *chainIds, char *chainNames, int *chainCount) {
    std::size_t pos = 0;
    for (int32_t id : chain.ids) {
        char padded[QNT_CHAIN_ID_SIZE + 1];
        if (!PadChainId(id, padded)) break;
        std::memcpy(chainIds + pos, padded, QNT_CHAIN_ID_SIZE);
        pos += QNT_CHAIN_ID_SIZE;
    }
    chainIds[pos] = '\0';
    for (std::size_t i = 0; i < chain.names.size(); ++i) {
        CopyText(chain.names[i], chainNames + i * QNT_CHAIN_NAME_SLOT, kChainNameRead);
    }
    *chainCount = static_cast<int>(chain.names.size());
}

// ReadChain walks CertPTb upwards from |start| into |chain|. Returns 0 or
// QNT_E_DATABASE; |chain| keeps what was read either way.
int ReadChain(int32_t start, Chain *chain) {
    chain->ids.push_back(start);
    std::set<int32_t> visited{start};
    Connection conn;
    conn.Open();  // a failed connection shows as a failed statement below
    int32_t current = start;
    for (;;) {
        Statement stmt(conn.dbc());
        if (!stmt.Run("select ParentID,CertCommonName from CertPTb where ID=? ",
                      {SqlValue::Int(current)})) {
            return QNT_E_DATABASE;
        }
        int32_t parent = 0;
        if (stmt.Fetch() == FetchResult::kRow) {
            parent = stmt.ReadInt(1);
            chain->names.push_back(stmt.ReadString(2, kChainNameRead - 1));
        }
        if (parent == 0) return QNT_OK;
        // Stop on a cycle, at the size of the caller's buffers, or at an id
        // that cannot be written in 8 digits.
        if (chain->ids.size() >= QNT_CHAIN_MAX) return QNT_OK;
        if (visited.count(parent) != 0) return QNT_OK;
        char padded[QNT_CHAIN_ID_SIZE + 1];
        if (!PadChainId(parent, padded)) return QNT_OK;
        chain->ids.push_back(parent);
        visited.insert(parent);
        current = parent;
    }
}

// FillUserCertChain sets the chain outputs of one enumerated row.
void FillUserCertChain(int32_t parentCertId, char *chainIds, char *chainNames, int *chainCount) {
    if (parentCertId == 0) {
        std::strcpy(chainIds, "0");
        *chainCount = 1;
        return;
    }
    char start[16];
    std::snprintf(start, sizeof(start), "%i", parentCertId);
    if (WalkIssuerChain(start, chainIds, chainNames, chainCount) == QNT_E_PARAM) {
        // An id the list cannot hold: report an empty chain.
        chainIds[0] = '\0';
        *chainCount = 0;
    }
}

// RunQuery runs |sql| with |params| on |stmt|. Returns QNT_OK, or
// QNT_E_DATABASE when there is no statement handle or the statement fails.
int RunQuery(Statement &stmt, const char *sql, std::vector<SqlValue> params) {
    if (!stmt.allocated()) return QNT_E_DATABASE;
    return stmt.Run(sql, std::move(params)) ? QNT_OK : QNT_E_DATABASE;
}

// GetSingleText runs |sql| with the id text |id| and copies column 1 into
// |out| of |size| bytes. No row: |out| empty and QNT_SQL_NO_DATA.
int GetSingleText(const char *sql, const char *id, char *out, std::size_t size) {
    out[0] = '\0';
    Connection conn;
    conn.Open();
    Statement stmt(conn.dbc());
    int rc = RunQuery(stmt, sql, {SqlValue::IdText(id)});
    if (rc != QNT_OK) return rc;
    switch (stmt.Fetch()) {
        case FetchResult::kRow:
            stmt.ReadText(1, out, size);
            return QNT_OK;
        case FetchResult::kNoRow:
            return QNT_SQL_NO_DATA;
        case FetchResult::kError:
            break;
    }
    return QNT_E_DATABASE;
}

}  // namespace

bool PadChainId(int32_t id, char out[QNT_CHAIN_ID_SIZE + 1]) {
    if (id < 0 || id > 99999999) return false;
    std::snprintf(out, QNT_CHAIN_ID_SIZE + 1, "%08d", static_cast<int>(id));
    return true;
}

int WalkIssuerChain(const char *startId, char *chainIds, char *chainNames, int *chainCount) {
    if (startId == nullptr || chainIds == nullptr || chainNames == nullptr ||
        chainCount == nullptr) {
        return QNT_E_PARAM;
    }
    chainIds[0] = '\0';
    *chainCount = 0;
    int32_t start = 0;
    if (!ParseDecimalId(startId, &start)) return QNT_E_DATABASE;
    char padded[QNT_CHAIN_ID_SIZE + 1];
    if (!PadChainId(start, padded)) return QNT_E_PARAM;
    Chain chain;
    int rc = ReadChain(start, &chain);
    WriteChain(chain, chainIds, chainNames, chainCount);
    return rc;
}

int GetKeyRecordBySkid(int skid, char *keyPem, int *keyPemLength, int *storeMedium,
                       char *storePath) {
    if (keyPem == nullptr || keyPemLength == nullptr || storeMedium == nullptr ||
        storePath == nullptr) {
        return QNT_E_PARAM;
    }
    keyPem[0] = '\0';
    storePath[0] = '\0';
    *keyPemLength = 0;
    *storeMedium = 0;
    Connection conn;
    if (conn.Open() != kDbOk) return -4;
    Statement stmt(conn.dbc());
    if (!stmt.allocated()) return -4;
    if (!stmt.Run("select Pem,StoreMedium,StorePath from SKTbl where SKID=?",
                  {SqlValue::Int(skid)})) {
        return -2;
    }
    if (stmt.Fetch() != FetchResult::kRow) return -1;
    stmt.ReadText(1, keyPem, QNT_KEY_PEM_SIZE, keyPemLength);
    *storeMedium = stmt.ReadInt(2);
    stmt.ReadText(3, storePath, QNT_STORE_PATH_SIZE);
    return 0;
}

Status CertStatusSet(const char *id, int kind, const char *checkClass, const char *status) {
    if (id == nullptr || checkClass == nullptr || status == nullptr ||
        (kind != 0 && kind != 1) || std::strlen(status) > kStatusMax) {
        return kStatusParam;
    }
    const char *sql = kind == 0
        ? "update CertTbl set CertCheckClass=? , Status=? where CertID= ?"
        : "update CertPTb set CertCheckClass=? , Status=? where ID= ?";
    Connection conn;
    conn.Open();
    Statement stmt(conn.dbc());
    return Status::Code(RunQuery(stmt, sql,
                                 {SqlValue::IdText(checkClass), SqlValue::Text(status),
                                  SqlValue::IdText(id)}));
}

Status CertStatusGet(int id, int kind, int *checkClass, char *status) {
    if (checkClass == nullptr || status == nullptr || (kind != 0 && kind != 1)) {
        return kStatusParam;
    }
    const char *sql = kind == 0 ? "select CertCheckClass, Status from CertTbl where CertID= ?"
                                : "select CertCheckClass, Status from CertPTb where ID= ?";
    Connection conn;
    conn.Open();
    Statement stmt(conn.dbc());
    int rc = RunQuery(stmt, sql, {SqlValue::Int(id)});
    if (rc != QNT_OK) return Status::Code(rc);
    switch (stmt.Fetch()) {
        case FetchResult::kRow:
            *checkClass = stmt.ReadInt(1);
            stmt.ReadText(2, status, kCertStatusSize);
            return Status::Ok();
        case FetchResult::kNoRow:
            return Status::Code(QNT_E_CERT_NOT_FOUND);
        case FetchResult::kError:
            break;
    }
    return kStatusDatabase;
}

}  // namespace qnt

using qnt::Connection;
using qnt::FetchResult;
using qnt::SqlValue;
using qnt::Statement;

extern "C" {

QNT_EXPORT int QNT_InitialDataBase(DbHandle *handle) {
    if (handle == nullptr) return QNT_E_PARAM;
    *handle = DbHandle{};
    if (qnt::DbConnectWithStatement(handle) != qnt::kDbOk) return QNT_E_DATABASE;
    SQLHSTMT stmt = static_cast<SQLHSTMT>(handle->stmt);
    SQLCHAR sql[] =
        "select CertID,CertType,UserName,ViaName,UniqueID,Status,ParentCertId,PEM from CertTbl";
    SQLRETURN rc = SQLExecDirect(stmt, sql, SQL_NTS);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return QNT_E_DATABASE;
    return QNT_OK;
}

QNT_EXPORT int QNT_GetUserCertificateLists(DbHandle *handle, int *certId, char *userName,
                                           char *viaName, char *uniqueId, char *status,
                                           char *pem, char *chainIds, char *chainNames,
                                           int *chainCount) {
    if (handle == nullptr || handle->stmt == nullptr || certId == nullptr ||
        userName == nullptr || viaName == nullptr || uniqueId == nullptr || status == nullptr ||
        pem == nullptr || chainIds == nullptr || chainNames == nullptr || chainCount == nullptr) {
        return QNT_E_PARAM;
    }
    SQLHSTMT stmt = static_cast<SQLHSTMT>(handle->stmt);
    for (;;) {
        if (qnt::FetchRow(stmt) != FetchResult::kRow) return QNT_E_END_OF_LIST;
        int32_t id = qnt::ReadIntColumn(stmt, 1);
        if (qnt::ReadIntColumn(stmt, 2) == qnt::kCertTypeEncryption) continue;
        qnt::ReadTextColumn(stmt, 3, userName, QNT_NAME_SIZE);
        qnt::ReadTextColumn(stmt, 4, viaName, QNT_NAME_SIZE);
        qnt::ReadTextColumn(stmt, 5, uniqueId, QNT_UNIQUE_ID_SIZE);
        qnt::ReadTextColumn(stmt, 6, status, QNT_STATUS_SIZE);
        int32_t parent = qnt::ReadIntColumn(stmt, 7);
        qnt::ReadTextColumn(stmt, 8, pem, QNT_CERT_PEM_SIZE);
        *certId = id + qnt::kCertIdOffset;
        qnt::FillUserCertChain(parent, chainIds, chainNames, chainCount);
        return QNT_OK;
    }
}

QNT_EXPORT int QNT_CloseDataBase(DbHandle *handle) {
    if (handle == nullptr) return QNT_E_PARAM;
    if (handle->stmt != nullptr) {
        SQLFreeHandle(SQL_HANDLE_STMT, static_cast<SQLHSTMT>(handle->stmt));
        handle->stmt = nullptr;
    }
    return qnt::DbRelease(handle);
}

QNT_EXPORT int QNT_GetUserCertificate(const char *id, int kind, char *userName, char *viaName,
                                      char *uniqueId, char *status, char *pem) {
    if (id == nullptr || userName == nullptr || uniqueId == nullptr || status == nullptr ||
        pem == nullptr || (kind == 0 && viaName == nullptr) || (kind != 0 && kind != 1)) {
        return QNT_E_PARAM;
    }
    const char *sql = kind == 0
        ? "select UserName,PEM,Status,UniqueID,ViaName from CertTbl where CertID=?"
        : "select CertCommonName,PemCert,Status,CertSerialNo from CertPTb where ID=?";
    Connection conn;
    if (conn.Open() != qnt::kDbOk) return QNT_E_DATABASE;
    Statement stmt(conn.dbc());
    int rc = qnt::RunQuery(stmt, sql, {SqlValue::IdText(id)});
    if (rc != QNT_OK) return rc;
    switch (stmt.Fetch()) {
        case FetchResult::kRow:
            break;
        case FetchResult::kNoRow:
            return QNT_E_CERT_NOT_FOUND;
        case FetchResult::kError:
            return QNT_E_DATABASE;
    }
    stmt.ReadText(1, userName, qnt::kLookupUserNameSize);
    stmt.ReadText(2, pem, QNT_CERT_PEM_SIZE);
    stmt.ReadText(3, status, qnt::kLookupStatusSize);
    stmt.ReadText(4, uniqueId, qnt::kLookupUniqueIdSize);
    if (kind == 0) stmt.ReadText(5, viaName, qnt::kLookupViaNameSize);
    return QNT_OK;
}

QNT_EXPORT int QNT_GetCertId(const char *pemText, int kind, int *id, int *parentId) {
    if (pemText == nullptr || id == nullptr || parentId == nullptr || (kind != 0 && kind != 1)) {
        return QNT_E_PARAM;
    }
    *id = 0;
    *parentId = 0;
    const char *sql = kind == 0 ? "select CertID, ParentCertID from CertTbl where PEM=?"
                                : "select ID, ParentID from CertPTb where PemCert=?";
    Connection conn;
    conn.Open();
    Statement stmt(conn.dbc());
    int rc = qnt::RunQuery(stmt, sql, {SqlValue::Text(pemText)});
    if (rc != QNT_OK) return rc;
    if (stmt.Fetch() == FetchResult::kRow) {
        *id = stmt.ReadInt(1);
        *parentId = stmt.ReadInt(2);
    }
    return QNT_OK;
}

QNT_EXPORT int QNT_GetCertById(const char *id, int kind, char *pem) {
    if (id == nullptr || pem == nullptr) return QNT_E_PARAM;
    const char *sql = kind == 0 ? "select PEM from CertTbl where CertID=?"
                                : "select PemCert from CertPTb where ID=?";
    return qnt::GetSingleText(sql, id, pem, QNT_CERT_PEM_SIZE);
}

QNT_EXPORT int QNT_GetCertViaName(const char *id, char *viaName) {
    if (id == nullptr || viaName == nullptr) return QNT_E_PARAM;
    return qnt::GetSingleText("select ViaName from CertTbl where CertID=?", id, viaName,
                              QNT_NAME_SIZE);
}

QNT_EXPORT int QNT_SetCertViaName(const char *id, const char *viaName) {
    if (id == nullptr || viaName == nullptr || std::strlen(viaName) > qnt::kViaNameMax) {
        return QNT_E_PARAM;
    }
    Connection conn;
    conn.Open();
    Statement stmt(conn.dbc());
    return qnt::RunQuery(stmt, "update CertTbl set ViaName=? where CertID=? ",
                         {SqlValue::Text(viaName), SqlValue::IdText(id)});
}

QNT_EXPORT int QNT_SetCertStatus(const char *id, int kind, const char *checkClass,
                                 const char *status) {
    return qnt::CertStatusSet(id, kind, checkClass, status).code();
}

QNT_EXPORT int QNT_GetCertStatus(int id, int kind, int *checkClass, char *status) {
    return qnt::CertStatusGet(id, kind, checkClass, status).code();
}

QNT_EXPORT int QNT_GetPrivateKeyPemByCertId(int certId, int *skid, char *keyPem,
                                            int *storeMedium, char *storePath) {
    if (skid == nullptr || keyPem == nullptr || storeMedium == nullptr || storePath == nullptr) {
        return QNT_E_PARAM;
    }
    keyPem[0] = '\0';
    storePath[0] = '\0';
    Connection conn;
    if (conn.Open() != qnt::kDbOk) return -4;
    int32_t keyId = 0;
    {
        Statement stmt(conn.dbc());
        if (!stmt.allocated()) return -4;
        if (!stmt.Run("select SKID from CertTbl where CertID= ?", {SqlValue::Int(certId)})) {
            return -2;
        }
        if (stmt.Fetch() != FetchResult::kRow) return -1;
        keyId = stmt.ReadInt(1);
        *skid = keyId;
    }
    Statement stmt(conn.dbc());
    if (!stmt.allocated()) return -4;
    if (!stmt.Run("select Pem,StoreMedium,StorePath from SKTbl where SKID=? ",
                  {SqlValue::Int(keyId)})) {
        return -2;
    }
    if (stmt.Fetch() != FetchResult::kRow) return -1;
    stmt.ReadText(1, keyPem, QNT_KEY_PEM_SIZE);
    *storeMedium = stmt.ReadInt(2);
    stmt.ReadText(3, storePath, QNT_STORE_PATH_SIZE);
    return 0;
}

}  // extern "C"
