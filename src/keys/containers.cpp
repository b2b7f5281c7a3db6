// containers.cpp - key containers (cspKeyStore rows, their
// registry values) and the exports that place user certificates into the
// browser store.
//
// A container row holds the container name (uuid), the device type, the
// password text "%d %d %s %d" (curPasswd) and the public and private key
// as one-line base64 (pemPubkey, pemPvtkey). The password field of
// curPasswd and the whole pemPvtkey text are kept sealed
// (platform/secret_box.h); they are opened only where an export hands the
// password or the key to its caller. The two flag characters of curPasswd
// (first: '1' keys present / '2' keys withdrawn; third: '0'/'1' second
// browser store) sit outside the sealed field and work as before.
//
// The browser store library ("qntmisc.dll", qnt/browser.h) is
// optional: when it or one of its functions is missing the browser step is
// skipped and the export reports 1.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "frame/engine.h"
#include "frame/session.h"
#include "keys/devices.h"
#include "keys/protect.h"
#include "platform/module.h"
#include "platform/secret_box.h"
#include "qnt.h"
#include "qnt/browser.h"
#include "store/container_registry.h"
#include "store/db.h"

namespace qnt {

namespace {

constexpr char kDefaultKeyPair[] = "default_csp_keypair";
// Library name handed to the caller for software containers, and the one
// recorded in the registry value of a container without a device.
constexpr char kCspLibrary[] = "kardoCSP.dll";
constexpr char kCspLibraryRegistry[] = "kardocsp.dll";
constexpr char kBrowserLibrary[] = "qntmisc.dll";
// Password text of a container whose keys are held elsewhere (or removed).
constexpr char kKeylessContainerText[] = "2 1 NULL 1";

// Keys shorter than this count as absent (QNT_CSP_NewKeySet).
constexpr unsigned int kMinKeyBytes = 9;
// Key texts of 8 characters or fewer count as absent (mode 0 read).
constexpr std::size_t kMinKeyText = 9;
// A certificate shorter than this is refused by QNT_CSP_AddKardoCertAndKey.
constexpr unsigned int kMinCertBytes = 9;
// The decrypted private key goes into the registry value from this size on.
constexpr std::size_t kRegistryKeyMin = 128;
// Container names and password texts as read back from the table. Sealed
// texts are longer than the clear ones they replace, so the reads are
// bounded generously and the caller's buffers keep their own sizes.
constexpr std::size_t kContainerNameRead = 40;
constexpr std::size_t kPasswordTextRead = 1024;
constexpr std::size_t kKeyTextRead = 16384;
// Room of the device read of the container password.
constexpr std::size_t kDevicePasswordMax = 15;
// Status text of QNT_GetCertStatus (8 characters and a terminator) and the
// two positions that say a browser store copy was withdrawn.
constexpr std::size_t kStatusRead = 9;
constexpr std::size_t kStatusStore0 = 6;
constexpr std::size_t kStatusStore1 = 7;

// Wiped owns a secret buffer (std::string or std::vector) and wipes it
// when it goes out of scope.
template <typename Buffer>
class Wiped {
  public:
    explicit Wiped(Buffer *buffer) : buffer_(buffer) {}
    ~Wiped() {
        if (!buffer_->empty()) OPENSSL_cleanse(&(*buffer_)[0], buffer_->size());
    }
    Wiped(const Wiped &) = delete;
    Wiped &operator=(const Wiped &) = delete;

