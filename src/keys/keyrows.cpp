// keyrows.cpp - key row lookups by SKID and by the unique identifier of a
// self certificate.
#include "keys/keyrows.h"

#include "qnt.h"
#include "store/db.h"
#include "store/usercerts.h"

namespace qnt {

namespace {

// FetchKeyPem runs "select Pem from SKTbl where SKID=?" for |skid| into
// |pem| / |*pemLength|.
int FetchKeyPem(SQLHDBC dbc, std::int32_t skid, char *pem, int *pemLength) {
    Statement stmt(dbc);
    if (!stmt.allocated()) return kKeyRowNoConnection;
    if (!stmt.Run("select Pem from SKTbl where SKID=?", {SqlValue::Int(skid)})) {
        return kKeyRowStatement;
    }
    switch (stmt.Fetch()) {
        case FetchResult::kRow:
            break;
        case FetchResult::kNoRow:
            return kKeyRowNoKey;
        case FetchResult::kError:
            return kKeyRowStatement;
    }
    int length = 0;
    stmt.ReadText(1, pem, QNT_KEY_PEM_SIZE, &length);
    *pemLength = length < 0 ? 0 : length;
    return kKeyRowOk;
}

}  // namespace

int ReadKeyRowBySkid(std::int32_t skid, char *pem, int *pemLength, int *storeMedium,
                     char *storePath) {
    // The user certificate exports read the same row the same way.
    return GetKeyRecordBySkid(skid, pem, pemLength, storeMedium, storePath);
}

int ReadKeyPemByUniqueId(const char *uniqueId, char *pem, int *pemLength) {
    if (uniqueId == nullptr || pem == nullptr || pemLength == nullptr) return QNT_E_PARAM;
    pem[0] = '\0';
    *pemLength = 0;
    Connection conn;
    if (conn.Open() != kDbOk) return kKeyRowNoConnection;
    std::int32_t skid = 0;
    {
        Statement stmt(conn.dbc());
        if (!stmt.allocated()) return kKeyRowNoConnection;
        if (!stmt.Run("select SKID from CertTbl where CertType=1 AND UniqueID=?",
                      {SqlValue::Text(uniqueId)})) {
            return kKeyRowStatement;
        }
        switch (stmt.Fetch()) {
            case FetchResult::kRow:
                break;
            case FetchResult::kNoRow:
                return kKeyRowNoCert;
            case FetchResult::kError:
                return kKeyRowStatement;
        }
        skid = stmt.ReadInt(1);
    }
    return FetchKeyPem(conn.dbc(), skid, pem, pemLength);
}

}  // namespace qnt
