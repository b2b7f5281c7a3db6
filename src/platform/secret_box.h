// secret_box.h - secrets kept encrypted at rest under the home's key.
//
// Key container passwords and private keys live in the certificate
// database (which may be a shared server) and in the registry store. They
// are stored sealed: AES-256-GCM under a per-home key, so a copy of the
// database or of the registry store alone does not give them away. The key
// is the file "secret.key" in the home: 32 random bytes, mode 0600, made
// by `qnt init` (or by the first seal when it is missing).
//
// Sealed text: "qs1:" followed by base64url without padding of
// nonce (12) | cipher text | tag (16). It holds no blanks or quotes, so it
// fits the blank-separated fields it replaces. Texts that do not start with
// "qs1:" are taken as stored in the clear (values written before sealing
// existed) and returned as they are by OpenText.
#ifndef QNT_PLATFORM_SECRET_BOX_H
#define QNT_PLATFORM_SECRET_BOX_H

#include <string>
#include <string_view>
#include <vector>

namespace qnt {

constexpr char kSealedPrefix[] = "qs1:";
constexpr std::size_t kSecretKeySize = 32;

// SecretKeyPath is "<home>/secret.key".
std::string SecretKeyPath();

// EnsureSecretKey creates the key file (0600) when it is missing. False,
// with |*error| set, when it can be neither read nor made.
bool EnsureSecretKey(std::string *error);

// IsSealed is true for a text in the sealed form.
bool IsSealed(std::string_view text);

// SealText seals |plain| into |*sealed|. False when the key cannot be had.
bool SealText(std::string_view plain, std::string *sealed);

// OpenText opens a sealed text into |*plain| (a clear text is copied as
// it is). False when the text is sealed but does not open (other home's
// key, damage). The caller wipes |*plain| when done.
bool OpenText(std::string_view text, std::string *plain);

// SealBytes / OpenBytes: the same for binary secrets (private key DER).
bool SealBytes(const unsigned char *data, std::size_t length, std::string *sealed);
bool OpenBytes(std::string_view text, std::vector<unsigned char> *plain);

}  // namespace qnt

#endif  // QNT_PLATFORM_SECRET_BOX_H
