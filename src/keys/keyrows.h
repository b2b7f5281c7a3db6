// keyrows.h - looking up private key rows (SKTbl): by SKID, and through
// the self certificate (CertType 1) that carries a unique identifier.
//
// Used when keys are installed, when passwords change and when keys are
// written to exchange files. Both lookups bind their values. Their
// failures keep the small negative numbers the callers have always
// tested, as named Status values.
#ifndef QNT_KEYS_KEYROWS_H
#define QNT_KEYS_KEYROWS_H

#include <cstdint>

#include "platform/status.h"

namespace qnt {

// By SKID: no key row; by identifier: no certificate row.
inline constexpr Status kKeyRowNoCert = Status::Code(-1);
// A statement failed.
inline constexpr Status kKeyRowStatement = Status::Code(-2);
// By identifier: the certificate's key row is missing.
inline constexpr Status kKeyRowNoKey = Status::Code(-3);
// CertDB or a statement handle could not be had.
inline constexpr Status kKeyRowNoConnection = Status::Code(-4);

// ReadKeyRowBySkid reads SKTbl row |skid|: "select Pem,StoreMedium,
// StorePath from SKTbl where SKID=?". |pem| (QNT_KEY_PEM_SIZE bytes)
// gets the Pem text cut and terminated, |*pemLength| its length,
// |*storeMedium| the medium code, |storePath| (QNT_STORE_PATH_SIZE bytes)
// the path cut and terminated. Returns Ok, kKeyRowNoCert when there is no
// such row, kKeyRowStatement, kKeyRowNoConnection, or QNT_E_PARAM for a
// null pointer.
Status ReadKeyRowBySkid(std::int32_t skid, char *pem, int *pemLength, int *storeMedium,
                        char *storePath);

// ReadKeyPemByUniqueId reads the Pem text of the key of the self
// certificate whose UniqueID is |uniqueId|: "select SKID from CertTbl
// where CertType=1 AND UniqueID=?", then "select Pem from SKTbl where
// SKID=?". |pem| (QNT_KEY_PEM_SIZE bytes) gets the text cut and
// terminated, |*pemLength| its length (never negative). Returns Ok,
// kKeyRowNoCert, kKeyRowStatement, kKeyRowNoKey, kKeyRowNoConnection, or
// QNT_E_PARAM for a null pointer.
Status ReadKeyPemByUniqueId(const char *uniqueId, char *pem, int *pemLength);

}  // namespace qnt

#endif  // QNT_KEYS_KEYROWS_H