  private:
    Buffer *buffer_;
};

// CopyText copies |text| into |out| of |size| bytes, cut and terminated.
void CopyText(const std::string &text, char *out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// ---- texts ------------------------------------------------------------

// ToPem encodes |length| bytes at |der| as one-line base64 into |*pem|.
bool ToPem(const unsigned char *der, std::size_t length, std::string *pem) {
    if (length > UINT32_MAX / 2) return false;
    std::vector<char> buffer((length + 2) / 3 * 4 + 1, '\0');
    std::uint32_t pemLength = 0;
    if (PemEncode(der, static_cast<std::uint32_t>(length), buffer.data(),
                  static_cast<std::uint32_t>(buffer.size()), &pemLength) != 0) {
        return false;
    }
    pem->assign(buffer.data(), pemLength);
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return true;
}

// FromPem decodes one-line base64 into |out| of |capacity| bytes.
bool FromPem(const std::string &pem, unsigned char *out, std::uint32_t capacity,
             std::uint32_t *length) {
    if (pem.size() > UINT32_MAX) return false;
    return PemDecode(pem.data(), static_cast<std::uint32_t>(pem.size()), out, capacity,
                     length) == 0;
}

// SealedPasswordText builds "<first> <second> <sealed password> 1" from
// |flags| (the first four characters, e.g. "1 0 ").
// False also when the text would be longer than the lookups read back:
// a cut text no longer opens, and would be handed out as it stands.
bool SealedPasswordText(const std::string &flags, const char *password, std::string *text) {
    std::string sealed;
    if (!SealText(password, &sealed)) return false;
    if (flags.size() + sealed.size() + 2 > kPasswordTextRead) return false;
    *text = flags + sealed + " 1";
    return true;
}

// PasswordField locates the third field of a password text
// "%d %d %s %d": |*begin| and |*end| bound it. False when the text does
// not have four blank-separated fields.
bool PasswordField(const std::string &text, std::size_t *begin, std::size_t *end) {
    std::size_t first = text.find(' ');
    std::size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    std::size_t last = text.rfind(' ');
    if (second == std::string::npos || last <= second) return false;
    *begin = second + 1;
    *end = last;
    return true;
}

// OpenPasswordText turns a stored password text into the one the caller
// sees: its third field opened when it is sealed. Texts without a sealed
// field (such as "2 1 NULL 1") pass unchanged. False when the field is
// sealed but does not open.
bool OpenPasswordText(const std::string &stored, std::string *text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!PasswordField(stored, &begin, &end) ||
        !IsSealed(std::string_view(stored).substr(begin, end - begin))) {
        *text = stored;
        return true;
    }
    std::string plain;
    Wiped<std::string> wipePlain(&plain);
    if (!OpenText(std::string_view(stored).substr(begin, end - begin), &plain)) return false;
    *text = stored.substr(0, begin) + plain + stored.substr(end);
    return true;
}

// ContainerName makes a fresh container name: 16 random bytes as 32
// lower-case hexadecimal digits.
bool ContainerName(std::string *name) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    static const char kHex[] = "0123456789abcdef";
    name->clear();
    for (unsigned char b : bytes) {
        name->push_back(kHex[b >> 4]);
        name->push_back(kHex[b & 0x0F]);
    }
    return true;
}

// MediumOfDeviceType is the StoreMedium code that selects device type
// |devType| (reader 0, first key slot); 0 (no device) for a type that no
// code can name.
std::uint32_t MediumOfDeviceType(int devType) {
    if (devType <= 0 || devType >= 0xFF) return 0;
    return static_cast<std::uint32_t>(devType) + 1;
}

// CspLibraryOf is the "CSP lib" of device type |devType| in the card
// configuration, read without touching the device selection.
std::string CspLibraryOf(int devType) {
    ICCardDescription description{};
    QNT_PKI_GetICCardDescription(devType, &description);
    description.cspLib[sizeof description.cspLib - 1] = '\0';
    return description.cspLib;
}

// ---- the browser store library ------------------------------------------

// BrowserAdd places |cert| into the browser store with Z_AddedCert2IE.
// 1 when the library or the function is missing or the library refuses.
int BrowserAdd(int mode, const unsigned char *cert, unsigned int length, const char *container) {
    Module lib;
    if (!lib.Load(kBrowserLibrary)) return 1;
    auto add = lib.Symbol<Z_AddedCert2IE_fn>("Z_AddedCert2IE");
    if (add == nullptr) return 1;
    return add(mode, cert, length, container) == 0 ? 0 : 1;
}

// ---- rows ---------------------------------------------------------------

// ContainerRow is what the lookups read of one container.
struct ContainerRow {
    int devType = 0;
    std::string name;
    std::string passwordText;  // as stored (sealed field)
    std::string pubKeyText;
    std::string privKeyText;   // as stored (sealed)
};

enum class Lookup { kRow, kNoRow, kFailed };

// LookupByUuid reads devType, curPasswd and both key texts of container
// |uuid|.
Lookup LookupByUuid(const char *uuid, ContainerRow *row) {
    Connection conn;
    if (conn.Open() != kDbOk) return Lookup::kFailed;
    Statement stmt(conn.dbc());
    if (!stmt.allocated() ||
        !stmt.Run("select devType,curPasswd, pemPubkey,pemPvtkey from cspKeyStore where uuid=?",
                  {SqlValue::Text(uuid)})) {
        return Lookup::kFailed;
    }
    switch (stmt.Fetch()) {
        case FetchResult::kRow:
            row->devType = stmt.ReadInt(1);
            row->passwordText = stmt.ReadString(2, kPasswordTextRead);
            row->pubKeyText = stmt.ReadString(3, kKeyTextRead);
            row->privKeyText = stmt.ReadString(4, kKeyTextRead);
            return Lookup::kRow;
        case FetchResult::kNoRow:
            return Lookup::kNoRow;
        case FetchResult::kError:
            break;
    }
    return Lookup::kFailed;
}

// LookupByCertId reads the name and password text of the container of
// certificate |certId|.
Lookup LookupByCertId(SQLHDBC dbc, int certId, ContainerRow *row) {
    Statement stmt(dbc);
    if (!stmt.allocated() ||
        !stmt.Run("select uuid, curPasswd from cspKeyStore where certID=?",
                  {SqlValue::Int(certId)})) {
        return Lookup::kFailed;
    }
    switch (stmt.Fetch()) {
        case FetchResult::kRow:
            row->name = stmt.ReadString(1, kContainerNameRead - 1);
            row->passwordText = stmt.ReadString(2, kPasswordTextRead);
            return Lookup::kRow;
        case FetchResult::kNoRow:
            return Lookup::kNoRow;
        case FetchResult::kError:
            break;
    }
    return Lookup::kFailed;
}

// RunStatement runs one statement on |dbc|: 0 when it ran, 1 when not.
int RunStatement(SQLHDBC dbc, const char *sql, std::vector<SqlValue> params) {
    Statement stmt(dbc);
    if (!stmt.allocated()) return 1;
    return stmt.Run(sql, std::move(params)) ? 0 : 1;
}

// ---- reading a container's keys (QNT_CSP_GetQntKeyStore, mode 0) --------

// KeyOutputs are the caller's key buffers of mode 0.
struct KeyOutputs {
    unsigned char *pub;
    unsigned int *pubLength;
    unsigned char *priv;
    unsigned int *privLength;

