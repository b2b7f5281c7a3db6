// ocsp_trust.cpp - who signed an OCSP answer and what it is about.
#include "verify/ocsp_trust.h"

#include <cstring>
#include <ctime>
#include <memory>

#include "asn1/der.h"
#include "frame/cert_record.h"
#include "frame/engine.h"
#include "verify/ocsp.h"

namespace qnt {
namespace {

// DER content bytes of the extended key usage extension's OID, and the
// whole DER of id-kp-OCSPSigning (1.3.6.1.5.5.7.3.9).
constexpr unsigned char kExtKeyUsageOid[3] = {0x55, 0x1D, 0x25};
// This is compared against whole usage elements, tag and length included, so a match needs an
// element of exactly 10 bytes.
constexpr unsigned char kOcspSigningDer[10] = {0x06, 0x08, 0x2B, 0x06, 0x01,
                                               0x05, 0x05, 0x07, 0x03, 0x09};

struct SequenceDeleter {
    void operator()(ASN1_SEQUENCE *list) const { free_ASN1_SEQUENCE(list); }
};
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE, SequenceDeleter>;

// Returns null when the bytes do not decode as a DER sequence. Callers treat null as "nothing
// found".
SequencePtr Split(const unsigned char *data, std::uint32_t length) {
    ASN1_SEQUENCE *list = nullptr;
    if (decode_ASN1_SEQUENCE(length, data, &list) != QNT_DER_OK) return nullptr;
    return SequencePtr(list);
}

bool Verifies(const OcspEngine &engine, std::uint16_t algorithm,
              const std::vector<unsigned char> &key, const unsigned char *data, std::size_t length,
              const unsigned char *signature, std::size_t signatureLength) {
    // An empty key or signature is refused before the engine is called. The engine's 0 means the
    // signature verified.
    if (key.empty() || signatureLength == 0) return false;
    return engine.verify(EngineContext(), algorithm, key.data(),
                         static_cast<std::uint32_t>(key.size()), data,
                         static_cast<std::uint32_t>(length), signature,
                         static_cast<std::uint32_t>(signatureLength)) == 0;
}

// HasOcspSigning tells whether the decoded certificate's extended key
// usage lists id-kp-OCSPSigning.
bool HasOcspSigning(const CertRecord &record) {
    // Only the first 8 extensions are looked at.
    std::uint32_t count = record.extensionCount < 8 ? record.extensionCount : 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (record.extensionOidLength[i] != sizeof kExtKeyUsageOid ||
            std::memcmp(record.extensionOid[i], kExtKeyUsageOid, sizeof kExtKeyUsageOid) != 0) {
            continue;
        }
        // Only the first extended key usage extension counts. If it lacks OCSP signing, the result
        // is false without looking further.
        SequencePtr usages = Split(record.extensionValue[i], record.extensionValueLength[i]);
        for (const ASN1_SEQUENCE *u = usages.get(); u != nullptr; u = u->next) {
            if (u->element.length == sizeof kOcspSigningDer &&
                std::memcmp(u->element.data, kOcspSigningDer, sizeof kOcspSigningDer) == 0) {
                return true;
            }
        }
        return false;
    }
    return false;
}

// NamedByIssuer tells whether the responder certificate's issuer name is
// the issuer certificate's subject name, byte for byte.
bool NamedByIssuer(const OcspNames &names, const OcspCertKey &issuer,
                   const std::vector<unsigned char> &responder) {
    // Each length starts as the buffer size and is expected back as the number of bytes written.
    unsigned char subject[QNT_OCSP_NAME_MAX];
    unsigned char named[QNT_OCSP_NAME_MAX];
    std::uint32_t subjectLength = sizeof subject;
    std::uint32_t namedLength = sizeof named;
    if (names.subjectName(issuer.cert, issuer.certLength, subject, &subjectLength) != 0 ||
        names.issuerName(responder.data(), static_cast<std::uint16_t>(responder.size()), named,
                         &namedLength) != 0) {
        return false;
    }
    // Plain byte equality, with no name normalisation, so different encodings of the same name do
    // not match.
    return subjectLength == namedLength && std::memcmp(subject, named, subjectLength) == 0;
}

// SignedByIssuer tells whether the responder certificate's own signature
// verifies under the issuer's key.
bool SignedByIssuer(const OcspEngine &engine, const OcspCertKey &issuer,
                    const std::vector<unsigned char> &responder, const CertRecord &record) {
    // The first element of a certificate's outer sequence is the DER TBSCertificate, which is the
    // part the issuer signed. Its digest and signature come from the decoded record.
    SequencePtr parts = Split(responder.data(), static_cast<std::uint32_t>(responder.size()));
    if (parts == nullptr) return false;
    const DATA_BUFFER &tbs = parts->element;
    return Verifies(engine, record.signatureDigest, issuer.key, tbs.data, tbs.length,
                    record.signature, record.signatureLength);
}

// Compares the certificate's times against the clock at the moment of the call.
bool ValidNow(const CertRecord &record) {
    return OcspTimesCurrent(record.notBefore, record.notAfter, std::time(nullptr));
}

// Delegated tells whether the responder certificate may sign for the
// issuer, and gives its key.
bool Delegated(const OcspEngine &engine, const OcspNames &names, const OcspCertKey &issuer,
               const std::vector<unsigned char> &responder, OcspCertKey *out) {
    // This check comes before the 16-bit casts below, so the length cannot wrap.
    if (responder.empty() || responder.size() > UINT16_MAX) return false;
    auto record = std::make_unique<CertRecord>();
    auto length = static_cast<std::uint16_t>(responder.size());
    if (!CertRecordFromDer(responder.data(), length, record.get()).ok()) return false;
    // Short-circuits in this order. The responder's key is read only after name, signature, usage
    // and validity all pass.
    return HasOcspSigning(*record) && ValidNow(*record) &&
           NamedByIssuer(names, issuer, responder) &&
           SignedByIssuer(engine, issuer, responder, *record) &&
           OcspCertKeyOf(engine, responder.data(), length, out);
}

}  // namespace

