// file_cipher.h - the encipherment of a whole exchange file under a
// password.
//
// An exchange file on disk is the cipher text of its plain text and
// nothing else. The key is the one that protects stored private keys
// (keys/protect.h): the engine's digest number 5 of the password's first
// 8 characters; the cipher is the engine's symmetric protection. The
// password is cut to 8 characters in place, as everywhere the library
// takes a password.
//
// The plain text only ever lives in self-wiping memory.
#ifndef QNT_EXCHANGE_FILE_CIPHER_H
#define QNT_EXCHANGE_FILE_CIPHER_H

#include <string>
#include <string_view>

#include "platform/secure.h"
#include "platform/status.h"

namespace qnt {

// EncipherText enciphers |plain| under |password| (cut in place) into
// |*cipher|. Ok; QNT_E_LIBRARY_LOAD (no engine, or it lacks the digest or
// the cipher); QNT_E_ENGINE (the key cannot be derived or the text not
// enciphered); QNT_E_PARAM (null password). |*cipher| is set only on
// success.
Status EncipherText(std::string_view plain, char *password, std::string *cipher);

// DecipherText deciphers |cipher| under |password| (cut in place) into
// |*plain|. Ok; QNT_E_BAD_KEY (the engine refuses: a wrong password or a
// damaged file); QNT_E_ENGINE (the key cannot be derived);
// QNT_E_LIBRARY_LOAD; QNT_E_PARAM. |*plain| is set only on success.
Status DecipherText(std::string_view cipher, char *password, SecretString *plain);

// EncipherToFile enciphers |plain| and replaces |path| with the cipher
// text (written whole or not at all, mode 0600). The results of
// EncipherText, and QNT_E_CERT_FILE_IO when the file cannot be written
// (nothing is written after a failure to encipher).
Status EncipherToFile(std::string_view plain, char *password, const std::string &path);

// DecipherFile reads file |path| whole and deciphers it into |*plain|.
// The results of DecipherText, and QNT_E_CERT_FILE_IO when the file
// cannot be read (missing, not a regular file, larger than 64 MiB).
Status DecipherFile(const std::string &path, char *password, SecretString *plain);

}  // namespace qnt

#endif  // QNT_EXCHANGE_FILE_CIPHER_H
