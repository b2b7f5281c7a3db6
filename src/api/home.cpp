// home.cpp - exports added by this library for installers and
// administration tools: preparing a home's database, storing a user's
// certificate with its protected key, recording issuer certificates.
#include "api/guard.h"
#include "qnt.h"
#include "store/home_db.h"

extern "C" {

// The core's count goes through the local failed, so a null failedStatement is allowed, and a
// given one is zeroed before the core runs and receives the core's value afterwards, even when
// Export returns an error or catches an exception.
QNT_EXPORT int QNT_PrepareDatabase(int *failedStatement) {
    int failed = 0;
    if (failedStatement != nullptr) *failedStatement = 0;
    int rc = qnt::api::Export([&] { return qnt::PrepareDatabase(&failed); });
    if (failedStatement != nullptr) *failedStatement = failed;
    return rc;
}

QNT_EXPORT int QNT_StoreUserCertAndKey(const char *certPem, const char *keyPem,
                                       const char *uniqueId, const char *userName,
                                       const char *viaName, const char *email, int parentId,
                                       int *certId, int *skid) {
    // A negative parentId is rejected the same way as a null pointer.
    if (certPem == nullptr || uniqueId == nullptr || userName == nullptr || viaName == nullptr ||
        email == nullptr || certId == nullptr || skid == nullptr || parentId < 0) {
        return QNT_E_PARAM;
    }
    qnt::UserCertRow row;
    row.certPem = certPem;
    // A null keyPem is not an error: withKey is false and keyPem keeps its default.
    row.withKey = keyPem != nullptr;
    if (row.withKey) row.keyPem = keyPem;
    row.uniqueId = uniqueId;
    row.userName = userName;
    row.viaName = viaName;
    row.email = email;
    row.parentId = parentId;
    qnt::StoredIds ids;
    // certId and skid are written from ids whatever rc is, so after a failure they hold whatever
    // ids held.
    int rc = qnt::api::Export([&] { return qnt::StoreUserCert(row, &ids); });
    *certId = ids.certId;
    *skid = ids.skid;
    return rc;
}

QNT_EXPORT int QNT_AddChainCert(const char *pem, const char *commonName, const char *serialNo,
                                int parentId, int *id) {
    if (pem == nullptr || commonName == nullptr || serialNo == nullptr || id == nullptr ||
        parentId < 0) {
        return QNT_E_PARAM;
    }
    *id = 0;
    // *id is zeroed first, so an exception caught by Export leaves it 0.
    return qnt::api::Export([&]() -> qnt::Status {
        QNT_ASSIGN_OR_RETURN(*id, qnt::AddChainCert({pem, commonName, serialNo, parentId}));
        return qnt::Status::Ok();
    });
}

}  // extern "C"
