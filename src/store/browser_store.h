// browser_store.h - the browser store library ("qntmisc.dll", functions in
// qnt/browser.h) as the store and key code reach it.
//
// The library is optional. Without it, or without the function a step
// needs, the step does not happen and the call says so; each caller
// decides what that means (the deletions go on with the rest of their
// work, the exports that place a certificate report 1). The library is
// loaded when a BrowserStore is made and released when it goes, so each
// operation loads it once and looks its functions up by name.
#ifndef QNT_STORE_BROWSER_STORE_H
#define QNT_STORE_BROWSER_STORE_H

#include <cstddef>

#include "platform/module.h"

namespace qnt {

// The library's Windows name.
constexpr char kBrowserLibrary[] = "qntmisc.dll";
// Its stores: 0 the user's shared NSS database, 1 an optional second one.
constexpr int kBrowserStoreCount = 2;

class BrowserStore {
  public:
    // The constructor loads the library.
    BrowserStore();

    // loaded tells whether the library is there.
    bool loaded() const { return module_.loaded(); }

    // Add places the DER certificate |cert| (|length| bytes) into the
    // stores under a nickname made from |container| (null or empty: the
    // subject's common name), Z_AddedCert2IE mode |mode| (0 with keys, 1
    // card-held key, 2 the certificate alone). With |key| (|keyLength|
    // bytes of plain DER private key) and the library's
    // Z_AddedCertAndKey2IE, the key is handed over too (the library places
    // it when the home asks for keys in the stores); without that function
    // the certificate goes alone. True when the library took it; false
    // when the library or its function is missing or refuses.
    bool Add(int mode, const unsigned char *cert, std::size_t length, const char *container,
             const unsigned char *key = nullptr, std::size_t keyLength = 0);

    // CanCheck tells whether the library can say if a copy is gone
    // (Z_IsCertExistInIE is there).
    bool CanCheck() const;

    // IsGone is true when store |store| is readable and |cert| is not in it
    // (its copy was removed by hand); false when it is there, when the
    // store cannot be read and when the function is missing.
    bool IsGone(int store, const unsigned char *cert, std::size_t length) const;

    // Remove deletes |cert| from store |store|. True when it is gone (also
    // when it was not there); false when the library or its function is
    // missing or the library fails.
    bool Remove(int store, const unsigned char *cert, std::size_t length) const;

    // RemoveEverywhere deletes |cert| from every store, as far as the
    // library allows; nothing relies on the outcome.
    void RemoveEverywhere(const unsigned char *cert, std::size_t length) const;

  private:
    Module module_;
};

}  // namespace qnt

#endif  // QNT_STORE_BROWSER_STORE_H
