// delete.cpp - export: deleting a certificate row with what hangs on it.
// The work is in store/delete.h.
#include "api/guard.h"
#include "qnt.h"
#include "store/delete.h"

extern "C" QNT_EXPORT int QNT_DeleteCertificate(const char *id, int mode) {
    if (id == nullptr || !qnt::IsDeleteMode(mode)) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::CertDelete(id, mode); });
}
