// usercerts.cpp - exports: the user certificates (enumeration with issuer
// chains, lookups and updates by identifier, the key row behind a
// certificate). The work is in store/usercerts.h.
#include <cstring>

#include "api/guard.h"
#include "qnt.h"
#include "store/usercerts.h"

namespace {

// Longest display name QNT_SetCertViaName stores.
constexpr std::size_t kViaNameMax = 64;

// Only 0 and 1 pass, and 2 or -1 fail. QNT_GetUserCertificate and QNT_GetCertId use this test.
// QNT_GetCertById and the status calls pass kind on unchecked.
bool IsKind(int kind) { return kind == 0 || kind == 1; }

}  // namespace

extern "C" {

// This opens the user-certificate enumeration. The handle is then used by
// QNT_GetUserCertificateLists and QNT_CloseDataBase.
QNT_EXPORT int QNT_InitialDataBase(DbHandle *handle) {
    if (handle == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::UserCertListStart(handle); });
}

QNT_EXPORT int QNT_GetUserCertificateLists(DbHandle *handle, int *certId, char *userName,
                                           char *viaName, char *uniqueId, char *status,
                                           char *pem, char *chainIds, char *chainNames,
                                           int *chainCount) {
    // Beyond the nine output pointers, handle->stmt must be non-null. A handle whose stmt member
    // is null is rejected here rather than reaching UserCertListNext.
    if (handle == nullptr || handle->stmt == nullptr || certId == nullptr ||
        userName == nullptr || viaName == nullptr || uniqueId == nullptr || status == nullptr ||
        pem == nullptr || chainIds == nullptr || chainNames == nullptr || chainCount == nullptr) {
        return QNT_E_PARAM;
    }
    return qnt::api::Export([&] {
        return qnt::UserCertListNext(handle, certId, userName, viaName, uniqueId, status, pem,
                                     chainIds, chainNames, chainCount);
    });
}

QNT_EXPORT int QNT_CloseDataBase(DbHandle *handle) {
    if (handle == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::UserCertListClose(handle); });
}

QNT_EXPORT int QNT_GetUserCertificate(const char *id, int kind, char *userName, char *viaName,
                                      char *uniqueId, char *status, char *pem) {
    // viaName is required only when kind is 0, so kind 1 with a null viaName passes. Every failing
    // test gives the same QNT_E_PARAM, so their order does not change the result. For example,
    // kind 2 with all pointers set fails at IsKind.
    if (id == nullptr || userName == nullptr || uniqueId == nullptr || status == nullptr ||
        pem == nullptr || (kind == 0 && viaName == nullptr) || !IsKind(kind)) {
        return QNT_E_PARAM;
    }
    return qnt::api::Export(
        [&] { return qnt::UserCertGet(id, kind, userName, viaName, uniqueId, status, pem); });
}

QNT_EXPORT int QNT_GetCertId(const char *pemText, int kind, int *id, int *parentId) {
    // The kind must be 0 or 1, and the three pointers must be non-null, before CertIdByPem looks
    // up both the id and the parentId.
    if (pemText == nullptr || id == nullptr || parentId == nullptr || !IsKind(kind)) {
        return QNT_E_PARAM;
    }
    return qnt::api::Export([&] { return qnt::CertIdByPem(pemText, kind, id, parentId); });
}

QNT_EXPORT int QNT_GetCertById(const char *id, int kind, char *pem) {
    // Only the pointers are checked here. Any kind value reaches CertPemGet as given.
    if (id == nullptr || pem == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::CertPemGet(id, kind, pem); });
}

QNT_EXPORT int QNT_GetCertViaName(const char *id, char *viaName) {
    if (id == nullptr || viaName == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::CertViaNameGet(id, viaName); });
}

QNT_EXPORT int QNT_SetCertViaName(const char *id, const char *viaName) {
    // viaName must be zero-terminated because strlen reads it. A 64-character name passes and a
    // 65-character name returns QNT_E_PARAM.
    if (id == nullptr || viaName == nullptr || std::strlen(viaName) > kViaNameMax) {
        return QNT_E_PARAM;
    }
    return qnt::api::Export([&] { return qnt::CertViaNameSet(id, viaName); });
}

// The status calls are also made by other core code, so their core
// functions check the arguments themselves.
QNT_EXPORT int QNT_SetCertStatus(const char *id, int kind, const char *checkClass,
                                 const char *status) {
    return qnt::api::Export([&] { return qnt::CertStatusSet(id, kind, checkClass, status); });
}

// Unlike QNT_SetCertStatus, the id is an int here, and checkClass comes back as an int through the
// pointer.
QNT_EXPORT int QNT_GetCertStatus(int id, int kind, int *checkClass, char *status) {
    return qnt::api::Export([&] { return qnt::CertStatusGet(id, kind, checkClass, status); });
}

QNT_EXPORT int QNT_GetPrivateKeyPemByCertId(int certId, int *skid, char *keyPem,
                                            int *storeMedium, char *storePath) {
    // certId is passed as given. Only the four output pointers are checked before CertKeyGet fills
    // them.
    if (skid == nullptr || keyPem == nullptr || storeMedium == nullptr || storePath == nullptr) {
        return QNT_E_PARAM;
    }
    return qnt::api::Export(
        [&] { return qnt::CertKeyGet(certId, skid, keyPem, storeMedium, storePath); });
}

}  // extern "C"
