// stores.cpp - exports: the root, self and else certificate stores. The
// work is in store/stores.h; each family keeps its own result rules there.
#include <initializer_list>

#include "api/guard.h"
#include "qnt.h"
#include "store/stores.h"

namespace {

using qnt::CertStore;

// Enumerations and lookups of every store check their pointers alike.
bool AllSet(std::initializer_list<const void *> pointers) {
    // AllSet scans in argument order and returns false at the first null, so AllSet({handle,
    // nullptr, pem}) never looks at pem; an empty list returns true.
    for (const void *p : pointers) {
        if (p == nullptr) return false;
    }
    return true;
}

// ListStart, ListNext and ListClose hold the enumeration logic shared by the three store families.
// The exports below differ only in the CertStore value they pass. A null handle returns
// QNT_E_PARAM before StoreListStart is reached.
int ListStart(CertStore store, DbHandle *handle) {
    if (handle == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::StoreListStart(store, handle); });
}

int ListNext(CertStore store, DbHandle *handle, char *uniqueId, char *userName, char *email,
             char *status, char *pem) {
    // All six pointers must be non-null. A null in any one of them returns QNT_E_PARAM, and
    // StoreListNext is not called, so nothing is written to the other buffers.
    if (!AllSet({handle, uniqueId, userName, email, status, pem})) return QNT_E_PARAM;
    return qnt::api::Export([&] {
        return qnt::StoreListNext(store, handle, uniqueId, userName, email, status, pem);
    });
}

// Only the handle is checked. The store value is passed on so StoreListClose can apply the rules
// of the family the list was started for.
int ListClose(CertStore store, DbHandle *handle) {
    if (handle == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::StoreListClose(store, handle); });
}

// A single lookup needs no handle. It checks the identifier and the four output buffers, then
// makes one StoreCertGet call for the given store.
int Lookup(CertStore store, const char *uniqueId, char *userName, char *email, char *status,
           char *pem) {
    if (!AllSet({uniqueId, userName, email, status, pem})) return QNT_E_PARAM;
    return qnt::api::Export([&] {
        return qnt::StoreCertGet(store, uniqueId, userName, email, status, pem);
    });
}

// Count gives the count itself, or the failure code.
int Count(CertStore store) {
    // Count has no pointer arguments, so it has no QNT_E_PARAM path of its own.
    return qnt::api::Export([&] {
        qnt::Result<int> count = qnt::StoreCount(store);
        // The success value and the failure code share one int. A store holding 3 certificates
        // gives 3, while a failed Result gives count.status().code() instead.
        return count.ok() ? *count : count.status().code();
    });
}

int Delete(CertStore store, const char *uniqueId) {
    // A null identifier is rejected before StoreCertDelete runs.
    if (uniqueId == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::StoreCertDelete(store, uniqueId); });
}

}  // namespace

extern "C" {

// ---- enumerations

QNT_EXPORT int QNT_InitialSelfDataBase(DbHandle *handle) {
    // The self store's enumeration is opened with this handle. The same handle then goes to
    // QNT_GetSelfCertificateLists and QNT_CloseSelfDataBase, which pass the same CertStore::kSelf.
    return ListStart(CertStore::kSelf, handle);
}

QNT_EXPORT int QNT_GetSelfCertificateLists(DbHandle *handle, char *uniqueId, char *userName,
                                           char *email, char *status, char *pem) {
    return ListNext(CertStore::kSelf, handle, uniqueId, userName, email, status, pem);
}

QNT_EXPORT int QNT_CloseSelfDataBase(DbHandle *handle) {
    return ListClose(CertStore::kSelf, handle);
}

// This is the root-store counterpart of QNT_InitialSelfDataBase.
QNT_EXPORT int QNT_InitialRootDataBase(DbHandle *handle) {
    return ListStart(CertStore::kRoot, handle);
}

QNT_EXPORT int QNT_GetRootCertificateLists(DbHandle *handle, char *uniqueId, char *userName,
                                           char *email, char *status, char *pem) {
    return ListNext(CertStore::kRoot, handle, uniqueId, userName, email, status, pem);
}

QNT_EXPORT int QNT_CloseRootDataBase(DbHandle *handle) {
    return ListClose(CertStore::kRoot, handle);
}

// This is the else-store counterpart. Only the CertStore value differs from the self and root
// exports.
QNT_EXPORT int QNT_InitialElseDataBase(DbHandle *handle) {
    return ListStart(CertStore::kElse, handle);
}

QNT_EXPORT int QNT_GetElseCertificateLists(DbHandle *handle, char *uniqueId, char *userName,
                                           char *email, char *status, char *pem) {
    return ListNext(CertStore::kElse, handle, uniqueId, userName, email, status, pem);
}

QNT_EXPORT int QNT_CloseElseDataBase(DbHandle *handle) {
    return ListClose(CertStore::kElse, handle);
}

// ---- single lookups

QNT_EXPORT int QNT_GetSelfCertificate(const char *uniqueId, char *userName, char *email,
                                      char *status, char *pem) {
    return Lookup(CertStore::kSelf, uniqueId, userName, email, status, pem);
}

QNT_EXPORT int QNT_GetRootCertificate(const char *uniqueId, char *userName, char *email,
                                      char *status, char *pem) {
    return Lookup(CertStore::kRoot, uniqueId, userName, email, status, pem);
}

QNT_EXPORT int QNT_GetElseCertificate(const char *uniqueId, char *userName, char *email,
                                      char *status, char *pem) {
    return Lookup(CertStore::kElse, uniqueId, userName, email, status, pem);
}

// Unlike the three lookups above, this export bypasses Lookup. It returns only the PEM and its
// length through pemLength, and it exists for the root store only.
QNT_EXPORT int QNT_GetRootCert(const char *uniqueId, char *pem, unsigned int *pemLength) {
    if (uniqueId == nullptr || pem == nullptr || pemLength == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::RootCertPemGet(uniqueId, pem, pemLength); });
}

// ---- counts

QNT_EXPORT int QNT_GetSelfTotalNumber(void) { return Count(CertStore::kSelf); }

// The count or the failure code is returned as described for Count.
QNT_EXPORT int QNT_GetRootTotalNumber(void) { return Count(CertStore::kRoot); }

QNT_EXPORT int QNT_GetElseTotalNumber(void) { return Count(CertStore::kElse); }

// ---- deletions

QNT_EXPORT int QNT_DeleteRootCertificate(const char *uniqueId) {
    // Deletion goes by uniqueId within the chosen store only.
    return Delete(CertStore::kRoot, uniqueId);
}

QNT_EXPORT int QNT_DeleteElseCertificate(const char *uniqueId) {
    return Delete(CertStore::kElse, uniqueId);
}

QNT_EXPORT int QNT_DeleteSelfCertificate(const char *uniqueId) {
    return Delete(CertStore::kSelf, uniqueId);
}

// ---- insertions

QNT_EXPORT int QNT_AddElseCertificate(const char *pem) {
    // Insertion takes a PEM text. In this file only the else and root stores have an add export.
    if (pem == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::ElseCertAdd(pem); });
}

// A null pem returns QNT_E_PARAM. Otherwise the text goes unchanged to RootCertAdd.
QNT_EXPORT int QNT_AddRootCert(const char *pem) {
    if (pem == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::RootCertAdd(pem); });
}

}  // extern "C"
