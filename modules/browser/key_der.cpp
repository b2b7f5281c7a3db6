// key_der.cpp - a certificate's private key as PKCS#8 for NSS.
#include "key_der.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace qnt::browser {
namespace {

// Reads a DER private key and a DER certificate, keeps the key only if it is RSA or EC and matches
// the certificate, and re-encodes it as PKCS#8 PrivateKeyInfo in secret bytes. ErrorMark restores
// OpenSSL's error queue on every return, and the unique_ptr aliases free each OpenSSL object.
template <typename T, void (*Free)(T *)>
struct Freer {
    void operator()(T *p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using InfoPtr =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// ErrorMark drops the errors OpenSSL queues while it lives: the host's
// error queue stays as it was.
class ErrorMark {
  public:
    ErrorMark() { ERR_set_mark(); }
    ~ErrorMark() { ERR_pop_to_mark(); }
    // Copying is deleted so each mark is popped exactly once.
    ErrorMark(const ErrorMark &) = delete;
    ErrorMark &operator=(const ErrorMark &) = delete;
};

KeyPtr ReadKey(const SecretBytes &der) {
    const unsigned char *p = der.data();
    // d2i_AutoPrivateKey works out the key's encoding itself and yields null on bad input.
    return KeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

CertPtr ReadCert(const std::vector<unsigned char> &der) {
    const unsigned char *p = der.data();
    return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

bool IsRsaOrEc(EVP_PKEY *key) {
    const int id = EVP_PKEY_get_base_id(key);
    return id == EVP_PKEY_RSA || id == EVP_PKEY_EC;
}

// WriteInfo encodes |key| as PrivateKeyInfo into |*out|.
bool WriteInfo(EVP_PKEY *key, SecretBytes *out) {
    InfoPtr info(EVP_PKEY2PKCS8(key));
    if (info == nullptr) return false;
    // A first call with a null buffer measures the encoding; the second writes it, and a length
    // mismatch clears the output.
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (n <= 0) return false;
    out->assign(static_cast<std::size_t>(n), 0);
    unsigned char *p = out->data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) == n) return true;
    out->clear();
    return false;
}

}  // namespace

bool CertificateKeyPkcs8(const SecretBytes &key,
                         const std::vector<unsigned char> &cert, SecretBytes *pkcs8) {
    ErrorMark mark;
    // Clearing first means every false return leaves |*pkcs8| empty.
    pkcs8->clear();
    if (key.empty() || cert.empty()) return false;
    KeyPtr pkey = ReadKey(key);
    CertPtr x509 = ReadCert(cert);
    // A result of 1 means the key is the private half of the certificate's public key.
    if (pkey == nullptr || x509 == nullptr || !IsRsaOrEc(pkey.get()) ||
        X509_check_private_key(x509.get(), pkey.get()) != 1) {
        return false;
    }
    return WriteInfo(pkey.get(), pkcs8);
}

}  // namespace qnt::browser
