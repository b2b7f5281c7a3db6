// cert_text.h - operations on a certificate handed over as text.
//
// Callers give certificates as one line of base64 (the library's PEM
// text form). These operations decode the text into a QNT_CERT_DER_MAX
// work buffer first and then run the engine operation of engine.h (or,
// for the certificate record, the library's own reader) on the DER. A
// text that does not decode, or decodes to more than QNT_CERT_DER_MAX
// bytes, is QNT_E_FORMAT before the engine is touched, so stale bytes
// never reach it.
//
// Outputs and their lengths are written only on success, like those of
// the engine operations.
#ifndef QNT_FRAME_CERT_TEXT_H
#define QNT_FRAME_CERT_TEXT_H

#include <cstdint>

#include "platform/status.h"
#include "qnt.h"

namespace qnt {

// VerifyWithCertText checks |signature| over |data| with digest
// |algorithm| against the certificate text |certPem| (EngineVerify). The
// last text verified against and its DER are kept (public data), so a
// caller checking many signatures of one signer decodes the text once.
// Returns EngineVerify's results, QNT_E_FORMAT for a text that does not
// decode.
Status VerifyWithCertText(const unsigned char *data, std::uint32_t length,
                          std::uint16_t algorithm, const unsigned char *signature,
                          std::uint32_t signatureLength, const char *certPem,
                          std::uint16_t certPemLength);

// EnvelopeWithCertText runs EngineEnvelope with the certificate text
// |certPem| (mode 1 reads it, mode 2 does not, but the text must decode
// either way). The output capacity is the documented one: inputLength +
// QNT_ENVELOPE_OVERHEAD for mode 1 (held at the 32-bit limit),
// inputLength otherwise. Returns EngineEnvelope's results, QNT_E_FORMAT
// for a text that does not decode.
Status EnvelopeWithCertText(std::uint16_t mode, const unsigned char *input,
                            std::uint32_t inputLength, unsigned char *output,
                            std::uint32_t *outputLength, const char *certPem,
                            std::uint16_t certPemLength);

// CertItemFromText reads item |item| of the certificate text |certPem|
// with EngineCertItem into |value| (QNT_CERT_ITEM_SIZE bytes). Returns
// EngineCertItem's results, QNT_E_FORMAT for a text that does not decode.
Status CertItemFromText(const char *certPem, std::uint16_t certPemLength, std::uint16_t item,
                        unsigned char *value, std::uint16_t *valueLength);

// CertRecordFromText zeroes |*record| and fills it from the certificate
// text |certPem| with CertRecordFromDer (cert_record.h), which does not
// call the engine. Returns CertRecordFromDer's results, QNT_E_FORMAT for a
// text that does not decode (the record then all zero).
Status CertRecordFromText(const char *certPem, std::uint16_t certPemLength, CertRecord *record);

}  // namespace qnt

#endif  // QNT_FRAME_CERT_TEXT_H
