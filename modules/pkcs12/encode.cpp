// encode.cpp - EncodePKCS12 and EncodePKCS12Ex: one certificate and,
// optionally, its private key as a password-protected PKCS#12 file.
//
// The file has PKCS12_create's usual layout (an encrypted safe with the
// certificate bag and a plain safe with the shrouded key bag, each bag
// with the certificate's SHA-1 digest as local key identifier and its
// common name as friendly name) with the algorithms of the chosen
// profile. It is put together bag by bag so that the friendly name is
// written from UTF-8 and the MAC's digest is the profile's.
#include <openssl/objects.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "context.h"
#include "qnt/pkcs12.h"

namespace qnt::pkcs12 {
namespace {

struct Profile {
    int keyNid;      // PBE or PBES2 cipher of the key bag
    int certNid;     // the same for the certificate bag
    int iterations;  // key derivation and MAC
    const EVP_MD *(*mac)();
};

const Profile *ProfileOf(int profile) {
    static const Profile kModern = {NID_aes_256_cbc, NID_aes_256_cbc, QNT_PKCS12_MODERN_ITER,
                                    EVP_sha256};
    static const Profile kLegacy = {NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                    NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                    QNT_PKCS12_LEGACY_ITER, EVP_sha1};
    switch (profile) {
        case QNT_PKCS12_PROFILE_MODERN:
            return &kModern;
        case QNT_PKCS12_PROFILE_LEGACY:
            return &kLegacy;
        default:
            return nullptr;
    }
}

// ProfileFromEnvironment reads QNT_PKCS12_PROFILE: "legacy" in any case
// selects the legacy profile.
int ProfileFromEnvironment() {
    const char *value = std::getenv(QNT_PKCS12_PROFILE_ENV);
    if (value == nullptr) return QNT_PKCS12_PROFILE_MODERN;
    std::string lower(value);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "legacy" ? QNT_PKCS12_PROFILE_LEGACY : QNT_PKCS12_PROFILE_MODERN;
}

X509Ptr ReadCert(const unsigned char *der, std::uint32_t length) {
    const unsigned char *p = der;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
    if (cert != nullptr && p != der + length) cert.reset();  // trailing bytes
    return cert;
}

// ReadKey takes PKCS#8 PrivateKeyInfo or a bare RSAPrivateKey (or the
// other bare forms d2i_AutoPrivateKey knows).
KeyPtr ReadKey(const unsigned char *der, std::uint32_t length) {
    const unsigned char *p = der;
    return KeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(length)));
}

