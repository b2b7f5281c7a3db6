// keyrows.cpp - the key row of a self certificate by its unique
// identifier (contract in keyrows.h).
#include "keys/keyrows.h"

#include <cstring>

#include "platform/secure.h"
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
    // One byte more than the area holds is read, so that a text too long
    // for it shows instead of being handed on cut: a cut key is no key.
    SecretString text;
    QNT_RETURN_IF_ERROR(stmt.ReadOneRow(
        "select Pem from SKTbl where SKID=?", {SqlValue::Int(skid)},
        [&text](Statement &s) { text = s.ReadSecret(1, QNT_KEY_PEM_SIZE); },
        kKeyRowNoKey, kKeyRecordFailed));
    if (text.size() > QNT_KEY_PEM_SIZE - 1) return kStatusFormat;
    std::memcpy(pem, text.data(), text.size());
    pem[text.size()] = '\0';
    *pemLength = static_cast<int>(text.size());
    return Status::Ok();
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
