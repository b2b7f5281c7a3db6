// stores.h - the root, self and else certificate stores: three views of
// CertTbl by certificate kind, addressed by UniqueID.
//
// Each store has an enumeration over a caller-owned DbHandle (start, next,
// close), single lookups, a count and a deletion; the root and else stores
// also take new certificates. The families are built alike but keep their
// own buffer sizes and result rules, which callers rely on (docs/store.md):
//
//   - the enumerations end with QNT_E_END_OF_LIST; the self and root close
//     calls give the release result (Ok or kDbReleaseFailed), the else
//     close call QNT_E_DATABASE when a handle cannot be freed;
//   - the lookups report a missing row as QNT_E_CERT_NOT_FOUND, except
//     RootCertPemGet, which reports it as QNT_E_DATABASE;
//   - the self deletion reports kDbNoHandle when it cannot get a statement
//     handle for the key lookup, and goes on.
//
// Every UniqueID reaches the database as a bound parameter, so a quote in
// it is stored and matched like any other character. The exports check
// that pointers are not null before they call in here.
#ifndef QNT_STORE_STORES_H
#define QNT_STORE_STORES_H

#include "platform/status.h"
#include "qnt.h"

namespace qnt {

// The stores, by the CertType of their rows.
enum class CertStore { kRoot = 0, kSelf = 1, kElse = 2 };

// StoreListStart empties |handle|, connects it and starts the enumeration
// of |store| in it. Ok, or QNT_E_DATABASE when connecting, allocating or
// running the query fails (a query that succeeds only with a warning
// counts as failed). What was allocated stays in |handle| for
// StoreListClose.
Status StoreListStart(CertStore store, DbHandle *handle);

// StoreListNext delivers the next row of the enumeration in |handle| into
// the caller's buffers, cut to the sizes of |store|'s family and
// terminated. Ok; QNT_E_END_OF_LIST when no row follows; QNT_E_PARAM for a
// handle without a running query.
Status StoreListNext(CertStore store, DbHandle *handle, char *uniqueId, char *userName,
                     char *email, char *status, char *pem);

// StoreListClose ends the enumeration in |handle|. Self and root: the
// statement is dropped and the connection released; Ok or
// kDbReleaseFailed, Ok for an empty handle. Else: every handle is freed,
// trying every step; QNT_E_DATABASE when one could not be freed or was
// never allocated.
Status StoreListClose(CertStore store, DbHandle *handle);

// StoreCertGet copies UserName, EMail, Status and PEM of the first row of
// |store| with |uniqueId| into the caller's buffers (sizes of the store's
// family), emptied first. Ok; QNT_E_CERT_NOT_FOUND; QNT_E_DATABASE.
Status StoreCertGet(CertStore store, const char *uniqueId, char *userName, char *email,
                    char *status, char *pem);

// RootCertPemGet copies the PEM text (QNT_STORE_PEM_SIZE) of the first
// row of any kind with |uniqueId| into |pem| and its length into
// |*pemLength|, both emptied first. Ok, or QNT_E_DATABASE for a failure
// and for no row.
Status RootCertPemGet(const char *uniqueId, char *pem, unsigned int *pemLength);

// StoreCount counts the rows of |store|: the count (0 for an empty store),
// or QNT_E_DATABASE. The else store counts by running its enumeration and
// also fails when that cannot be started or closed.
Result<int> StoreCount(CertStore store);

// StoreCertDelete deletes the rows of |store| with |uniqueId|; for the
// self store first the key row (SKTbl) of each (SKID -1: none), every step
// tried, the last failure the result. Ok, also when nothing matched;
// QNT_E_DATABASE; kDbNoHandle (self only).
Status StoreCertDelete(CertStore store, const char *uniqueId);

// ElseCertAdd adds the certificate given as one-line base64 |pem| to the
// else store under its serial number text, subject common name and
// e-mail address (engine items 2, 17 and 19). Ok; QNT_E_FORMAT when the
// text does not decode into at most QNT_CERT_DER_MAX bytes or an item
// cannot be read or does not fit; QNT_E_DATABASE. The engine must be
// loaded.
Status ElseCertAdd(const char *pem);

// RootCertAdd adds the certificate given as one-line base64 |pem| to the
// root store under its subject common name, cut to what the root
// enumeration delivers (19 bytes). Ok; QNT_E_FORMAT for a text whose
// length is not a multiple of 4 or that does not decode as a
// certificate; QNT_E_DATABASE. The engine must be loaded.
Status RootCertAdd(const char *pem);

}  // namespace qnt

#endif  // QNT_STORE_STORES_H
