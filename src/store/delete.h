// delete.h - deleting certificate rows with what hangs on them.
//
// QNT_DeleteCertificate (qnt.h) is the one general way to remove a
// CertTbl row: mode 0 detaches it from its issuer, mode 1 deletes it with
// its key row, its companion (the encryption certificate of a pair, named
// by RootCertID), its key container, the browser copies and the
// container's registry value, mode 2 deletes the row and its key row only.
// The rows of one deletion go in one transaction: a deletion that fails or
// is cut short leaves every row as it was. What lies outside the database
// (browser copies, registry values) goes only once the rows are gone for
// good. The ...On functions run the database steps on a connection the
// caller holds, in the caller's transaction.
#ifndef QNT_STORE_DELETE_H
#define QNT_STORE_DELETE_H

#include <sql.h>

#include <cstdint>
#include <string>
#include <vector>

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

// Withdrawal is what a deleted key container leaves outside the database:
// the browser copies of its certificate (|der|, empty when the row held no
// readable certificate) and its registry value (|container|, empty when it
// had no name).
struct Withdrawal {
    std::vector<unsigned char> der;
    std::string container;
};

// CertDelete (QNT_DeleteCertificate) runs the deletion of the CertTbl row
// whose CertID is the decimal text |id| in |mode|, on a connection of its
// own; modes 1 and 2 in one transaction (tried again while another
// connection holds the database, see RunWriteTransaction in store/db.h),
// followed by the withdrawals once it has committed. Ok, also when the
// row does not exist; QNT_E_DATABASE when |id| is not a decimal number (it
// never reaches the database), a row cannot be read or a delete or update
// fails (then no row has gone); QNT_E_PARAM for another mode;
// kDeleteNoMemory. |id| must not be null.
Status CertDelete(const char *id, int mode);

// CertDeleteOn runs the database steps of deleting CertTbl row |certId| in
// |mode| on the open connection |dbc|, so that they join the transaction
// the caller holds there; the withdrawals of mode 1 are added to
// |*withdrawals| for the caller to run with RunWithdrawals after its
// commit. Ok; QNT_E_DATABASE when a statement fails (a key row or key
// container left behind included); QNT_E_PARAM for another mode.
Status CertDeleteOn(SQLHDBC dbc, std::int32_t certId, int mode,
                    std::vector<Withdrawal> *withdrawals);

// RunWithdrawals removes the browser copies and registry values of
// |withdrawals|. The browser store library is optional: without it the
// browser copies stay.
void RunWithdrawals(const std::vector<Withdrawal> &withdrawals);

// KeyRowDeleteOn runs "delete from SKTbl where SKID=?" with |skid| on the
// open connection |dbc|: Ok or QNT_E_DATABASE.
Status KeyRowDeleteOn(SQLHDBC dbc, std::int32_t skid);

}  // namespace qnt

#endif  // QNT_STORE_DELETE_H
