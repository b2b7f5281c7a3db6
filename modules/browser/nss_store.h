// nss_store.h - the browsers' certificate stores: NSS databases.
//
// Store 0 is the database named by "BrowserStore0" of [Solvanta CertMgr] in
// the home's SolvantaQNTConfig.ini, by default "sql:$HOME/.pki/nssdb" (the
// user's shared database, which Chromium reads); store 1 the database named
// by "BrowserStore1" (for example a Firefox profile), none when the setting
// is empty or absent.
//
// Every operation runs in its own NSS context (NSS_InitContext without
// databases, then the store's database opened as a user database slot and
// closed again), so a calling process that uses NSS itself keeps its own
// initialisation and databases untouched. Not thread-safe.
#ifndef QNT_MODULES_BROWSER_NSS_STORE_H
#define QNT_MODULES_BROWSER_NSS_STORE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secure.h"

namespace qnt::browser {

// The settings of the home's configuration file (section kCertMgrSection).
constexpr const char *kStoreKeys[] = {"BrowserStore0", "BrowserStore1"};
// "1" places the private key handed with a certificate into the stores
// too (and removes it with the certificate); anything else or nothing:
// certificates only.
constexpr const char *kKeysSetting = "BrowserStoreKeys";
// Nickname of a certificate that has neither a container name nor a
// subject common name.
constexpr const char *kFallbackNickname = "qnt certificate";

// StorePlace is one store's database as configured.
struct StorePlace {
    std::string config;      // "sql:/path", "dbm:/path" or "/path", as NSS reads it
    bool is_default = false; // store 0 without a setting: may be created
};

// StoreFor gives the database of store |store| (0 or 1), or nothing when
// that store is not configured (store 1 without a setting, any other
// number).
std::optional<StorePlace> StoreFor(int store);

// Outcome of looking for or removing a certificate in one store.
enum class StoreResult {
    kPresent,     // the certificate is in the store
    kAbsent,      // the store was read and the certificate is not in it
    kUnreadable,  // the database is missing, damaged or cannot be opened
};

// FindInStore looks for the exact DER certificate |der| in |place|, opened
// read-only.
StoreResult FindInStore(const StorePlace &place, const std::vector<unsigned char> &der);

// KeysWanted tells whether the home's setting kKeysSetting is "1".
bool KeysWanted();

// AddToStore places |der| in |place| under a nickname made from
// |container| (see NicknameBase); true when the store holds the
// certificate afterwards (also when it held it before). Store 0's default
// database and its folder are created when missing; a configured database
// that does not exist is not created (false). With |key| (DER private key
// of the certificate: PKCS#8, PKCS#1 or SEC 1; RSA or EC), the key is
// placed first, under the same nickname and paired with the certificate
// as NSS pairs them (the identifier made from the public key); true then
// also needs the key to be there. A key that does not decode, is not the
// certificate's, or cannot be stored (a database with a password of its
// own, which the module cannot give) is false.
bool AddToStore(const StorePlace &place, const std::vector<unsigned char> &der,
                std::string_view container, const SecretBytes *key = nullptr);

// RemoveFromStore removes every copy of |der| from |place|, and with
// |withKey| the certificate's private key in that database too. kAbsent
// when the certificate is gone afterwards (also when it was never there or
// the database does not exist); kUnreadable when an existing database
// cannot be opened or the removal fails.
StoreResult RemoveFromStore(const StorePlace &place, const std::vector<unsigned char> &der,
                            bool withKey = false);

// NicknameBase is |container| when it is not empty, else |commonName|
// when that is not empty, else kFallbackNickname; ':' (which NSS reads as
// "token:nickname") and control characters become '_'.
std::string NicknameBase(std::string_view container, std::string_view commonName);

}  // namespace qnt::browser

#endif
