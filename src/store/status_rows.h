// status_rows.h - the statements of the status refresh and of the
// verification settings.
//
// A stored certificate keeps the outcome of its last check in its Status
// column and how it is to be checked in CertCheckClass; certificates of
// other parties that are not stored are checked in the mode of the CertCfg
// row with CertType 3. These functions read and write exactly those
// columns. Every caller value is a bound parameter; each function runs on
// a connection of its own for the call.
#ifndef QNT_STORE_STATUS_ROWS_H
#define QNT_STORE_STATUS_ROWS_H

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace qnt {

// Certificate types of CertTbl that carry a check mask or a status code.
constexpr int kCertTypeRoot = 0;
constexpr int kCertTypeSelf = 1;
constexpr int kCertTypeElse = 2;
// CertType of the CertCfg row that holds the foreign certificates' mode.
constexpr int kCfgTypeForeign = 3;

// CheckMaskSet writes |mode| as CertCheckClass of the CertTbl rows of
// |certType| whose UniqueID is |uniqueId|. Ok, also when no row matched;
// QNT_E_DATABASE.
Status CheckMaskSet(int certType, const std::string &uniqueId, std::int32_t mode);

// CheckMaskGet reads CertCheckClass of the first such row into |*mode|.
// Ok; |noRow| when none matches; QNT_E_DATABASE.
Status CheckMaskGet(int certType, const std::string &uniqueId, std::int32_t *mode, Status noRow);

// ForeignModeSet writes |mode| into the CertCfg row of type 3: Ok, also
// when the row is missing; QNT_E_DATABASE.
Status ForeignModeSet(std::int32_t mode);

// ForeignModeGet reads that row's Mode: Ok; QNT_E_DATABASE when the row
// is missing or the statement fails.
Status ForeignModeGet(std::int32_t *mode);

// StatusSubject is a user certificate (kind 0, CertTbl) or chain row
// (kind 1, CertPTb) as the refresh reads it.
struct StatusSubject {
    std::string pem;            // one-line base64 of the certificate
    std::int32_t parentId = 0;  // ParentCertID / ParentID; 0 for none
    std::string status;         // the stored status text, at most 8 characters
};

// StatusSubjectGet reads row |id| of |kind|. Ok; QNT_E_CERT_NOT_FOUND when
// there is no such row; QNT_E_DATABASE.
Status StatusSubjectGet(std::int32_t id, int kind, StatusSubject *subject);

// StatusSubjectWrite stores |status| and check mode |mode| in row |id| of
// |kind|: Ok, also when no row matched; QNT_E_DATABASE.
Status StatusSubjectWrite(std::int32_t id, int kind, const std::string &status, std::int32_t mode);

// TypedCertPem reads the PEM column of the first CertTbl row of |certType|
// whose UniqueID is |uniqueId|. Ok; QNT_E_CERT_NOT_FOUND; QNT_E_DATABASE.
Status TypedCertPem(int certType, const std::string &uniqueId, std::string *pem);

// TypedStatusWrite writes status code |code| (one decimal digit) into the
// CertTbl rows of |certType| whose UniqueID is |uniqueId|. Ok, also when
// no row matched; QNT_E_DATABASE.
Status TypedStatusWrite(int certType, const std::string &uniqueId, int code);

}  // namespace qnt

#endif  // QNT_STORE_STATUS_ROWS_H
