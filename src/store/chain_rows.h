// chain_rows.h - the rows of the chain table (CertPTb) as the issuer chain
// lookup reads and records them.
//
// A chain is recorded root first: the root row has ParentID 0 and each
// lower row names the row above it. A row is found again by its common
// name under parent 0 (the root) or by its serial text under its parent
// (every other level), so recording the same chain twice finds every row
// the first run inserted and adds none. Every caller text is a bound
// value; new row keys come back from the insert itself.
#ifndef QNT_STORE_CHAIN_ROWS_H
#define QNT_STORE_CHAIN_ROWS_H

#include <sql.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace qnt {

// How a chain row is looked up under its parent.
enum class ChainKey { kCommonName = 0, kSerial = 1 };

// ChainRow is one issuer certificate to record.
struct ChainRow {
    std::string commonName;  // subject common name
    std::string serial;      // serial number text (upper-case hex)
    std::string pem;         // one-line base64 of the DER certificate
    std::string status;      // status text of the row
};

// ChainRowFind looks up the row under |parentId| whose common name
// (kCommonName) or serial text (kSerial) is |text|, on |dbc|. The row's ID,
// or 0 when none matches; kStatusDatabase when the statement fails.
Result<std::int32_t> ChainRowFind(SQLHDBC dbc, ChainKey key, const std::string &text,
                                  std::int32_t parentId);

// ChainRowInsert inserts |row| under |parentId| (CertCheckClass 0) on |dbc|
// and returns the new row's ID; kStatusDatabase when the insert fails.
Result<std::int32_t> ChainRowInsert(SQLHDBC dbc, const ChainRow &row, std::int32_t parentId);

// RecordChain records |rows| (root first) in one write transaction
// (RunWriteTransaction, store/db.h): each row is looked up under the row
// before it (the root by common name under 0, the others by serial text)
// and inserted when missing. The transaction takes the chain table first,
// so programs recording the same chain at once record it once. |ids|
// receives the ID of every row, in the same order. A failure records
// nothing and leaves |ids| empty. Ok, or kStatusDatabase.
Status RecordChain(const std::vector<ChainRow> &rows, std::vector<std::int32_t> *ids);

// ChainCandidate is a chain row that may be a certificate's issuer.
struct ChainCandidate {
    std::int32_t id = 0;
    std::string pem;
};

// ChainCandidatesByName reads every chain row whose common name is
// |commonName|, in ID order. kStatusDatabase when CertDB cannot be reached
// or the statement fails.
Result<std::vector<ChainCandidate>> ChainCandidatesByName(const std::string &commonName);

}  // namespace qnt

#endif  // QNT_STORE_CHAIN_ROWS_H
