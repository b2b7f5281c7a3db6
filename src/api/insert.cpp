// insert.cpp - exports: putting certificates into CertTbl directly
// (exchange/insert.h).
#include <initializer_list>

#include "api/guard.h"
#include "exchange/insert.h"
#include "qnt.h"

namespace {

// Keyed gathers the texts of the two insertions with a key; every pointer
// has been checked.
qnt::KeyedCert Keyed(const char *uniqueId, const char *userName, const char *email,
                     const char *certPem, const char *keyPem, const char *storeMedium,
                     const char *storePath) {
    qnt::KeyedCert cert;
    cert.uniqueId = uniqueId;
    cert.userName = userName;
    cert.email = email;
    cert.certPem = certPem;
    cert.keyPem = keyPem;
    cert.storeMedium = storeMedium;
    cert.storePath = storePath;
    return cert;
}

// Returns true at the first null in the list; an empty list gives false.
bool AnyNull(std::initializer_list<const char *> texts) {
    for (const char *t : texts) {
        if (t == nullptr) return true;
    }
    return false;
}

}  // namespace

extern "C" {

// Nonzero replace becomes true. It is an unsigned char here but an int in the other two exports.
QNT_EXPORT int QNT_InsertCert(const char *uniqueId, int certType, const char *userName,
                              const char *email, const char *pem, unsigned char replace) {
    // Only the four texts are checked; certType reaches the core as given.
    if (AnyNull({uniqueId, userName, email, pem})) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::InsertCert(uniqueId, certType, userName, email, pem, replace != 0); });
}

// Only the PEM is required; nonzero replace is passed as true.
QNT_EXPORT int QNT_InsertCertificate(const char *pem, int replace) {
    if (pem == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::InsertCertificate(pem, replace != 0); });
}

// Checks the same seven texts and builds the same KeyedCert as QNT_InsertCertAndSK; the two differ
// only in the core call.
QNT_EXPORT int QNT_InsertCertAndKey(const char *uniqueId, const char *userName, const char *email,
                                    const char *certPem, const char *keyPem,
                                    const char *storeMedium, const char *storePath, int replace) {
    if (AnyNull({uniqueId, userName, email, certPem, keyPem, storeMedium, storePath}))
        return QNT_E_PARAM;
    // Keyed runs inside the lambda, so anything it throws while filling KeyedCert is caught by
    // Export, and a bad_alloc reads as QNT_E_NO_MEMORY.
    return qnt::api::Export([&] {
        return qnt::InsertCertAndKey(
            Keyed(uniqueId, userName, email, certPem, keyPem, storeMedium, storePath),
            replace != 0);
    });
}

// Identical to QNT_InsertCertAndKey except that it calls InsertCertAndSK.
QNT_EXPORT int QNT_InsertCertAndSK(const char *uniqueId, const char *userName, const char *email,
                                   const char *certPem, const char *keyPem,
                                   const char *storeMedium, const char *storePath, int replace) {
    if (AnyNull({uniqueId, userName, email, certPem, keyPem, storeMedium, storePath}))
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        return qnt::InsertCertAndSK(
            Keyed(uniqueId, userName, email, certPem, keyPem, storeMedium, storePath),
            replace != 0);
    });
}

}  // extern "C"
