// passwd.h - changing the password that protects a user's private key.
//
// A key may have several copies: the key text of its SKTbl row, the key
// file the row names, and, for a key device, the key file on the device
// together with the device's own password. A change opens every copy
// with the old password and protects it again under the new one. The key
// file or device is changed first and the database copy last, so a
// failure on the medium leaves the database as it was; the new key text
// is made before the medium is touched, so a key text the old password
// does not open stops the change before anything is written.
//
// Passwords: the caller's texts are cut in place to 8 characters, the
// part that protects a key. A device is given both passwords as the
// caller wrote them, as the key loaders give it the password, so a
// device keeps a longer password whole.
#ifndef QNT_KEYS_PASSWD_H
#define QNT_KEYS_PASSWD_H

#include "platform/status.h"

namespace qnt {

// ChangePasswordByCertId (QNT_ChangePasswd) changes the password of the
// key of CertTbl row |certId|; ChangePasswordByUniqueId
// (QNT_ChangePassword) that of the self certificate (CertType 1) whose
// UniqueID is |uniqueId|. Both change every copy the key row names:
//   - a key file: medium 1, or medium 0 with a StorePath other than "0";
//   - a device: medium 2 and up, port from StorePath (loading table),
//     checked to carry the certificate of the row first;
//   - the key text: a Pem of more than 8 characters.
// Returns Ok; QNT_E_CERT_NOT_FOUND (no certificate row, no key row);
// QNT_E_BAD_KEY (the old password does not open a copy, the row holds no
// key at all, an on-card device refuses the change); QNT_E_FORMAT (a key
// text longer than 2047 characters, or a key larger than the 2048-byte
// plain buffer; nothing is changed); QNT_E_CERT_FILE_IO;
// QNT_E_MEDIUM_IO; QNT_E_DRIVER_VERSION; QNT_E_MEDIUM (the device holds
// another certificate); QNT_E_PARAM (null argument; a new password longer
// than QNT_CARD_PASSWORD_MAX for an on-card device); QNT_E_ENGINE;
// QNT_E_LIBRARY_LOAD; QNT_E_UNSUPPORTED_DEVICE; QNT_E_DATABASE.
Status ChangePasswordByCertId(int certId, char *oldPassword, char *newPassword);
Status ChangePasswordByUniqueId(const char *uniqueId, char *oldPassword, char *newPassword);

}  // namespace qnt

#endif  // QNT_KEYS_PASSWD_H
