// usercerts.cpp - the user certificates: enumeration of CertTbl with
// issuer chains, the single-row lookups and updates by identifier, and the
// key row behind a certificate.
//
// Identifiers that arrive as decimal text are bound as integers; a text
// that is not a decimal number fails the statement (QNT_E_DATABASE) and
// never reaches the database.
#include "store/usercerts.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
constexpr std::size_t kStatusMax = 12;

// Buffer sizes of QNT_GetUserCertificate.
constexpr std::size_t kLookupUserNameSize = 20;
constexpr std::size_t kLookupStatusSize = 12;
constexpr std::size_t kLookupUniqueIdSize = 32;
constexpr std::size_t kLookupViaNameSize = 64;
// Status buffer of QNT_GetCertStatus.
constexpr std::size_t kCertStatusSize = 9;

constexpr const char *kUserListSql =
    "select CertID,CertType,UserName,ViaName,UniqueID,Status,ParentCertId,PEM from CertTbl";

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

constexpr const char *kChainRowSql = "select ParentID,CertCommonName from CertPTb where ID=? ";

// ChainRowReader reads one CertPTb row of a chain: its name goes to
// |chain|, its ParentID to |*parent| (0 when the row is missing).
using ChainRowReader = std::function<Status(int32_t id, Chain *chain, int32_t *parent)>;

// ReadChainRow is the ChainRowReader of a lone walk: one statement per row
// on |dbc|.
Status ReadChainRow(SQLHDBC dbc, int32_t id, Chain *chain, int32_t *parent) {
    *parent = 0;
    Statement stmt(dbc);
    return stmt.ReadOneRow(
        kChainRowSql, {SqlValue::Int(id)},
        [&](Statement &row) {
            *parent = row.ReadInt(1);
            chain->names.push_back(row.ReadString(2, kChainNameRead - 1));
        },
        Status::Ok(), kStatusDatabase);
}

// ReadChain walks CertPTb upwards from |start| into |chain|, reading each
// row with |readRow|. Returns Ok or QNT_E_DATABASE; |chain| keeps what was
// read either way.
Status ReadChain(int32_t start, const ChainRowReader &readRow, Chain *chain) {
    chain->ids.push_back(start);
    std::set<int32_t> visited{start};
    for (int32_t current = start;;) {
        int32_t parent = 0;
        QNT_RETURN_IF_ERROR(readRow(current, chain, &parent));
        if (parent == 0) return Status::Ok();
        // Stop on a cycle, at the size of the caller's buffers, or at an id
        // that cannot be written in 8 digits.
        if (chain->ids.size() >= QNT_CHAIN_MAX) return Status::Ok();
        if (visited.count(parent) != 0) return Status::Ok();
        char padded[QNT_CHAIN_ID_SIZE + 1];
        if (!PadChainId(parent, padded)) return Status::Ok();
        chain->ids.push_back(parent);
        visited.insert(parent);
        current = parent;
    }
}

// ChainStatement is the chain row lookup of an enumeration: one statement
// on the enumeration's own connection, prepared once and executed again
// for every row with a new bound id. Both drivers let it run while the
// enumeration's query still has rows to fetch.
class ChainStatement {
 public:
  // The handle is owned by a Statement; it is prepared and bound here once,
  // since Statement::Run prepares anew on every call.
  explicit ChainStatement(SQLHDBC dbc) : owner_(dbc) {
      if (!owner_.allocated()) return;
      SQLCHAR *text = reinterpret_cast<SQLCHAR *>(const_cast<char *>(kChainRowSql));
      ready_ = SQL_SUCCEEDED(SQLPrepare(stmt_, text, SQL_NTS)) &&
               SQL_SUCCEEDED(SQLBindParameter(stmt_, 1, SQL_PARAM_INPUT, SQL_C_SLONG,
                                              SQL_INTEGER, 0, 0, &id_, 0, &indicator_));
  }

  // ReadRow is a ChainRowReader: the same reads as ReadChainRow.
  Status ReadRow(int32_t id, Chain *chain, int32_t *parent) {
      *parent = 0;
      if (!ready_) return kStatusDatabase;
      id_ = id;
      if (!SQL_SUCCEEDED(SQLExecute(stmt_))) return kStatusDatabase;
      FetchResult fetched = FetchRow(stmt_);
      if (fetched == FetchResult::kRow) {
          *parent = ReadIntColumn(stmt_, 1);
          char name[kChainNameRead];
          int length = 0;
          ReadTextColumn(stmt_, 2, name, sizeof(name), &length);
          chain->names.emplace_back(name, static_cast<std::size_t>(length));
      }
      // Close the cursor so the statement can run again.
      SQLFreeStmt(stmt_, SQL_CLOSE);
      return fetched == FetchResult::kError ? kStatusDatabase : Status::Ok();
  }

