// cert_record.h - the certificate record (qnt.h CertRecord) filled by the
// library itself.
//
// CertRecordFromDer is the one place that fills the record; QNT_GetCertInfo,
// QNT_GetCertDetails and the stores that read a certificate's names all
// come here. The certificate's structure, numbers, key size, extensions
// and digests are read by the library's own DER walk (cert_der.h); only
// the texts whose form OpenSSL defines (object names, printed names,
// times, the alternative-name text) are made from the walk's pieces by
// OpenSSL's printers (cert_strings.h). The whole certificate is never
// handed to OpenSSL, and its key is sized without being decoded
// (cert_key.h), which is what makes the fill cheap.
//
// The record is byte for byte the one the engine module's decoder
// (Crypt_Decode_Cert) writes, field layout in docs/engine.md, and a
// certificate the decoder refuses is refused here with the same result.
// The engine is not called, but its state is honoured as before: the
// results without a loaded engine, or with its context closed, are the
// ones the engine's decoder gave.
#ifndef QNT_FRAME_CERT_RECORD_H
#define QNT_FRAME_CERT_RECORD_H

#include <cstdint>

#include "platform/status.h"
#include "qnt.h"

namespace qnt {

// CertRecordFromDer zeroes |*record| and fills it from the DER
// certificate |cert| (|certLength| bytes). Returns Ok; QNT_E_PARAM for a
// null |record|, or a null |cert| with a length; QNT_E_LIBRARY_LOAD when
// the engine (with Crypt_Decode_Cert) is not loaded; QNT_E_FORMAT, with
// the record all zero, when the engine context is closed or the bytes are
// not exactly one certificate the record can be made from (no bytes at
// all included). On success a
// pending key-device binding is released, as after any engine operation
// on a certificate.
Status CertRecordFromDer(const unsigned char *cert, std::uint16_t certLength, CertRecord *record);

// CertRecordValidNow tells whether the validity period of |record| holds
// the present: both times are 14 digits (YYYYMMDDHHMMSS, UTC, as the
// record gives them) and now lies between them, ends included. False when
// the clock cannot be read.
bool CertRecordValidNow(const CertRecord &record);

}  // namespace qnt

#endif  // QNT_FRAME_CERT_RECORD_H
