// keyrows.cpp - the key row of a self certificate by its unique
// identifier (contract in keyrows.h).
#include "keys/keyrows.h"

#include "qnt.h"
#include "store/db.h"
#include "store/usercerts.h"

namespace qnt {

namespace {

// FetchKeyPem runs "select Pem from SKTbl where SKID=?" for |skid| into
// |pem| / |*pemLength|.
Status FetchKeyPem(SQLHDBC dbc, std::int32_t skid, char *pem, int *pemLength) {
    Statement stmt(dbc);
    if (!stmt.allocated()) return kDbNoHandle;
    return stmt.ReadOneRow(
        "select Pem from SKTbl where SKID=?", {SqlValue::Int(skid)},
        [pem, pemLength](Statement &s) {
            int length = 0;
            s.ReadText(1, pem, QNT_KEY_PEM_SIZE, &length);
            *pemLength = length < 0 ? 0 : length;
        },
        kKeyRowNoKey, kKeyRecordFailed);
}

}  // namespace

Status ReadKeyPemByUniqueId(const char *uniqueId, char *pem, int *pemLength) {
    if (uniqueId == nullptr || pem == nullptr || pemLength == nullptr) return kStatusParam;
    pem[0] = '\0';
    *pemLength = 0;
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(kDbNoHandle.code()));
    std::int32_t skid = 0;
    {
        Statement stmt(conn.dbc());
        if (!stmt.allocated()) return kDbNoHandle;
        QNT_RETURN_IF_ERROR(stmt.ReadOneRow(
            "select SKID from CertTbl where CertType=1 AND UniqueID=?",
            {SqlValue::Text(uniqueId)}, [&skid](Statement &s) { skid = s.ReadInt(1); },
            kKeyRecordMissing, kKeyRecordFailed));
    }
    return FetchKeyPem(conn.dbc(), skid, pem, pemLength);
}

}  // namespace qnt
