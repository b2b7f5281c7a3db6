// pkcs12_export.cpp - writing a stored certificate, with or without its
// key, to a PKCS#12 file (contract in pkcs12.h).
//
// Each export loads the module first, so a missing module is told before
// the database or the file is touched; then it finds the certificate's
// PEM text, decodes it, loads the key for export when one goes with it,
// has the module make the file and writes it. The plain key lives only in
// self-wiping memory and never reaches the disk unprotected.
#include <cstring>
#include <string>

#include "exchange/pkcs12.h"
#include "exchange/pkcs12_module.h"
#include "frame/engine.h"
#include "keys/loader.h"
#include "keys/protect.h"
#include "store/stores.h"
#include "store/usercerts.h"

namespace qnt {

namespace {

const Status kNotFound = Status::Code(QNT_E_CERT_NOT_FOUND);

// DecodePem turns the stored text into DER; a length that is not a
// multiple of 4 is refused before decoding.
Status DecodePem(const std::string &pem, P12Bytes *der) {
    if (pem.size() % 4 != 0) return kStatusFormat;
    P12Bytes out(pem.size() / 4 * 3 + 1);
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(PemDecode(pem.data(), static_cast<std::uint32_t>(pem.size()), out.data(),
                                  static_cast<std::uint32_t>(out.size()), &length)
                            .OrElse(QNT_E_FORMAT));
    out.resize(length);
    *der = std::move(out);
    return Status::Ok();
}

// Loader is a key loader of keys/loader.h.
using Loader = Status (*)(const char *, char *, unsigned char *, std::uint32_t *, LoadMode);

// LoadForExport runs |loader| for |id| in export mode with a copy of the
// password (the loader cuts it in place; the module gets it whole), in the
// caller's engine context or, without one, in one opened for the load.
Status LoadForExport(Loader loader, const char *id, const char *password, SecretBytes *key) {
    EngineForCall engine;
    QNT_RETURN_IF_ERROR(engine.Open());
    SecretString cut(password);
    SecretBytes plain(kPlainKeyCapacity);
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(loader(id, &cut[0], plain.data(), &length, LoadMode::kExport));
    plain.resize(length);
    *key = std::move(plain);
    return Status::Ok();
}

// WriteExport makes the file of |cert| and |key| and writes it.
Status WriteExport(const P12Module &module, const P12Bytes &cert, const SecretBytes &key,
                   const char *fileName, const char *password) {
    P12Bytes file;
    QNT_RETURN_IF_ERROR(module.Encode(cert, key, password, &file));
    return WriteP12File(fileName, file);
}

// StorePem reads the PEM text of |uniqueId| in |store|.
Status StorePem(CertStore store, const char *uniqueId, std::string *pem) {
    char userName[QNT_NAME_SIZE * 2] = {};
    char email[QNT_NAME_SIZE * 2] = {};
    char status[QNT_NAME_SIZE] = {};
    std::string text(QNT_STORE_PEM_SIZE, '\0');
    if (!StoreCertGet(store, uniqueId, userName, email, status, &text[0]).ok()) return kNotFound;
    text.resize(strnlen(text.data(), text.size()));
    *pem = std::move(text);
    return Status::Ok();
}

}  // namespace

Status P12CertExport(std::int32_t certId, const char *fileName, const char *password) {
    P12Module module;
    QNT_RETURN_IF_ERROR(module.Load());
    const std::string id = std::to_string(certId);
    std::string pem(QNT_CERT_PEM_SIZE, '\0');
    if (!CertPemGet(id.c_str(), 0, &pem[0]).ok()) return kNotFound;
    pem.resize(strnlen(pem.data(), pem.size()));
    P12Bytes cert;
    QNT_RETURN_IF_ERROR(DecodePem(pem, &cert));
    SecretBytes key;
    QNT_RETURN_IF_ERROR(LoadForExport(LoadKeyByCertId, id.c_str(), password, &key));
    return WriteExport(module, cert, key, fileName, password);
}

Status P12SelfExport(const char *uniqueId, const char *fileName, const char *password,
                     std::int32_t withKey) {
    P12Module module;
    QNT_RETURN_IF_ERROR(module.Load());
    std::string pem;
    QNT_RETURN_IF_ERROR(StorePem(CertStore::kSelf, uniqueId, &pem));
    P12Bytes cert;
    QNT_RETURN_IF_ERROR(DecodePem(pem, &cert));
    SecretBytes key;
    if (withKey == 1) {
        QNT_RETURN_IF_ERROR(LoadForExport(LoadKeyByUniqueId, uniqueId, password, &key));
    }
    return WriteExport(module, cert, key, fileName, password);
}

Status P12ElseExport(const char *uniqueId, const char *fileName, const char *password) {
    P12Module module;
    QNT_RETURN_IF_ERROR(module.Load());
    std::string pem;
    QNT_RETURN_IF_ERROR(StorePem(CertStore::kElse, uniqueId, &pem));
    P12Bytes cert;
    QNT_RETURN_IF_ERROR(DecodePem(pem, &cert));
    return WriteExport(module, cert, SecretBytes(), fileName, password);
}

}  // namespace qnt
