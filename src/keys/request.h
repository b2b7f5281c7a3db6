// request.h - the pending key of a certificate request, once the
// certificate has come back: saving it, exporting it, loading it, asking
// whether it is there, and filing a key text the caller brings.
//
// The pending key is the row of TempKeyTbl filed under the request's
// envelope serial (keys/keygen.h): a protected private key in one-line
// base64, or a note of the device that holds the key.
#ifndef QNT_KEYS_REQUEST_H
#define QNT_KEYS_REQUEST_H

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace qnt {

// Where the pending key is saved: "PendingKeyFile" of [Solvanta CertMgr]
// in the home's configuration, default "UserKey.key" in the home.
std::string PendingKeyFilePath();

// SavePendingKey writes the protected key filed under |envSn| to
// PendingKeyFilePath() (mode 0600, replacing an older file whole) and
// removes the row. Returns Ok; QNT_E_END_OF_LIST (nothing filed);
// QNT_E_DATABASE; Status::Code(-1) when the text does not decode or the
// file cannot be written (the row stays).
Status SavePendingKey(std::string_view envSn);

// StorePendingKey files |text| under |envSn| as it is (QNT_E_DATABASE on
// failure).
Status StorePendingKey(std::string_view envSn, std::string_view text);

// ExportPendingKey runs |command|: "PKCS10<serial>" writes the protected
// key to |path| after checking |password| on it; "LOADPKCS<serial>" opens
// the key under |password| into the loaded private key and keeps the row;
// "QYPKCS<serial>" asks whether a software key is filed (Ok when it is,
// Status::Code(1) when the row holds a device note or little else).
// |device| not 0 (its low byte): the row must be the note of that
// device, nothing is written or loaded. A row that was written out, and
// any row shorter than 9 characters, is removed. Returns Ok; QNT_E_PARAM
// (a command of 24 characters or more, or a null argument);
// QNT_E_NOT_IMPLEMENTED (another command); QNT_E_END_OF_LIST;
// QNT_E_DATABASE; QNT_E_KEY_PARAMS (another device); QNT_E_FORMAT (the
// text does not decode); QNT_E_BAD_KEY (wrong password);
// QNT_E_CERT_FILE_IO (the file cannot be written); QNT_E_LIBRARY_LOAD.
Status ExportPendingKey(const char *command, std::uint16_t device, const char *path,
                        const char *password);

}  // namespace qnt

#endif  // QNT_KEYS_REQUEST_H
