// crypto_exports.cpp - the QNT_ exports of the engine session and the
// crypto services: thin fronts over the engine operations (engine.h).
//
// A front checks its pointers (QNT_E_PARAM), turns a PEM certificate into
// DER in a QNT_CERT_DER_MAX work buffer where it takes one, and passes the
// documented output capacities from qnt.h; the length arguments of the
// exports are outputs only.
#include <cstdint>
#include <string>
#include <string_view>
#include <cstring>

#include "api/guard.h"
#include "frame/engine.h"
#include "frame/session.h"
#include "qnt.h"

namespace {

using qnt::EngineFunction;

// Capacity |base| + |extra|, held at the 32-bit limit.
std::uint32_t CapacityPlus(unsigned int base, unsigned int extra) {
    // In QNT_EncryptData, an inputLength close to UINT32_MAX is held at UINT32_MAX here instead of
    // wrapping to a small capacity.
    std::uint64_t sum = static_cast<std::uint64_t>(base) + extra;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

// A certificate handed over as one-line base64, decoded. A text that does
// not decode, or decodes to more than QNT_CERT_DER_MAX bytes, is refused
// here instead of reaching the engine as stale bytes.
struct CertDer {
    unsigned char bytes[QNT_CERT_DER_MAX];
    std::uint32_t length = 0;

    int Decode(const char *pem, unsigned short pemLength) {
        // Any non-zero PemDecode result becomes QNT_E_FORMAT, including a text whose DER would
        // exceed QNT_CERT_DER_MAX, since the capacity given is sizeof bytes.
        return qnt::PemDecode(pem, pemLength, bytes, sizeof bytes, &length) == 0 ? 0
                                                                               : QNT_E_FORMAT;
    }
    std::uint16_t length16() const { return static_cast<std::uint16_t>(length); }
};

}  // namespace

extern "C" {

QNT_EXPORT int QNT_InitEnvironment(void) {
    return qnt::api::Export([] { return qnt::EngineSessionOpen(); });
}

QNT_EXPORT int QNT_ClearEnvironment(void) {
    return qnt::api::Export([] { return qnt::EngineSessionClose(); });
}

QNT_EXPORT int QNT_PEMEncode(const unsigned char *der, unsigned int derLength, char *pem,
                             unsigned int *pemLength) {
    if ((der == nullptr && derLength != 0) || pem == nullptr || pemLength == nullptr)
        return QNT_E_PARAM;
    // Base64 needs four characters for each started group of three bytes, and one byte more is
    // counted here. A derLength of 10 gives (12 / 3) * 4 + 1 = 17, and 0 gives 1. The caller's
    // |pem| must hold this many bytes.
    std::uint64_t needed = (static_cast<std::uint64_t>(derLength) + 2) / 3 * 4 + 1;
    // The sum is worked out in 64 bits, so a derLength near UINT32_MAX, needing about 5.7 billion
    // bytes, is refused as QNT_E_FORMAT instead of wrapping.
    if (needed > UINT32_MAX) return QNT_E_FORMAT;
    std::uint32_t length = 0;
    int rc = qnt::PemEncode(der, derLength, pem, static_cast<std::uint32_t>(needed), &length);
    if (rc != 0) return QNT_E_FORMAT;
    *pemLength = length;
    return 0;
}

QNT_EXPORT int QNT_PEMDecode(const char *pem, unsigned int pemLength, unsigned char *der,
                             unsigned int *derLength) {
    if ((pem == nullptr && pemLength != 0) || der == nullptr || derLength == nullptr)
        return QNT_E_PARAM;
    // Four characters decode to at most three bytes. 16 characters give a capacity of 12, and so
    // do 18, since the division drops the remainder. |der| must hold this capacity.
    std::uint32_t capacity = pemLength / 4 * 3;
    std::uint32_t length = 0;
    if (qnt::PemDecode(pem, pemLength, der, capacity, &length) != 0) return QNT_E_FORMAT;
    *derLength = length;
    return 0;
}

QNT_EXPORT int QNT_SignData(const unsigned char *data, unsigned int dataLength,
                            unsigned short algorithm, unsigned char *signature,
                            unsigned int *signatureLength) {
    if ((data == nullptr && dataLength != 0) || signature == nullptr || signatureLength == nullptr)
        return QNT_E_PARAM;
    std::uint32_t length = 0;
    // |signature| must hold QNT_SIGNATURE_MAX bytes. *signatureLength is written only when the
    // engine returns 0, so after a failure the caller's value stays as it was.
    int rc = qnt::EngineSign(data, dataLength, algorithm, signature, QNT_SIGNATURE_MAX, &length);
    if (rc == 0) *signatureLength = length;
    return rc;
}

QNT_EXPORT int QNT_Digest(const unsigned char *data, unsigned int dataLength,
                          unsigned short algorithm, unsigned char *digest,
                          unsigned int *digestLength) {
    if ((data == nullptr && dataLength != 0) || digest == nullptr || digestLength == nullptr)
        return QNT_E_PARAM;
    std::uint32_t length = 0;
    // |digest| must hold QNT_DIGEST_MAX bytes; the length is written only on success, as with
    // signing.
    int rc = qnt::EngineDigest(data, dataLength, algorithm, digest, QNT_DIGEST_MAX, &length);
    if (rc == 0) *digestLength = length;
    return rc;
}

QNT_EXPORT int QNT_VerifySignData(const unsigned char *data, unsigned int dataLength,
                                  unsigned short algorithm, const unsigned char *signature,
                                  unsigned int signatureLength, const char *certPem,
                                  unsigned short certPemLength) {
    // A null |certPem| with length 0 passes and is decoded as an empty text. A null |signature| is
    // refused whatever signatureLength is.
    if ((data == nullptr && dataLength != 0) || signature == nullptr ||
        (certPem == nullptr && certPemLength != 0))
        return QNT_E_PARAM;
    // One signer's certificate usually comes many times in a row: keep the
    // last text and its DER (public data) so it is decoded once.
    static std::string lastPem;
    static CertDer cert;
    std::string_view pem(certPem, certPemLength);
    if (lastPem.empty() || pem != lastPem) {
        // The cache is cleared before the decode, so a failed decode never leaves the same text
        // matching a half-written buffer on the next call.
        lastPem.clear();
        if (int rc = cert.Decode(certPem, certPemLength); rc != 0) return rc;
        lastPem.assign(pem);
    }
    return qnt::EngineVerify(data, dataLength, algorithm, signature, signatureLength, cert.bytes,
                             cert.length16());
}

QNT_EXPORT int QNT_Envelope(unsigned short mode, const unsigned char *input,
                            unsigned int inputLength, unsigned char *output,
                            unsigned int *outputLength, const char *certPem,
                            unsigned short certPemLength) {
    if ((input == nullptr && inputLength != 0) || output == nullptr || outputLength == nullptr ||
        (certPem == nullptr && certPemLength != 0))
        return QNT_E_PARAM;
    // A text whose length is not a multiple of four, such as 1001 characters, is QNT_E_FORMAT
    // here, before any decode.
    if (certPemLength % 4 != 0) return QNT_E_FORMAT;
    CertDer cert;
    if (int rc = cert.Decode(certPem, certPemLength); rc != 0) return rc;
    // Mode 1 gets room for the input plus QNT_ENVELOPE_OVERHEAD. Every other mode gets exactly
    // inputLength, so |output| must hold that much.
    std::uint32_t capacity =
        mode == 1 ? CapacityPlus(inputLength, QNT_ENVELOPE_OVERHEAD) : inputLength;
    std::uint32_t length = 0;
    int rc = qnt::EngineEnvelope(mode, input, inputLength, output, capacity, &length, cert.bytes,
                                 cert.length16());
    if (rc == 0) *outputLength = length;
    return rc;
}

QNT_EXPORT int QNT_GetCertDetail(const char *certPem, unsigned short certPemLength,
                                 unsigned short item, unsigned char *value,
                                 unsigned short *valueLength) {
    if ((certPem == nullptr && certPemLength != 0) || value == nullptr || valueLength == nullptr)
        return QNT_E_PARAM;
    CertDer cert;
    if (int rc = cert.Decode(certPem, certPemLength); rc != 0) return rc;
    std::uint16_t length = 0;
    // |value| must hold QNT_CERT_ITEM_SIZE bytes; |item| goes to the engine without being checked
    // here.
    int rc = qnt::EngineCertItem(cert.bytes, cert.length16(), item, value, QNT_CERT_ITEM_SIZE,
                                 &length);
    if (rc == 0) *valueLength = length;
    return rc;
}

QNT_EXPORT int QNT_GenRandomBytes(unsigned char *buffer, unsigned int length) {
    // A null buffer is let through only with length 0, and it is still passed to the engine.
    if (buffer == nullptr && length != 0) return QNT_E_PARAM;
    return qnt::EngineRandom(buffer, length);
}

QNT_EXPORT int QNT_EncryptData(const unsigned char *input, unsigned int inputLength,
                               unsigned char *output, unsigned int *outputLength,
                               const unsigned char *key) {
    // Unlike the signing and digest fronts, a null |input| is refused here even when inputLength
    // is 0.
    if (input == nullptr || output == nullptr || outputLength == nullptr || key == nullptr)
        return QNT_E_PARAM;
    std::uint32_t length = 0;
    // The output capacity is inputLength plus QNT_CIPHER_OVERHEAD, held at UINT32_MAX.
    int rc = qnt::EngineEncrypt(input, inputLength, output,
                                CapacityPlus(inputLength, QNT_CIPHER_OVERHEAD), &length, key);
    if (rc == 0) *outputLength = length;
    return rc;
}

QNT_EXPORT int QNT_DecryptData(const unsigned char *input, unsigned int inputLength,
                               unsigned char *output, unsigned int *outputLength,
                               const unsigned char *key) {
    if (input == nullptr || output == nullptr || outputLength == nullptr || key == nullptr)
        return QNT_E_PARAM;
    std::uint32_t length = 0;
    // The output capacity given is inputLength, so |output| must be at least as large as the
    // input.
    int rc = qnt::EngineDecrypt(input, inputLength, output, inputLength, &length, key);
    if (rc == 0) *outputLength = length;
    return rc;
}

QNT_EXPORT int QNT_GetSessionKeyFromEnv(const unsigned char *envelope,
                                        unsigned int envelopeLength,
                                        unsigned char *sessionKey, unsigned int *keyLength,
                                        char *cipherName, unsigned int cipherNameSize,
                                        unsigned int keyCapacity) {
    if (envelope == nullptr || sessionKey == nullptr || keyLength == nullptr ||
        cipherName == nullptr)
        return QNT_E_PARAM;
    std::uint32_t length = 0;
    // keyCapacity and cipherNameSize come from the caller and go to the engine unchecked; only the
    // four pointers are tested here.
    int rc = qnt::EngineSessionKey(envelope, envelopeLength, sessionKey, keyCapacity, &length,
                                   cipherName, cipherNameSize);
    if (rc == 0) *keyLength = length;
    return rc;
}

QNT_EXPORT int QNT_DecryptDataEx(const unsigned char *envelope, unsigned int envelopeLength,
                                 unsigned char *output, unsigned int *outputLength,
                                 const unsigned char *sessionKey, unsigned int keyLength,
                                 unsigned int outputCapacity) {
    if (envelope == nullptr || output == nullptr || outputLength == nullptr ||
        sessionKey == nullptr)
        return QNT_E_PARAM;
    std::uint32_t length = 0;
    // The caller's outputCapacity is passed as it stands, and *outputLength is set only when the
    // engine returns 0.
    int rc = qnt::EngineSessionDecrypt(envelope, envelopeLength, output, outputCapacity, &length,
                                       sessionKey, keyLength);
    if (rc == 0) *outputLength = length;
    return rc;
}

}  // extern "C"
