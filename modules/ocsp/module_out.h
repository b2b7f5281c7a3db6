// module_out.h - what the OCSP module's entry points share: the export
// marker, output copies bounded by the caller's capacity, OpenSSL object
// owners and the engine's numbers for digests.
#ifndef QNT_MODULES_OCSP_MODULE_OUT_H
#define QNT_MODULES_OCSP_MODULE_OUT_H

#include <openssl/asn1.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>

// Entry points are the only symbols with default visibility (exports.map
// lists the same names).
#define QNT_OCSP_EXPORT __attribute__((visibility("default")))

namespace qnt::ocsp {

// Results of the entry points besides 0.
constexpr int kBadArgument = 1;  // a null pointer where data is needed
constexpr int kNoParse = 2;      // input that does not decode
constexpr int kNoRoom = 3;       // an output that does not fit its capacity
constexpr int kNoMemory = 4;     // OpenSSL could not allocate or encode

template <typename T, void (*Free)(T *)>
struct Freer {
    void operator()(T *p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Freer<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Freer<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using RequestPtr = std::unique_ptr<OCSP_REQUEST, Freer<OCSP_REQUEST, OCSP_REQUEST_free>>;

// PutBytes copies |size| bytes to |out| when they fit |*capacity|, and
// sets |*capacity| to |size|. kNoRoom, writing nothing, when they do not.
int PutBytes(const unsigned char *data, std::size_t size, unsigned char *out,
             std::uint32_t *capacity);

// PutDer encodes |object| with the i2d function |encode| into |out| as
// PutBytes does; kNoMemory when it does not encode.
template <typename T, typename Encode>
int PutDer(const T *object, Encode encode, unsigned char *out, std::uint32_t *capacity) {
    unsigned char *der = nullptr;
    int n = encode(object, &der);
    if (n <= 0) return kNoMemory;
    int rc = PutBytes(der, static_cast<std::size_t>(n), out, capacity);
    OPENSSL_free(der);
    return rc;
}

// EngineDigestOf gives the engine's number (qnt/engine.h) of the digest
// with OpenSSL identifier |nid|, 0 when the engine has none. SHA-1 is the
// number of certificate identifiers, 6.
std::uint16_t EngineDigestOf(int nid);

// SerialText writes |serial| in upper-case hexadecimal without leading
// '0' characters (the form of a request's serial text; zero is "").
std::string SerialText(const ASN1_INTEGER *serial);

}  // namespace qnt::ocsp

#endif
