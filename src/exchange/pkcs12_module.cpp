// pkcs12_module.cpp - the PKCS#12 module for one call and the exchange
// file on disk.
#include "exchange/pkcs12_module.h"

#include <string_view>

#include "platform/file.h"

namespace qnt {

namespace {

const Status kFileStatus = Status::Code(QNT_E_CERT_FILE_IO);

}  // namespace

// Encode and Decode call the two looked-up functions directly, so they rely on a Load that
// returned Ok. If the module loads but either function is missing, Load gives kStatusLibrary.
Status P12Module::Load() {
    if (!module_.Load(QNT_PKCS12_MODULE)) return kStatusLibrary;
    encode_ = module_.Symbol<EncodePKCS12_fn>("EncodePKCS12");
    decode_ = module_.Symbol<DecodePKCS12_fn>("DecodePKCS12");
    return encode_ != nullptr && decode_ != nullptr ? Status::Ok() : kStatusLibrary;
}

Status P12Module::Encode(const P12Bytes &cert, const SecretBytes &key, const char *password,
                         P12Bytes *out) const {
    P12Bytes file(QNT_PKCS12_FILE_LIMIT);
    // length goes in as the buffer's capacity and comes back as the number of bytes the module
    // wrote.
    std::uint32_t length = QNT_PKCS12_FILE_LIMIT;
    const int rc = encode_(cert.data(), static_cast<std::uint32_t>(cert.size()),
                           key.empty() ? nullptr : key.data(),
                           static_cast<std::uint32_t>(key.size()), password, file.data(), &length);
    // A reported length beyond the buffer is refused rather than trusted.
    if (rc != 0 || length > file.size()) return kStatusFormat;
    file.resize(length);
    *out = std::move(file);
    return Status::Ok();
}

// The module's own nonzero code is returned unchanged, so OpenFile can tell QNT_PKCS12_E_KEY_KIND
// apart from other refusals.
int P12Module::Decode(const std::string &file, const char *password, P12Contents *out) const {
    P12Bytes cert(QNT_PKCS12_CERT_LIMIT);
    SecretBytes key(QNT_PKCS12_KEY_LIMIT);
    std::uint32_t certLength = QNT_PKCS12_CERT_LIMIT;
    std::uint32_t keyLength = QNT_PKCS12_KEY_LIMIT;
    const int rc = decode_(reinterpret_cast<const unsigned char *>(file.data()),
                           static_cast<std::uint32_t>(file.size()), password, cert.data(),
                           &certLength, key.data(), &keyLength);
    if (rc != 0) return rc;
    // A zero-length key is accepted and means the file had no key; a zero-length certificate is
    // not.
    if (certLength == 0 || certLength > cert.size() || keyLength > key.size()) {
        return QNT_PKCS12_E_DECODE;
    }
    cert.resize(certLength);
    key.resize(keyLength);
    // out is written only on success, so a refused file leaves the caller's contents untouched.
    out->cert = std::move(cert);
    out->key = std::move(key);
    return 0;
}

Status ReadP12File(const char *path, std::string *out) {
    // Any read failure, including a file over the limit, becomes the same file status.
    return ReadWholeFile(path, QNT_PKCS12_FILE_LIMIT, out) == ReadStatus::kOk ? Status::Ok()
                                                                               : kFileStatus;
}

Status WriteP12File(const char *path, const P12Bytes &bytes) {
    const std::string_view data(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    return WriteFileAtomic(path, data, 0600) ? Status::Ok() : kFileStatus;
}

}  // namespace qnt
