// delete.h - deleting certificate rows with what hangs on them.
//
// QNT_DeleteCertificate (qnt.h) is the one general way to remove a
// CertTbl row: mode 0 detaches it from its issuer, mode 1 deletes it with
// its key row, its companion (the encryption certificate of a pair, named
// by RootCertID), its key container, the browser copies and the
// container's registry value, mode 2 deletes the row and its key row only.
// The functions here are the same steps for callers that already hold a
// connection (and perhaps an open transaction on it).
#ifndef QNT_STORE_DELETE_H
#define QNT_STORE_DELETE_H

#include <sql.h>

#include <cstdint>

namespace qnt {

// Deletion modes.
constexpr int kDeleteDetach = 0;
constexpr int kDeleteWithCompanion = 1;
constexpr int kDeleteRowAndKey = 2;

// DeleteKeyRow runs "delete from SKTbl where SKID=?" with |skid| (decimal
// text) on a connection of its own. 0, QNT_E_DATABASE when the statement
// fails (also for a text that is not a decimal number), QNT_E_PARAM for
// null.
int DeleteKeyRow(const char *skid);

// DeleteKeyRowOn is DeleteKeyRow on the open connection |dbc|.
int DeleteKeyRowOn(SQLHDBC dbc, std::int32_t skid);

// DeleteCertificateOn runs the deletion of CertTbl row |certId| in |mode|
// on the open connection |dbc|, so that it joins a transaction the caller
// holds there. Mode 1 also reads the container name through
// QNT_GetCertItemFromDB, which uses a connection of its own. Returns 0,
// QNT_E_DATABASE when a statement fails, QNT_E_PARAM for another mode.
int DeleteCertificateOn(SQLHDBC dbc, std::int32_t certId, int mode);

}  // namespace qnt

#endif  // QNT_STORE_DELETE_H
