// file_cipher.cpp - the encipherment of a whole exchange file (contracts
// in file_cipher.h).
//
// The password digest and the cipher are those of the stored private
// keys (Protect and Unprotect of keys/protect.h), so a file is readable
// by any installation whose engine deciphers stored keys alike.
#include "exchange/file_cipher.h"

#include <cstdint>
#include <limits>

#include "keys/protect.h"
#include "platform/file.h"
#include "qnt.h"
#include "qnt/engine.h"

namespace qnt {
namespace {

// Largest exchange file read: far above any installation's certificate
// table, and small enough that a wrong name cannot pull in a disk image.
constexpr std::size_t kMaxFileSize = 64u << 20;
// Exchange files hold protected keys: only their owner reads them.
constexpr mode_t kFileMode = 0600;

const Status kFileError = Status::Code(QNT_E_CERT_FILE_IO);

bool FitsEngineLength(std::size_t length) {
    return length <= std::numeric_limits<std::uint32_t>::max() - QNT_ENGINE_CIPHER_OVERHEAD;
}

const unsigned char *Bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char *>(text.data());
}

}  // namespace

Status EncipherText(std::string_view plain, char *password, std::string *cipher) {
    if (password == nullptr || cipher == nullptr) return kStatusParam;
    if (!FitsEngineLength(plain.size())) return Status::Code(QNT_E_ENGINE);
    std::string out(plain.size() + QNT_ENGINE_CIPHER_OVERHEAD, '\0');
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(Protect(Bytes(plain), static_cast<std::uint32_t>(plain.size()), password,
                                reinterpret_cast<unsigned char *>(&out[0]),
                                static_cast<std::uint32_t>(out.size()), &length));
    out.resize(length);
    *cipher = std::move(out);
    return Status::Ok();
}

Status DecipherText(std::string_view cipher, char *password, SecretString *plain) {
    if (password == nullptr || plain == nullptr) return kStatusParam;
    if (!FitsEngineLength(cipher.size())) return Status::Code(QNT_E_BAD_KEY);
    // The plain text is never longer than the cipher text; one byte more
    // keeps the buffer non-empty for an empty file.
    SecretString out(cipher.size() + 1, '\0');
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(Unprotect(Bytes(cipher), static_cast<std::uint32_t>(cipher.size()),
                                  password, reinterpret_cast<unsigned char *>(&out[0]),
                                  static_cast<std::uint32_t>(out.size()), &length));
    out.resize(length);
    *plain = std::move(out);
    return Status::Ok();
}

Status EncipherToFile(std::string_view plain, char *password, const std::string &path) {
    if (path.empty()) return kFileError;
    std::string cipher;
    QNT_RETURN_IF_ERROR(EncipherText(plain, password, &cipher));
    return WriteFileAtomic(path, cipher, kFileMode) ? Status::Ok() : kFileError;
}

Status DecipherFile(const std::string &path, char *password, SecretString *plain) {
    std::string cipher;
    if (ReadWholeFile(path, kMaxFileSize, &cipher) != ReadStatus::kOk) return kFileError;
    return DecipherText(cipher, password, plain);
}

}  // namespace qnt
