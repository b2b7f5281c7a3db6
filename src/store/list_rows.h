// list_rows.h - the rows a certificate list file is made from and the
// companion marks its import sets (inside the transaction that inserts
// the marked row).
//
// A list file carries every CertTbl row with the key row (SKTbl) its SKID
// names. The rows are read in one pass of one query (the key row joined
// in), in CertID order, so a certificate and its companion keep their
// order and a table of thousands of rows costs one statement, not one
// per row.
#ifndef QNT_STORE_LIST_ROWS_H
#define QNT_STORE_LIST_ROWS_H

#include <sql.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/status.h"

namespace qnt {

// ListRow is one CertTbl row with its key row. Texts are read up to the
// widths the caller names (ListRowWidths), plus one character, so a text
// longer than its width shows as longer and is never silently cut to fit.
struct ListRow {
    std::int32_t certType = 0;
    std::string uniqueId, userName, email, pem;
    std::int32_t skid = 0;
    bool keyFound = false;    // a SKTbl row with that SKID exists
    std::string keyPem;       // the protected key text as stored
    std::int32_t keyMedium = 0;
    std::string keyPath;
};

struct ListRowWidths {
    std::size_t uniqueId, userName, email, pem, keyPem, keyPath;
};

// ForEachListRow calls |each| with every CertTbl row in CertID order;
// a failure of |each| ends the walk and is returned. Ok; QNT_E_DATABASE
// when CertDB cannot be reached or the query fails (the rows handed to
// |each| before stay handed).
Status ForEachListRow(const ListRowWidths &widths,
                      const std::function<Status(const ListRow &)> &each);

// CountListRows counts the CertTbl rows into |*count|: Ok or
// QNT_E_DATABASE.
Status CountListRows(std::int32_t *count);

// MarkCompanionType sets CertType 5 on row |certId|; LinkCompanion sets
// row |certId|'s RootCertID to |companionId|. Both run on |dbc|, in the
// caller's transaction. Ok or QNT_E_DATABASE.
Status MarkCompanionType(SQLHDBC dbc, std::int32_t certId);
Status LinkCompanion(SQLHDBC dbc, std::int32_t certId, std::int32_t companionId);

}  // namespace qnt

#endif  // QNT_STORE_LIST_ROWS_H
