// ocsp.cpp - the export of the OCSP check.
#include "api/guard.h"
#include "qnt.h"
#include "verify/ocsp.h"

extern "C" {

QNT_EXPORT int QNT_VerifyCertByOCSP(const unsigned char *cert, unsigned short certLength,
                                    const unsigned char *issuerCert, unsigned short issuerLength,
                                    int useDefault) {
    if (cert == nullptr || issuerCert == nullptr) return qnt::kOcspNotGood;
    int rc = qnt::api::Export([&] {
        return qnt::OcspVerifyCert(cert, certLength, issuerCert, issuerLength, useDefault);
    });
    // Every failure the check does not name itself (out of memory, an
    // exception stopped at the boundary) reads as "not good".
    return rc == QNT_E_NO_MEMORY || rc == QNT_E_PARAM ? qnt::kOcspNotGood : rc;
}

}  // extern "C"
