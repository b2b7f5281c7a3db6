// status.h - the status refresh of stored certificates and the check of a
// foreign certificate under the configured mode.
//
// A user certificate (CertTbl, kind 0) or chain row (CertPTb, kind 1) is
// checked in one of four modes and its outcome written as an 8-character
// status text:
//
//   mode 0  validity and chain       position 0  '0' after every refresh
//   mode 1  also the CRL checks      position 1  the issuer chain is known
//   mode 2  also the OCSP checks     position 2  every certificate of the chain is valid now
//   mode 3  both                     position 3  the CRL checks passed
//                                    position 4  the OCSP checks passed
//                                    positions 5-7 kept from the stored text
//
// '0' is passed, '1' failed or not run. The chain is the chain table walked
// upward from the row's parent: level 1 the direct issuer, level n the
// root. The CRL check runs on the certificate and then on each level (the
// root counts as the top of the chain); the OCSP check asks about the
// certificate with level 1 as issuer and about each level i with level
// i + 1 as issuer. The first failure of a kind of check ends that kind.
//
// Self (CertType 1), else (2) and root (0) certificates get a one-digit
// status code instead: 0 passed, 1 outside its validity period, 2 root
// missing or its signature check failed, 3 revoked. Self and else rows
// are checked as their CertCheckClass mask says (bit 0 validity, bit 1
// the signature by the root whose UniqueID is the issuer's common name,
// bit 2 the CRL named by the private location extension, fetched through
// the directory); a root is always checked for validity and its own
// signature.
//
// The engine must be open (QNT_InitEnvironment): certificates are decoded
// with the engine's context (frame/cert_record.h), so without it every
// validity test fails, and the signature, CRL and OCSP checks run there.
#ifndef QNT_VERIFY_STATUS_H
#define QNT_VERIFY_STATUS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace qnt {

// Check modes of user certificates, chain rows and foreign certificates.
constexpr int kCheckPlain = 0;
constexpr int kCheckCrl = 1;
constexpr int kCheckOcsp = 2;
constexpr int kCheckCrlAndOcsp = 3;

// Positions of the status text.
constexpr std::size_t kStatusPosUpdated = 0;
constexpr std::size_t kStatusPosChain = 1;
constexpr std::size_t kStatusPosValidity = 2;
constexpr std::size_t kStatusPosCrl = 3;
constexpr std::size_t kStatusPosOcsp = 4;
constexpr std::size_t kStatusTextLength = 8;  // the caller's area holds 9 bytes

// The validity test's failure.
constexpr int kStatusInvalid = -1;
// What the refresh returns when its final write fails.
constexpr int kStatusWriteFailed = -1;

// Status codes of self, else and root certificates.
constexpr int kCodePassed = 0;
constexpr int kCodeOutsideValidity = 1;
constexpr int kCodeRootFailed = 2;
constexpr int kCodeRevoked = 3;

// Bits of the check mask of self and else certificates.
constexpr std::int32_t kMaskValidity = 1;
constexpr std::int32_t kMaskRootSignature = 2;
constexpr std::int32_t kMaskDirectoryCrl = 4;

// Results of the self and else refresh besides the database's.
inline constexpr Status kTypedNoCertificate = Status::Code(-1);  // row missing
inline constexpr Status kTypedNotReadable = Status::Code(-2);    // no decode, no CRL location or list
inline constexpr Status kTypedNoEngine = Status::Code(-1);       // engine lacks the signature check
inline constexpr Status kTypedDatabase = Status::Code(-9);       // the certificate's read failed

// Results of the foreign check.
constexpr int kForeignPassed = 0;
constexpr int kForeignFailed = 1;
constexpr int kForeignNoMemory = -1;
constexpr int kForeignNoMode = -2;
constexpr int kForeignNoId = -3;

// CertValidNow tells whether DER certificate |der| is within its validity
// period now: both times read as 14 digits (YYYYMMDDHHMMSS, UTC) and the
// present lies between them. A certificate that does not decode is not.
bool CertValidNow(const std::vector<unsigned char> &der);

// CertTextToDer decodes a stored certificate text: one-line base64, or
// (through the engine's converter) a text with line breaks. Empty when it
// does not decode.
std::vector<unsigned char> CertTextToDer(const std::string &text);

// UserStatusRefresh (QNT_UpdateUserCertificate) checks row |id| of |kind|
// (0 CertTbl, 1 CertPTb) in |mode| (0 to 3), writes the status text and
// |mode| into the row, and gives the text in |*status|. Returns the result
// of the last check run (0 passed, kStatusInvalid for the validity test,
// the CRL or OCSP check's own code otherwise), with QNT_E_SERVER_COMM
// reported as QNT_E_STATUS_COMM, -2 as QNT_E_STATUS_FAILED and -3 as
// QNT_E_STATUS_UNKNOWN; kStatusWriteFailed when the final write fails.
// QNT_E_CERT_NOT_FOUND when the row does not exist and QNT_E_DATABASE
// when it or its chain cannot be read: nothing is checked or written
// then and |*status| is empty. QNT_E_PARAM for another kind or mode.
Status UserStatusRefresh(std::int32_t id, int kind, int mode, std::string *status);

// TypedStatusRefresh (QNT_UpdateSelfCertificateStatus with kCertTypeSelf,
// QNT_UpdateElseCertificateStatus with kCertTypeElse) checks the row
// |uniqueId| of |certType| under its mask, writes the code into the row
// and |*code|. Returns Ok after the write; the mask read's failure
// (QNT_E_CERT_NOT_FOUND for self, QNT_E_DATABASE for else when the row is
// missing); kTypedNoCertificate, kTypedDatabase when the certificate
// cannot be read; kTypedNotReadable when it does not decode or, with bit
// 2, names no CRL location or its list cannot be had or read;
// kTypedNoEngine without the engine's signature check; the write's
// failure (QNT_E_DATABASE for else, -2 for self). Nothing is written when
// the result is a failure.
Status TypedStatusRefresh(int certType, const std::string &uniqueId, int *code);

// RootStatusRefresh (QNT_UpdateRootCertificateStatus) checks root
// |uniqueId| for validity and its own signature, writes the code into the
// row and |*code|. Ok; QNT_E_CERT_NOT_FOUND; QNT_E_DATABASE (read or
// write); QNT_E_FORMAT when its text does not decode; QNT_E_LIBRARY_LOAD
// without the engine's signature check.
Status RootStatusRefresh(const std::string &uniqueId, int *code);

// ForeignVerify (QNT_VerifyForeignCertificate) checks the certificate
// given as one-line base64 |text| in the foreign mode. A stored
// certificate is refreshed in place; another one is added for the check
// under the direct issuer of its chain and removed again. It passes when
// the refresh returns 0 and positions 0, 1, 2 and those of the checks the
// mode runs (3 for the CRL, 4 for OCSP) are '0'. |*status| (may be null)
// receives the status text. Returns kForeignPassed, kForeignFailed (also
// when no chain is found), kForeignNoMode, kForeignNoId.
int ForeignVerify(const std::string &text, std::string *status);

}  // namespace qnt

#endif  // QNT_VERIFY_STATUS_H
