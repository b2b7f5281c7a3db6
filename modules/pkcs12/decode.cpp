// decode.cpp - DecodePKCS12: the certificate and private key of a
// password-protected PKCS#12 file.
//
// The MAC is checked first and is required: a file without one, or whose
// MAC does not verify under the password, is refused before anything in
// it is decrypted. The bags are then read with the default provider, and
// once more with the legacy provider added when that fails: files written
// by older tools keep their certificates under RC2-40, a cipher only the
// legacy provider offers.
//
// A key is handed out only when it is of a kind the library uses (RSA of
// 1024 to 4096 bits, EC on P-256 or P-384).
//
// With a key, the certificate is the one that key belongs to. Without a
// key (a certificate-only file, maybe with its issuers) it is the
// end-entity certificate: the first one that issued no other certificate
// in the file.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "context.h"
#include "qnt/pkcs12.h"

namespace qnt::pkcs12 {
namespace {

using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// What one file held.
struct Contents {
    KeyPtr key;
    X509Ptr cert;
    CertStackPtr others;
};

P12Ptr ReadFile(const unsigned char *bytes, std::uint32_t length) {
    const unsigned char *p = bytes;
    P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(length)));
    if (p12 != nullptr && p != bytes + length) p12.reset();  // trailing bytes
    return p12;
}

// MacVerifies tells whether the MAC verifies under |password|. An empty
// password is tried both as the empty text and as no password (writers
// differ on which they MAC with), as PKCS12_parse does.
bool MacVerifies(PKCS12 *p12, const char *password) {
    if (PKCS12_verify_mac(p12, password, -1) == 1) return true;
    return *password == '\0' && PKCS12_verify_mac(p12, nullptr, 0) == 1;
}

// IssuesAnother tells whether |cert| issued another certificate of |all|.
bool IssuesAnother(X509 *cert, STACK_OF(X509) *all) {
    for (int i = 0; i < sk_X509_num(all); ++i) {
        X509 *other = sk_X509_value(all, i);
        if (other != cert && X509_check_issued(cert, other) == X509_V_OK) return true;
    }
    return false;
}

// TakeEndEntity moves the end-entity certificate of |c->others| to
// |c->cert|.
void TakeEndEntity(Contents *c) {
    STACK_OF(X509) *all = c->others.get();
    if (all == nullptr || sk_X509_num(all) == 0) return;
    int pick = 0;
    for (int i = 0; i < sk_X509_num(all); ++i) {
        if (!IssuesAnother(sk_X509_value(all, i), all)) {
            pick = i;
            break;
        }
    }
    c->cert.reset(sk_X509_delete(all, pick));
}

// Parse opens the bags in the current library context.
int Parse(const unsigned char *bytes, std::uint32_t length, const char *password,
          Contents *out) {
    P12Ptr p12 = ReadFile(bytes, length);
    if (p12 == nullptr) return QNT_PKCS12_E_DECODE;
    // PKCS12_parse verifies the MAC when there is one; the MAC is checked
    // again only to tell a wrong password from a cipher we lack.
    if (PKCS12_mac_present(p12.get()) != 1) return QNT_PKCS12_E_NO_MAC;
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    STACK_OF(X509) *others = nullptr;
    if (PKCS12_parse(p12.get(), password, &key, &cert, &others) != 1) {
        return MacVerifies(p12.get(), password) ? QNT_PKCS12_E_ALGORITHM
                                                : QNT_PKCS12_E_PASSWORD;
    }
    out->key.reset(key);
    out->cert.reset(cert);
    out->others.reset(others);
    if (out->key == nullptr && out->cert == nullptr) TakeEndEntity(out);
    return out->cert == nullptr ? QNT_PKCS12_E_NO_CERT : 0;
}

int PutCert(X509 *cert, unsigned char *out, std::uint32_t *outLen) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return QNT_PKCS12_E_ENCODE;
    if (static_cast<std::uint32_t>(n) > *outLen) return QNT_PKCS12_E_ROOM;
    unsigned char *p = out;
    if (i2d_X509(cert, &p) != n) return QNT_PKCS12_E_ENCODE;
    *outLen = static_cast<std::uint32_t>(n);
    return 0;
}

