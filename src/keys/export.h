// export.h - writing a user's certificate or protected private key to a
// file the caller names.
//
// The files have the binary forms the installation reads back (a DER
// certificate as "Usercryp.der", a protected key as "Usercryp.key"): an
// exported key file installs again through QNT_AddUserCertAndKey with the
// same password. A key leaves the library only in its protected form, and
// only after the password has been shown to open it.
//
// Files are replaced whole (a new file renamed over the old one), so a
// failed or interrupted export never leaves a half-written file; nothing
// is written on any failure.
#ifndef QNT_KEYS_EXPORT_H
#define QNT_KEYS_EXPORT_H

#include "platform/status.h"

namespace qnt {

// The result of an export whose certificate or key row cannot be read.
inline constexpr Status kExportNoRow = Status::Code(1);

// ExportUserCertificate (QNT_ExportUserCertificate) writes the DER of
// certificate |id| of kind |kind| (0 CertTbl CertID, 1 CertPTb ID) to
// |path| (mode 0644). Returns Ok; kExportNoRow when the row cannot be read
// (no row, a failing database, a kind other than 0 or 1); QNT_E_FORMAT
// when its text does not convert to DER; QNT_E_LIBRARY_LOAD without the
// engine; QNT_E_CERT_FILE_IO when the file cannot be written.
Status ExportUserCertificate(int id, int kind, const char *path);

// ExportPrivateKey (QNT_ExportPrivateKey) writes the protected key of
// CertTbl row |certId| (decimal text) to |path| (mode 0600) after
// checking that |password| (its first 8 characters; the caller's text is
// not changed) opens it. Returns Ok; kExportNoRow when the identifier is
// not decimal or the certificate or key row cannot be read;
// QNT_E_KEY_NOT_EXPORTABLE when the key is not held in the database (a
// key file or a device); QNT_E_BAD_KEY when the password does not open
// the key or its stored text does not decode; QNT_E_FORMAT when the
// stored text is longer than the 2047 characters it is read into, or the
// key larger than the 2048-byte plain buffer; QNT_E_LIBRARY_LOAD without
// the engine; QNT_E_CERT_FILE_IO when the file cannot be written.
Status ExportPrivateKey(const char *certId, const char *path, const char *password);

}  // namespace qnt

#endif  // QNT_KEYS_EXPORT_H
