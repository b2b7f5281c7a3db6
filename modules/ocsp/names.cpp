// names.cpp - GetissuerName and GetSubjectName: the DER names of a
// certificate, and what the module's entry points share.
#include <openssl/bn.h>
#include <openssl/obj_mac.h>

#include <cstring>
#include <type_traits>

#include "module_out.h"
#include "qnt/engine.h"
#include "qnt/ocsp.h"

namespace qnt::ocsp {

// The capacity is both input and output: the caller's area size on entry, and the number of bytes
// written on success. On kNoRoom it keeps its old value; for example, 300 bytes against a capacity
// of 256 write nothing and leave 256. The capacity pointer must not be null.
int PutBytes(const unsigned char *data, std::size_t size, unsigned char *out,
             std::uint32_t *capacity) {
    if (size > *capacity) return kNoRoom;
    // memcpy is skipped for empty data, so |out| is never touched when there is nothing to copy.
    if (size != 0) std::memcpy(out, data, size);
    *capacity = static_cast<std::uint32_t>(size);
    return 0;
}

// Unknown identifiers, NID_undef among them, fall to 0, which callers read as "no engine digest".
std::uint16_t EngineDigestOf(int nid) {
    switch (nid) {
        case NID_md5: return QNT_ALG_MD5;
        case NID_sha224: return QNT_ALG_SHA224;
        case NID_sha256: return QNT_ALG_SHA256;
        case NID_sha384: return QNT_ALG_SHA384;
        case NID_sha1: return QNT_ALG_SHA1_ID;
        case NID_sha512: return QNT_ALG_SHA512;
        default: return 0;
    }
}

// BN_bn2hex yields upper-case digits. A failed conversion at either step leaves the text empty.
std::string SerialText(const ASN1_INTEGER *serial) {
    BIGNUM *bn = ASN1_INTEGER_to_BN(serial, nullptr);
    char *hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
    std::string text = hex != nullptr ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    // The leading '0' characters are stripped: "0A" becomes "A". For zero, BN_bn2hex gives "0",
    // find_first_not_of returns npos, and erase(0, npos) empties the text.
    text.erase(0, text.find_first_not_of('0'));
    return text;
}

namespace {

// PutName copies the DER name that |pick| takes from |cert|.
int PutName(const unsigned char *cert, std::uint16_t certLen, X509_NAME *(*pick)(const X509 *),
            unsigned char *name, std::uint32_t *nameLen) {
    if (cert == nullptr || name == nullptr || nameLen == nullptr) return kBadArgument;
    const unsigned char *p = cert;
    X509Ptr x509(d2i_X509(nullptr, &p, certLen));
    // The parse must consume exactly |certLen| bytes. A 1000-byte input holding a 980-byte
    // certificate is rejected as kNoParse.
    if (x509 == nullptr || p != cert + certLen) return kNoParse;
    // |pick| returns a name owned by |x509|, so it is encoded here, before the owner frees the
    // certificate on return.
    return PutDer(pick(x509.get()), i2d_X509_NAME, name, nameLen);
}

}  // namespace
}  // namespace qnt::ocsp

extern "C" {

// The issuer and subject entry points differ only in the name accessor they pass to PutName.
QNT_OCSP_EXPORT int GetissuerName(const unsigned char *cert, uint16_t certLen, unsigned char *name,
                                  uint32_t *nameLen) {
    return qnt::ocsp::PutName(cert, certLen, X509_get_issuer_name, name, nameLen);
}

QNT_OCSP_EXPORT int GetSubjectName(const unsigned char *cert, uint16_t certLen, unsigned char *name,
                                   uint32_t *nameLen) {
    return qnt::ocsp::PutName(cert, certLen, X509_get_subject_name, name, nameLen);
}

}  // extern "C"

// These checks break the build if an exported signature drifts from the pointer type declared in
// qnt/ocsp.h.
static_assert(std::is_same_v<decltype(&GetissuerName), GetissuerName_fn>);
static_assert(std::is_same_v<decltype(&GetSubjectName), GetSubjectName_fn>);
