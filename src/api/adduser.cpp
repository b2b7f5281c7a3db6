// adduser.cpp - exports: installing user certificates with their keys and
// without them (keys/adduser.h).
#include <utility>

#include "api/guard.h"
#include "keys/adduser.h"
#include "qnt.h"

extern "C" {

// Both exports fill an InstallRequest and hand it to InstallUserCertificate, which writes certId
// and userName; this form installs the key too, so it sets withKey and needs keyPath and password.
QNT_EXPORT int QNT_AddUserCertAndKey(int certMedium, const char *certPath, int /*reserved*/,
                                     int keyMedium, const char *keyPath, char *password,
                                     int issuerId, int *certId, char *userName) {
    // The checks run before Export, so a null pointer answers QNT_E_PARAM without reaching the
    // core.
    if (certPath == nullptr || keyPath == nullptr || password == nullptr || certId == nullptr ||
        userName == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        qnt::InstallRequest request;
        // The int medium codes are cast to uint32, so a negative code such as -1 becomes
        // 4294967295.
        request.certMedium = static_cast<std::uint32_t>(certMedium);
        request.certPath = certPath;
        request.keyMedium = static_cast<std::uint32_t>(keyMedium);
        request.keyPath = keyPath;
        request.password = password;
        request.issuerId = issuerId;
        request.withKey = true;
        return qnt::InstallUserCertificate(std::move(request), certId, userName);
    });
}

// The certificate-only form: withKey is false and no password is set.
QNT_EXPORT int QNT_AddUserCertificate(int certMedium, const char *certPath, int /*reserved*/,
                                      int keyMedium, const char *keyPortName,
                                      int /*reserved2*/, int issuerId, int *certId,
                                      char *userName) {
    if (certPath == nullptr || certId == nullptr || userName == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] {
        qnt::InstallRequest request;
        request.certMedium = static_cast<std::uint32_t>(certMedium);
        request.certPath = certPath;
        request.keyMedium = static_cast<std::uint32_t>(keyMedium);
        // Unlike keyPath above, the key port name is optional: a null pointer becomes an empty
        // path.
        request.keyPath = keyPortName != nullptr ? keyPortName : "";
        request.issuerId = issuerId;
        request.withKey = false;
        return qnt::InstallUserCertificate(std::move(request), certId, userName);
    });
}

}  // extern "C"
