// passwd.cpp - exports: changing the password of a user's private key
// (keys/passwd.h).
#include "api/guard.h"
#include "keys/passwd.h"
#include "qnt.h"

extern "C" {

// certId is not range-checked here; both password buffers reach the core as non-const pointers.
QNT_EXPORT int QNT_ChangePasswd(int certId, char *oldPassword, char *newPassword) {
    if (oldPassword == nullptr || newPassword == nullptr) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::ChangePasswordByCertId(certId, oldPassword, newPassword); });
}

// Works like QNT_ChangePasswd, but finds the key by uniqueId.
QNT_EXPORT int QNT_ChangePassword(const char *uniqueId, char *oldPassword, char *newPassword) {
    if (uniqueId == nullptr || oldPassword == nullptr || newPassword == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::ChangePasswordByUniqueId(uniqueId, oldPassword, newPassword); });
}

}  // extern "C"