 private:
  Statement owner_;
  SQLHSTMT stmt_ = owner_.handle();
  SQLINTEGER id_ = 0;
  SQLLEN indicator_ = 0;
  bool ready_ = false;
};

// ListState is what one enumeration keeps beside its DbHandle: the chain
// statement on its connection and every chain it has finished, by the
// parent id it started from, so rows sharing an issuer read it once.
struct ListState {
  void *query = nullptr;  // the enumeration statement this state belongs to
  std::unique_ptr<ChainStatement> chainStmt;
  std::map<int32_t, Chain> chains;
};

// The states of the running enumerations, by the caller's DbHandle. Each
// enumeration is used by one thread at a time; the lock guards the map.
std::mutex g_listMutex;
std::map<const DbHandle *, std::unique_ptr<ListState>> g_lists;

// ListStateOf returns the state of the enumeration running in |handle|,
// starting a fresh one when there is none or the one kept belongs to an
// earlier query in the same handle.
ListState &ListStateOf(DbHandle *handle) {
    std::lock_guard<std::mutex> lock(g_listMutex);
    std::unique_ptr<ListState> &state = g_lists[handle];
    if (state == nullptr || state->query != handle->stmt) {
        state = std::make_unique<ListState>();
        state->query = handle->stmt;
        state->chainStmt = std::make_unique<ChainStatement>(static_cast<SQLHDBC>(handle->dbc));
    }
    return *state;
}

// DropListState frees the state of |handle|, its statement included; the
// connection it was made on must still be open.
void DropListState(const DbHandle *handle) {
    // Declared before the lock, so the statement is freed after unlocking.
    std::unique_ptr<ListState> state;
    std::lock_guard<std::mutex> lock(g_listMutex);
    auto it = g_lists.find(handle);
    if (it == g_lists.end()) return;
    state = std::move(it->second);
    g_lists.erase(it);
}

// EnumerationChain returns the chain that starts at |parent| for the
// enumeration of |state|, read on its connection the first time. A chain
// that could not be read whole is not kept: the next row tries again.
const Chain &EnumerationChain(ListState &state, int32_t parent, Chain *scratch) {
    auto found = state.chains.find(parent);
    if (found != state.chains.end()) return found->second;
    ChainStatement &stmt = *state.chainStmt;
    Status status = ReadChain(
        parent,
        [&](int32_t id, Chain *chain, int32_t *next) { return stmt.ReadRow(id, chain, next); },
        scratch);
    if (!status.ok()) return *scratch;
    return state.chains.emplace(parent, std::move(*scratch)).first->second;
}

// FillUserCertChain sets the chain outputs of one enumerated row. A chain
// that cannot be read whole keeps what was read: the row is delivered.
void FillUserCertChain(ListState &state, int32_t parentCertId, char *chainIds,
                       char *chainNames, int *chainCount) {
    if (parentCertId == 0) {
        std::strcpy(chainIds, "0");
        *chainCount = 1;
        return;
    }
    char padded[QNT_CHAIN_ID_SIZE + 1];
    if (!PadChainId(parentCertId, padded)) {
        // An id the list cannot hold: report an empty chain.
        chainIds[0] = '\0';
        *chainCount = 0;
        return;
    }
    Chain scratch;
    WriteChain(EnumerationChain(state, parentCertId, &scratch), chainIds, chainNames,
               chainCount);
}

// ReadSingleText reads column 1 of the row of |sql| with the identifier
// text |id| into |out| of |size| bytes. No row: |out| empty and
// QNT_SQL_NO_DATA.
Status ReadSingleText(const char *sql, const char *id, char *out, std::size_t size) {
    out[0] = '\0';
    Connection conn;
    static_cast<void>(conn.Connect());  // a failed connection fails the statement
    Statement stmt(conn.dbc());
    return stmt.ReadOneRow(
        sql, {SqlValue::IdText(id)}, [&](Statement &row) { row.ReadText(1, out, size); },
        Status::Code(QNT_SQL_NO_DATA), kStatusDatabase);
}