// FriendlyName is the subject's first common name, empty when it has none.
std::string FriendlyName(X509 *cert) {
    X509_NAME *subject = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return std::string();
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (n < 0) return std::string();
    std::string name(reinterpret_cast<char *>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return name;
}

using BagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Freer<STACK_OF(PKCS12_SAFEBAG),
                                                                  FreeBagStack>>;
using SafeStackPtr = std::unique_ptr<STACK_OF(PKCS7), Freer<STACK_OF(PKCS7), FreeSafeStack>>;

// Label gives a bag the friendly name (as UTF-8, so a Chinese common name
// reaches readers intact) and, when a key goes with the certificate, the
// local key identifier that pairs the two bags.
bool Label(PKCS12_SAFEBAG *bag, const std::string &name, const unsigned char *keyId,
           unsigned int keyIdLength) {
    if (!name.empty() &&
        PKCS12_add_friendlyname_utf8(bag, name.c_str(), static_cast<int>(name.size())) != 1) {
        return false;
    }
    return keyIdLength == 0 ||
           PKCS12_add_localkeyid(bag, const_cast<unsigned char *>(keyId),
                                 static_cast<int>(keyIdLength)) == 1;
}

// AddSafes adds the certificate bag, encrypted with the profile's
// certificate cipher, and the shrouded key bag (when there is a key) as a
// plain data safe, as PKCS12_create lays them out.
bool AddSafes(const Profile &profile, const char *password, X509 *cert, EVP_PKEY *key,
              STACK_OF(PKCS7) **safes) {
    const std::string name = FriendlyName(cert);
    unsigned char keyId[EVP_MAX_MD_SIZE];
    unsigned int keyIdLength = 0;
    if (key != nullptr && X509_digest(cert, EVP_sha1(), keyId, &keyIdLength) != 1) return false;
    STACK_OF(PKCS12_SAFEBAG) *raw = nullptr;
    PKCS12_SAFEBAG *certBag = PKCS12_add_cert(&raw, cert);
    BagStackPtr certBags(raw);
    if (certBag == nullptr || !Label(certBag, name, keyId, keyIdLength) ||
        PKCS12_add_safe(safes, certBags.get(), profile.certNid, profile.iterations, password) != 1) {
        return false;
    }
    if (key == nullptr) return true;
    raw = nullptr;
    PKCS12_SAFEBAG *keyBag =
        PKCS12_add_key(&raw, key, 0, profile.iterations, profile.keyNid, password);
    BagStackPtr keyBags(raw);
    return keyBag != nullptr && Label(keyBag, name, keyId, keyIdLength) &&
           PKCS12_add_safe(safes, keyBags.get(), -1, 0, nullptr) == 1;
}

// Build makes the PKCS12 structure with its MAC, whose digest is the
// profile's (PKCS12_create would take OpenSSL's default).
int Build(const Profile &profile, const char *password, X509 *cert, EVP_PKEY *key,
          P12Ptr *out) {
    if (key != nullptr && X509_check_private_key(cert, key) != 1) {
        return QNT_PKCS12_E_KEY_MISMATCH;
    }
    STACK_OF(PKCS7) *raw = nullptr;
    const bool added = AddSafes(profile, password, cert, key, &raw);
    SafeStackPtr safes(raw);
    if (!added) return QNT_PKCS12_E_ENCODE;
    P12Ptr p12(PKCS12_add_safes(safes.get(), 0));
    if (p12 == nullptr || PKCS12_set_mac(p12.get(), password, -1, nullptr, 0,
                                         profile.iterations, profile.mac()) != 1) {
        return QNT_PKCS12_E_ENCODE;
    }
    *out = std::move(p12);
    return 0;
}

int Write(const PKCS12 *p12, unsigned char *out, std::uint32_t *outLen) {
    int n = i2d_PKCS12(p12, nullptr);
    if (n <= 0) return QNT_PKCS12_E_ENCODE;
    if (static_cast<std::uint32_t>(n) > *outLen) return QNT_PKCS12_E_ROOM;
    unsigned char *p = out;
    if (i2d_PKCS12(p12, &p) != n) return QNT_PKCS12_E_ENCODE;
    *outLen = static_cast<std::uint32_t>(n);
    return 0;
}

int Encode(int profileId, const unsigned char *certDer, std::uint32_t certLen,
           const unsigned char *keyDer, std::uint32_t keyLen, const char *password,
           unsigned char *out, std::uint32_t *outLen) {
    const Profile *profile = ProfileOf(profileId);
    if (profile == nullptr || certDer == nullptr || certLen == 0 || password == nullptr ||
        out == nullptr || outLen == nullptr || (keyLen != 0 && keyDer == nullptr)) {
        return QNT_PKCS12_E_ARGUMENT;
    }
    LibraryScope scope(false);
    if (!scope.ok()) return QNT_PKCS12_E_ENCODE;
    X509Ptr cert = ReadCert(certDer, certLen);
    if (cert == nullptr) return QNT_PKCS12_E_DECODE;
    KeyPtr key;
    if (keyLen != 0) {
        key = ReadKey(keyDer, keyLen);
        if (key == nullptr) return QNT_PKCS12_E_DECODE;
    }
    P12Ptr p12;
    int rc = Build(*profile, password, cert.get(), key.get(), &p12);
    if (rc != 0) return rc;
    return Write(p12.get(), out, outLen);
}

}  // namespace
}  // namespace qnt::pkcs12

extern "C" QNT_PKCS12_EXPORT int EncodePKCS12Ex(int profile, const unsigned char *cert,
                                                uint32_t certLen, const unsigned char *key,
                                                uint32_t keyLen, const char *password,
                                                unsigned char *out, uint32_t *outLen) {
    return qnt::pkcs12::Encode(profile, cert, certLen, key, keyLen, password, out, outLen);
}

extern "C" QNT_PKCS12_EXPORT int EncodePKCS12(const unsigned char *cert, uint32_t certLen,
                                              const unsigned char *key, uint32_t keyLen,
                                              const char *password, unsigned char *out,
                                              uint32_t *outLen) {
    return qnt::pkcs12::Encode(qnt::pkcs12::ProfileFromEnvironment(), cert, certLen, key,
                               keyLen, password, out, outLen);
}
