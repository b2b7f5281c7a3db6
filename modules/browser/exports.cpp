// exports.cpp - the C entry points of the browser store module
// ("qntmisc.dll", file qntmisc.so), with the prototypes of
// qnt/browser.h. Each one checks its arguments and hands the work to
// nss_store.cpp; no C++ exception leaves the module.
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nss_store.h"
#include "qnt/browser.h"

#define QNT_BROWSER_EXPORT extern "C" __attribute__((visibility("default")))

using qnt::browser::StorePlace;
using qnt::browser::StoreResult;

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
// Z_IsCertExistInIE: the certificate is not in a readable store.
constexpr int kNotInStore = 1;

// Modes of Z_AddedCert2IE: container certificate, card-held key,
// certificate alone. The keys stay with the CSP in every mode; only the
// certificate goes into the databases.
constexpr int kMaxMode = 2;

bool CertBytes(const unsigned char *cert, unsigned int length, std::vector<unsigned char> *out) {
    if (cert == nullptr || length == 0) return false;
    out->assign(cert, cert + length);
    return true;
}

int AddCert(int mode, const unsigned char *cert, unsigned int length, const char *container) {
    std::vector<unsigned char> der;
    if (mode < 0 || mode > kMaxMode || !CertBytes(cert, length, &der)) return kFailed;
    std::string_view name = container != nullptr ? container : "";
    std::optional<StorePlace> first = qnt::browser::StoreFor(0);
    if (!first || !qnt::browser::AddToStore(*first, der, name)) return kFailed;
    std::optional<StorePlace> second = qnt::browser::StoreFor(1);
    if (second && !qnt::browser::AddToStore(*second, der, name)) return kFailed;
    return kOk;
}

// Anything but a readable store without the certificate answers 0: a
// non-zero answer makes the caller withdraw the certificate's keys.
int CertExists(int store, const unsigned char *cert, unsigned int length) {
    std::vector<unsigned char> der;
    std::optional<StorePlace> place = qnt::browser::StoreFor(store);
    if (!place || !CertBytes(cert, length, &der)) return kOk;
    return qnt::browser::FindInStore(*place, der) == StoreResult::kAbsent ? kNotInStore : kOk;
}

int DeleteCert(int store, const unsigned char *cert, unsigned int length) {
    std::vector<unsigned char> der;
    if ((store != 0 && store != 1) || !CertBytes(cert, length, &der)) return kFailed;
    std::optional<StorePlace> place = qnt::browser::StoreFor(store);
    if (!place) return kOk;  // store not configured: nothing can be there
    return qnt::browser::RemoveFromStore(*place, der) == StoreResult::kAbsent ? kOk : kFailed;
}

}  // namespace

QNT_BROWSER_EXPORT int Z_AddedCert2IE(int mode, const unsigned char *cert, unsigned int length,
                                      const char *container) {
    try {
        return AddCert(mode, cert, length, container);
    } catch (...) {
        return kFailed;
    }
}

QNT_BROWSER_EXPORT int Z_IsCertExistInIE(int store, const unsigned char *cert,
                                         unsigned int length) {
    try {
        return CertExists(store, cert, length);
    } catch (...) {
        return kOk;
    }
}

QNT_BROWSER_EXPORT int Z_DeleteCertFromIE(int store, const unsigned char *cert,
                                          unsigned int length) {
    try {
        return DeleteCert(store, cert, length);
    } catch (...) {
        return kFailed;
    }
}

static_assert(std::is_same_v<decltype(&Z_AddedCert2IE), Z_AddedCert2IE_fn>);
static_assert(std::is_same_v<decltype(&Z_IsCertExistInIE), Z_IsCertExistInIE_fn>);
static_assert(std::is_same_v<decltype(&Z_DeleteCertFromIE), Z_DeleteCertFromIE_fn>);
