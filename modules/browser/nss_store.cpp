// nss_store.cpp - placing, finding and removing certificates in the NSS
// databases that serve as the browsers' certificate stores.
//
// Each operation: NSS_InitContext without databases of its own, the store's
// database opened as a user database (SECMOD_OpenUserDB, the way Chromium
// opens ~/.pki/nssdb), the work done on that slot only, then the database
// closed and the context shut down. A private key placed with its
// certificate is paired with it the way NSS pairs them: both carry the
// identifier NSS makes from the public key (SHA-1 of the RSA modulus or
// of the EC point). Working on the returned slot, never on
// "the internal key slot" of whatever NSS set-up the process has, keeps a
// host process's own databases out of reach.
#include "nss_store.h"

#include <cert.h>
#include <certdb.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <secitem.h>
// utilpars.h declares its functions without C linkage of its own.
extern "C" {
#include <utilpars.h>
}

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "key_der.h"
#include "platform/file.h"
#include "platform/home.h"
#include "platform/ini.h"

namespace qnt::browser {
namespace {

// ---- RAII owners for the NSS objects used here ----

struct ContextCloser {
    void operator()(NSSInitContext *context) const { NSS_ShutdownContext(context); }
};
using ContextPtr = std::unique_ptr<NSSInitContext, ContextCloser>;

struct UserDbCloser {
    void operator()(PK11SlotInfo *slot) const {
        SECMOD_CloseUserDB(slot);
        PK11_FreeSlot(slot);
    }
};
using UserDbPtr = std::unique_ptr<PK11SlotInfo, UserDbCloser>;

struct CertDestroyer {
    void operator()(CERTCertificate *cert) const { CERT_DestroyCertificate(cert); }
};
using CertPtr = std::unique_ptr<CERTCertificate, CertDestroyer>;

struct CertListDestroyer {
    void operator()(CERTCertList *list) const { CERT_DestroyCertList(list); }
};
using CertListPtr = std::unique_ptr<CERTCertList, CertListDestroyer>;

struct SlotListFreer {
    void operator()(PK11SlotList *list) const { PK11_FreeSlotList(list); }
};
using SlotListPtr = std::unique_ptr<PK11SlotList, SlotListFreer>;

struct PublicKeyDestroyer {
    void operator()(SECKEYPublicKey *key) const { SECKEY_DestroyPublicKey(key); }
};
using PublicKeyPtr = std::unique_ptr<SECKEYPublicKey, PublicKeyDestroyer>;

struct PrivateKeyDestroyer {
    void operator()(SECKEYPrivateKey *key) const { SECKEY_DestroyPrivateKey(key); }
};
using PrivateKeyPtr = std::unique_ptr<SECKEYPrivateKey, PrivateKeyDestroyer>;

struct ItemFreer {
    void operator()(SECItem *item) const { SECITEM_FreeItem(item, PR_TRUE); }
};
using ItemPtr = std::unique_ptr<SECItem, ItemFreer>;

struct PortFreer {
    void operator()(char *text) const { PORT_Free(text); }
};
using PortString = std::unique_ptr<char, PortFreer>;

// Largest certificate accepted; anything bigger is not a certificate.
constexpr std::size_t kMaxCertSize = 1u << 20;
// Nicknames tried for one certificate: "name", "name #2" … "name #99".
constexpr int kMaxNicknameTries = 99;

enum class Access { kReadOnly, kReadWrite };

// DbLocation is a store setting split into NSS's database type prefix and
// the folder.
struct DbLocation {
    std::string prefix;  // "sql:", "dbm:" or "" (NSS's default type)
    std::string dir;     // absolute folder
};

// ParseLocation splits |config|; nothing for a relative folder (it would
// depend on the caller's working directory) or a prefix NSS databases of
// this kind do not use.
std::optional<DbLocation> ParseLocation(const std::string &config) {
    DbLocation loc;
    std::string rest = config;
    for (const char *prefix : {"sql:", "dbm:"}) {
        if (rest.compare(0, 4, prefix) == 0) {
            loc.prefix = prefix;
            rest.erase(0, 4);
            break;
        }
    }
    while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest.front() != '/' || rest.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    loc.dir = rest;
    return loc;
}

bool IsRegularFile(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// DatabaseExists tells whether the certificate database file of |loc| is
// there (cert9.db for sql:, cert8.db for dbm:, either without a prefix).
bool DatabaseExists(const DbLocation &loc) {
    bool sql = IsRegularFile(loc.dir + "/cert9.db");
    bool dbm = IsRegularFile(loc.dir + "/cert8.db");
    if (loc.prefix == "sql:") return sql;
    if (loc.prefix == "dbm:") return dbm;
    return sql || dbm;
}

std::string UserHome() {
    const char *home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    const passwd *pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

// MakeDefaultFolder creates $HOME/.pki/nssdb (mode 0700, as Chromium does)
// when missing; true when it is a folder afterwards.
bool MakeDefaultFolder(const DbLocation &loc) {
    std::string pki = loc.dir.substr(0, loc.dir.rfind('/'));
    return EnsureDir(pki, 0700) && EnsureDir(loc.dir, 0700);
}

// OpenStore is one NSS context with one store's database open in it.
// Members are released in reverse order: database first, then context.
class OpenStore {
  public:
    // Open starts the context and opens the database at |loc| with
    // |access|. False leaves nothing open.
    bool Open(const DbLocation &loc, Access access) {
        const PRUint32 flags = NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB |
                               NSS_INIT_FORCEOPEN | NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE;
        context_.reset(NSS_InitContext("", "", "", "", nullptr, flags));
        if (!context_) return false;
        std::string config = loc.prefix + loc.dir;
        PortString escaped(NSSUTIL_Escape(config.c_str(), '\''));
        if (!escaped) return Fail();
        std::string spec = "configdir='" + std::string(escaped.get()) +
                           "' tokenDescription='qnt browser store'";
        if (access == Access::kReadOnly) spec += " flags=readOnly";
        slot_.reset(SECMOD_OpenUserDB(spec.c_str()));
        if (!slot_) return Fail();
        // A database that was just created has no password yet; give it
        // the empty one so that certutil and browsers open it without a
        // prompt.
        if (access == Access::kReadWrite && PK11_NeedUserInit(slot_.get()) &&
            PK11_InitPin(slot_.get(), nullptr, "") != SECSuccess) {
            return Fail();
        }
        return true;
    }

    PK11SlotInfo *slot() const { return slot_.get(); }

    // Decode parses |der| as a temporary certificate of this context.
    CertPtr Decode(const std::vector<unsigned char> &der) const {
        SECItem item = Item(der);
        return CertPtr(CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE,
                                               PR_TRUE));
    }

    static SECItem Item(const std::vector<unsigned char> &der) {
        SECItem item;
        item.type = siBuffer;
        item.data = const_cast<unsigned char *>(der.data());
        item.len = static_cast<unsigned int>(der.size());
        return item;
    }

  private:
    bool Fail() {
        slot_.reset();
        context_.reset();
        return false;
    }

    ContextPtr context_;
    UserDbPtr slot_;
};

// FindCopy returns the certificate object in |slot| whose DER is exactly
// |der|, or null.
CertPtr FindCopy(PK11SlotInfo *slot, const std::vector<unsigned char> &der) {
    SECItem item = OpenStore::Item(der);
    CertPtr found(PK11_FindCertFromDERCertItem(slot, &item, nullptr));
    if (found && SECITEM_ItemsAreEqual(&found->derCert, &item) != PR_TRUE) found.reset();
    return found;
}

// OnlyInSlot tells whether |slot| is the only token holding |cert|.
bool OnlyInSlot(CERTCertificate *cert, PK11SlotInfo *slot) {
    SlotListPtr slots(PK11_GetAllSlotsForCert(cert, nullptr));
    if (!slots) return false;
    for (PK11SlotListElement *e = PK11_GetFirstSafe(slots.get()); e != nullptr;
         e = PK11_GetNextSafe(slots.get(), e, PR_FALSE)) {
        if (e->slot != slot) {
            PK11_FreeSlotListElement(slots.get(), e);
            return false;
        }
    }
    return true;
}

// DeleteCopy removes |cert| (found in |slot|). SEC_DeletePermCertificate
// takes the certificate and its trust with it; when another token of the
// process holds the same certificate (a host process's own database), only
// the object in |slot| is destroyed so that the other token keeps its copy.
bool DeleteCopy(PK11SlotInfo *slot, CERTCertificate *cert) {
    if (OnlyInSlot(cert, slot)) return SEC_DeletePermCertificate(cert) == SECSuccess;
    CK_OBJECT_HANDLE handle = PK11_FindCertInSlot(slot, cert, nullptr);
    return handle != CK_INVALID_HANDLE && PK11_DestroyTokenObject(slot, handle) == SECSuccess;
}

// NicknameTaken tells whether |slot| holds a certificate named |nickname|
// whose subject differs from |subject|: NSS keeps one subject per
// nickname.
bool NicknameTaken(PK11SlotInfo *slot, const std::string &nickname, const SECItem &subject) {
    std::string qualified = std::string(PK11_GetTokenName(slot)) + ":" + nickname;
    CertListPtr list(PK11_FindCertsFromNickname(qualified.c_str(), nullptr));
    if (!list) return false;
    for (CERTCertListNode *node = CERT_LIST_HEAD(list.get()); !CERT_LIST_END(node, list.get());
         node = CERT_LIST_NEXT(node)) {
        if (SECITEM_ItemsAreEqual(&node->cert->derSubject, &subject) != PR_TRUE) return true;
    }
    return false;
}

// FreeNickname picks |base|, else "|base| #2", "|base| #3" … the first
// one no certificate of another subject uses in |slot|.
std::optional<std::string> FreeNickname(PK11SlotInfo *slot, const std::string &base,
                                        const SECItem &subject) {
    for (int i = 1; i <= kMaxNicknameTries; ++i) {
        std::string name = i == 1 ? base : base + " #" + std::to_string(i);
        if (!NicknameTaken(slot, name, subject)) return name;
    }
    return std::nullopt;
}

std::string CommonName(CERTCertificate *cert) {
    PortString cn(CERT_GetCommonName(&cert->subject));
    return cn ? std::string(cn.get()) : std::string();
}

bool SizeAcceptable(const std::vector<unsigned char> &der) {
    return !der.empty() && der.size() <= kMaxCertSize;
}

// PublicValue is the part of |key| NSS makes a key's identifier from:
// the modulus of an RSA key, the public point of an EC key; null for
// other kinds.
SECItem *PublicValue(SECKEYPublicKey *key) {
    switch (key->keyType) {
        case rsaKey:
            return &key->u.rsa.modulus;
        case ecKey:
            return &key->u.ec.publicValue;
        default:
            return nullptr;
    }
}

// KeyOfCertificate finds the private key in |slot| whose identifier is
// the one NSS makes from |cert|'s public key (the pairing of a
// certificate and its key); null when there is none.
PrivateKeyPtr KeyOfCertificate(PK11SlotInfo *slot, CERTCertificate *cert) {
    PublicKeyPtr pub(CERT_ExtractPublicKey(cert));
    SECItem *value = pub ? PublicValue(pub.get()) : nullptr;
    if (value == nullptr) return nullptr;
    ItemPtr id(PK11_MakeIDFromPubKey(value));
    if (!id) return nullptr;
    return PrivateKeyPtr(PK11_FindKeyByKeyID(slot, id.get(), nullptr));
}

// ImportKey stores |pkcs8|, the private key of |cert|, in |slot| under
// |nickname| as a permanent, private key for every use, unless the slot
// holds it already. The identifier it gets is made from the certificate's
// public key, which CertificateKeyPkcs8 has checked is the key's own.
// False when the slot needs a password the module cannot give or the
// import fails.
bool ImportKey(PK11SlotInfo *slot, CERTCertificate *cert, const SecretBytes &pkcs8,
               const std::string &nickname) {
    if (PK11_Authenticate(slot, PR_TRUE, nullptr) != SECSuccess) return false;
    if (KeyOfCertificate(slot, cert)) return true;
    PublicKeyPtr pub(CERT_ExtractPublicKey(cert));
    SECItem *value = pub ? PublicValue(pub.get()) : nullptr;
    if (value == nullptr) return false;
    SECItem der{siBuffer, const_cast<unsigned char *>(pkcs8.data()),
                static_cast<unsigned int>(pkcs8.size())};
    SECItem name{siUTF8String,
                 reinterpret_cast<unsigned char *>(const_cast<char *>(nickname.c_str())),
                 static_cast<unsigned int>(nickname.size())};
    if (PK11_ImportDERPrivateKeyInfo(slot, &der, &name, value, PR_TRUE, PR_TRUE, KU_ALL,
                                     nullptr) != SECSuccess) {
        return false;
    }
    return KeyOfCertificate(slot, cert) != nullptr;
}

// DeleteKey removes the private key of |cert| from |slot| when it is
// there; true when none is left.
bool DeleteKey(PK11SlotInfo *slot, CERTCertificate *cert) {
    PrivateKeyPtr key = KeyOfCertificate(slot, cert);
    if (!key) return true;
    // PK11_DeleteTokenPrivateKey destroys the key object it is given.
    return PK11_DeleteTokenPrivateKey(key.release(), PR_TRUE) == SECSuccess;
}

}  // namespace

std::optional<StorePlace> StoreFor(int store) {
    if (store != 0 && store != 1) return std::nullopt;
    IniDocument doc;
    IniLoad(HomePath(kConfigIniName), &doc);  // unreadable: every setting at its default
    std::optional<std::string> value = doc.Find(kCertMgrSection, kStoreKeys[store]);
    if (value && !value->empty()) return StorePlace{*value, false};
    if (store == 1) return std::nullopt;
    std::string home = UserHome();
    if (home.empty()) return std::nullopt;
    return StorePlace{"sql:" + home + "/.pki/nssdb", true};
}

bool KeysWanted() {
    IniDocument doc;
    IniLoad(HomePath(kConfigIniName), &doc);
    std::optional<std::string> value = doc.Find(kCertMgrSection, kKeysSetting);
    return value && *value == "1";
}

StoreResult FindInStore(const StorePlace &place, const std::vector<unsigned char> &der) {
    std::optional<DbLocation> loc = ParseLocation(place.config);
    if (!loc || !DatabaseExists(*loc) || !SizeAcceptable(der)) return StoreResult::kUnreadable;
    OpenStore store;
    if (!store.Open(*loc, Access::kReadOnly)) return StoreResult::kUnreadable;
    return FindCopy(store.slot(), der) ? StoreResult::kPresent : StoreResult::kAbsent;
}

bool AddToStore(const StorePlace &place, const std::vector<unsigned char> &der,
                std::string_view container, const SecretBytes *key) {
    std::optional<DbLocation> loc = ParseLocation(place.config);
    if (!loc || !SizeAcceptable(der)) return false;
    SecretBytes pkcs8;
    if (key != nullptr && !CertificateKeyPkcs8(*key, der, &pkcs8)) return false;
    if (!DatabaseExists(*loc) && !(place.is_default && MakeDefaultFolder(*loc))) return false;
    OpenStore store;
    if (!store.Open(*loc, Access::kReadWrite)) return false;
    CertPtr cert = store.Decode(der);
    if (!cert) return false;
    std::optional<std::string> nickname =
        FreeNickname(store.slot(), NicknameBase(container, CommonName(cert.get())),
                     cert->derSubject);
    if (!nickname) return false;
    // The key goes first: NSS pairs a certificate imported afterwards with
    // the key of the same identifier.
    if (key != nullptr && !ImportKey(store.slot(), cert.get(), pkcs8, *nickname)) return false;
    if (FindCopy(store.slot(), der)) return true;
    if (PK11_ImportCert(store.slot(), cert.get(), CK_INVALID_HANDLE, nickname->c_str(),
                        PR_FALSE) != SECSuccess) {
        return false;
    }
    return FindCopy(store.slot(), der) != nullptr;
}

StoreResult RemoveFromStore(const StorePlace &place, const std::vector<unsigned char> &der,
                            bool withKey) {
    std::optional<DbLocation> loc = ParseLocation(place.config);
    if (!loc || !SizeAcceptable(der)) return StoreResult::kUnreadable;
    if (!DatabaseExists(*loc)) return StoreResult::kAbsent;
    OpenStore store;
    if (!store.Open(*loc, Access::kReadWrite)) return StoreResult::kUnreadable;
    if (withKey) {
        CertPtr cert = store.Decode(der);
        if (!cert || !DeleteKey(store.slot(), cert.get())) return StoreResult::kUnreadable;
    }
    // A token may hold more than one object with the same DER (written by
    // another PKCS#11 client); every one goes.
    for (int i = 0; i < kMaxNicknameTries; ++i) {
        CertPtr copy = FindCopy(store.slot(), der);
        if (!copy) return StoreResult::kAbsent;
        if (!DeleteCopy(store.slot(), copy.get())) return StoreResult::kUnreadable;
    }
    return FindCopy(store.slot(), der) ? StoreResult::kUnreadable : StoreResult::kAbsent;
}

std::string NicknameBase(std::string_view container, std::string_view commonName) {
    std::string_view base = !container.empty()    ? container
                            : !commonName.empty() ? commonName
                                                  : std::string_view(kFallbackNickname);
    std::string out(base);
    for (char &c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == ':' || u < 0x20 || u == 0x7f) c = '_';
    }
    return out;
}

}  // namespace qnt::browser
