// browser_store.cpp - calls into the optional browser store library.
#include "store/browser_store.h"

#include <climits>

#include "qnt/browser.h"

namespace qnt {
namespace {

// Fits tells whether a certificate of |length| bytes can be handed over:
// the library takes an unsigned int length. A null certificate never is.
bool Fits(const unsigned char *cert, std::size_t length) {
    return cert != nullptr && length <= UINT_MAX;
}

}  // namespace

// The load outcome is not checked here; every method checks the function it looks up before
// calling it.
BrowserStore::BrowserStore() { module_.Load(kBrowserLibrary); }

bool BrowserStore::Add(int mode, const unsigned char *cert, std::size_t length,
                       const char *container, const unsigned char *key,
                       std::size_t keyLength) {
    auto withKey = module_.Symbol<Z_AddedCertAndKey2IE_fn>("Z_AddedCertAndKey2IE");
    // The key goes over only when a non-empty key and Z_AddedCertAndKey2IE are both there; a key
    // given to a library without that function falls through, and the certificate is placed alone.
    if (key != nullptr && keyLength != 0 && withKey != nullptr) {
        // Once the key path is chosen, a length beyond unsigned int gives false here instead of
        // falling back to the certificate-only call.
        if (!Fits(cert, length) || keyLength > UINT_MAX) return false;
        return withKey(mode, cert, static_cast<unsigned int>(length), key,
                       static_cast<unsigned int>(keyLength), container) == 0;
    }
    auto add = module_.Symbol<Z_AddedCert2IE_fn>("Z_AddedCert2IE");
    if (add == nullptr || !Fits(cert, length)) return false;
    // The library answers 0 for success.
    return add(mode, cert, static_cast<unsigned int>(length), container) == 0;
}

bool BrowserStore::CanCheck() const {
    return module_.RawSymbol("Z_IsCertExistInIE") != nullptr;
}

bool BrowserStore::IsGone(int store, const unsigned char *cert, std::size_t length) const {
    auto exists = module_.Symbol<Z_IsCertExistInIE_fn>("Z_IsCertExistInIE");
    if (exists == nullptr || !Fits(cert, length)) return false;
    return exists(store, cert, static_cast<unsigned int>(length)) != 0;
}

bool BrowserStore::Remove(int store, const unsigned char *cert, std::size_t length) const {
    auto remove = module_.Symbol<Z_DeleteCertFromIE_fn>("Z_DeleteCertFromIE");
    if (remove == nullptr || !Fits(cert, length)) return false;
    return remove(store, cert, static_cast<unsigned int>(length)) == 0;
}

void BrowserStore::RemoveEverywhere(const unsigned char *cert, std::size_t length) const {
    // Both stores are tried in turn (0, then 1); a failure in store 0 does not stop the removal
    // from store 1.
    for (int store = 0; store < kBrowserStoreCount; ++store) {
        static_cast<void>(Remove(store, cert, length));
    }
}

}  // namespace qnt
