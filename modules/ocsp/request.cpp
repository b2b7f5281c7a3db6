// request.cpp - OCSPRequestEncode: an OCSPRequest (RFC 6960) for one
// certificate, from its serial text and the SHA-1 digests of its issuer's
// name and key.
//
// The certificate identifier is written as DER from its four fields and
// read back with d2i_OCSP_CERTID: OpenSSL's own constructor wants the
// issuer's name and key, not their digests, which is what the library
// hands over. No nonce and no signature: the request is the plain
// one-certificate form every responder takes.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <string>
#include <type_traits>

#include "module_out.h"
#include "qnt/ocsp.h"

namespace qnt::ocsp {
namespace {

using Bytes = std::basic_string<unsigned char>;

// HexOnly tells whether |text| holds hexadecimal digits only (empty: the
// serial number 0).
bool HexOnly(const char *text) {
    for (; *text != '\0'; ++text) {
        if (std::isxdigit(static_cast<unsigned char>(*text)) == 0) return false;
    }
    return true;
}

// SerialOf makes the INTEGER of a serial text; null when it is no
// hexadecimal text.
ASN1_INTEGER *SerialOf(const char *text) {
    if (!HexOnly(text) || std::strlen(text) > 2 * 128) return nullptr;
    BIGNUM *bn = BN_new();
    if (bn == nullptr) return nullptr;
    if (*text != '\0' && BN_hex2bn(&bn, text) == 0) {
        BN_free(bn);
        return nullptr;
    }
    ASN1_INTEGER *serial = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    return serial;
}

// Append adds the DER of |object| (i2d |encode|) to |out|.
template <typename T, typename Encode>
bool Append(const T *object, Encode encode, Bytes *out) {
    unsigned char *der = nullptr;
    int n = encode(object, &der);
    if (n <= 0) return false;
    out->append(der, static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return true;
}

bool AppendOctets(const unsigned char *data, std::uint32_t size, Bytes *out) {
    ASN1_OCTET_STRING *octets = ASN1_OCTET_STRING_new();
    bool ok = octets != nullptr &&
              ASN1_OCTET_STRING_set(octets, data, static_cast<int>(size)) == 1 &&
              Append(octets, i2d_ASN1_OCTET_STRING, out);
    ASN1_OCTET_STRING_free(octets);
    return ok;
}

bool AppendSha1Algorithm(Bytes *out) {
    X509_ALGOR *algorithm = X509_ALGOR_new();
    bool ok = algorithm != nullptr &&
              X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha1), V_ASN1_NULL, nullptr) == 1 &&
              Append(algorithm, i2d_X509_ALGOR, out);
    X509_ALGOR_free(algorithm);
    return ok;
}

// SequenceOf wraps |content| in a SEQUENCE header.
Bytes SequenceOf(const Bytes &content) {
    Bytes out{0x30};
    std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes length;
        for (; n != 0; n >>= 8) length.insert(length.begin(), static_cast<unsigned char>(n));
        out.push_back(static_cast<unsigned char>(0x80 | length.size()));
        out += length;
    }
    return out + content;
}

// CertIdOf makes the certificate identifier: SHA-1, the two digests, the
// serial number.
OCSP_CERTID *CertIdOf(const char *serialText, const unsigned char *nameHash,
                      std::uint32_t nameHashLen, const unsigned char *keyHash,
                      std::uint32_t keyHashLen) {
    ASN1_INTEGER *serial = SerialOf(serialText);
    if (serial == nullptr) return nullptr;
    Bytes fields;
    bool ok = AppendSha1Algorithm(&fields) && AppendOctets(nameHash, nameHashLen, &fields) &&
              AppendOctets(keyHash, keyHashLen, &fields) &&
              Append(serial, i2d_ASN1_INTEGER, &fields);
    ASN1_INTEGER_free(serial);
    if (!ok) return nullptr;
    Bytes der = SequenceOf(fields);
    const unsigned char *p = der.data();
    return d2i_OCSP_CERTID(nullptr, &p, static_cast<long>(der.size()));
}

int Encode(const char *serialText, const unsigned char *nameHash, std::uint32_t nameHashLen,
           const unsigned char *keyHash, std::uint32_t keyHashLen, unsigned char *request,
           std::uint32_t *requestLen) {
    if (serialText == nullptr || nameHash == nullptr || keyHash == nullptr || request == nullptr ||
        requestLen == nullptr || nameHashLen != QNT_OCSP_DIGEST_SIZE ||
        keyHashLen != QNT_OCSP_DIGEST_SIZE) {
        return kBadArgument;
    }
    OCSP_CERTID *id = CertIdOf(serialText, nameHash, nameHashLen, keyHash, keyHashLen);
    if (id == nullptr) return kNoParse;
    RequestPtr req(OCSP_REQUEST_new());
    if (req == nullptr || OCSP_request_add0_id(req.get(), id) == nullptr) {
        OCSP_CERTID_free(id);
        return kNoMemory;
    }
    return PutDer(req.get(), i2d_OCSP_REQUEST, request, requestLen);
}

}  // namespace
}  // namespace qnt::ocsp

extern "C" QNT_OCSP_EXPORT int OCSPRequestEncode(const char *serialText,
                                                 const unsigned char *nameHash,
                                                 uint32_t nameHashLen, const unsigned char *keyHash,
                                                 uint32_t keyHashLen, unsigned char *request,
                                                 uint32_t *requestLen) {
    return qnt::ocsp::Encode(serialText, nameHash, nameHashLen, keyHash, keyHashLen, request,
                             requestLen);
}

static_assert(std::is_same_v<decltype(&OCSPRequestEncode), OCSPRequestEncode_fn>);
