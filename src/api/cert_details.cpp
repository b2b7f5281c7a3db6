// cert_details.cpp - exports that read a certificate: the whole record
// (QNT_GetCertInfo) and one item as text (QNT_GetCertDetails).
#include "api/guard.h"
#include "frame/cert_text.h"
#include "qnt.h"
#include "verify/cert_details.h"

extern "C" {

QNT_EXPORT int QNT_GetCertInfo(const char *certPem, unsigned short certPemLength,
                               CertRecord *record) {
    // Certificate text may be null only with a length of 0, which passes an empty text on to
    // CertRecordFromText; the record must always be given.
    if ((certPem == nullptr && certPemLength != 0) || record == nullptr) return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::CertRecordFromText(certPem, certPemLength, record); });
}

// Gives one item as text, where QNT_GetCertInfo fills the whole record.
QNT_EXPORT int QNT_GetCertDetails(const char *certPem, unsigned short certPemLength,
                                  unsigned short item, char *value,
                                  unsigned short *valueLength) {
    // The same rule holds for the text; value and valueLength are both required, and the item
    // number goes through unchecked.
    if ((certPem == nullptr && certPemLength != 0) || value == nullptr || valueLength == nullptr)
        return QNT_E_PARAM;
    return qnt::api::Export(
        [&] { return qnt::CertDetails(certPem, certPemLength, item, value, valueLength); });
}

}  // extern "C"
