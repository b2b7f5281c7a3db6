// keyrows.h - looking up the private key row (SKTbl) of a self
// certificate (CertType 1) by the unique identifier it carries.
//
// Used when keys are installed, when passwords change and when keys are
// written to exchange files; the lookup of a key row by its SKID is
// KeyRecordGet (store/usercerts.h). Values are bound. Failures keep the
// small negative numbers the callers have always tested, as named Status
// values: those of KeyRecordGet, and kKeyRowNoKey.
#ifndef QNT_KEYS_KEYROWS_H
#define QNT_KEYS_KEYROWS_H

#include "platform/status.h"

namespace qnt {

// The certificate names a key row that does not exist.
inline constexpr Status kKeyRowNoKey = Status::Code(-3);

// ReadKeyPemByUniqueId reads the Pem text of the key of the self
// certificate whose UniqueID is |uniqueId|: "select SKID from CertTbl
// where CertType=1 AND UniqueID=?", then "select Pem from SKTbl where
// SKID=?". |pem| (QNT_KEY_PEM_SIZE bytes) gets the text terminated,
// |*pemLength| its length (never negative); both are emptied first.
// Returns Ok; kStatusFormat, with nothing handed on, when the text is
// longer than the area holds; kKeyRecordMissing when there is no such
// certificate; kKeyRowNoKey; kKeyRecordFailed when a statement fails;
// kDbNoHandle when CertDB or a statement handle cannot be had;
// QNT_E_PARAM for a null pointer.
Status ReadKeyPemByUniqueId(const char *uniqueId, char *pem, int *pemLength);

}  // namespace qnt

#endif  // QNT_KEYS_KEYROWS_H
