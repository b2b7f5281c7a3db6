// ocsp_trust.h - whether an OCSP answer may be believed: who signed it,
// which certificate it speaks about, and whether it is current.
//
// Used by the OCSP check (ocsp.h) only; the engine and module functions
// are the ones the check looked up for this call.
#ifndef QNT_VERIFY_OCSP_TRUST_H
#define QNT_VERIFY_OCSP_TRUST_H

#include <cstdint>
#include <string>
#include <vector>

#include "qnt/engine.h"
#include "qnt/ocsp.h"

namespace qnt {

// The engine functions of the check.
struct OcspEngine {
    Crypt_Gen_Hash_fn hash = nullptr;
    Crypt_Get_Char_Info_FromCert_fn item = nullptr;
    Crypt_Ver_Signature_fn verify = nullptr;
};

// The module's name readers.
struct OcspNames {
    GetissuerName_fn issuerName = nullptr;
    GetSubjectName_fn subjectName = nullptr;
};

// A DER certificate and its public key (item 20).
struct OcspCertKey {
    const unsigned char *cert = nullptr;
    std::uint16_t certLength = 0;
    std::vector<unsigned char> key;
};

// What the responder signed, as the module decoded it.
struct OcspSignedAnswer {
    std::vector<unsigned char> tbs;        // the DER ResponseData
    std::vector<unsigned char> signature;  // the signature value
    std::uint16_t algorithm = 0;           // engine digest number
    std::vector<unsigned char> responder;  // the responder certificate; empty when none
};

// OcspCertKeyOf reads item 20 of |cert| into |out|. False when the
// engine cannot.
bool OcspCertKeyOf(const OcspEngine &engine, const unsigned char *cert, std::uint16_t length,
                   OcspCertKey *out);

// OcspSignatureTrusted tells whether |answer| is signed by the issuer
// (|issuer|'s key) or by a responder certificate the issuer delegated
// OCSP signing to (issued under the issuer's name and key, current,
// with the OCSP-signing extended key usage).
bool OcspSignatureTrusted(const OcspEngine &engine, const OcspNames &names,
                          const OcspCertKey &issuer, const OcspSignedAnswer &answer);

// OcspAnswersFor tells whether the single response described by |info|
// is about the certificate asked for: SHA-1 identifier, the same serial
// text and the same two digests (|nameHash|, |keyHash|, 20 bytes each).
bool OcspAnswersFor(const QntOcspResponseInfo &info, const std::string &serialText,
                    const unsigned char *nameHash, const unsigned char *keyHash);

}  // namespace qnt

#endif  // QNT_VERIFY_OCSP_TRUST_H
