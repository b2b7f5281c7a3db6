// keys.cpp - exports: loading the user's private key and clearing it
// (keys/loader.h).
#include "api/guard.h"
#include "keys/loader.h"
#include "qnt.h"

extern "C" {

// Finds the key by certId with LoadUserKey; the password buffer is passed to the core as a
// non-const pointer.
QNT_EXPORT int QNT_LoadUserPrivateKey(const char *certId, char *password) {
    if (certId == nullptr || password == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::LoadUserKey(certId, password); });
}

// Finds the key by uniqueId and calls LoadSelfKey instead of LoadUserKey.
QNT_EXPORT int QNT_LoadPrivateKey(const char *uniqueId, char *password) {
    if (uniqueId == nullptr || password == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::LoadSelfKey(uniqueId, password); });
}

// Calls WipeLoadedKeyBytes, while QNT_ClearUserPrivateKey calls WipeUserKey; each returns QNT_OK
// unless its call throws.
QNT_EXPORT int QNT_clearPrivateKey(void) {
    return qnt::api::Export([] {
        qnt::WipeLoadedKeyBytes();
        return qnt::Status::Ok();
    });
}

QNT_EXPORT int QNT_ClearUserPrivateKey(void) {
    return qnt::api::Export([] {
        qnt::WipeUserKey();
        return qnt::Status::Ok();
    });
}

}  // extern "C"