bool OcspCertKeyOf(const OcspEngine &engine, const unsigned char *cert, std::uint16_t length,
                   OcspCertKey *out) {
    // Only the pointer is stored, so |out| refers to the caller's bytes and they must outlive it.
    out->cert = cert;
    out->certLength = length;
    // Sizes a work buffer for the engine. keyLength goes in as that capacity and comes back as the
    // key's length.
    out->key.assign(kCertItemWorkSize, 0);
    std::uint16_t keyLength = static_cast<std::uint16_t>(out->key.size());
    if (engine.item(EngineContext(), cert, length, kCertItemPublicKey, out->key.data(),
                    &keyLength) != 0 ||
        keyLength == 0 || keyLength >= out->key.size()) {
        // Leaves an empty key on failure, which Verifies refuses.
        out->key.clear();
        return false;
    }
    out->key.resize(keyLength);
    return true;
}

bool OcspSignatureTrusted(const OcspEngine &engine, const OcspNames &names,
                          const OcspCertKey &issuer, const OcspSignedAnswer &answer) {
    // A direct signature by the issuer's key is accepted first. Delegation is tried only when it
    // fails.
    if (Verifies(engine, answer.algorithm, issuer.key, answer.tbs.data(), answer.tbs.size(),
                 answer.signature.data(), answer.signature.size())) {
        return true;
    }
    OcspCertKey responder;
    // An answer without a responder certificate fails in Delegated because of its empty check.
    return Delegated(engine, names, issuer, answer.responder, &responder) &&
           Verifies(engine, answer.algorithm, responder.key, answer.tbs.data(), answer.tbs.size(),
                    answer.signature.data(), answer.signature.size());
}

bool OcspAnswersFor(const QntOcspResponseInfo &info, const std::string &serialText,
                    const unsigned char *nameHash, const unsigned char *keyHash) {
    // Only SHA-1 certificate IDs with 20-byte digests are accepted. The serial is compared as text
    // with ==, so case and leading zeros must match exactly.
    return info.idDigest == QNT_ALG_SHA1_ID && info.idNameHashLen == QNT_OCSP_DIGEST_SIZE &&
           info.idKeyHashLen == QNT_OCSP_DIGEST_SIZE &&
           std::memcmp(info.idNameHash, nameHash, QNT_OCSP_DIGEST_SIZE) == 0 &&
           std::memcmp(info.idKeyHash, keyHash, QNT_OCSP_DIGEST_SIZE) == 0 &&
           serialText == info.idSerial;
}

}  // namespace qnt
