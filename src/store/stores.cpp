// stores.cpp - the root, self and else certificate stores (CertType 0, 1
// and 2 of CertTbl), addressed by UniqueID.
//
// What differs between the stores (statements, buffer sizes) is one row
// of a table; the steps are written once.
#include "store/stores.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "frame/cert_record.h"
#include "frame/engine.h"
#include "store/db.h"

namespace qnt {
namespace {

// Caller buffer sizes of one enumeration family.
struct ListSizes {
    std::size_t uniqueId, userName, email, status, pem;
};

// Caller buffer sizes of the single lookups.
struct LookupSizes {
    std::size_t userName, email, status, pem;
};

// StoreSpec is what one store does differently; no caller value is in
// its statements, the UniqueID is bound at each ?.
struct StoreSpec {
    const char *listSql;
    ListSizes list;
    const char *lookupSql;
    LookupSizes lookup;
    const char *countSql;  // null: counted through the enumeration
    const char *deleteSql;
};

constexpr StoreSpec kRootSpec{
    "select UniqueID,UserName,EMail,Status,PEM from CertTbl where CertType=0",
    {20, 20, 50, 5, QNT_STORE_PEM_SIZE},
    "select UserName,EMail,Status,PEM from CertTbl where (CertType=0 AND UniqueID=?)",
    {20, 50, 5, QNT_STORE_PEM_SIZE},
    "select count(*) from CertTbl where CertType=0",
    "delete from CertTbl where CertType=0 AND UniqueID=?"};
constexpr StoreSpec kSelfSpec{
    "select UniqueID,UserName,EMail,Status,PEM from CertTbl where CertType=1",
    {64, 64, 80, 8, QNT_STORE_PEM_SIZE},
    "select UserName,EMail,Status,PEM from CertTbl where (CertType=1 AND UniqueID=?)",
    {20, 50, 5, QNT_STORE_PEM_SIZE},
    "select count(*) from CertTbl where CertType=1",
    "delete from CertTbl where CertType=1 AND UniqueID=?"};
constexpr StoreSpec kElseSpec{
    "select UniqueID,UserName,EMail,Status,PEM from CertTbl where CertType=2",
    {50, 50, 80, 8, QNT_STORE_PEM_SIZE},
    "select UserName,EMail,Status,PEM from CertTbl where CertType=2 AND UniqueID=?",
    {50, 80, 8, QNT_STORE_PEM_SIZE},
    nullptr,
    "delete from CertTbl where CertType=2 AND UniqueID=?"};

const StoreSpec &SpecOf(CertStore store) {
    switch (store) {
        case CertStore::kRoot:
            return kRootSpec;
        case CertStore::kSelf:
            return kSelfSpec;
        case CertStore::kElse:
            break;
    }
    return kElseSpec;
}

// Item buffers of the else insertion: serial number text (item 2),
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
constexpr std::size_t kRootUniqueIdMax = kRootSpec.list.uniqueId - 1;
// Subject field of the certificate record holding the common name.
constexpr std::size_t kRecordCommonName = 3;

// Longest one-line base64 text whose DER can fit QNT_CERT_DER_MAX bytes.
constexpr std::size_t kCertPemMax = 4 * ((QNT_CERT_DER_MAX + 2) / 3);

// ClearTexts empties each caller buffer.
void ClearTexts(std::initializer_list<char *> buffers) {
    for (char *b : buffers) b[0] = '\0';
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
// allocated), else Ok.
Status CloseElse(DbHandle *handle) {
    bool ok = FreeOwned(SQL_HANDLE_STMT, &handle->stmt);
    if (handle->dbc != nullptr) SQLDisconnect(static_cast<SQLHDBC>(handle->dbc));
    ok = FreeOwned(SQL_HANDLE_DBC, &handle->dbc) && ok;
    ok = FreeOwned(SQL_HANDLE_ENV, &handle->env) && ok;
    return ok ? Status::Ok() : kStatusDatabase;
}

// CountRows runs a "select count(*)" statement: the count, or
// QNT_E_DATABASE when any step fails or no row comes back.
Result<int> CountRows(const char *sql) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    Statement stmt(conn.dbc());
    int count = 0;
    QNT_RETURN_IF_ERROR(stmt.ReadOneRow(
        sql, {}, [&](Statement &row) { count = row.ReadInt(1); }, kStatusDatabase,
        kStatusDatabase));
    return count;
}

// CountElse runs the else enumeration and counts its rows.
Result<int> CountElse() {
    DbHandle handle{};
    if (!StoreListStart(CertStore::kElse, &handle).ok()) {
        static_cast<void>(StoreListClose(CertStore::kElse, &handle));
        return kStatusDatabase;
    }
    const ListSizes &sizes = kElseSpec.list;
    std::vector<char> uniqueId(sizes.uniqueId), userName(sizes.userName), email(sizes.email),
        status(sizes.status), pem(sizes.pem);
    int count = 0;
    while (StoreListNext(CertStore::kElse, &handle, uniqueId.data(), userName.data(),
                         email.data(), status.data(), pem.data())
               .ok()) {
        ++count;
    }
    QNT_RETURN_IF_ERROR(StoreListClose(CertStore::kElse, &handle).OrElse(QNT_E_DATABASE));
    return count;
}

// SelfKeyIds reads the SKID of every self certificate with |uniqueId|
// (-1, "no key", left out) into |skids|. Ok; kDbNoHandle when no statement
// handle can be had; QNT_E_DATABASE when the statement fails.
Status SelfKeyIds(SQLHDBC dbc, const char *uniqueId, std::vector<int32_t> *skids) {
    Statement stmt(dbc);
    if (!stmt.allocated()) return kDbNoHandle;
    QNT_RETURN_IF_ERROR(stmt.Exec("SELECT SKID from CertTbl where CertType=1 AND UniqueID=?",
                                  {SqlValue::Text(uniqueId)}));
    while (stmt.Fetch() == FetchResult::kRow) {
        int32_t skid = stmt.ReadInt(1);
        if (skid != -1) skids->push_back(skid);
    }
    return Status::Ok();
}

// DeleteSelf deletes the key rows, then the rows, of the self
// certificates with |uniqueId|. Each step records its failure and the
// deletion goes on; the last failure recorded is the result.
Status DeleteSelf(const char *uniqueId) {
    Connection conn;
    static_cast<void>(conn.Connect());  // a failed connection fails the statements
    Status result;
    std::vector<int32_t> skids;
    if (Status s = SelfKeyIds(conn.dbc(), uniqueId, &skids); !s.ok()) result = s;
    // The key rows go first: every certificate row with this UniqueID takes
    // its key with it, so no key row is left without its certificate.
    for (int32_t skid : skids) {
        Statement stmt(conn.dbc());
        if (Status s = stmt.Exec("delete from SKTbl where SKID=?", {SqlValue::Int(skid)});
            !s.ok()) {
            result = s;
        }
    }
    Statement stmt(conn.dbc());
    if (Status s = stmt.Exec(kSelfSpec.deleteSql, {SqlValue::Text(uniqueId)}); !s.ok()) {
        result = s;
    }
    return result;
}

// DecodeOneLinePem turns the caller's one-line base64 into DER of at most
// QNT_CERT_DER_MAX bytes. QNT_E_FORMAT when the text is too long or not
// base64.
Status DecodeOneLinePem(const char *pem, std::vector<unsigned char> *der) {
    std::size_t length = std::strlen(pem);
    if (length > kCertPemMax) return kStatusFormat;
    der->assign(QNT_CERT_DER_MAX, 0);
    std::uint32_t derLength = 0;
    QNT_RETURN_IF_ERROR(PemDecode(pem, static_cast<std::uint32_t>(length), der->data(),
                                  QNT_CERT_DER_MAX, &derLength)
                            .OrElse(QNT_E_FORMAT));
    der->resize(derLength);
    return Status::Ok();
}

// ReadItem reads certificate item |item| of |der| into a buffer of
// |capacity| bytes. QNT_E_FORMAT when the engine fails or the item does
// not fit.
Status ReadItem(const std::vector<unsigned char> &der, std::uint16_t item, std::uint32_t capacity,
                std::string *out) {
    std::vector<unsigned char> buf(capacity, 0);
    std::uint16_t length = 0;
    QNT_RETURN_IF_ERROR(EngineCertItem(der.data(), static_cast<std::uint16_t>(der.size()), item,
                                       buf.data(), capacity, &length)
                            .OrElse(QNT_E_FORMAT));
    out->assign(reinterpret_cast<const char *>(buf.data()), length);
    return Status::Ok();
}

// ElseIdentity is what an else certificate is stored under.
struct ElseIdentity {
    std::string uniqueId, userName, email;
};

// ReadElseIdentity takes the serial number text, the subject common name
// and the e-mail address from |der|. QNT_E_FORMAT when an item cannot be
// read.
Status ReadElseIdentity(const std::vector<unsigned char> &der, ElseIdentity *id) {
    QNT_RETURN_IF_ERROR(ReadItem(der, kItemSerialText, kElseUniqueIdItemSize, &id->uniqueId));
    QNT_RETURN_IF_ERROR(ReadItem(der, kItemSubjectCommonName, kElseUserNameItemSize,
                                 &id->userName));
    return ReadItem(der, kItemEmail, kElseEmailItemSize, &id->email);
}

// RootUniqueId decodes |der| and gives its subject common name cut to
// kRootUniqueIdMax bytes. QNT_E_FORMAT when the certificate does not
// decode.
Status RootUniqueId(const std::vector<unsigned char> &der, std::string *uniqueId) {
    auto record = std::make_unique<CertRecord>();
    QNT_RETURN_IF_ERROR(
        CertRecordFromDer(der.data(), static_cast<std::uint16_t>(der.size()), record.get())
            .OrElse(QNT_E_FORMAT));
    const char *cn = record->subject[kRecordCommonName];
    uniqueId->assign(cn, strnlen(cn, kRootUniqueIdMax));
    return Status::Ok();
}

}  // namespace

// ---- enumerations

Status StoreListStart(CertStore store, DbHandle *handle) {
    return DbStartQuery(handle, SpecOf(store).listSql, QueryWarnings::kRefuse);
}

Status StoreListNext(CertStore store, DbHandle *handle, char *uniqueId, char *userName,
                     char *email, char *status, char *pem) {
    if (handle->stmt == nullptr) return kStatusParam;
    const ListSizes &sizes = SpecOf(store).list;
    SQLHSTMT stmt = static_cast<SQLHSTMT>(handle->stmt);
    if (FetchRow(stmt) != FetchResult::kRow) return Status::Code(QNT_E_END_OF_LIST);
    ReadTextColumn(stmt, 1, uniqueId, sizes.uniqueId);
    ReadTextColumn(stmt, 2, userName, sizes.userName);
    ReadTextColumn(stmt, 3, email, sizes.email);
    ReadTextColumn(stmt, 4, status, sizes.status);
    ReadTextColumn(stmt, 5, pem, sizes.pem);
    return Status::Ok();
}

Status StoreListClose(CertStore store, DbHandle *handle) {
    return store == CertStore::kElse ? CloseElse(handle) : DbCloseQuery(handle);
}

// ---- single lookups

Status StoreCertGet(CertStore store, const char *uniqueId, char *userName, char *email,
                    char *status, char *pem) {
    const StoreSpec &spec = SpecOf(store);
    ClearTexts({userName, email, status, pem});
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    Statement stmt(conn.dbc());
    return stmt.ReadOneRow(
        spec.lookupSql, {SqlValue::Text(uniqueId)},
        [&](Statement &row) {
            row.ReadText(1, userName, spec.lookup.userName);
            row.ReadText(2, email, spec.lookup.email);
            row.ReadText(3, status, spec.lookup.status);
            row.ReadText(4, pem, spec.lookup.pem);
        },
        Status::Code(QNT_E_CERT_NOT_FOUND), kStatusDatabase);
}

Status RootCertPemGet(const char *uniqueId, char *pem, unsigned int *pemLength) {
    pem[0] = '\0';
    *pemLength = 0;
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    Statement stmt(conn.dbc());
    // A missing row is a failure here, unlike the other lookups.
    return stmt.ReadOneRow(
        "select PEM from CertTbl where UniqueID=?", {SqlValue::Text(uniqueId)},
        [&](Statement &row) {
            int length = 0;
            row.ReadText(1, pem, QNT_STORE_PEM_SIZE, &length);
            *pemLength = static_cast<unsigned int>(length);
        },
        kStatusDatabase, kStatusDatabase);
}

// ---- counts

Result<int> StoreCount(CertStore store) {
    const char *sql = SpecOf(store).countSql;
    return sql != nullptr ? CountRows(sql) : CountElse();
}

// ---- deletions

Status StoreCertDelete(CertStore store, const char *uniqueId) {
    if (store == CertStore::kSelf) return DeleteSelf(uniqueId);
    return ExecOnNewConnection(SpecOf(store).deleteSql, {SqlValue::Text(uniqueId)});
}

// ---- insertions

Status ElseCertAdd(const char *pem) {
    std::vector<unsigned char> der;
    QNT_RETURN_IF_ERROR(DecodeOneLinePem(pem, &der));
    ElseIdentity id;
    QNT_RETURN_IF_ERROR(ReadElseIdentity(der, &id));
    return ExecOnNewConnection(
        "insert into CertTbl(CertType,UniqueID,UserName,Email,Status,PEM) values(2,?,?,?,?,?)",
        {SqlValue::Text(id.uniqueId), SqlValue::Text(id.userName), SqlValue::Text(id.email),
         SqlValue::Text("0"), SqlValue::Text(pem)});
}

Status RootCertAdd(const char *pem) {
    if (std::strlen(pem) % 4 != 0) return kStatusFormat;
    std::vector<unsigned char> der;
    QNT_RETURN_IF_ERROR(DecodeOneLinePem(pem, &der));
    std::string uniqueId;
    QNT_RETURN_IF_ERROR(RootUniqueId(der, &uniqueId));
    return ExecOnNewConnection("insert into CertTbl(CertType,UniqueID,PEM) values(0,?,?)",
                               {SqlValue::Text(uniqueId), SqlValue::Text(pem)});
}

}  // namespace qnt
