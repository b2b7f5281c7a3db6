// certitems.cpp - exports: single items of a certificate, its key row and
// its key container. The work is in store/certitems.h; the core functions
// check their own arguments, since other core code calls them too.
#include "api/guard.h"
#include "qnt.h"
#include "store/certitems.h"

extern "C" {

QNT_EXPORT int QNT_GetCertItemFromDB(int certId, int item, unsigned char *value,
                                     unsigned int *valueLength) {
    // The length is a count of at most QNT_CERT_ITEM_VALUE_SIZE bytes, the
    // same in either signedness.
    return qnt::api::Export([&] {
        return qnt::CertItemGet(certId, item, value, reinterpret_cast<int *>(valueLength));
    });
}

QNT_EXPORT int QNT_SetCertItem2DB(int certId, int item, char *value, int aux) {
    return qnt::api::Export([&] { return qnt::CertItemSet(certId, item, value, aux); });
}

}  // extern "C"