    void Clear() const {
        *pubLength = 0;
        *privLength = 0;
    }
};

// ReadSoftwareKeys decodes the key texts of a software container into the
// outputs. 0, or 1 (lengths 0) when a text is 8 characters or shorter,
// does not open or does not decode into the caller's buffer.
int ReadSoftwareKeys(const std::string &pubText, const std::string &sealedPrivText,
                     const KeyOutputs &out) {
    std::string privText;
    Wiped<std::string> wipePriv(&privText);
    if (!OpenText(sealedPrivText, &privText) || pubText.size() < kMinKeyText ||
        privText.size() < kMinKeyText) {
        out.Clear();
        return 1;
    }
    std::uint32_t pubLength = 0;
    std::uint32_t privLength = 0;
    if (!FromPem(pubText, out.pub, QNT_CSP_PUBKEY_SIZE, &pubLength) ||
        !FromPem(privText, out.priv, QNT_CSP_PRIVKEY_SIZE, &privLength)) {
        OPENSSL_cleanse(out.priv, QNT_CSP_PRIVKEY_SIZE);
        out.Clear();
        return 1;
    }
    *out.pubLength = pubLength;
    *out.privLength = privLength;
    return 0;
}

// ReadDeviceFile reads device file |file| of the selected slot into
// |*bytes|. False on any driver failure.
bool ReadDeviceFile(const DeviceLibrary &lib, const char *password, std::int32_t file,
                    std::vector<unsigned char> *bytes) {
    const DeviceSelection &dev = Device();
    bytes->assign(kDeviceReadBuffer, 0);
    std::uint32_t length = 0;
    int rc = lib.Read(dev.port, dev.keySlot, password, file, bytes->data(), &length,
                      static_cast<std::uint16_t>(dev.reader));
    if (rc == QNT_E_LIBRARY_LOAD || MapDriverResult(rc, /*loading=*/true, false) != 0 ||
        length > kDeviceReadBuffer) {
        return false;
    }
    bytes->resize(length);
    return true;
}

// ReadDeviceKeys reads the keys of a device container: the public key of
// the certificate in file 0 and the private key of file 1, decrypted with
// the container password. 0 when a public key was delivered, else 1;
// lengths 0 on any driver failure and when the private key does not open.
int ReadDeviceKeys(int devType, const std::string &password, const KeyOutputs &out) {
    out.Clear();
    char cardLib[16] = {};
    SelectKeyDevice(MediumOfDeviceType(devType), 1, cardLib, nullptr, nullptr);
    QNT_InitEnvironment();
    DeviceLibrary lib;
    if (lib.Load(cardLib) != 0 || lib.generation() == MediaGeneration::kNone) return 1;

    std::string devicePassword = password.substr(0, kDevicePasswordMax);
    Wiped<std::string> wipeDevicePassword(&devicePassword);
    std::vector<unsigned char> cert;
    std::vector<unsigned char> protectedKey;
    Wiped<std::vector<unsigned char>> wipeProtected(&protectedKey);
    if (!ReadDeviceFile(lib, devicePassword.c_str(), kDeviceFileCertificate, &cert) ||
        cert.size() > 0xFFFF) {
        return 1;
    }
    std::uint16_t pubLength = 0;
    if (EngineCertItem(cert.data(), static_cast<std::uint16_t>(cert.size()), kCertItemPublicKey,
                       out.pub, QNT_CSP_PUBKEY_SIZE, &pubLength) != 0) {
        return 1;
    }
    if (!ReadDeviceFile(lib, devicePassword.c_str(), kDeviceFileKey, &protectedKey)) return 1;

    std::string keyPassword = password;
    Wiped<std::string> wipeKeyPassword(&keyPassword);
    std::uint32_t privLength = 0;
    int rc = Unprotect(protectedKey.data(), static_cast<std::uint32_t>(protectedKey.size()),
                       &keyPassword[0], out.priv, QNT_CSP_PRIVKEY_SIZE, &privLength);
    if (rc != 0 || !PassesLoaderKeyTest(out.priv, privLength)) {
        OPENSSL_cleanse(out.priv, QNT_CSP_PRIVKEY_SIZE);
        return 1;
    }
    *out.pubLength = pubLength;
    *out.privLength = privLength;
    return pubLength != 0 ? 0 : 1;
}

// ReadKeyStore is mode 0 of QNT_CSP_GetQntKeyStore.
int ReadKeyStore(const char *uuid, const KeyOutputs &out) {
    ContainerRow row;
    Wiped<std::string> wipePriv(&row.privKeyText);
    if (LookupByUuid(uuid != nullptr ? uuid : kDefaultKeyPair, &row) != Lookup::kRow) {
        out.Clear();
        return 1;
    }
    if (uuid == nullptr || row.devType == 0) {
        return ReadSoftwareKeys(row.pubKeyText, row.privKeyText, out);
    }
    std::string text;
    Wiped<std::string> wipeText(&text);
    if (!OpenPasswordText(row.passwordText, &text)) {
        out.Clear();
        return 1;
    }
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string password;
    if (PasswordField(text, &begin, &end)) password = text.substr(begin, end - begin);
    Wiped<std::string> wipePassword(&password);
    return ReadDeviceKeys(row.devType, password, out);
}

// WriteKeyStore is mode 1 of QNT_CSP_GetQntKeyStore: 1 when the update
// ran, 0 when it failed.
int WriteKeyStore(const char *uuid, const unsigned char *pub, unsigned int pubLength,
                  const unsigned char *priv, unsigned int privLength) {
    std::string pubText;
    std::string privText;
    Wiped<std::string> wipePriv(&privText);
    if (pubLength >= kMinKeyText && !ToPem(pub, pubLength, &pubText)) return 0;
    if (privLength >= kMinKeyText && !ToPem(priv, privLength, &privText)) return 0;
    std::string sealedPriv;
    if (!privText.empty() && !SealText(privText, &sealedPriv)) return 0;
    Connection conn;
    if (conn.Open() != kDbOk) return 0;
    return RunStatement(conn.dbc(),
                        "update cspKeyStore set pemPubkey =?, pemPvtkey = ? where uuid = ? ",
                        {SqlValue::Text(pubText), SqlValue::Text(sealedPriv),
                         SqlValue::Text(uuid != nullptr ? uuid : kDefaultKeyPair)}) == 0
               ? 1
               : 0;
}

// ---- installing a certificate's container (QNT_CSP_AddKardoCertAndKey) --

// Installation holds the keys prepared for the container of one
// certificate.
struct Installation {
    int mode = 0;
    int devType = 0;
    int certId = 0;
    bool withKey = false;
    std::string pubText;                // public key, base64
    std::string sealedPrivText;         // private key, base64 sealed (mode 0)
    std::vector<unsigned char> plainKey;  // decrypted private key DER
    std::string sealedPasswordText;     // "1 0 <sealed> 1"
    std::string password;               // cut to 8 characters with a protected key

