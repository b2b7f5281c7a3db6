// status_typed.cpp - the status codes of self, else and root certificates
// (contract in status.h).
//
// A self or else certificate is checked as its mask says, one check after
// the other; the first that fails decides the code. Its root is the root
// certificate whose UniqueID is the certificate's issuer common name. A
// root is checked for validity and for its own signature. What cannot be
// checked for want of data (a row or text that cannot be read, a CRL that
// cannot be had) is a result and leaves the stored code as it was; a
// check that ran and failed is a code, written with result 0.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/cert_record.h"
#include "frame/engine.h"
#include "frame/session.h"
#include "qnt.h"
#include "store/status_rows.h"
#include "verify/crl.h"
#include "verify/crl_dp.h"
#include "verify/status.h"

namespace qnt {
namespace {

using Bytes = std::vector<unsigned char>;

// SignedBy asks the engine whether |issuer|'s key verifies |cert|: Ok
// with |*passed|, or QNT_E_LIBRARY_LOAD when the engine lacks the check.
Status SignedBy(const Bytes &cert, const Bytes &issuer, bool *passed) {
    auto verify = EngineFunction<Crypt_Ver_Cert_ByRootCert_fn>("Crypt_Ver_Cert_ByRootCert");
    if (verify == nullptr) return kStatusLibrary;
    *passed = cert.size() <= UINT16_MAX && issuer.size() <= UINT16_MAX &&
              verify(EngineContext(), cert.data(), static_cast<std::uint16_t>(cert.size()),
                     issuer.data(), static_cast<std::uint16_t>(issuer.size())) == 0;
    return Status::Ok();
}

Result<std::unique_ptr<CertRecord>> Decoded(const Bytes &cert) {
    if (cert.empty() || cert.size() > UINT16_MAX) return kTypedNotReadable;
    auto record = std::make_unique<CertRecord>();
    if (!CertRecordFromDer(cert.data(), static_cast<std::uint16_t>(cert.size()), record.get()).ok())
        return kTypedNotReadable;
    return record;
}

// PrivateCrlLocation is the value of the private CRL location extension
// (the location as bare text). The OID must match whole: a shorter OID
// that merely starts the same is another extension.
Result<std::string> PrivateCrlLocation(const CertRecord &record) {
    const std::uint32_t count = std::min<std::uint32_t>(record.extensionCount, 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (record.extensionOidLength[i] != sizeof kCrlPrivateLocationOid ||
            std::memcmp(record.extensionOid[i], kCrlPrivateLocationOid,
                        sizeof kCrlPrivateLocationOid) != 0)
            continue;
        const std::uint32_t length =
            std::min<std::uint32_t>(record.extensionValueLength[i], sizeof record.extensionValue[i]);
        return std::string(reinterpret_cast<const char *>(record.extensionValue[i]), length);
    }
    return kTypedNotReadable;
}

// ListedInDirectoryCrl tells whether |cert| is listed in the CRL its
// private location names, fetched through the directory (cached while
// current). kTypedNotReadable when there is no location or no list that
// can be read: a CRL that cannot be had is no verdict of "not revoked".
Result<bool> ListedInDirectoryCrl(const Bytes &cert, const CertRecord &record) {
    QNT_ASSIGN_OR_RETURN(std::string location, PrivateCrlLocation(record));
    std::string text;
    if (!CrlFetchFromDirectory(location.c_str(), &text).ok()) return kTypedNotReadable;
    Bytes crl;
    if (!CrlTextToDer(text, &crl)) return kTypedNotReadable;
    const int listed = CrlListsSerial(cert.data(), static_cast<std::uint16_t>(cert.size()),
                                      crl.data(), static_cast<std::uint32_t>(crl.size()));
    if (listed < 0) return kTypedNotReadable;
    return listed == 1;
}

// Subject is a self or else certificate with its root (empty when there is
// no root row).
struct Subject {
    Bytes cert;
    std::unique_ptr<CertRecord> record;
    Bytes root;
};

Status LoadSubject(int certType, const std::string &uniqueId, Subject *s) {
    std::string pem;
    const Status read = TypedCertPem(certType, uniqueId, &pem);
    if (read.code() == QNT_E_CERT_NOT_FOUND) return kTypedNoCertificate;
    if (!read.ok()) return kTypedDatabase;
    s->cert = CertTextToDer(pem);
    QNT_ASSIGN_OR_RETURN(s->record, Decoded(s->cert));
    std::string rootPem;
    const std::string issuerName(s->record->issuer[3],
                                 strnlen(s->record->issuer[3], sizeof s->record->issuer[3]));
    const Status root = TypedCertPem(kCertTypeRoot, issuerName, &rootPem);
    if (root.ok()) s->root = CertTextToDer(rootPem);
    if (!root.ok() && root.code() != QNT_E_CERT_NOT_FOUND) return kTypedDatabase;
    return Status::Ok();
}

// CheckByMask gives the code of |s| under |mask|.
Result<int> CheckByMask(const Subject &s, std::int32_t mask) {
    if ((mask & kMaskValidity) != 0 && !CertValidNow(s.cert)) return kCodeOutsideValidity;
    if ((mask & kMaskRootSignature) != 0) {
        if (s.root.empty()) return kCodeRootFailed;
        bool passed = false;
        if (!SignedBy(s.cert, s.root, &passed).ok()) return kTypedNoEngine;
        if (!passed) return kCodeRootFailed;
    }
    if ((mask & kMaskDirectoryCrl) != 0) {
        QNT_ASSIGN_OR_RETURN(bool listed, ListedInDirectoryCrl(s.cert, *s.record));
        if (listed) return kCodeRevoked;
    }
    return kCodePassed;
}

}  // namespace

Status TypedStatusRefresh(int certType, const std::string &uniqueId, int *code) {
    const bool self = certType == kCertTypeSelf;
    std::int32_t mask = 0;
    QNT_RETURN_IF_ERROR(CheckMaskGet(certType, uniqueId, &mask,
                                     self ? Status::Code(QNT_E_CERT_NOT_FOUND) : kStatusDatabase));
    Subject subject;
    QNT_RETURN_IF_ERROR(LoadSubject(certType, uniqueId, &subject));
    QNT_ASSIGN_OR_RETURN(*code, CheckByMask(subject, mask));
    if (!TypedStatusWrite(certType, uniqueId, *code).ok())
        return self ? Status::Code(-2) : kStatusDatabase;
    return Status::Ok();
}

Status RootStatusRefresh(const std::string &uniqueId, int *code) {
    std::string pem;
    QNT_RETURN_IF_ERROR(TypedCertPem(kCertTypeRoot, uniqueId, &pem));
    const Bytes cert = CertTextToDer(pem);
    if (cert.empty()) return kStatusFormat;
    bool passed = false;
    QNT_RETURN_IF_ERROR(SignedBy(cert, cert, &passed));
    *code = !passed ? kCodeRootFailed : CertValidNow(cert) ? kCodePassed : kCodeOutsideValidity;
    return TypedStatusWrite(kCertTypeRoot, uniqueId, *code);
}

}  // namespace qnt
