// The token session: loading a token library, opening and closing the
// session, logging in, and finding the key pair.
#include "verify/edi_session.h"

#include <cstring>
#include <string>

#include "platform/home.h"
#include "platform/ini.h"
#include "platform/secure.h"
#include "verify/edi.h"
#include "verify/edi_frame.h"
#include "qnt/engine.h"

namespace qnt {
namespace {

// Results of EdiInitialize.
constexpr int kInitLibrary = 11;
constexpr int kInitToken = 1;
constexpr int kInitSlots = 2;
constexpr int kInitSession = 3;

// Results of EdiFindKeyPair.
constexpr int kFindInit = 1;
constexpr int kFindNotFound = 2;
constexpr int kFindFinal = 3;
constexpr int kFindEngineLoad = 1;
constexpr int kFindEngineFunction = 2;
constexpr int kFindPublicKey = 3;

constexpr char kEngineLibrary[] = "RA_Dedav.dll";
// A certificate's SubjectPublicKeyInfo of an RSA key fits easily.
constexpr std::uint32_t kSpkiCapacity = 2048;

const char *LibraryOf(int device) {
    switch (device) {
        case 0:
            return QNT_TOKEN_LIBRARY_PCI;
        case 1:
            return QNT_TOKEN_LIBRARY_IC;
        case 2:
            return QNT_TOKEN_LIBRARY_ISA;
        default:
            return nullptr;
    }
}

// LoadFunctions looks up the 20 functions; false when one is missing.
bool LoadFunctions(const Module &library, EdiFunctions *fn) {
    bool all = true;
#define QNT_EDI_LOOK_UP(name)                    \
    fn->name = library.Symbol<CK_##name>(#name); \
    all = all && fn->name != nullptr;
    QNT_TOKEN_FUNCTIONS(QNT_EDI_LOOK_UP)
#undef QNT_EDI_LOOK_UP
    return all;
}

// LoginSettings reads the device-1 login: the PIN and user type settings
// of the home's configuration, with their defaults.
struct LoginSettings {
    SecretString pin;
    CK_USER_TYPE userType = QNT_TOKEN_LOGIN_USER_TYPE;
};

LoginSettings ReadLoginSettings() {
    IniDocument doc;
    IniLoad(HomePath(kConfigIniName), &doc);  // unreadable reads as empty: the defaults
    LoginSettings settings;
    std::optional<std::string> pin = doc.Find(kCertMgrSection, QNT_TOKEN_PIN_SETTING);
    settings.pin =
        pin ? SecretString(pin->c_str(), pin->size()) : SecretString(QNT_TOKEN_DEFAULT_PIN);
    if (pin) SecureWipe(&(*pin)[0], pin->size());
    const std::optional<std::string> type = doc.Find(kCertMgrSection, QNT_TOKEN_USER_TYPE_SETTING);
    if (type && !type->empty() && type->find_first_not_of("0123456789") == std::string::npos &&
        type->size() < 10) {
        settings.userType = std::stoul(*type);
    }
    return settings;
}

Status Login(EdiSession &s) {
    LoginSettings settings = ReadLoginSettings();
    auto *pin = reinterpret_cast<CK_UTF8CHAR_PTR>(&settings.pin[0]);
    const CK_RV rv = s.fn.C_Login(s.session, settings.userType, pin, settings.pin.size());
    return rv == CKR_OK ? Status::Ok() : Status::Code(kInitSession);
}

// OpenSession initialises the loaded library and opens the session on the
// first slot with a token.
Status OpenSession(EdiSession &s) {
    if (s.fn.C_Initialize(nullptr) != CKR_OK) return Status::Code(kInitToken);
    CK_SLOT_ID slots[QNT_TOKEN_SLOT_LIST_MAX] = {};
    CK_ULONG count = QNT_TOKEN_SLOT_LIST_MAX;
    if (s.fn.C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) {
        s.fn.C_Finalize(nullptr);
        return Status::Code(kInitSlots);
    }
    if (s.fn.C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s.session) != CKR_OK) {
        s.fn.C_Finalize(nullptr);
        return Status::Code(kInitSession);
    }
    s.open = true;
    return Status::Ok();
}

// Close ends the session and the library; code 1 when a call fails. The
// state is reset whatever happens, so a new EdiInitialize starts clean.
Status Close(EdiSession &s) {
    bool ok = s.open;
    if (s.open) {
        ok = s.fn.C_CloseSession(s.session) == CKR_OK;
        ok = s.fn.C_Finalize(nullptr) == CKR_OK && ok;
    }
    s.library.Close();
    s = EdiSession();
    return ok ? Status::Ok() : Status::Code(1);
}

// SpkiOfCertificate takes the certificate's SubjectPublicKeyInfo through
// a context of the engine module of its own, released at once.
Status SpkiOfCertificate(const unsigned char *cert, std::uint32_t certLength,
                         std::vector<std::uint8_t> *spki) {
    Module engine;
    if (!engine.Load(kEngineLibrary)) return Status::Code(kFindEngineLoad);
    auto init = engine.Symbol<Crypt_InitEnvironment_fn>("Crypt_InitEnvironment");
    auto clear = engine.Symbol<Crypt_ClearEnvironment_fn>("Crypt_ClearEnvironment");
    auto get = engine.Symbol<Crypt_Get_PubKey_FromCert_fn>("Crypt_Get_PubKey_FromCert");
    if (init == nullptr || clear == nullptr || get == nullptr) {
        return Status::Code(kFindEngineFunction);
    }
    CryptCtx local{};
    if (init(&local, 0) != 0) return Status::Code(kFindPublicKey);
    spki->assign(kSpkiCapacity, 0);
    std::uint32_t length = kSpkiCapacity;
    const int rc = get(cert, certLength, spki->data(), &length);
    clear(&local);
    if (rc != 0 || length > kSpkiCapacity) return Status::Code(kFindPublicKey);
    spki->resize(length);
    return Status::Ok();
}

// CreatePublicKey puts the RSA public key |key| on the token as a session
// object for verifying and enveloping. CKA_MODULUS_BITS is not given: a
// standard token refuses it when creating a public key. The values go
// without leading zero bytes, the exponent being the certificate's own.
Status CreatePublicKey(EdiSession &s, const EdiRsaPublicKey &key) {
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    std::vector<std::uint8_t> modulus = EdiTrimmed(key.modulus);
    std::vector<std::uint8_t> exponent = EdiTrimmed(key.exponent);
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_MODULUS, modulus.data(), modulus.size()},
        {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_ENCRYPT, &yes, sizeof yes},
    };
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    const CK_RV rv = s.fn.C_CreateObject(s.session, attributes,
                                         sizeof attributes / sizeof attributes[0], &handle);
    if (rv != CKR_OK || handle == CK_INVALID_HANDLE) return Status::Code(kFindPublicKey);
    s.publicKey = handle;
    return Status::Ok();
}

