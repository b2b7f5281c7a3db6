// delete.h - deleting certificate rows with what hangs on them.
//
// QNT_DeleteCertificate (qnt.h) is the one general way to remove a
// CertTbl row: mode 0 detaches it from its issuer, mode 1 deletes it with
// its key row, its companion (the encryption certificate of a pair, named
// by RootCertID), its key container, the browser copies and the
// container's registry value, mode 2 deletes the row and its key row only.
// The ...On functions run the same steps on a connection the caller holds
// (and perhaps an open transaction on it).
#ifndef QNT_STORE_DELETE_H
#define QNT_STORE_DELETE_H

#include <sql.h>

#include <cstdint>

#include "platform/status.h"

namespace qnt {

// Deletion modes.
constexpr int kDeleteDetach = 0;
constexpr int kDeleteWithCompanion = 1;
constexpr int kDeleteRowAndKey = 2;

// IsDeleteMode tells whether |mode| is one of the three.
constexpr bool IsDeleteMode(int mode) {
    return mode == kDeleteDetach || mode == kDeleteWithCompanion || mode == kDeleteRowAndKey;
}

// kDeleteNoMemory is what a deletion reports when its work memory could
// not be had.
inline constexpr Status kDeleteNoMemory = Status::Code(1);

// CertDelete (QNT_DeleteCertificate) runs the deletion of the CertTbl row
// whose CertID is the decimal text |id| in |mode|, on a connection of its
// own. Ok, also when the row does not exist; QNT_E_DATABASE when |id| is
// not a decimal number (it never reaches the database), a row cannot be
// read or a delete or update fails; QNT_E_PARAM for another mode;
// kDeleteNoMemory. |id| must not be null.
Status CertDelete(const char *id, int mode);

// CertDeleteOn runs the deletion of CertTbl row |certId| in |mode| on the
// open connection |dbc|, so that it joins a transaction the caller holds
// there. Ok; QNT_E_DATABASE when a statement fails (a key row or key
// container left behind included); QNT_E_PARAM for another mode.
Status CertDeleteOn(SQLHDBC dbc, std::int32_t certId, int mode);

// KeyRowDeleteOn runs "delete from SKTbl where SKID=?" with |skid| on the
// open connection |dbc|: Ok or QNT_E_DATABASE.
Status KeyRowDeleteOn(SQLHDBC dbc, std::int32_t skid);

}  // namespace qnt

#endif  // QNT_STORE_DELETE_H
