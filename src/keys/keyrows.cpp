// keyrows.cpp - key row lookups by SKID and by the unique identifier of a
// self certificate (contracts in keyrows.h).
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
    if (!stmt.allocated()) return kKeyRowNoConnection;
    return stmt.ReadOneRow(
        "select Pem from SKTbl where SKID=?", {SqlValue::Int(skid)},
        [pem, pemLength](Statement &s) {
            int length = 0;
            s.ReadText(1, pem, QNT_KEY_PEM_SIZE, &length);
            *pemLength = length < 0 ? 0 : length;
        },
        kKeyRowNoKey, kKeyRowStatement);
}

}  // namespace

Status ReadKeyRowBySkid(std::int32_t skid, char *pem, int *pemLength, int *storeMedium,
                        char *storePath) {
    // The user certificate exports read the same row the same way, and
    // report with the same numbers.
    return Status::Code(GetKeyRecordBySkid(skid, pem, pemLength, storeMedium, storePath));
}

Status ReadKeyPemByUniqueId(const char *uniqueId, char *pem, int *pemLength) {
    if (uniqueId == nullptr || pem == nullptr || pemLength == nullptr) return kStatusParam;
    pem[0] = '\0';
    *pemLength = 0;
    Connection conn;
    if (conn.Open() != kDbOk) return kKeyRowNoConnection;
    std::int32_t skid = 0;
    {
        Statement stmt(conn.dbc());
        if (!stmt.allocated()) return kKeyRowNoConnection;
        QNT_RETURN_IF_ERROR(stmt.ReadOneRow(
            "select SKID from CertTbl where CertType=1 AND UniqueID=?",
            {SqlValue::Text(uniqueId)}, [&skid](Statement &s) { skid = s.ReadInt(1); },
            kKeyRowNoCert, kKeyRowStatement));
    }
    return FetchKeyPem(conn.dbc(), skid, pem, pemLength);
}

}  // namespace qnt
