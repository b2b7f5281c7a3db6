// insert.h - putting certificates into CertTbl directly from texts the
// caller already has: root and other parties' certificates without key,
// a user's certificate without key (its issuer row found through the
// chain lookup), and a user's certificate with its protected key, with or
// without its issuer.
//
// These are the cores of QNT_InsertCert, QNT_InsertCertificate,
// QNT_InsertCertAndKey and QNT_InsertCertAndSK; the exchange-file imports
// use them too. Each can first remove an older copy. Every caller text is
// a bound value, so a quote in it is stored intact; the key row and the
// certificate row of one call go in one write transaction, the key row's
// SKID coming back from its own insert, so a failed certificate row
// leaves no key row behind and a concurrent writer's row is never taken
// for ours.
#ifndef QNT_EXCHANGE_INSERT_H
#define QNT_EXCHANGE_INSERT_H

#include <string>

#include "keys/adduser.h"
#include "platform/status.h"

namespace qnt {

// kInsertUserType: QNT_InsertCert was asked for a user certificate (type 1).
inline constexpr Status kInsertUserType = Status::Code(-1);
// kInsertCertRowFailed: the key row went in but the certificate row did
// not (nothing is kept).
inline constexpr Status kInsertCertRowFailed = Status::Code(-5);

// InsertCert adds a certificate without key of type |certType| (0 root, 2
// another party's; 1 is refused with kInsertUserType before anything is
// touched): CertCheckClass 3, Status "-1", SKID -1, RootCertID -1, CRLURL
// "". With |replace| the root (type 0) or else (type 2) rows of |uniqueId|
// are deleted first, whatever that gives. Ok; QNT_E_DATABASE.
Status InsertCert(const std::string &uniqueId, int certType, const std::string &userName,
                  const std::string &email, const std::string &pem, bool replace);

// InsertCertificate installs the user certificate |pem| (one-line base64)
// without key as QNT_AddUserCertificate does from text, under the issuer
// row the chain lookup finds (QNT_GetUserCertChain; 0 when it finds none).
// With |replace| a user certificate stored with the same text is deleted
// first with its key row. The results of InstallUserCertificate
// (keys/adduser.h). |then|, when set, runs in the same transaction on the
// new row.
Status InsertCertificate(const std::string &pem, bool replace, const RowStep &then = nullptr);

// KeyedCert is a user certificate with its key, as the caller hands it in.
struct KeyedCert {
    std::string uniqueId, userName, email;
    std::string certPem;      // one-line base64 of the certificate
    std::string keyPem;       // the protected key text, stored as it is
    std::string storeMedium;  // StoreMedium as decimal text
    std::string storePath;
};

// InsertCertAndKey stores |cert| as a user certificate (CertType 1,
// CertCheckClass 0, Status "00000011") under the issuer row the chain
// lookup finds (0 for none), with its key row. With |replace| a user
// certificate stored with the same text is deleted first with its key
// row. Ok; kInsertCertRowFailed; QNT_E_DATABASE (the key row, CertDB
// unreachable, or a StoreMedium that is not a decimal number). |then|,
// when set, runs in the same transaction on the new certificate row.
Status InsertCertAndKey(const KeyedCert &cert, bool replace, const RowStep &then = nullptr);

// InsertCertAndSK stores |cert| as a user certificate (CertType 1,
// CertCheckClass 3, Status "-1", RootCertID -1, CRLURL "") with its key
// row and without issuer, refusing (QNT_E_DATABASE, nothing written) a
// UniqueID that a user certificate has already. With |replace| the user
// certificates of |cert.uniqueId| are deleted first with their key rows.
// Ok; kInsertCertRowFailed; QNT_E_DATABASE.
Status InsertCertAndSK(const KeyedCert &cert, bool replace);

}  // namespace qnt

#endif  // QNT_EXCHANGE_INSERT_H
