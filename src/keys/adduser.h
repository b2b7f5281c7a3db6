// adduser.h - installing a user's certificate (or encryption and signing
// pair) with its protected keys, or without keys.
//
// The cores of QNT_AddUserCertAndKey and QNT_AddUserCertificate. How a
// request is read (files beside the given paths, PEM text, key devices),
// checked and stored in one transaction is described in adduser.cpp.
#ifndef QNT_KEYS_ADDUSER_H
#define QNT_KEYS_ADDUSER_H

#include <sql.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/status.h"

namespace qnt {

// RowStep runs inside the write transaction that stores a certificate
// row, on its connection, with that row's CertID; its failure rolls the
// whole transaction back and is the caller's result.
using RowStep = std::function<Status(SQLHDBC dbc, std::int32_t certId)>;

// InstallRequest is what the caller asked for.
struct InstallRequest {
    std::uint32_t certMedium = 0;  // 0 files, 1 PEM text, 2 and up a device
    std::string certPath;          // file path, PEM text or port name
    std::uint32_t keyMedium = 0;   // as certMedium
    std::string keyPath;           // key path, key text or port name
    char *password = nullptr;      // cut to 8 characters in place where a key opens
    std::int32_t issuerId = 0;
    bool withKey = true;  // false: certificates without keys (QNT_AddUserCertificate)
    RowStep then;         // when set: run after the rows, on the signing row
};

// InstallUserCertificate installs |request|. |*certId| gets the signing
// row's CertID + 10000 (0 on failure) and |userName| (QNT_NAME_SIZE
// bytes) its subject name, cut and terminated. A failure leaves no row
// behind. Returns Ok; QNT_E_CERT_FILE_IO, QNT_E_FORMAT (also a
// certificate that does not decode, whatever its key, and a key file or
// key text too large for the key column: more than 1533 protected bytes),
// QNT_E_MEDIUM_IO, QNT_E_UNSUPPORTED_DEVICE, QNT_E_LIBRARY_LOAD (also
// when the engine lacks a function), QNT_E_INSTALL_BAD_KEY /
// QNT_E_BAD_KEY (the password does not open a key of the first / second
// pass), QNT_E_INSTALL_MISMATCH / QNT_E_KEY_MISMATCH (the key is not the
// certificate's), QNT_E_INSTALL_TRIAL_SIGN, QNT_E_DATABASE (also a
// database lock held by another connection beyond the retries of
// RunWriteTransaction, store/db.h).
// |request.password| must not be null when keys are installed.
Status InstallUserCertificate(InstallRequest request, int *certId, char *userName);

}  // namespace qnt

#endif  // QNT_KEYS_ADDUSER_H
