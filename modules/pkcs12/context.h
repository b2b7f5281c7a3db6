// context.h - what the PKCS#12 module's entry points share: the export
// marker, OpenSSL object owners, output copies bounded by the caller's
// capacity, and the module's own OpenSSL library context.
#ifndef QNT_MODULES_PKCS12_CONTEXT_H
#define QNT_MODULES_PKCS12_CONTEXT_H

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>

// Entry points are the only symbols with default visibility (exports.map
// lists the same names).
#define QNT_PKCS12_EXPORT __attribute__((visibility("default")))

namespace qnt::pkcs12 {

template <typename T, void (*Free)(T *)>
struct Freer {
    void operator()(T *p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Freer<PKCS12, PKCS12_free>>;

inline void FreeCertStack(STACK_OF(X509) *certs) { sk_X509_pop_free(certs, X509_free); }
inline void FreeBagStack(STACK_OF(PKCS12_SAFEBAG) *bags) {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
inline void FreeSafeStack(STACK_OF(PKCS7) *safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Freer<STACK_OF(X509), FreeCertStack>>;

// PutBytes copies |size| bytes to |out| when they fit |*capacity| and sets
// |*capacity| to |size|; QNT_PKCS12_E_ROOM, writing nothing, when they do
// not.
int PutBytes(const unsigned char *data, std::size_t size, unsigned char *out,
             std::uint32_t *capacity);

// LibraryScope is a library context of the module's own with OpenSSL's
// "default" provider (and "legacy" when asked for), made the calling
// thread's default for the scope's lifetime: OpenSSL's PKCS12 functions
// fetch their ciphers and digests from the thread's default context, and
// the host process's own context is left as it was (restored, and never
// given the legacy provider). Errors OpenSSL queues meanwhile are dropped
// with the scope, so the host's error queue is as it was. Thread-safe:
// each call has its own context.
class LibraryScope {
  public:
    explicit LibraryScope(bool legacy);
    ~LibraryScope();
    LibraryScope(const LibraryScope &) = delete;
    LibraryScope &operator=(const LibraryScope &) = delete;

    // False when the context or a provider could not be made.
    bool ok() const { return ok_; }

  private:
    OSSL_LIB_CTX *ctx_ = nullptr;
    OSSL_PROVIDER *default_ = nullptr;
    OSSL_PROVIDER *legacy_ = nullptr;
    OSSL_LIB_CTX *previous_ = nullptr;
    bool ok_ = false;
};

}  // namespace qnt::pkcs12

#endif