// Key kinds the library uses: RSA of these sizes, EC on these curves.
constexpr int kRsaBitsMin = 1024;
constexpr int kRsaBitsMax = 4096;

// IsUsableCurve tells whether |key| is an EC key on P-256 or P-384.
bool IsUsableCurve(EVP_PKEY *key) {
    char curve[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve,
                                       &length) != 1) {
        return false;
    }
    const int nid = OBJ_sn2nid(curve);
    return nid == NID_X9_62_prime256v1 || nid == NID_secp384r1;
}

// IsUsableKind tells whether |key| is of a kind the library signs and
// decrypts with; other kinds (EdDSA, DSA, other curves or RSA sizes) are
// refused here, where the key's kind is known, rather than stored and
// found unusable later.
bool IsUsableKind(EVP_PKEY *key) {
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA: {
            const int bits = EVP_PKEY_get_bits(key);
            return bits >= kRsaBitsMin && bits <= kRsaBitsMax;
        }
        case EVP_PKEY_EC:
            return IsUsableCurve(key);
        default:
            return false;
    }
}

// PutKey writes the key as PKCS#8 PrivateKeyInfo straight into the
// caller's buffer (no copy of our own to wipe).
int PutKey(EVP_PKEY *key, unsigned char *out, std::uint32_t *outLen) {
    if (key == nullptr) {
        *outLen = 0;
        return 0;
    }
    if (!IsUsableKind(key)) return QNT_PKCS12_E_KEY_KIND;
    P8Ptr info(EVP_PKEY2PKCS8(key));
    if (info == nullptr) return QNT_PKCS12_E_ENCODE;
    int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (n <= 0) return QNT_PKCS12_E_ENCODE;
    if (static_cast<std::uint32_t>(n) > *outLen) return QNT_PKCS12_E_ROOM;
    unsigned char *p = out;
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != n) {
        OPENSSL_cleanse(out, static_cast<std::size_t>(n));
        return QNT_PKCS12_E_ENCODE;
    }
    *outLen = static_cast<std::uint32_t>(n);
    return 0;
}

// Attempt opens the file and writes the outputs in a library context
// with or without the legacy provider; the objects OpenSSL makes belong
// to that context and go before it does.
int Attempt(bool legacy, const unsigned char *p12, std::uint32_t p12Len, const char *password,
            unsigned char *cert, std::uint32_t *certLen, unsigned char *key,
            std::uint32_t *keyLen) {
    LibraryScope scope(legacy);
    if (!scope.ok()) return QNT_PKCS12_E_ALGORITHM;
    Contents c;
    int rc = Parse(p12, p12Len, password, &c);
    if (rc == 0) rc = PutCert(c.cert.get(), cert, certLen);
    if (rc == 0) rc = PutKey(c.key.get(), key, keyLen);
    return rc;
}

int Decode(const unsigned char *p12, std::uint32_t p12Len, const char *password,
           unsigned char *cert, std::uint32_t *certLen, unsigned char *key,
           std::uint32_t *keyLen) {
    if (p12 == nullptr || p12Len == 0 || password == nullptr || cert == nullptr ||
        certLen == nullptr || key == nullptr || keyLen == nullptr) {
        return QNT_PKCS12_E_ARGUMENT;
    }
    int rc = Attempt(false, p12, p12Len, password, cert, certLen, key, keyLen);
    if (rc == QNT_PKCS12_E_ALGORITHM) {
        rc = Attempt(true, p12, p12Len, password, cert, certLen, key, keyLen);
    }
    return rc;
}

}  // namespace
}  // namespace qnt::pkcs12

extern "C" QNT_PKCS12_EXPORT int DecodePKCS12(const unsigned char *p12, uint32_t p12Len,
                                              const char *password, unsigned char *cert,
                                              uint32_t *certLen, unsigned char *key,
                                              uint32_t *keyLen) {
    return qnt::pkcs12::Decode(p12, p12Len, password, cert, certLen, key, keyLen);
}
