// edi.h - the EDI token operations: signing, verifying and enveloping with
// RSA key pairs held on a PKCS#11 token (qnt/token.h).
//
// One token library and one session are held process-wide from
// EdiInitialize to EdiFinalize; a mutex serialises the operations, so
// several threads may call them (they still share the one session and key
// handles). Each operation returns Ok or Status::Code(n) with the small
// step number its export documents (include/qnt.h, docs/edi.md); those
// numbers are the exports' results, not QNT_E_ codes.
//
// An operation called without an open session fails with the code of its
// first token step and touches nothing.
#ifndef QNT_VERIFY_EDI_H
#define QNT_VERIFY_EDI_H

#include <cstdint>

#include "platform/status.h"

namespace qnt {

// EdiInitialize loads the token library of |device| (0, 1, 2), opens a
// session on the first slot with a token and, for device 1, logs in with
// the EdiTokenPin / EdiTokenUserType settings. A session still open is
// finalised first. Codes: 11 library, function or device; 1 C_Initialize;
// 2 C_GetSlotList (also no slot); 3 C_OpenSession or C_Login.
Status EdiInitialize(int device);

// EdiFinalize closes the session, finalises the token library and
// releases it. Code 1 when a call fails or no session is open.
Status EdiFinalize();

// EdiFindKeyPair finds the private key of |keyChoice| by its label and,
// when |cert| holds a DER certificate, puts its RSA public key on the
// token as a session object (else the public key handle becomes 0).
// Codes: 1 C_FindObjectsInit, or the engine module does not load; 2 the
// private key is not found (also a choice other than 0, 1, 2), or the
// engine lacks a function; 3 C_FindObjectsFinal, the certificate's key
// cannot be read, or C_CreateObject refuses it.
Status EdiFindKeyPair(int keyChoice, const unsigned char *cert, std::uint32_t certLength);

// EdiSign signs |data| with CKM_SHA1_RSA_PKCS and the private key into
// |signature|, whose capacity is |*signatureLength| on entry; its length
// on exit. Codes: 2 C_SignInit; 3 C_Sign (also a signature that does not
// fit).
Status EdiSign(const unsigned char *data, std::uint32_t length, unsigned char *signature,
               std::uint32_t *signatureLength);

// EdiVerify checks |signature| over |data| (the PKCS#1 block content, not
// hashed) with CKM_RSA_PKCS and the public key. Codes: 4 C_VerifyInit;
// 5 C_Verify (not valid).
Status EdiVerify(const unsigned char *data, std::uint32_t length, const unsigned char *signature,
                 std::uint32_t signatureLength);

// EdiEnvelope seals (mode 1) or opens (mode 2) an envelope
// (edi_frame.h). Mode 1 writes EdiEnvelopeLength(length) bytes, mode 2 at
// most length - 136. Codes in docs/edi.md; 3 for any other mode.
Status EdiEnvelope(std::uint16_t mode, const unsigned char *input, std::uint32_t length,
                   unsigned char *output, std::uint32_t *outputLength);

// EdiGetPublicKey finds the public key object of |keyChoice| and writes
// its DER RSAPublicKey (modulus, exponent 65537) to |der| (at least
// kEdiPublicKeyDerMax bytes). Codes: 1 choice, attribute read or
// encoding; 2 C_FindObjectsInit; 3 not found; 4 C_FindObjectsFinal; 5 the
// attribute sizes cannot be read.
Status EdiGetPublicKey(int keyChoice, unsigned char *der, std::uint32_t *derLength);

}  // namespace qnt

#endif
