// tempkeys.h - pending request keys (TempKeyTbl).
//
// A certificate request leaves its key behind until the certificate comes
// back: the protected private key in one-line base64, or a note of the
// key device that holds it, filed under the request's envelope serial
// (EnvSn, a text the caller chooses). These are the table's statements;
// every value is bound.
#ifndef QNT_STORE_TEMPKEYS_H
#define QNT_STORE_TEMPKEYS_H

#include <cstdint>
#include <string_view>

#include "platform/secure.h"
#include "platform/status.h"

namespace qnt {

// Room of PEMCryptedKey read back: a protected key of every kind new
// pairs may have (keys/keygen.h) with room to spare. The column is TEXT in
// both schemas.
constexpr std::size_t kTempKeyTextMax = 4096;

// PendingKey is one row: its ID and its text (a secret: a protected key).
struct PendingKey {
    std::int32_t id = 0;
    SecretString text;
};

// TempKeyPut files |text| under |envSn|: the rows under that serial get
// the new text, or a new row is inserted when there is none, in one
// transaction that holds the table while it looks (two programs filing
// one serial at once leave one row). Returns Ok or QNT_E_DATABASE.
Status TempKeyPut(std::string_view envSn, std::string_view text);

// TempKeyGet reads the first row under |envSn| into |*key|. Returns Ok;
// QNT_E_END_OF_LIST when there is none; QNT_E_DATABASE.
Status TempKeyGet(std::string_view envSn, PendingKey *key);

// TempKeyDelete removes row |id|. Returns Ok (also when it was gone) or
// QNT_E_DATABASE.
Status TempKeyDelete(std::int32_t id);

}  // namespace qnt

#endif  // QNT_STORE_TEMPKEYS_H
