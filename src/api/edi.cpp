// edi.cpp - exports of the EDI token operations (QNT_EDI_...).
//
// Each export checks its pointers (QNT_E_PARAM) and calls one operation
// of verify/edi.h; the results are the small step numbers documented in
// qnt.h, or 0.
#include <cstdint>

#include "api/guard.h"
#include "qnt.h"
#include "verify/edi.h"
#include "verify/edi_frame.h"

namespace {

static_assert(qnt::kEdiPublicKeyDerMax == QNT_EDI_PUBLIC_KEY_SIZE, "qnt.h names the size");

// Data given with a non-zero length needs its pointer.
bool Missing(const unsigned char *data, unsigned int length) {
    return data == nullptr && length != 0;
}

}  // namespace

extern "C" {

QNT_EXPORT int QNT_EDI_Initialize(int device) {
    return qnt::api::Export([&] { return qnt::EdiInitialize(device); });
}

QNT_EXPORT int QNT_EDI_Finalize(void) {
    return qnt::api::Export([] { return qnt::EdiFinalize(); });
}

QNT_EXPORT int QNT_EDI_FindSpecialRsaKeyPair(int keyChoice, const unsigned char *cert,
                                             unsigned int certLength) {
    if (Missing(cert, certLength)) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::EdiFindKeyPair(keyChoice, cert, certLength); });
}

QNT_EXPORT int QNT_EDI_SignData(const unsigned char *data, unsigned int length,
                                unsigned char *signature, unsigned int *signatureLength) {
    if (Missing(data, length) || signature == nullptr || signatureLength == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::EdiSign(data, length, signature, signatureLength); });
}

QNT_EXPORT int QNT_EDI_VerifySignData(const unsigned char *data, unsigned int length,
                                      const unsigned char *signature,
                                      unsigned int signatureLength) {
    if (Missing(data, length) || Missing(signature, signatureLength)) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::EdiVerify(data, length, signature, signatureLength); });
}

QNT_EXPORT int QNT_EDI_Envelope(unsigned short mode, const unsigned char *input,
                                unsigned int inputLength, unsigned char *output,
                                unsigned int *outputLength) {
    // Another mode is refused before anything else is looked at.
    if (mode != 1 && mode != 2) return qnt::api::Export([&] {
        return qnt::EdiEnvelope(mode, input, inputLength, output, outputLength);
    });
    if (Missing(input, inputLength) || output == nullptr || outputLength == nullptr)
        return QNT_E_PARAM;
    // The frame's length field holds seven digits.
    if (mode == 1 && inputLength >= qnt::kEdiFrameDataMax) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::EdiEnvelope(mode, input, inputLength, output, outputLength); });
}

QNT_EXPORT int QNT_EDI_GetPublicKey(int keyChoice, unsigned char *der, unsigned int *derLength) {
    if (der == nullptr || derLength == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::EdiGetPublicKey(keyChoice, der, derLength); });
}

}  // extern "C"