Status PublicKeyFromCertificate(EdiSession &s, const unsigned char *cert,
                                std::uint32_t certLength) {
    std::vector<std::uint8_t> spki;
    QNT_RETURN_IF_ERROR(SpkiOfCertificate(cert, certLength, &spki));
    EdiRsaPublicKey key;
    if (!EdiKeyFromSpki(spki.data(), spki.size(), &key)) return Status::Code(kFindPublicKey);
    return CreatePublicKey(s, key);
}

}  // namespace

std::mutex &EdiSessionMutex() {
    static std::mutex mutex;
    return mutex;
}

EdiSession &EdiState() {
    static EdiSession session;
    return session;
}

Status EdiFindOne(EdiSession &s, const char *label, CK_ULONG length, CK_OBJECT_HANDLE *object,
                  int initFailed, int notFound, int finalFailed) {
    *object = CK_INVALID_HANDLE;
    if (!s.open) return Status::Code(initFailed);
    CK_ATTRIBUTE byLabel = {CKA_LABEL, const_cast<char *>(label), length};
    if (s.fn.C_FindObjectsInit(s.session, &byLabel, 1) != CKR_OK) return Status::Code(initFailed);
    CK_ULONG found = 0;
    const CK_RV rv = s.fn.C_FindObjects(s.session, object, 1, &found);
    // The search is always ended, so the session is free for the next one.
    const CK_RV final = s.fn.C_FindObjectsFinal(s.session);
    if (rv != CKR_OK || found == 0) {
        *object = CK_INVALID_HANDLE;
        return Status::Code(notFound);
    }
    return final == CKR_OK ? Status::Ok() : Status::Code(finalFailed);
}

Status EdiInitialize(int device) {
    return EdiLocked([&](EdiSession &s) -> Status {
        if (s.open || s.library.loaded()) QNT_RETURN_IF_ERROR(Close(s));
        const char *name = LibraryOf(device);
        if (name == nullptr || !s.library.Load(name) || !LoadFunctions(s.library, &s.fn)) {
            Close(s).ok();
            return Status::Code(kInitLibrary);
        }
        Status status = OpenSession(s);
        if (status.ok() && device == 1) status = Login(s);
        if (!status.ok()) Close(s).ok();
        return status;
    });
}

Status EdiFinalize() {
    return EdiLocked([](EdiSession &s) { return Close(s); });
}

Status EdiFindKeyPair(int keyChoice, const unsigned char *cert, std::uint32_t certLength) {
    const bool second = keyChoice == 1;
    if (keyChoice < 0 || keyChoice > 2) return Status::Code(kFindNotFound);
    return EdiLocked([&](EdiSession &s) -> Status {
        const char *label = second ? QNT_TOKEN_LABEL_PRIVATE_2 : QNT_TOKEN_LABEL_PRIVATE_1;
        const CK_ULONG length = second ? QNT_TOKEN_LABEL_2_LENGTH : QNT_TOKEN_LABEL_1_LENGTH;
        QNT_RETURN_IF_ERROR(
            EdiFindOne(s, label, length, &s.privateKey, kFindInit, kFindNotFound, kFindFinal));
        s.publicKey = CK_INVALID_HANDLE;
        // No certificate (also one of zero text length): no public key.
        if (cert == nullptr || certLength == 0 || cert[0] == 0) return Status::Ok();
        return PublicKeyFromCertificate(s, cert, certLength);
    });
}

}  // namespace qnt
