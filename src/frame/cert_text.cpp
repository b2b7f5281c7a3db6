// cert_text.cpp - operations on a certificate handed over as one line of
// base64 (contracts in cert_text.h).
#include "frame/cert_text.h"

#include <cstring>
#include <string>
#include <string_view>

#include "frame/cert_record.h"
#include "frame/engine.h"

namespace qnt {
namespace {

// A certificate text decoded into its DER.
struct CertDer {
    // PemDecode is given sizeof bytes as its capacity, so a text that decodes to more than
    // QNT_CERT_DER_MAX bytes fails instead of writing past the buffer.
    unsigned char bytes[QNT_CERT_DER_MAX];
    std::uint32_t length = 0;

    // Decode takes |pem|; every failure reads as QNT_E_FORMAT.
    Status Decode(const char *pem, std::uint16_t pemLength) {
        return PemDecode(pem, pemLength, bytes, sizeof bytes, &length).OrElse(QNT_E_FORMAT);
    }
    std::uint16_t length16() const { return static_cast<std::uint16_t>(length); }
};

// Capacity |base| + |extra|, held at the 32-bit limit.
std::uint32_t CapacityPlus(std::uint32_t base, std::uint32_t extra) {
    std::uint64_t sum = static_cast<std::uint64_t>(base) + extra;
    // Worked: a base of 0xFFFFFFF0 and an extra of 0x20 sum to 0x100000010 in 64 bits, which is
    // over UINT32_MAX. The capacity is then UINT32_MAX instead of a wrapped 0x10.
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

}  // namespace

Status VerifyWithCertText(const unsigned char *data, std::uint32_t length,
                          std::uint16_t algorithm, const unsigned char *signature,
                          std::uint32_t signatureLength, const char *certPem,
                          std::uint16_t certPemLength) {
    // One signer's certificate usually comes many times in a row.
    static std::string lastPem;
    // Static, so the DER decoded for lastPem stays in place between calls; both are shared by
    // every caller of this function.
    static CertDer cert;
    std::string_view pem(certPem, certPemLength);
    if (lastPem.empty() || pem != lastPem) {
        // The cached text is cleared before decoding. If the decode fails part-way, the next call
        // with the same text decodes again instead of matching and using a half-written buffer. An
        // empty text never matches and is decoded every time.
        lastPem.clear();
        QNT_RETURN_IF_ERROR(cert.Decode(certPem, certPemLength));
        lastPem.assign(pem);
    }
    return EngineVerify(data, length, algorithm, signature, signatureLength, cert.bytes,
                        cert.length16());
}

Status EnvelopeWithCertText(std::uint16_t mode, const unsigned char *input,
                            std::uint32_t inputLength, unsigned char *output,
                            std::uint32_t *outputLength, const char *certPem,
                            std::uint16_t certPemLength) {
    CertDer cert;
    QNT_RETURN_IF_ERROR(cert.Decode(certPem, certPemLength));
    std::uint32_t capacity =
        mode == 1 ? CapacityPlus(inputLength, QNT_ENVELOPE_OVERHEAD) : inputLength;
    return EngineEnvelope(mode, input, inputLength, output, capacity, outputLength, cert.bytes,
                          cert.length16());
}

Status CertItemFromText(const char *certPem, std::uint16_t certPemLength, std::uint16_t item,
                        unsigned char *value, std::uint16_t *valueLength) {
    CertDer cert;
    QNT_RETURN_IF_ERROR(cert.Decode(certPem, certPemLength));
    return EngineCertItem(cert.bytes, cert.length16(), item, value, QNT_CERT_ITEM_SIZE,
                          valueLength);
}

Status CertRecordFromText(const char *certPem, std::uint16_t certPemLength, CertRecord *record) {
    // The record is zeroed first because a decode failure returns before CertRecordFromDer, which
    // would otherwise do the zeroing, so the record is also all zero on that failure.
    std::memset(record, 0, sizeof *record);
    CertDer cert;
    QNT_RETURN_IF_ERROR(cert.Decode(certPem, certPemLength));
    return CertRecordFromDer(cert.bytes, cert.length16(), record);
}

}  // namespace qnt
