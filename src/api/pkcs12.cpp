// pkcs12.cpp - exports: certificates and keys to and from PKCS#12 files
// (exchange/pkcs12.h).
#include "api/guard.h"
#include "exchange/pkcs12.h"
#include "qnt.h"

extern "C" {

// certId reaches the core without a range check.
QNT_EXPORT int QNT_p12CertExport(int certId, const char *fileName, const char *password) {
    if (fileName == nullptr || password == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::P12CertExport(certId, fileName, password); });
}

// withKey is passed on as an int unchanged, so any value is left for the core to interpret.
QNT_EXPORT int QNT_p12SelfExport(const char *uniqueId, const char *fileName,
                                 const char *password, int withKey) {
    if (uniqueId == nullptr || fileName == nullptr || password == nullptr) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::P12SelfExport(uniqueId, fileName, password, withKey); });
}

QNT_EXPORT int QNT_p12ElseExport(const char *uniqueId, const char *fileName,
                                 const char *password) {
    if (uniqueId == nullptr || fileName == nullptr || password == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::P12ElseExport(uniqueId, fileName, password); });
}

QNT_EXPORT int QNT_p12CertImport(const char *fileName, const char *password,
                                 unsigned int *certId, char *userName, char *chainIds,
                                 char *chainNames, int *chainCount) {
    // All seven pointers are required, including the five out parameters.
    if (fileName == nullptr || password == nullptr || certId == nullptr ||
        userName == nullptr || chainIds == nullptr || chainNames == nullptr ||
        chainCount == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // The five out pointers are bundled so the core writes straight into the caller's storage.
        // No buffer sizes go with userName, chainIds or chainNames, and none are checked here.
        const qnt::P12ImportOut out{certId, userName, chainIds, chainNames, chainCount};
        return qnt::P12CertImport(fileName, password, out);
    });
}

// Only the file name and password are needed; where the contents go is decided by the core.
QNT_EXPORT int QNT_p12Import(const char *fileName, const char *password) {
    if (fileName == nullptr || password == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::P12Import(fileName, password); });
}

}  // extern "C"
