// containers.cpp - exports: key containers and the browser store
// (keys/containers.h).
//
// Besides the pointer checks below, QNT_CSP_AddKardoCertAndKey refuses a
// missing or too short certificate with 1 before it looks at its other
// arguments.
#include "api/guard.h"
#include "keys/containers.h"
#include "qnt.h"

extern "C" {

// uuid and password are required; devType, the key pointers and their lengths go to NewKeySet
// unchecked.
QNT_EXPORT int QNT_CSP_NewKeySet(const char *uuid, int devType, const char *password,
                                 const unsigned char *pubKey, unsigned int pubKeyLength,
                                 const unsigned char *privKey, unsigned int privKeyLength) {
    if (uuid == nullptr || password == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] {
        return qnt::NewKeySet(uuid, devType, password, pubKey, pubKeyLength, privKey,
                              privKeyLength);
    });
}

QNT_EXPORT int QNT_CSP_GetKeyStoreSimple(const char *uuid, int *devType, char *libraryName,
                                         char *password, int *onDevice) {
    // Only uuid is checked; the four outputs are passed to KeyStoreSimpleGet as given.
    if (uuid == nullptr) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::KeyStoreSimpleGet(uuid, devType, libraryName, password, onDevice); });
}

QNT_EXPORT int QNT_CSP_GetQntKeyStore(const char *uuid, unsigned char *pubKey,
                                      unsigned int *pubKeyLength, unsigned char *privKey,
                                      unsigned int *privKeyLength, int mode) {
    // Both length pointers are needed in every mode: mode 1 reads the lengths through them, and
    // mode 0 hands the pointers themselves to KeyStoreRead.
    if (pubKeyLength == nullptr || privKeyLength == nullptr) return QNT_E_PARAM;
    if (mode == 1) {
        // In mode 1 a null key is allowed only with a length of 0; uuid is not checked here.
        if ((pubKey == nullptr && *pubKeyLength != 0) ||
            (privKey == nullptr && *privKeyLength != 0))
            return QNT_E_PARAM;
        // Mode 1 answers 1 when the keys were written and 0 when not.
        return qnt::api::Export([&] {
            return qnt::KeyStoreWrite(uuid, pubKey, *pubKeyLength, privKey, *privKeyLength) ? 1
                                                                                            : 0;
        });
    }
    // Any mode other than 0 or 1 ends here, and mode 0 needs both key buffers.
    if (mode != 0 || pubKey == nullptr || privKey == nullptr) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::KeyStoreRead(uuid, pubKey, pubKeyLength, privKey, privKeyLength); });
}

QNT_EXPORT int QNT_CSP_AddKardoCertAndKey(int mode, int devType, char *password, int certId,
                                          const unsigned char *cert, unsigned int certLength,
                                          const unsigned char *protectedKey,
                                          unsigned int protectedKeyLength) {
    // This check comes first, so a missing certificate answers 1 even when mode or password is
    // also bad; kMinContainerCertBytes is the shortest certLength accepted.
    if (cert == nullptr || certLength < qnt::kMinContainerCertBytes) return 1;
    // Mode must be 0 or 1 and a password given; protectedKey and its length are not checked and go
    // through as given.
    if ((mode != 0 && mode != 1) || password == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] {
        return qnt::CertContainerAdd(mode, devType, password, certId, cert, certLength,
                                     protectedKey, protectedKeyLength);
    });
}

QNT_EXPORT int QNT_AddCertificate2IE(int certId) {
    // There is no argument to check; the id goes straight to BrowserCertAdd.
    return qnt::api::Export([&] { return qnt::BrowserCertAdd(certId); });
}

QNT_EXPORT int QNT_IsCertExistInIE(int certId, char *status) {
    // status is the output that BrowserCopiesCheck writes, so it must be given.
    if (status == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::BrowserCopiesCheck(certId, status); });
}

}  // extern "C"