// ReadKeyRow reads SKTbl row |skid| on |dbc| into the outputs
// (|keyPemLength| may be null).
Status ReadKeyRow(SQLHDBC dbc, int32_t skid, char *keyPem, int *keyPemLength, int *storeMedium,
                  char *storePath) {
    Statement stmt(dbc);
    if (!stmt.allocated()) return kDbNoHandle;
    return stmt.ReadOneRow(
        "select Pem,StoreMedium,StorePath from SKTbl where SKID=?", {SqlValue::Int(skid)},
        [&](Statement &row) {
            row.ReadText(1, keyPem, QNT_KEY_PEM_SIZE, keyPemLength);
            *storeMedium = row.ReadInt(2);
            row.ReadText(3, storePath, QNT_STORE_PATH_SIZE);
        },
        kKeyRecordMissing, kKeyRecordFailed);
}

// ReadKeyId reads the SKID of CertTbl row |certId| on |dbc|.
Status ReadKeyId(SQLHDBC dbc, int certId, int32_t *skid) {
    Statement stmt(dbc);
    if (!stmt.allocated()) return kDbNoHandle;
    return stmt.ReadOneRow(
        "select SKID from CertTbl where CertID= ?", {SqlValue::Int(certId)},
        [&](Statement &row) { *skid = row.ReadInt(1); }, kKeyRecordMissing, kKeyRecordFailed);
}

}  // namespace

// ---- the enumeration

Status UserCertListStart(DbHandle *handle) {
    DropListState(handle);
    return DbStartQuery(handle, kUserListSql, QueryWarnings::kAccept);
}

Status UserCertListNext(DbHandle *handle, int *certId, char *userName, char *viaName,
                        char *uniqueId, char *status, char *pem, char *chainIds,
                        char *chainNames, int *chainCount) {
    SQLHSTMT stmt = static_cast<SQLHSTMT>(handle->stmt);
    for (;;) {
        if (FetchRow(stmt) != FetchResult::kRow) return Status::Code(QNT_E_END_OF_LIST);
        int32_t id = ReadIntColumn(stmt, 1);
        if (ReadIntColumn(stmt, 2) == kCertTypeEncryption) continue;
        ReadTextColumn(stmt, 3, userName, QNT_NAME_SIZE);
        ReadTextColumn(stmt, 4, viaName, QNT_NAME_SIZE);
        ReadTextColumn(stmt, 5, uniqueId, QNT_UNIQUE_ID_SIZE);
        ReadTextColumn(stmt, 6, status, QNT_STATUS_SIZE);
        int32_t parent = ReadIntColumn(stmt, 7);
        ReadTextColumn(stmt, 8, pem, QNT_CERT_PEM_SIZE);
        *certId = id + kCertIdOffset;
        FillUserCertChain(ListStateOf(handle), parent, chainIds, chainNames, chainCount);
        return Status::Ok();
    }
}

Status UserCertListClose(DbHandle *handle) {
    // The chain statement goes before the connection it lives on.
    DropListState(handle);
    return DbCloseQuery(handle);
}

// ---- lookups and updates by identifier

Status UserCertGet(const char *id, int kind, char *userName, char *viaName, char *uniqueId,
                   char *status, char *pem) {
    const char *sql = kind == 0
        ? "select UserName,PEM,Status,UniqueID,ViaName from CertTbl where CertID=?"
        : "select CertCommonName,PemCert,Status,CertSerialNo from CertPTb where ID=?";
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    Statement stmt(conn.dbc());
    return stmt.ReadOneRow(
        sql, {SqlValue::IdText(id)},
        [&](Statement &row) {
            row.ReadText(1, userName, kLookupUserNameSize);
            row.ReadText(2, pem, QNT_CERT_PEM_SIZE);
            row.ReadText(3, status, kLookupStatusSize);
            row.ReadText(4, uniqueId, kLookupUniqueIdSize);
            if (kind == 0) row.ReadText(5, viaName, kLookupViaNameSize);
        },
        Status::Code(QNT_E_CERT_NOT_FOUND), kStatusDatabase);
}

Status CertIdByPem(const char *pemText, int kind, int *id, int *parentId) {
    *id = 0;
    *parentId = 0;
    const char *sql = kind == 0 ? "select CertID, ParentCertID from CertTbl where PEM=?"
                                : "select ID, ParentID from CertPTb where PemCert=?";
    Connection conn;
    static_cast<void>(conn.Connect());  // a failed connection fails the statement
    Statement stmt(conn.dbc());
    // No row is no failure: both identifiers stay 0.
    return stmt.ReadOneRow(
        sql, {SqlValue::Text(pemText)},
        [&](Statement &row) {
            *id = row.ReadInt(1);
            *parentId = row.ReadInt(2);
        },
        Status::Ok(), kStatusDatabase);
}

