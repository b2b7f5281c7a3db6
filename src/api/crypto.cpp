// crypto.cpp - exports of the engine session and the crypto services.
//
// Each export checks its pointers (QNT_E_PARAM), passes the output
// capacity that qnt.h documents for it and calls one engine operation
// (frame/engine.h) or its certificate-text form (frame/cert_text.h). The
// length arguments of the exports are outputs only; the operations write
// them only on success.
#include <cstdint>

#include "api/guard.h"
#include "frame/cert_text.h"
#include "frame/engine.h"
#include "qnt.h"

namespace {

// Capacity |base| + |extra|, held at the 32-bit limit.
std::uint32_t CapacityPlus(unsigned int base, unsigned int extra) {
    // The sum is done in 64 bits so it cannot wrap: base 4294967290 plus extra 32 gives
    // 4294967322, which is above UINT32_MAX, so the answer is UINT32_MAX.
    std::uint64_t sum = static_cast<std::uint64_t>(base) + extra;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

}  // namespace

extern "C" {

QNT_EXPORT int QNT_InitEnvironment(void) {
    // Opens the engine session through EngineSessionOpen.
    return qnt::api::Export([] { return qnt::EngineSessionOpen(); });
}

QNT_EXPORT int QNT_ClearEnvironment(void) {
    // Closes the session through EngineSessionClose.
    return qnt::api::Export([] { return qnt::EngineSessionClose(); });
}

QNT_EXPORT int QNT_PEMEncode(const unsigned char *der, unsigned int derLength, char *pem,
                             unsigned int *pemLength) {
    // The input may be null only with a length of 0; the PEM buffer and its length output are
    // required.
    if ((der == nullptr && derLength != 0) || pem == nullptr || pemLength == nullptr)
        return QNT_E_PARAM;
    // The caller's buffer holds the whole text by contract; a text too long
    // to count in 32 bits does not fit any capacity and is QNT_E_FORMAT.
    return qnt::api::Export(
        [&] { return qnt::PemEncode(der, derLength, pem, UINT32_MAX, pemLength); });
}

QNT_EXPORT int QNT_PEMDecode(const char *pem, unsigned int pemLength, unsigned char *der,
                             unsigned int *derLength) {
    if ((pem == nullptr && pemLength != 0) || der == nullptr || derLength == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // The decoded capacity is three bytes per four text characters, rounded down: 100
        // characters of PEM give a capacity of 75 bytes.
        return qnt::PemDecode(pem, pemLength, der, pemLength / 4 * 3, derLength)
            .OrElse(QNT_E_FORMAT);
    });
}

// QNT_SignData gives the bare signature of the loaded key, as `openssl dgst
// -<md> -sign` makes it: PKCS#1 v1.5 for an RSA key, a DER ECDSA-Sig-Value
// for an EC key (`openssl dgst -verify` checks either with the
// certificate's public key). It is no CMS structure.
QNT_EXPORT int QNT_SignData(const unsigned char *data, unsigned int dataLength,
                            unsigned short algorithm, unsigned char *signature,
                            unsigned int *signatureLength) {
    // Data may be null only with a length of 0; the signature buffer and its length output are
    // required.
    if ((data == nullptr && dataLength != 0) || signature == nullptr || signatureLength == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // The signature capacity is the fixed QNT_SIGNATURE_MAX, whatever key is loaded; algorithm
        // goes to EngineSign unchecked.
        return qnt::EngineSign(data, dataLength, algorithm, signature, QNT_SIGNATURE_MAX,
                               signatureLength);
    });
}

QNT_EXPORT int QNT_Digest(const unsigned char *data, unsigned int dataLength,
                          unsigned short algorithm, unsigned char *digest,
                          unsigned int *digestLength) {
    if ((data == nullptr && dataLength != 0) || digest == nullptr || digestLength == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // Likewise, the digest capacity is the fixed QNT_DIGEST_MAX, and algorithm is passed
        // unchecked.
        return qnt::EngineDigest(data, dataLength, algorithm, digest, QNT_DIGEST_MAX,
                                 digestLength);
    });
}

QNT_EXPORT int QNT_VerifySignData(const unsigned char *data, unsigned int dataLength,
                                  unsigned short algorithm, const unsigned char *signature,
                                  unsigned int signatureLength, const char *certPem,
                                  unsigned short certPemLength) {
    // The signature pointer is required even when its length is 0, while data and certificate text
    // may be null with a zero length; there is no output, so the result alone gives the answer.
    if ((data == nullptr && dataLength != 0) || signature == nullptr ||
        (certPem == nullptr && certPemLength != 0))
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // certPemLength is 16 bits, so the certificate text passed is at most 65535 bytes.
        return qnt::VerifyWithCertText(data, dataLength, algorithm, signature, signatureLength,
                                       certPem, certPemLength);
    });
}

