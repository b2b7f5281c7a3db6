// export.cpp - a user's certificate or protected private key to a file
// (contracts in export.h).
//
// The certificate is read as QNT_GetUserCertificate reads it and turned
// into DER; the key row as QNT_GetPrivateKeyPemByCertId reads it, its
// text decoded and checked with CheckKeyPassword before any byte is
// written. The check takes every key kind the library loads (RSA, EC on
// P-256 and P-384). Both files are written with WriteFileAtomic.
#include "keys/export.h"

#include <string>
#include <string_view>
#include <vector>

#include "frame/engine.h"
#include "keys/protect.h"
#include "platform/file.h"
#include "platform/secure.h"
#include "qnt.h"
#include "store/db.h"
#include "store/usercerts.h"

namespace qnt {
namespace {

// Buffer sizes of the certificate lookup (QNT_GetUserCertificate).
constexpr std::size_t kUserNameRead = 20;
constexpr std::size_t kStatusRead = 12;
constexpr std::size_t kUniqueIdRead = 32;
// A Pem text of at most this many characters is not a key: the key is on
// a device or in a key file.
constexpr std::size_t kPemKeyThreshold = 8;
// Largest protected key a key text decodes to.
constexpr std::uint32_t kProtectedKeyMax = 3 * (QNT_KEY_PEM_SIZE / 4);

constexpr mode_t kCertificateMode = 0644;
constexpr mode_t kKeyMode = 0600;

const Status kFileError = Status::Code(QNT_E_CERT_FILE_IO);

// WriteExportFile replaces |path| with |bytes|.
Status WriteExportFile(const char *path, const unsigned char *bytes, std::size_t length,
                       mode_t mode) {
    if (path[0] == '\0') return kFileError;
    const std::string_view data(reinterpret_cast<const char *>(bytes), length);
    return WriteFileAtomic(path, data, mode) ? Status::Ok() : kFileError;
}

// ReadCertificateText reads the PEM text of certificate |id| of |kind|
// into |pem| (QNT_CERT_PEM_SIZE bytes).
Status ReadCertificateText(int id, int kind, char *pem) {
    if (kind != 0 && kind != 1) return kExportNoRow;
    char userName[kUserNameRead] = {};
    char viaName[QNT_NAME_SIZE] = {};
    char uniqueId[kUniqueIdRead] = {};
    char status[kStatusRead] = {};
    return UserCertGet(std::to_string(id).c_str(), kind, userName, viaName, uniqueId, status, pem)
        .ok()
        ? Status::Ok()
        : kExportNoRow;
}

// CertificateDer converts one-line base64 |pem| into DER.
Status CertificateDer(const char *pem, std::vector<unsigned char> *der) {
    const auto pemLength = static_cast<std::uint32_t>(std::string_view(pem).size());
    der->assign(QNT_CERT_PEM_SIZE, 0);
    std::uint32_t length = 0;
    const Status converted =
        PemToDer(pem, pemLength, der->data(), static_cast<std::uint32_t>(der->size()), &length);
    if (converted == kStatusLibrary) return converted;
    // An empty row converts to nothing; that is no certificate either.
    if (!converted.ok() || length == 0) return kStatusFormat;
    der->resize(length);
    return Status::Ok();
}

// ReadKeyText reads the Pem text of the key of CertTbl row |certId|.
Status ReadKeyText(const char *certId, SecretString *text) {
    std::int32_t id = 0;
    if (!ParseDecimalId(certId, &id)) return kExportNoRow;
    int skid = 0;
    int storeMedium = 0;
    SecretArray<QNT_KEY_PEM_SIZE> pem;
    char storePath[QNT_STORE_PATH_SIZE] = {};
    char *pemText = reinterpret_cast<char *>(pem.data());
    if (!CertKeyGet(id, &skid, pemText, &storeMedium, storePath).ok()) return kExportNoRow;
    text->assign(pemText);
    return Status::Ok();
}

// DecodeKeyText turns a key text into the protected key bytes.
Status DecodeKeyText(const SecretString &text, SecretBytes *protectedKey) {
    protectedKey->assign(kProtectedKeyMax, 0);
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(PemDecode(text.data(), static_cast<std::uint32_t>(text.size()),
                                  protectedKey->data(), kProtectedKeyMax, &length)
                            .OrElse(QNT_E_BAD_KEY));
    protectedKey->resize(length);
    return Status::Ok();
}

}  // namespace

Status ExportUserCertificate(int id, int kind, const char *path) {
    if (path == nullptr) return kStatusParam;
    std::vector<char> pem(QNT_CERT_PEM_SIZE, '\0');
    QNT_RETURN_IF_ERROR(ReadCertificateText(id, kind, pem.data()));
    std::vector<unsigned char> der;
    QNT_RETURN_IF_ERROR(CertificateDer(pem.data(), &der));
    return WriteExportFile(path, der.data(), der.size(), kCertificateMode);
}

Status ExportPrivateKey(const char *certId, const char *path, const char *password) {
    if (certId == nullptr || path == nullptr || password == nullptr) return kStatusParam;
    SecretString text;
    QNT_RETURN_IF_ERROR(ReadKeyText(certId, &text));
    if (text.size() <= kPemKeyThreshold) return Status::Code(QNT_E_KEY_NOT_EXPORTABLE);
    // A text that fills the read buffer was cut on the way (base64 comes
    // in groups of 4, never 2047 characters): refused, not decoded cut.
    if (text.size() >= QNT_KEY_PEM_SIZE - 1) return kStatusFormat;
    SecretBytes protectedKey;
    QNT_RETURN_IF_ERROR(DecodeKeyText(text, &protectedKey));
    // The check cuts the password it is given; the caller's text stays.
    SecretString checked(password);
    QNT_RETURN_IF_ERROR(CheckKeyPassword(protectedKey.data(),
                                         static_cast<std::uint32_t>(protectedKey.size()),
                                         checked.data()));
    return WriteExportFile(path, protectedKey.data(), protectedKey.size(), kKeyMode);
}

}  // namespace qnt
