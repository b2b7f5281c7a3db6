// certitems.h - single items of a certificate, its key row and its key
// container, read and written by a small item number.
//
// The item tables (what each number reads or writes, and the results) are
// in docs/store.md. Results that are not QNT_E_* codes travel as Status
// codes of their own: kItemNoData (100) when the row asked for does not
// exist, kItemStatementFailed (-1) when a statement fails, kItemRefused (1)
// for the container and registry items that cannot be done.
#ifndef QNT_STORE_CERTITEMS_H
#define QNT_STORE_CERTITEMS_H

#include <sql.h>

#include <string>

#include "platform/status.h"

namespace qnt {

inline constexpr Status kItemNoData = Status::Code(QNT_SQL_NO_DATA);
inline constexpr Status kItemStatementFailed = Status::Code(-1);
inline constexpr Status kItemRefused = Status::Code(1);

// CertItemGet reads item |item| of certificate |certId| into |value|
// (QNT_CERT_ITEM_VALUE_SIZE bytes, never written past) and its length into
// |*length|. Items above 9 do nothing. Returns what the export
// QNT_GetCertItemFromDB returns: Ok; kItemNoData, writing nothing, when a
// row is missing; kItemStatementFailed; QNT_E_DATABASE without a
// connection; QNT_E_FORMAT for a PEM text that does not decode or fit;
// kItemRefused for the password items that cannot be opened; QNT_E_PARAM
// for a null pointer or a negative item.
Status CertItemGet(int certId, int item, unsigned char *value, int *length);

// CertItemSet writes item |item| of certificate |certId| from |value| and
// |aux| (item 0 cuts the caller's text |value| at |aux|). Items above 9
// do nothing. Returns what the export QNT_SetCertItem2DB returns: Ok;
// kItemStatementFailed or QNT_E_PARAM for items 0, 1, 2, 8 and 9;
// kItemRefused for the failures of items 3 to 7; kItemNoData for items 5
// and 6 when the certificate has no container.
Status CertItemSet(int certId, int item, char *value, int aux);

// CertContainerNameOn reads the name of the key container of certificate
// |certId| (item 6) on the open connection |dbc|: Ok (an empty column
// gives the empty name); kItemNoData when the certificate has no
// container; kItemStatementFailed.
Status CertContainerNameOn(SQLHDBC dbc, int certId, std::string *name);

// CertContainerName is CertContainerNameOn on a connection of its own;
// QNT_E_DATABASE when none can be had.
Status CertContainerName(int certId, std::string *name);

}  // namespace qnt

#endif  // QNT_STORE_CERTITEMS_H
