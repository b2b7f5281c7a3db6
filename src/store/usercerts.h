// usercerts.h - internal operations behind the user certificate exports:
// the key record of an SKTbl row and the issuer chain walk through CertPTb.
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

// PadChainId writes |id| as 8 decimal digits, zero-padded on the left
// ("00000012"), into |out| (9 bytes with the terminator). Returns false,
// writing nothing, when |id| is negative or needs more than 8 digits.
bool PadChainId(int32_t id, char out[QNT_CHAIN_ID_SIZE + 1]);

// GetKeyRecordBySkid reads SKTbl row |skid|: |keyPem| (QNT_KEY_PEM_SIZE)
// with |keyPemLength| the length of the text delivered, |storeMedium| and
// |storePath| (QNT_STORE_PATH_SIZE). No row: empty texts, 0 numbers and -1.
// A failed statement gives -2, no connection or statement handle -4, a
// null pointer QNT_E_PARAM; success 0.
int GetKeyRecordBySkid(int skid, char *keyPem, int *keyPemLength, int *storeMedium,
                       char *storePath);

// WalkIssuerChain follows CertPTb from row |startId| (decimal text) through
// ParentID. |chainIds| (QNT_CHAIN_IDS_SIZE) receives the 8-digit ids of the
// rows visited, the start first; |chainNames| (QNT_CHAIN_NAMES_SIZE) gets
// the CertCommonName of each row found in its 64-byte slot; |chainCount|
// the number of rows found. The walk ends at ParentID 0, at a missing row,
// at a ParentID already visited (a cycle) or after QNT_CHAIN_MAX ids, and
// keeps what it read. Returns 0; QNT_E_DATABASE when a statement cannot be
// made or fails (or |startId| is not a decimal number); QNT_E_PARAM for a
// null pointer or a start id that is negative or longer than 8 digits.
int WalkIssuerChain(const char *startId, char *chainIds, char *chainNames, int *chainCount);

// CertStatusGet reads the verification mode into |*checkClass| and the
// status text (9 bytes) into |status| of row |id| (kind 0 CertTbl, 1
// CertPTb). Returns Ok; QNT_E_CERT_NOT_FOUND when no row matches;
// QNT_E_DATABASE when the statement fails; QNT_E_PARAM for a null pointer
// or another kind.
Status CertStatusGet(int id, int kind, int *checkClass, char *status);

// CertStatusSet sets verification mode |checkClass| (decimal text) and
// status text |status| (at most 12 characters) of row |id| (decimal text;
// kind 0 CertTbl, 1 CertPTb). Returns Ok, also when no row matched;
// QNT_E_DATABASE when the statement fails or an identifier text is not a
// decimal number; QNT_E_PARAM for a null pointer, another kind or a
// longer status.
Status CertStatusSet(const char *id, int kind, const char *checkClass, const char *status);

}  // namespace qnt

#endif
