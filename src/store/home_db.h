// home_db.h - setting a home's certificate database up and bringing
// certificates in from outside: the schema, user certificates with their
// protected keys, and issuer rows of the chain table.
//
// These are the core of the exports that installers and administration
// tools use (QNT_PrepareDatabase, QNT_StoreUserCertAndKey,
// QNT_AddChainCert). Each call runs its statements in one write
// transaction on a connection of its own (RunWriteTransaction, so a lock
// another connection holds is waited out within its bound), so a call that
// fails leaves the database as it found it. Every caller text reaches the
// database as a bound parameter; the only statement text run is the
// library's own schema.
#ifndef QNT_STORE_HOME_DB_H
#define QNT_STORE_HOME_DB_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace qnt {

// SplitSchema cuts |schema| into its statements: a statement ends with ';'
// as the last non-blank character of a line (the ';' is not part of it);
// lines whose first non-blank characters are "--" are comments and dropped,
// as are blank lines. Fails with kStatusParam when no statement is found or
// anything but comments and blanks follows the last one.
Result<std::vector<std::string>> SplitSchema(std::string_view schema);

// RunSchema runs the statements of |schema| in order on one connection to
// CertDB, in one transaction. |failedStatement| receives 0, or the number
// (from 1) of the statement the database refused. Returns Ok;
// kStatusParam from SplitSchema (nothing run); kStatusDatabase when CertDB
// cannot be reached, a statement fails or the commit fails.
Status RunSchema(std::string_view schema, int *failedStatement);

// SchemaText is the library's own schema of CertDB for PostgreSQL
// (|postgres|) or SQLite: sql/postgresql.sql and sql/sqlite.sql, compiled
// in. Both create only what is missing, so running one again keeps the
// rows.
std::string_view SchemaText(bool postgres);

// PrepareDatabase creates what is missing of CertDB: it asks the data
// source which database it reaches (PostgreSQL, else SQLite) and runs the
// matching SchemaText with RunSchema. Returns as RunSchema;
// kStatusDatabase also when CertDB cannot be reached to ask.
Status PrepareDatabase(int *failedStatement);

// CheckStoredText tells whether |text| is a one-line base64 text that
// reads back whole from a column of |readSize| bytes: kStatusParam when it
// is empty or has readSize characters or more, kStatusFormat when it is
// not one-line base64 (the strict decoder of asn1/base64.h).
Status CheckStoredText(std::string_view text, std::size_t readSize);

// UserCertRow is one user certificate (CertType 1) to store, with its
// protected key when |withKey|.
struct UserCertRow {
    std::string_view certPem;
    bool withKey = false;
    std::string_view keyPem;
    std::string_view uniqueId, userName, viaName, email;
    int32_t parentId = 0;  // CertPTb row of the issuer, 0 for none
};

// StoredIds are the keys of the rows StoreUserCert wrote (or found).
struct StoredIds {
    int32_t certId = 0;
    int32_t skid = -1;
};

// StoreUserCert checks the texts of |row| (certificate below
// QNT_CERT_PEM_SIZE, key 9 to QNT_KEY_PEM_SIZE - 1 characters, both
// one-line base64), then in one transaction: refuses a certificate stored
// already as a user certificate (Status::Code(QNT_ALREADY_STORED), its
// CertID in |ids|), checks that the parent row exists
// (QNT_E_CERT_NOT_FOUND), inserts the key row (StoreMedium 0, StorePath
// "0") and the certificate row, and commits. kStatusDatabase when CertDB
// cannot be reached or a statement fails.
Status StoreUserCert(const UserCertRow &row, StoredIds *ids);

// ChainCertRow is one issuer certificate for the chain table.
struct ChainCertRow {
    std::string_view pem, commonName, serialNo;
    int32_t parentId = 0;  // 0 at the top of a chain
};

// AddChainCert checks |row|.pem as StoreUserCert checks a certificate,
// then in one transaction checks that the parent row exists
// (QNT_E_CERT_NOT_FOUND) and inserts the row (CertCheckClass 0, Status
// "00000000"). Returns the new row's ID; kStatusDatabase when CertDB
// cannot be reached or a statement fails.
Result<int32_t> AddChainCert(const ChainCertRow &row);

}  // namespace qnt

#endif  // QNT_STORE_HOME_DB_H
