// exports.cpp - the C entry points of the browser store module
// ("qntmisc.dll", file qntmisc.so), with the prototypes of
// qnt/browser.h. Each one checks its arguments and hands the work to
// nss_store.cpp; no C++ exception leaves the module.
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nss_store.h"
#include "platform/secure.h"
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
// certificate alone. Only the certificate goes into the databases; a
// private key goes too only through Z_AddedCertAndKey2IE, in mode 0, when
// the home's setting BrowserStoreKeys is 1.
constexpr int kMaxMode = 2;
constexpr int kContainerMode = 0;

bool CertBytes(const unsigned char *cert, unsigned int length, std::vector<unsigned char> *out) {
    if (cert == nullptr || length == 0) return false;
    out->assign(cert, cert + length);
    return true;
}

// AddCert places the certificate, with |keyDer| (null: none), into store
// 0 and, when configured, store 1.
int AddCert(int mode, const unsigned char *cert, unsigned int length, const char *container,
            const qnt::SecretBytes *keyDer) {
    std::vector<unsigned char> der;
    if (mode < 0 || mode > kMaxMode || !CertBytes(cert, length, &der)) return kFailed;
    std::string_view name = container != nullptr ? container : "";
    std::optional<StorePlace> first = qnt::browser::StoreFor(0);
    if (!first || !qnt::browser::AddToStore(*first, der, name, keyDer)) return kFailed;
    std::optional<StorePlace> second = qnt::browser::StoreFor(1);
    if (second && !qnt::browser::AddToStore(*second, der, name, keyDer)) return kFailed;
    return kOk;
}

// AddCertAndKey is AddCert with the key when the home asks for keys in the
// stores and the mode is that of a container with its keys.
int AddCertAndKey(int mode, const unsigned char *cert, unsigned int length,
                  const unsigned char *key, unsigned int keyLength, const char *container) {
    if (key == nullptr || keyLength == 0 || mode != kContainerMode ||
        !qnt::browser::KeysWanted()) {
        return AddCert(mode, cert, length, container, nullptr);
    }
    const qnt::SecretBytes keyDer(key, key + keyLength);
    return AddCert(mode, cert, length, container, &keyDer);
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
    return qnt::browser::RemoveFromStore(*place, der, qnt::browser::KeysWanted()) ==
                   StoreResult::kAbsent
               ? kOk
               : kFailed;
}

}  // namespace

QNT_BROWSER_EXPORT int Z_AddedCert2IE(int mode, const unsigned char *cert, unsigned int length,
                                      const char *container) {
    try {
        return AddCert(mode, cert, length, container, nullptr);
    } catch (...) {
        return kFailed;
    }
}

QNT_BROWSER_EXPORT int Z_AddedCertAndKey2IE(int mode, const unsigned char *cert,
                                            unsigned int length, const unsigned char *key,
                                            unsigned int keyLength, const char *container) {
    try {
        return AddCertAndKey(mode, cert, length, key, keyLength, container);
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
static_assert(std::is_same_v<decltype(&Z_AddedCertAndKey2IE), Z_AddedCertAndKey2IE_fn>);
static_assert(std::is_same_v<decltype(&Z_IsCertExistInIE), Z_IsCertExistInIE_fn>);
static_assert(std::is_same_v<decltype(&Z_DeleteCertFromIE), Z_DeleteCertFromIE_fn>);
