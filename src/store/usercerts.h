// usercerts.h - the user certificates of CertTbl and the issuer rows of
// CertPTb: the enumeration with issuer chains, the lookups and updates by
// identifier, and the key row (SKTbl) behind a certificate.
//
// Each function is the core of the export named beside it and gives that
// export's result as a Status. Identifiers that arrive as decimal text are
// bound as integers; a text that is not a decimal number fails its
// statement (QNT_E_DATABASE) and never reaches the database. Kind 0 means
// CertTbl, kind 1 CertPTb.
//
// Unless a comment says otherwise the exports have checked the arguments:
// pointers are not null and kinds are 0 or 1. CertStatusGet, CertStatusSet
// and KeyRecordGet are also called from other core code and check their
// arguments themselves.
#ifndef QNT_STORE_USERCERTS_H
#define QNT_STORE_USERCERTS_H

#include <cstddef>
#include <cstdint>

#include "platform/status.h"
#include "qnt.h"

namespace qnt {

// Room of the name read for each chain entry: at most 59 characters of
// CertCommonName reach a 64-byte slot.
constexpr std::size_t kChainNameRead = 60;

// The key row lookups report a missing row as kKeyRecordMissing, a
// failed statement as kKeyRecordFailed and a connection or statement
// handle they could not get as kDbNoHandle (store/db.h), the numbers their
// callers have always tested.
inline constexpr Status kKeyRecordMissing = Status::Code(-1);
inline constexpr Status kKeyRecordFailed = Status::Code(-2);

// ---- the enumeration (QNT_InitialDataBase, QNT_GetUserCertificateLists,
// QNT_CloseDataBase)

// UserCertListStart drops what an earlier enumeration in |handle| kept,
// empties |handle|, connects it and starts the query
// over CertTbl in it. Ok, or QNT_E_DATABASE; what was allocated stays in
// |handle| for UserCertListClose.
Status UserCertListStart(DbHandle *handle);

// UserCertListNext delivers the next row that is not the encryption
// certificate of a pair: |certId| (CertID + 10000), |userName| and
// |viaName| (QNT_NAME_SIZE), |uniqueId| (QNT_UNIQUE_ID_SIZE), |status|
// (QNT_STATUS_SIZE), |pem| (QNT_CERT_PEM_SIZE), each cut and terminated,
// and the issuer chain of its ParentCertID (WalkIssuerChain; "0" and count
// 1 for none, an empty chain for an id the buffers cannot hold). Ok, or
// QNT_E_END_OF_LIST when no row follows. |handle| must hold a running
// query (the export checks). The chains are read on the enumeration's own
// connection with one prepared statement, and each is read once per
// enumeration: rows with the same ParentCertID share it.
Status UserCertListNext(DbHandle *handle, int *certId, char *userName, char *viaName,
                        char *uniqueId, char *status, char *pem, char *chainIds,
                        char *chainNames, int *chainCount);

// UserCertListClose drops the chain statement and the chains kept for
// |handle|, then its statement, and releases its connection: Ok, or
// kDbReleaseFailed.
Status UserCertListClose(DbHandle *handle);

// ---- lookups and updates by identifier

// UserCertGet (QNT_GetUserCertificate) reads row |id|: |userName| (20
// bytes), |pem| (QNT_CERT_PEM_SIZE), |status| (12), |uniqueId| (32) and,
// for kind 0, |viaName| (64). Ok; QNT_E_CERT_NOT_FOUND; QNT_E_DATABASE.
Status UserCertGet(const char *id, int kind, char *userName, char *viaName, char *uniqueId,
                   char *status, char *pem);

// CertIdByPem (QNT_GetCertId) finds the row whose PEM text is |pemText|:
// |*id| and |*parentId|, both 0 when there is none. Ok or QNT_E_DATABASE.
Status CertIdByPem(const char *pemText, int kind, int *id, int *parentId);

// CertPemGet (QNT_GetCertById) copies the PEM text of row |id| into |pem|
// (QNT_CERT_PEM_SIZE; kind 0 CertTbl, any other CertPTb). Ok;
// QNT_SQL_NO_DATA with |pem| empty when there is no row; QNT_E_DATABASE.
Status CertPemGet(const char *id, int kind, char *pem);

// CertViaNameGet (QNT_GetCertViaName) copies the display name of CertTbl
// row |id| into |viaName| (QNT_NAME_SIZE); results as CertPemGet.
Status CertViaNameGet(const char *id, char *viaName);

// CertViaNameSet (QNT_SetCertViaName) sets the display name of CertTbl row
// |id| (at most 64 characters, the export checks). Ok, also when no row
// matched; QNT_E_DATABASE.
Status CertViaNameSet(const char *id, const char *viaName);

// CertStatusGet (QNT_GetCertStatus) reads the verification mode into
// |*checkClass| and the status text (9 bytes) into |status| of row |id|.
// Returns Ok; QNT_E_CERT_NOT_FOUND when no row matches; QNT_E_DATABASE
// when the statement fails; QNT_E_PARAM for a null pointer or another
// kind.
Status CertStatusGet(int id, int kind, int *checkClass, char *status);

// CertStatusSet (QNT_SetCertStatus) sets verification mode |checkClass|
// (decimal text) and status text |status| (at most 12 characters) of row
// |id| (decimal text). Returns Ok, also when no row matched;
// QNT_E_DATABASE when the statement fails or an identifier text is not a
// decimal number; QNT_E_PARAM for a null pointer, another kind or a longer
// status.
Status CertStatusSet(const char *id, int kind, const char *checkClass, const char *status);

// ---- key rows

// CertKeyGet (QNT_GetPrivateKeyPemByCertId) reads the SKID of CertTbl row
// |certId| into |*skid|, then that key row: |keyPem| (QNT_KEY_PEM_SIZE),
// |*storeMedium| and |storePath| (QNT_STORE_PATH_SIZE). The texts are
// emptied first. Ok; kKeyRecordMissing when either row is missing;
// kKeyRecordFailed; kDbNoHandle.
Status CertKeyGet(int certId, int *skid, char *keyPem, int *storeMedium, char *storePath);

// KeyRecordGet reads SKTbl row |skid|: |keyPem| (QNT_KEY_PEM_SIZE) with
// |*keyPemLength| the length of the text delivered, |*storeMedium| and
// |storePath| (QNT_STORE_PATH_SIZE). The outputs are emptied first. Ok;
// kKeyRecordMissing; kKeyRecordFailed; kDbNoHandle; QNT_E_PARAM for a null
// pointer.
Status KeyRecordGet(std::int32_t skid, char *keyPem, int *keyPemLength, int *storeMedium,
                    char *storePath);

// ---- issuer chains

// PadChainId writes |id| as 8 decimal digits, zero-padded on the left
// ("00000012"), into |out| (9 bytes with the terminator). Returns false,
// writing nothing, when |id| is negative or needs more than 8 digits.
bool PadChainId(int32_t id, char out[QNT_CHAIN_ID_SIZE + 1]);

// WalkIssuerChain follows CertPTb from row |startId| (decimal text) through
// ParentID. |chainIds| (QNT_CHAIN_IDS_SIZE) receives the 8-digit ids of the
// rows visited, the start first; |chainNames| (QNT_CHAIN_NAMES_SIZE) gets
// the CertCommonName of each row found in its 64-byte slot; |chainCount|
// the number of rows found. The walk ends at ParentID 0, at a missing row,
// at a ParentID already visited (a cycle) or after QNT_CHAIN_MAX ids, and
// keeps what it read. Returns Ok; QNT_E_DATABASE when a statement cannot be
// made or fails (or |startId| is not a decimal number); QNT_E_PARAM for a
// null pointer or a start id that is negative or longer than 8 digits.
Status WalkIssuerChain(const char *startId, char *chainIds, char *chainNames, int *chainCount);

}  // namespace qnt

#endif  // QNT_STORE_USERCERTS_H