    ~Installation() {
        if (!plainKey.empty()) OPENSSL_cleanse(plainKey.data(), plainKey.size());
        if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
    }
};

// PrepareKeys opens |protectedKey| with the password and turns the keys
// into the texts the row keeps. 0; QNT_E_BAD_KEY when the key does not
// open into an RSA private key; 1 when a text cannot be made.
int PrepareKeys(const unsigned char *cert, unsigned int certLength,
                const unsigned char *protectedKey, unsigned int protectedKeyLength,
                Installation *inst) {
    if (certLength > 0xFFFF) return 1;
    std::vector<unsigned char> pub(QNT_ENGINE_ITEM_MAX + 1, 0);
    std::uint16_t pubLength = 0;
    if (EngineCertItem(cert, static_cast<std::uint16_t>(certLength), kCertItemPublicKey,
                       pub.data(), static_cast<std::uint32_t>(pub.size()), &pubLength) != 0 ||
        !ToPem(pub.data(), pubLength, &inst->pubText)) {
        return 1;
    }
    inst->plainKey.assign(kPlainKeyCapacity, 0);
    std::string password = inst->password;
    Wiped<std::string> wipePassword(&password);
    std::uint32_t plainLength = 0;
    int rc = Unprotect(protectedKey, protectedKeyLength, &password[0], inst->plainKey.data(),
                       kPlainKeyCapacity, &plainLength);
    if (rc != 0 || !PassesStrongKeyTest(inst->plainKey.data(), plainLength)) {
        return QNT_E_BAD_KEY;
    }
    inst->plainKey.resize(plainLength);
    inst->withKey = true;
    if (inst->mode != 0) return 0;
    std::string privText;
    Wiped<std::string> wipePriv(&privText);
    if (!ToPem(inst->plainKey.data(), inst->plainKey.size(), &privText) ||
        !SealText(privText, &inst->sealedPrivText)) {
        return 1;
    }
    return 0;
}

// UpdateContainer rewrites the existing container of the certificate.
int UpdateContainer(SQLHDBC dbc, const Installation &inst, const std::string &stored) {
    if (inst.mode == 1) {
        std::string text = stored.size() >= 3 ? stored : std::string(kKeylessContainerText);
        text[2] = '1';
        return RunStatement(dbc, "update cspKeyStore set curPasswd=? where certID=?",
                            {SqlValue::Text(text), SqlValue::Int(inst.certId)});
    }
    // Keys present again: first flag '1', the store flag (third character)
    // kept, the password field replaced.
    std::string flags = stored.size() >= 4 ? stored.substr(0, 4) : std::string("1 0 ");
    flags[0] = '1';
    std::string text = flags + inst.sealedPasswordText.substr(4);
    if (inst.withKey) {
        return RunStatement(
            dbc, "update cspKeyStore set curPasswd=?, pemPubkey=?, pemPvtkey=? where certID= ?",
            {SqlValue::Text(text), SqlValue::Text(inst.pubText),
             SqlValue::Text(inst.sealedPrivText), SqlValue::Int(inst.certId)});
    }
    return RunStatement(dbc, "update cspKeyStore set curPasswd=? where certID=?",
                        {SqlValue::Text(text), SqlValue::Int(inst.certId)});
}

// InsertContainer makes the container row of the certificate.
int InsertContainer(SQLHDBC dbc, const Installation &inst, const std::string &name) {
    if (inst.mode == 1) {
        return RunStatement(dbc, "insert into cspKeyStore(certID,uuid,curPasswd) values(?,?,?)",
                            {SqlValue::Int(inst.certId), SqlValue::Text(name),
                             SqlValue::Text(kKeylessContainerText)});
    }
    if (inst.withKey) {
        return RunStatement(dbc,
                            "insert into cspKeyStore(certID,uuid,devType,curPasswd,pemPubkey,"
                            "pemPvtkey) values(?,?,?,?,?,?)",
                            {SqlValue::Int(inst.certId), SqlValue::Text(name),
                             SqlValue::Int(inst.devType), SqlValue::Text(inst.sealedPasswordText),
                             SqlValue::Text(inst.pubText), SqlValue::Text(inst.sealedPrivText)});
    }
    return RunStatement(dbc,
                        "insert into cspKeyStore(certID,uuid,devType,curPasswd) values(?,?,?,?)",
                        {SqlValue::Int(inst.certId), SqlValue::Text(name),
                         SqlValue::Int(inst.devType), SqlValue::Text(inst.sealedPasswordText)});
}

// StoreContainer updates or inserts the certificate's container and sets
// |*name| to its name (the existing one is kept). 0 when the statement
// ran, 1 when not.
int StoreContainer(const Installation &inst, std::string *name) {
    Connection conn;
    if (conn.Open() != kDbOk) return 1;
    ContainerRow row;
    switch (LookupByCertId(conn.dbc(), inst.certId, &row)) {
        case Lookup::kRow:
            *name = row.name;
            return UpdateContainer(conn.dbc(), inst, row.passwordText);
        case Lookup::kNoRow:
            return InsertContainer(conn.dbc(), inst, *name);
        case Lookup::kFailed:
            break;
    }
    return 1;
}

// WriteCardKeyValue sets the registry value of a container whose key is
// held by a card: "1 <devType> 1 <password> <library> " and the decrypted
// key when it is at least 128 bytes. 0, or the registry failure (1, 2).
int WriteCardKeyValue(const Installation &inst, const std::string &name) {
    std::string library = inst.devType == 0 ? std::string(kCspLibraryRegistry)
                                            : CspLibraryOf(inst.devType);
    static const unsigned char kNoKey = 0;
    const bool withKey = inst.plainKey.size() >= kRegistryKeyMin;
    // The value is set as a whole: a key bytes pointer of length 0 replaces
    // any key bytes an earlier value held.
    int rc = ContainerRegistryWrite(name, 1, inst.devType, 1, inst.password.c_str(),
                                    library.c_str(), withKey ? inst.plainKey.data() : &kNoKey,
                                    withKey ? inst.plainKey.size() : 0);
    if (rc == 0) return 0;
    return rc == 3 ? 2 : 1;
}

}  // namespace

}  // namespace qnt