QNT_EXPORT int QNT_Envelope(unsigned short mode, const unsigned char *input,
                            unsigned int inputLength, unsigned char *output,
                            unsigned int *outputLength, const char *certPem,
                            unsigned short certPemLength) {
    // No output capacity is passed here; EnvelopeWithCertText gets the outputLength pointer as
    // given.
    if ((input == nullptr && inputLength != 0) || output == nullptr || outputLength == nullptr ||
        (certPem == nullptr && certPemLength != 0))
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        return qnt::EnvelopeWithCertText(mode, input, inputLength, output, outputLength, certPem,
                                         certPemLength);
    });
}

QNT_EXPORT int QNT_GetCertDetail(const char *certPem, unsigned short certPemLength,
                                 unsigned short item, unsigned char *value,
                                 unsigned short *valueLength) {
    if ((certPem == nullptr && certPemLength != 0) || value == nullptr || valueLength == nullptr)
        return QNT_E_PARAM;
    // This form writes the item as bytes with a 16-bit length through CertItemFromText;
    // QNT_GetCertDetails gives the item as text instead.
    return qnt::api::Export(
        [&] { return qnt::CertItemFromText(certPem, certPemLength, item, value, valueLength); });
}

QNT_EXPORT int QNT_GenRandomBytes(unsigned char *buffer, unsigned int length) {
    // A null buffer is allowed only with a length of 0.
    if (buffer == nullptr && length != 0) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::EngineRandom(buffer, length); });
}

QNT_EXPORT int QNT_EncryptData(const unsigned char *input, unsigned int inputLength,
                               unsigned char *output, unsigned int *outputLength,
                               const unsigned char *key) {
    // Here a null input is refused even with a length of 0, unlike the exports above; the key is
    // passed without a length.
    if (input == nullptr || output == nullptr || outputLength == nullptr || key == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // The capacity is the input length plus QNT_CIPHER_OVERHEAD, held by CapacityPlus so that
        // a very long input cannot wrap to a small capacity.
        return qnt::EngineEncrypt(input, inputLength, output,
                                  CapacityPlus(inputLength, QNT_CIPHER_OVERHEAD), outputLength,
                                  key);
    });
}

QNT_EXPORT int QNT_DecryptData(const unsigned char *input, unsigned int inputLength,
                               unsigned char *output, unsigned int *outputLength,
                               const unsigned char *key) {
    // The same four pointers are required as for encryption.
    if (input == nullptr || output == nullptr || outputLength == nullptr || key == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // The output capacity is the input length itself.
        return qnt::EngineDecrypt(input, inputLength, output, inputLength, outputLength, key);
    });
}

QNT_EXPORT int QNT_GetSessionKeyFromEnv(const unsigned char *envelope,
                                        unsigned int envelopeLength,
                                        unsigned char *sessionKey, unsigned int *keyLength,
                                        char *cipherName, unsigned int cipherNameSize,
                                        unsigned int keyCapacity) {
    // The envelope, key and cipher name pointers are required; envelopeLength is passed unchecked.
    if (envelope == nullptr || sessionKey == nullptr || keyLength == nullptr ||
        cipherName == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // keyCapacity comes last in the export but goes in the capacity slot here, before
        // keyLength; cipherNameSize is passed with cipherName.
        return qnt::EngineSessionKey(envelope, envelopeLength, sessionKey, keyCapacity, keyLength,
                                     cipherName, cipherNameSize);
    });
}

QNT_EXPORT int QNT_DecryptDataEx(const unsigned char *envelope, unsigned int envelopeLength,
                                 unsigned char *output, unsigned int *outputLength,
                                 const unsigned char *sessionKey, unsigned int keyLength,
                                 unsigned int outputCapacity) {
    // The session key pointer is required; its length keyLength is passed unchecked.
    if (envelope == nullptr || output == nullptr || outputLength == nullptr ||
        sessionKey == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export([&] {
        // outputCapacity is the caller's own figure, unlike QNT_DecryptData, which uses the input
        // length.
        return qnt::EngineSessionDecrypt(envelope, envelopeLength, output, outputCapacity,
                                         outputLength, sessionKey, keyLength);
    });
}

}  // extern "C"