Status CertPemGet(const char *id, int kind, char *pem) {
    const char *sql = kind == 0 ? "select PEM from CertTbl where CertID=?"
                                : "select PemCert from CertPTb where ID=?";
    return ReadSingleText(sql, id, pem, QNT_CERT_PEM_SIZE);
}

Status CertViaNameGet(const char *id, char *viaName) {
    return ReadSingleText("select ViaName from CertTbl where CertID=?", id, viaName,
                          QNT_NAME_SIZE);
}

Status CertViaNameSet(const char *id, const char *viaName) {
    return ExecOnNewConnection("update CertTbl set ViaName=? where CertID=? ",
                               {SqlValue::Text(viaName), SqlValue::IdText(id)});
}

Status CertStatusGet(int id, int kind, int *checkClass, char *status) {
    if (checkClass == nullptr || status == nullptr || (kind != 0 && kind != 1)) {
        return kStatusParam;
    }
    const char *sql = kind == 0 ? "select CertCheckClass, Status from CertTbl where CertID= ?"
                                : "select CertCheckClass, Status from CertPTb where ID= ?";
    Connection conn;
    static_cast<void>(conn.Connect());  // a failed connection fails the statement
    Statement stmt(conn.dbc());
    return stmt.ReadOneRow(
        sql, {SqlValue::Int(id)},
        [&](Statement &row) {
            *checkClass = row.ReadInt(1);
            row.ReadText(2, status, kCertStatusSize);
        },
        Status::Code(QNT_E_CERT_NOT_FOUND), kStatusDatabase);
}

Status CertStatusSet(const char *id, int kind, const char *checkClass, const char *status) {
    if (id == nullptr || checkClass == nullptr || status == nullptr ||
        (kind != 0 && kind != 1) || std::strlen(status) > kStatusMax) {
        return kStatusParam;
    }
    const char *sql = kind == 0
        ? "update CertTbl set CertCheckClass=? , Status=? where CertID= ?"
        : "update CertPTb set CertCheckClass=? , Status=? where ID= ?";
    return ExecOnNewConnection(
        sql, {SqlValue::IdText(checkClass), SqlValue::Text(status), SqlValue::IdText(id)});
}

// ---- key rows

Status CertKeyGet(int certId, int *skid, char *keyPem, int *storeMedium, char *storePath) {
    keyPem[0] = '\0';
    storePath[0] = '\0';
    Connection conn;
    if (!conn.Connect().ok()) return kDbNoHandle;
    int32_t keyId = 0;
    QNT_RETURN_IF_ERROR(ReadKeyId(conn.dbc(), certId, &keyId));
    *skid = keyId;
    return ReadKeyRow(conn.dbc(), keyId, keyPem, nullptr, storeMedium, storePath);
}

Status KeyRecordGet(std::int32_t skid, char *keyPem, int *keyPemLength, int *storeMedium,
                    char *storePath) {
    if (keyPem == nullptr || keyPemLength == nullptr || storeMedium == nullptr ||
        storePath == nullptr) {
        return kStatusParam;
    }
    keyPem[0] = '\0';
    storePath[0] = '\0';
    *keyPemLength = 0;
    *storeMedium = 0;
    Connection conn;
    if (!conn.Connect().ok()) return kDbNoHandle;
    return ReadKeyRow(conn.dbc(), skid, keyPem, keyPemLength, storeMedium, storePath);
}

// ---- issuer chains

bool PadChainId(int32_t id, char out[QNT_CHAIN_ID_SIZE + 1]) {
    if (id < 0 || id > 99999999) return false;
    std::snprintf(out, QNT_CHAIN_ID_SIZE + 1, "%08d", static_cast<int>(id));
    return true;
}

Status WalkIssuerChain(const char *startId, char *chainIds, char *chainNames, int *chainCount) {
    if (startId == nullptr || chainIds == nullptr || chainNames == nullptr ||
        chainCount == nullptr) {
        return kStatusParam;
    }
    chainIds[0] = '\0';
    *chainCount = 0;
    int32_t start = 0;
    if (!ParseDecimalId(startId, &start)) return kStatusDatabase;
    char padded[QNT_CHAIN_ID_SIZE + 1];
    if (!PadChainId(start, padded)) return kStatusParam;
    Connection conn;
    // A failed connection shows as a failed statement in the walk.
    static_cast<void>(conn.Connect());
    Chain chain;
    Status status = ReadChain(
        start,
        [&](int32_t id, Chain *row, int32_t *parent) {
            return ReadChainRow(conn.dbc(), id, row, parent);
        },
        &chain);
    WriteChain(chain, chainIds, chainNames, chainCount);
    return status;
}

}  // namespace qnt