using qnt::Connection;
using qnt::FetchResult;
using qnt::SqlValue;
using qnt::Statement;

extern "C" {

QNT_EXPORT int QNT_CSP_NewKeySet(const char *uuid, int devType, const char *password,
                                 const unsigned char *pubKey, unsigned int pubKeyLength,
                                 const unsigned char *privKey, unsigned int privKeyLength) {
    if (uuid == nullptr || password == nullptr) return QNT_E_PARAM;
    const bool hasPub = pubKey != nullptr && pubKeyLength >= qnt::kMinKeyBytes;
    const bool hasPriv = privKey != nullptr && privKeyLength >= qnt::kMinKeyBytes;
    std::string passwordText;
    if (!qnt::SealedPasswordText("1 0 ", password, &passwordText)) return 1;
    Connection conn;
    if (conn.Open() != qnt::kDbOk) return 1;
    if (!hasPub && !hasPriv) {
        return qnt::RunStatement(
            conn.dbc(), "insert into cspKeyStore(uuid,devType,curPasswd) values(?,?,?)",
            {SqlValue::Text(uuid), SqlValue::Int(devType), SqlValue::Text(passwordText)});
    }
    std::string pubText;
    std::string privText;
    qnt::Wiped<std::string> wipePriv(&privText);
    std::string sealedPriv;
    if ((hasPub && !qnt::ToPem(pubKey, pubKeyLength, &pubText)) ||
        (hasPriv && (!qnt::ToPem(privKey, privKeyLength, &privText) ||
                     !qnt::SealText(privText, &sealedPriv)))) {
        return 1;
    }
    return qnt::RunStatement(conn.dbc(),
                             "insert into cspKeyStore(uuid,devType,curPasswd,pemPubkey,pemPvtkey) "
                             "values(?,?,?,?,?)",
                             {SqlValue::Text(uuid), SqlValue::Int(devType),
                              SqlValue::Text(passwordText), SqlValue::Text(pubText),
                              SqlValue::Text(sealedPriv)});
}

QNT_EXPORT int QNT_CSP_GetKeyStoreSimple(const char *uuid, int *devType, char *libraryName,
                                         char *password, int *onDevice) {
    if (uuid == nullptr) return QNT_E_PARAM;
    qnt::ContainerRow row;
    const bool found = qnt::LookupByUuid(uuid, &row) == qnt::Lookup::kRow;
    std::string text;
    qnt::Wiped<std::string> wipeText(&text);
    const bool read = found && qnt::OpenPasswordText(row.passwordText, &text);
    qnt::CopyText(read ? text : std::string(), password, QNT_CSP_PASSWORD_SIZE);
    if (read && devType != nullptr) *devType = row.devType;
    if (onDevice != nullptr) *onDevice = 0;
    if (!read) {
        qnt::CopyText(std::string(), libraryName, QNT_CSP_LIBRARY_SIZE);
        return 1;
    }
    qnt::CopyText(qnt::kCspLibrary, libraryName, QNT_CSP_LIBRARY_SIZE);
    if (devType == nullptr || row.devType <= 0) return 0;
    // The selection stays set for the device operations that follow.
    char cspLib[QNT_CSP_LIBRARY_SIZE] = {};
    qnt::SelectKeyDevice(qnt::MediumOfDeviceType(row.devType), 1, nullptr, cspLib, nullptr);
    if (qnt::Device().onCardDevice == 0) return 0;
    if (onDevice != nullptr) *onDevice = 1;
    qnt::CopyText(cspLib, libraryName, QNT_CSP_LIBRARY_SIZE);
    return 0;
}

QNT_EXPORT int QNT_CSP_GetQntKeyStore(const char *uuid, unsigned char *pubKey,
                                      unsigned int *pubKeyLength, unsigned char *privKey,
                                      unsigned int *privKeyLength, int mode) {
    if (pubKeyLength == nullptr || privKeyLength == nullptr) return QNT_E_PARAM;
    if (mode == 1) {
        if ((pubKey == nullptr && *pubKeyLength != 0) ||
            (privKey == nullptr && *privKeyLength != 0)) {
            return QNT_E_PARAM;
        }
        return qnt::WriteKeyStore(uuid, pubKey, *pubKeyLength, privKey, *privKeyLength);
    }
    if (mode != 0 || pubKey == nullptr || privKey == nullptr) return QNT_E_PARAM;
    int rc = qnt::ReadKeyStore(uuid, {pubKey, pubKeyLength, privKey, privKeyLength});
    // A named container ends the engine session (the caller's context too),
    // whether it was read from the table or from a device.
    if (uuid != nullptr) QNT_ClearEnvironment();
    return rc;
}

QNT_EXPORT int QNT_CSP_AddKardoCertAndKey(int mode, int devType, char *password, int certId,
                                          const unsigned char *cert, unsigned int certLength,
                                          const unsigned char *protectedKey,
                                          unsigned int protectedKeyLength) {
    if (cert == nullptr || certLength < qnt::kMinCertBytes) return 1;
    if ((mode != 0 && mode != 1) || password == nullptr) return QNT_E_PARAM;
    // A protected key is opened with the first 8 characters, so they are
    // what the container keeps. A card-held key's password is stored
    // whole: the card checks all of it.
    if (protectedKey != nullptr) qnt::CutPassword(password);
    qnt::Installation inst;
    inst.mode = mode;
    inst.devType = devType;
    inst.certId = certId;
    inst.password = password;
    if (protectedKey != nullptr) {
        int rc = qnt::PrepareKeys(cert, certLength, protectedKey, protectedKeyLength, &inst);
        if (rc != 0) return rc;
    }
    if (!qnt::SealedPasswordText("1 0 ", password, &inst.sealedPasswordText)) return 1;
    std::string name;
    if (!qnt::ContainerName(&name)) return 1;
    const int stored = qnt::StoreContainer(inst, &name);

    int rc = stored;
    if (qnt::BrowserAdd(mode, cert, certLength, name.c_str()) != 0) rc = 1;
    if (stored == 0 && mode == 1) {
        int registry = qnt::WriteCardKeyValue(inst, name);
        if (registry != 0) rc = registry;
    }
    return rc;
}

QNT_EXPORT int QNT_AddCertificate2IE(int certId) {
    std::vector<unsigned char> cert(QNT_CERT_ITEM_VALUE_SIZE, 0);
    unsigned int length = 0;
    if (QNT_GetCertItemFromDB(certId, 1, cert.data(), &length) != 0 || length == 0) return 1;
    return qnt::BrowserAdd(2, cert.data(), length, nullptr);
}

QNT_EXPORT int QNT_IsCertExistInIE(int certId, char *status) {
    if (status == nullptr) return QNT_E_PARAM;
    int checkClass = 0;
    char current[qnt::kStatusRead] = {};
    int rc = QNT_GetCertStatus(certId, 0, &checkClass, current);
    if (rc != 0) return rc;
    std::vector<unsigned char> cert(QNT_CERT_ITEM_VALUE_SIZE, 0);
    unsigned int length = 0;
    rc = QNT_GetCertItemFromDB(certId, 1, cert.data(), &length);
    if (rc != 0) return rc;
    qnt::CopyText(current, status, QNT_CERT_STATUS_SIZE);

    bool changed[2] = {false, false};
    {
        qnt::Module lib;
        if (!lib.Load(qnt::kBrowserLibrary)) return 1;
        auto exists = lib.Symbol<Z_IsCertExistInIE_fn>("Z_IsCertExistInIE");
        if (exists == nullptr) return 1;
        const std::size_t positions[2] = {qnt::kStatusStore0, qnt::kStatusStore1};
        for (int store = 0; store < 2; ++store) {
            if (current[positions[store]] == '0') {
                changed[store] = exists(store, cert.data(), length) != 0;
            }
        }
    }
    if (changed[0]) {
        QNT_SetCertItem2DB(certId, 5, nullptr, 0);
        current[qnt::kStatusStore0] = '1';
    }
    if (changed[1]) {
        QNT_SetCertItem2DB(certId, 6, nullptr, 0);
        current[qnt::kStatusStore1] = '1';
    }
    qnt::CopyText(current, status, QNT_CERT_STATUS_SIZE);
    if (!changed[0] && !changed[1]) return 0;
    QNT_SetCertStatus(std::to_string(certId).c_str(), 0, std::to_string(checkClass).c_str(),
                      current);
    return 1;
}

}  // extern "C"
