// export.cpp - exports: a user's certificate or protected private key to a
// file (keys/export.h).
#include "api/guard.h"
#include "keys/export.h"
#include "qnt.h"

extern "C" {

QNT_EXPORT int QNT_ExportUserCertificate(int certId, int kind, const char *fileName) {
    if (fileName == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::ExportUserCertificate(certId, kind, fileName); });
}

QNT_EXPORT int QNT_ExportPrivateKey(const char *certId, const char *fileName,
                                    const char *password) {
    if (certId == nullptr || fileName == nullptr || password == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::ExportPrivateKey(certId, fileName, password); });
}

}  // extern "C"
