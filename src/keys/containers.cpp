// containers.cpp - key containers (cspKeyStore rows, their registry
// values) and placing user certificates into the browser store
// (contracts in containers.h).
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
// The password text is read and written through store/container_password.h
// and the browser store through store/browser_store.h, which the deletion
// code shares. The browser store library is optional: when it or one of
// its functions is missing the browser step is skipped and the export
// reports 1.
#include "keys/containers.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/private_key.h"
#include "frame/engine.h"
#include "frame/session.h"
#include "keys/cardcfg.h"
#include "keys/devices.h"
#include "keys/protect.h"
#include "platform/secret_box.h"
#include "platform/secure.h"
#include "qnt.h"
#include "store/browser_store.h"
#include "store/certitems.h"
#include "store/container_password.h"
#include "store/container_registry.h"
#include "store/db.h"
#include "store/usercerts.h"

namespace qnt {

namespace {

constexpr char kDefaultKeyPair[] = "default_csp_keypair";
// Library name handed to the caller for software containers, and the one
// recorded in the registry value of a container without a device.
constexpr char kCspLibrary[] = "kardoCSP.dll";
constexpr char kCspLibraryRegistry[] = "kardocsp.dll";

// Keys shorter than this count as absent (QNT_CSP_NewKeySet).
constexpr unsigned int kMinKeyBytes = 9;
// Key texts of 8 characters or fewer count as absent (mode 0 read).
constexpr std::size_t kMinKeyText = 9;
// The decrypted private key goes into the registry value from this size on
// (an EC key also below it: RegistryTakesKey).
constexpr std::size_t kRegistryKeyMin = 128;
// Container names, password texts (kPasswordTextRead: one byte more than
// a stored text may hold, so an overlong one shows) and key texts as read
// back from the table. Sealed texts are longer than the clear ones they
// replace, so the reads are bounded generously and the caller's buffers
// keep their own sizes.
constexpr std::size_t kContainerNameRead = 40;
constexpr std::size_t kKeyTextRead = 16384;
// Room of the device read of the container password.
constexpr std::size_t kDevicePasswordMax = 15;
// Status text of a certificate (8 characters and a terminator) and the
// two positions that say a browser store copy was withdrawn.
constexpr std::size_t kStatusRead = 9;
constexpr std::size_t kStatusStore0 = 6;
constexpr std::size_t kStatusStore1 = 7;
// Certificate items: the DER (read) and the browser store withdrawal
// records of stores 0 and 1 (written).
constexpr int kItemCertificate = 1;
constexpr int kItemStore0Gone = 5;
constexpr int kItemStore1Gone = 6;
// Z_AddedCert2IE mode of a certificate placed alone.
constexpr int kBrowserCertOnly = 2;

// A container lookup that found no row.
const Status kNoContainer = Status::Code(QNT_SQL_NO_DATA);

// CopyText copies |text| into |out| of |size| bytes, cut and terminated.
void CopyText(std::string_view text, char *out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    // An empty view may carry a null pointer, which memcpy must not get.
    if (n != 0) std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// ---- texts ------------------------------------------------------------

// ToPem encodes |length| bytes at |der| as one-line base64 into |*pem|.
bool ToPem(const unsigned char *der, std::size_t length, std::string *pem) {
    if (length > UINT32_MAX / 2) return false;
    SecretString buffer((length + 2) / 3 * 4 + 1, '\0');
    std::uint32_t pemLength = 0;
    if (!PemEncode(der, static_cast<std::uint32_t>(length), buffer.data(),
                   static_cast<std::uint32_t>(buffer.size()), &pemLength)
             .ok())
        return false;
    pem->assign(buffer.data(), pemLength);
    return true;
}

// FromPem decodes one-line base64 into |out| of |capacity| bytes.
bool FromPem(const std::string &pem, unsigned char *out, std::uint32_t capacity,
             std::uint32_t *length) {
    if (pem.size() > UINT32_MAX) return false;
    return PemDecode(pem.data(), static_cast<std::uint32_t>(pem.size()), out, capacity, length)
        .ok();
}

// SealedPasswordText builds the stored password text "1 0 <sealed
// password> 1" of a container that holds its keys. False also when the
// text would be longer than the lookups read back: a cut text no longer
// opens, and would be handed out as it stands.
bool SealedPasswordText(const char *password, std::string *text) {
    std::string sealed;
    if (!SealText(password, &sealed)) return false;
    const SecretString formatted = FormatPasswordText(1, 0, sealed, 1);
    if (formatted.size() > kPasswordTextMax) return false;
    text->assign(formatted.data(), formatted.size());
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
    return static_cast<std::uint32_t>(MediumCodeOf(devType, 0));
}

// CspLibraryOf is the "CSP lib" of device type |devType| in the card
// configuration, read without touching the device selection.
std::string CspLibraryOf(int devType) {
    ICCardDescription description{};
    ReadCardDescription(devType, &description);
    return std::string(description.cspLib, strnlen(description.cspLib, sizeof description.cspLib - 1));
}

// KeysFitReaders tells whether keys of these lengths come back whole
// through QNT_CSP_GetQntKeyStore mode 0, whose caller gives buffers of
// QNT_CSP_PUBKEY_SIZE and QNT_CSP_PRIVKEY_SIZE bytes. Our own texts and
// reads are sized from the keys; those buffers are the caller's.
bool KeysFitReaders(unsigned int pubKeyLength, unsigned int privKeyLength) {
    return pubKeyLength <= QNT_CSP_PUBKEY_SIZE && privKeyLength <= QNT_CSP_PRIVKEY_SIZE;
}

// ---- the browser store ---------------------------------------------------

// BrowserAdd places |cert| into the browser store with Z_AddedCert2IE
// mode |mode|, handing over the plain private key |key| when one is given
// (the browser store places it when the home asks for keys there).
// kContainerFailed when the library or the function is missing or the
// library refuses.
Status BrowserAdd(int mode, const unsigned char *cert, unsigned int length,
                  const char *container, const SecretBytes *key = nullptr) {
    const bool withKey = key != nullptr && !key->empty();
    return BrowserStore().Add(mode, cert, length, container, withKey ? key->data() : nullptr,
                              withKey ? key->size() : 0)
               ? Status::Ok()
               : kContainerFailed;
}

// ---- rows ---------------------------------------------------------------

// ContainerRow is what the lookups read of one container.
struct ContainerRow {
    int devType = 0;
    std::string name;
    SecretString passwordText;  // as stored (sealed field; older rows in the clear)
    std::string pubKeyText;
    SecretString privKeyText;   // as stored (sealed; older rows in the clear)
};

// LookupByUuid reads devType, curPasswd and both key texts of container
// |uuid|: Ok, kNoContainer, or kContainerFailed when the lookup fails.
Status LookupByUuid(const char *uuid, ContainerRow *row) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(kContainerFailed.code()));
    Statement stmt(conn.dbc());
    return stmt.ReadOneRow(
        "select devType,curPasswd, pemPubkey,pemPvtkey from cspKeyStore where uuid=?",
        {SqlValue::Text(uuid)},
        [row](Statement &s) {
            row->devType = s.ReadInt(1);
            row->passwordText = s.ReadSecret(2, kPasswordTextRead);
            row->pubKeyText = s.ReadString(3, kKeyTextRead);
            row->privKeyText = s.ReadSecret(4, kKeyTextRead);
        },
        kNoContainer, kContainerFailed);
}

// LookupByCertId reads the name and password text of the container of
// certificate |certId|: Ok, kNoContainer, or kContainerFailed.
Status LookupByCertId(SQLHDBC dbc, int certId, ContainerRow *row) {
    Statement stmt(dbc);
    return stmt.ReadOneRow(
        "select uuid, curPasswd from cspKeyStore where certID=?", {SqlValue::Int(certId)},
        [row](Statement &s) {
            row->name = s.ReadString(1, kContainerNameRead - 1);
            row->passwordText = s.ReadSecret(2, kPasswordTextRead);
        },
        kNoContainer, kContainerFailed);
}

// RunStatement runs one statement on |dbc|: Ok when it ran, else
// kContainerFailed.
Status RunStatement(SQLHDBC dbc, const char *sql, std::vector<SqlValue> params) {
    return Statement(dbc).Exec(sql, std::move(params), kContainerFailed);
}

// InsertNewContainer runs |insertSelect|, an "insert ... select" of one
// row of container |uuid| (|params| its values), on a connection of its
// own, adding the row only when no container of that name exists. The test
// and the insert are one statement, so nothing can come between them on
// SQLite, where a writing statement holds the write lock from its start.
// Ok when the row was added; kContainerExists when the name was taken;
// kContainerFailed when the statement failed.
Status InsertNewContainer(const std::string &insertSelect, std::vector<SqlValue> params,
                          const char *uuid) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(kContainerFailed.code()));
    const std::string sql =
        insertSelect + " where not exists (select 1 from cspKeyStore where uuid=?)";
    params.push_back(SqlValue::Text(uuid));
    Statement stmt(conn.dbc());
    if (!stmt.Run(sql.c_str(), std::move(params))) return kContainerFailed;
    SQLLEN added = 0;
    if (!SQL_SUCCEEDED(SQLRowCount(stmt.handle(), &added))) return kContainerFailed;
    return added == 0 ? kContainerExists : Status::Ok();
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
    // Fail clears the lengths and gives the export's failure.
    Status Fail() const {
        Clear();
        return kContainerFailed;
    }
};

// ReadSoftwareKeys decodes the key texts of a software container into the
// outputs. Ok, or kContainerFailed (lengths 0) when a text is 8 characters
// or shorter, does not open or does not decode into the caller's buffer.
Status ReadSoftwareKeys(const std::string &pubText, std::string_view sealedPrivText,
                        const KeyOutputs &out) {
    std::string privText;
    WipeOnExit<std::string> wipePriv(&privText);
    if (!OpenText(sealedPrivText, &privText) || pubText.size() < kMinKeyText ||
        privText.size() < kMinKeyText)
        return out.Fail();
    std::uint32_t pubLength = 0;
    std::uint32_t privLength = 0;
    if (!FromPem(pubText, out.pub, QNT_CSP_PUBKEY_SIZE, &pubLength) ||
        !FromPem(privText, out.priv, QNT_CSP_PRIVKEY_SIZE, &privLength)) {
        SecureWipe(out.priv, QNT_CSP_PRIVKEY_SIZE);
        return out.Fail();
    }
    *out.pubLength = pubLength;
    *out.privLength = privLength;
    return Status::Ok();
}

// ReadDeviceKeys reads the keys of a device container: the public key of
// the certificate in file 0 and the private key of file 1, opened with the
// container password. Ok when a public key was delivered, else
// kContainerFailed; lengths 0 on any driver failure and when the private
// key does not open.
Status ReadDeviceKeys(int devType, const SecretString &password, const KeyOutputs &out) {
    out.Clear();
    char cardLib[16] = {};
    SelectKeyDevice(MediumOfDeviceType(devType), 1, cardLib, nullptr, nullptr);
    // The engine reads the certificate and opens the key; a session that
    // cannot be opened shows in those steps.
    static_cast<void>(EngineSessionOpen());
    DeviceLibrary lib;
    if (!lib.Load(cardLib).ok()) return kContainerFailed;

    const SecretString devicePassword(password.data(),
                                      std::min(password.size(), kDevicePasswordMax));
    const std::uint32_t slot = Device().keySlot;
    std::vector<unsigned char> cert;
    if (!ReadSelectedDeviceFile(lib, slot, devicePassword.c_str(), kDeviceFileCertificate,
                                DriverRule::kLoading, &cert)
             .ok() ||
        cert.size() > 0xFFFF)
        return kContainerFailed;
    std::uint16_t pubLength = 0;
    if (!EngineCertItem(cert.data(), static_cast<std::uint16_t>(cert.size()), kCertItemPublicKey,
                        out.pub, QNT_CSP_PUBKEY_SIZE, &pubLength)
             .ok())
        return kContainerFailed;
    std::vector<unsigned char> protectedKey;
    WipeOnExit<std::vector<unsigned char>> wipeProtected(&protectedKey);
    if (!ReadSelectedDeviceFile(lib, slot, devicePassword.c_str(), kDeviceFileKey,
                                DriverRule::kLoading, &protectedKey)
             .ok())
        return kContainerFailed;

    SecretString keyPassword = password;  // opening the key cuts it
    std::uint32_t privLength = 0;
    if (!OpenKey(protectedKey.data(), static_cast<std::uint32_t>(protectedKey.size()),
                 keyPassword.data(), KeyTest::kLoader, out.priv, QNT_CSP_PRIVKEY_SIZE, &privLength)
             .ok())
        return kContainerFailed;
    *out.pubLength = pubLength;
    *out.privLength = privLength;
    return pubLength != 0 ? Status::Ok() : kContainerFailed;
}

// ReadKeys reads the keys of container |uuid| (null: the default one).
Status ReadKeys(const char *uuid, const KeyOutputs &out) {
    ContainerRow row;
    if (!LookupByUuid(uuid != nullptr ? uuid : kDefaultKeyPair, &row).ok()) return out.Fail();
    if (uuid == nullptr || row.devType == 0)
        return ReadSoftwareKeys(row.pubKeyText, row.privKeyText, out);
    if (PasswordTextTooLong(row.passwordText)) {
        out.Clear();
        return kContainerTextTooLong;
    }
    SecretString password;
    if (!OpenPasswordField(row.passwordText, &password)) return out.Fail();
    return ReadDeviceKeys(row.devType, password, out);
}

// ---- installing a certificate's container (QNT_CSP_AddKardoCertAndKey) --

// Installation holds the keys prepared for the container of one
// certificate.
struct Installation {
    int mode = 0;
    int devType = 0;
    int certId = 0;
    bool withKey = false;
    std::string pubText;             // public key, base64
    std::string sealedPrivText;      // private key, base64 sealed (mode 0)
    SecretBytes plainKey;            // decrypted private key DER
    std::string sealedPasswordText;  // "1 0 <sealed> 1"
    SecretString password;           // cut to 8 characters with a protected key
};

// PrepareKeys opens |protectedKey| with the password and turns the keys
// into the texts the row keeps. Ok; QNT_E_BAD_KEY when the key does not
// open into a private key; kContainerKeyTooLong when the certificate's
// public key is longer than mode 0 reads back; kContainerFailed when a
// text cannot be made.
Status PrepareKeys(const unsigned char *cert, unsigned int certLength,
                   const unsigned char *protectedKey, unsigned int protectedKeyLength,
                   Installation *inst) {
    if (certLength > 0xFFFF) return kContainerFailed;
    std::vector<unsigned char> pub(QNT_ENGINE_ITEM_MAX + 1, 0);
    std::uint16_t pubLength = 0;
    if (!EngineCertItem(cert, static_cast<std::uint16_t>(certLength), kCertItemPublicKey,
                        pub.data(), static_cast<std::uint32_t>(pub.size()), &pubLength)
             .ok() ||
        !ToPem(pub.data(), pubLength, &inst->pubText))
        return kContainerFailed;
    if (!KeysFitReaders(pubLength, 0)) return kContainerKeyTooLong;
    inst->plainKey.assign(kPlainKeyCapacity, 0);
    SecretString password = inst->password;  // opening the key cuts it
    std::uint32_t plainLength = 0;
    QNT_RETURN_IF_ERROR(OpenKey(protectedKey, protectedKeyLength, password.data(),
                                KeyTest::kStrong, inst->plainKey.data(), kPlainKeyCapacity,
                                &plainLength));
    inst->plainKey.resize(plainLength);
    inst->withKey = true;
    if (inst->mode != 0) return Status::Ok();
    std::string privText;
    WipeOnExit<std::string> wipePriv(&privText);
    if (!ToPem(inst->plainKey.data(), inst->plainKey.size(), &privText) ||
        !SealText(privText, &inst->sealedPrivText))
        return kContainerFailed;
    return Status::Ok();
}

// UpdateContainer rewrites the existing container of the certificate.
Status UpdateContainer(SQLHDBC dbc, const Installation &inst, std::string_view stored) {
    if (inst.mode == 1) {
        // Mode 1 writes the stored text back with one flag changed; an
        // overlong one was read cut and would be stored cut.
        if (PasswordTextTooLong(stored)) return kContainerTextTooLong;
        std::string text(stored.size() >= 3 ? stored : std::string_view(kKeylessPasswordText));
        text[2] = '1';
        return RunStatement(dbc, "update cspKeyStore set curPasswd=? where certID=?",
                            {SqlValue::Text(text), SqlValue::Int(inst.certId)});
    }
    // Keys present again: first flag '1', the store flag (third character)
    // kept, the password field replaced.
    std::string flags(stored.size() >= 4 ? stored.substr(0, 4) : std::string_view("1 0 "));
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
Status InsertContainer(SQLHDBC dbc, const Installation &inst, const std::string &name) {
    if (inst.mode == 1) {
        return RunStatement(dbc, "insert into cspKeyStore(certID,uuid,curPasswd) values(?,?,?)",
                            {SqlValue::Int(inst.certId), SqlValue::Text(name),
                             SqlValue::Text(kKeylessPasswordText)});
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
// |*name| to its name (the existing one is kept). Ok when the statement
// ran; kContainerTextTooLong from UpdateContainer; else kContainerFailed.
Status StoreContainer(const Installation &inst, std::string *name) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(kContainerFailed.code()));
    ContainerRow row;
    const Status found = LookupByCertId(conn.dbc(), inst.certId, &row);
    if (found.ok()) {
        *name = row.name;
        return UpdateContainer(conn.dbc(), inst, row.passwordText);
    }
    if (found == kNoContainer) return InsertContainer(conn.dbc(), inst, *name);
    return kContainerFailed;
}

// RegistryLibrary is field 5 of the registry value of a card-held key.
std::string RegistryLibrary(const Installation &inst) {
    return inst.devType == 0 ? std::string(kCspLibraryRegistry) : CspLibraryOf(inst.devType);
}

// RegistryTakesKey tells whether the registry value carries the
// decrypted key: from 128 bytes on, as ever (the floor tells a key from
// nothing), and an EC key below it, which is a whole key all the same (a
// P-256 key is about 121 bytes).
bool RegistryTakesKey(const SecretBytes &key) {
    if (key.size() >= kRegistryKeyMin) return true;
    const Result<PrivateKeyInfo> parsed = ParsePrivateKey(key.data(), key.size());
    return parsed.ok() && parsed->kind == KeyKind::kEc;
}

// RegistryKeyLength is the number of key bytes the registry value carries.
std::size_t RegistryKeyLength(const Installation &inst) {
    return RegistryTakesKey(inst.plainKey) ? inst.plainKey.size() : 0;
}

// CardKeyValueFits tells, before anything is written, whether mode 1's
// registry value will fit kContainerValueMax: a key too long for it is
// refused whole rather than written without its key bytes or cut.
bool CardKeyValueFits(const Installation &inst) {
    return ContainerValueFits(1, inst.devType, 1, inst.password.c_str(),
                              RegistryLibrary(inst).c_str(), RegistryKeyLength(inst));
}

// WriteCardKeyValue sets the registry value of a container whose key is
// held by a card: "1 <devType> 1 <password> <library> " and the decrypted
// key when RegistryTakesKey. Ok, kContainerFailed when the current
// value cannot be read or the key made, kContainerRegistryFailed when the
// value cannot be set.
Status WriteCardKeyValue(const Installation &inst, const std::string &name) {
    const std::string library = RegistryLibrary(inst);
    static const unsigned char kNoKey = 0;
    const bool withKey = RegistryKeyLength(inst) != 0;
    // The value is set as a whole: a key bytes pointer of length 0 replaces
    // any key bytes an earlier value held.
    switch (ContainerRegistryWrite(name, 1, inst.devType, 1, inst.password.c_str(),
                                   library.c_str(), withKey ? inst.plainKey.data() : &kNoKey,
                                   withKey ? inst.plainKey.size() : 0)) {
        case kContainerValueWritten:
            return Status::Ok();
        case kContainerValueNotSet:
            return kContainerRegistryFailed;
        case kContainerValueNotRead:
        case kContainerKeyNotMade:
            break;
    }
    return kContainerFailed;
}

// ReadCertificateDer reads the DER of certificate |certId| (item 1).
Status ReadCertificateDer(int certId, std::vector<unsigned char> *cert) {
    cert->assign(QNT_CERT_ITEM_VALUE_SIZE, 0);
    int length = 0;
    QNT_RETURN_IF_ERROR(CertItemGet(certId, kItemCertificate, cert->data(), &length));
    cert->resize(static_cast<std::size_t>(length));
    return Status::Ok();
}

// GoneCopies asks the browser store which of the copies of |cert| that
// |status| says are there have gone. kContainerFailed when the browser
// store cannot be asked.
Status GoneCopies(const char *status, const std::vector<unsigned char> &cert,
                  bool gone[kBrowserStoreCount]) {
    const BrowserStore browser;
    if (!browser.CanCheck()) return kContainerFailed;
    const std::size_t positions[kBrowserStoreCount] = {kStatusStore0, kStatusStore1};
    for (int store = 0; store < kBrowserStoreCount; ++store) {
        if (status[positions[store]] == '0')
            gone[store] = browser.IsGone(store, cert.data(), cert.size());
    }
    return Status::Ok();
}

}  // namespace

Status NewKeySet(const char *uuid, int devType, const char *password,
                 const unsigned char *pubKey, unsigned int pubKeyLength,
                 const unsigned char *privKey, unsigned int privKeyLength) {
    const bool hasPub = pubKey != nullptr && pubKeyLength >= kMinKeyBytes;
    const bool hasPriv = privKey != nullptr && privKeyLength >= kMinKeyBytes;
    if (!KeysFitReaders(hasPub ? pubKeyLength : 0, hasPriv ? privKeyLength : 0))
        return kContainerKeyTooLong;
    std::string passwordText;
    if (!SealedPasswordText(password, &passwordText)) return kContainerFailed;
    if (!hasPub && !hasPriv) {
        return InsertNewContainer(
            "insert into cspKeyStore(uuid,devType,curPasswd) select ?,?,?",
            {SqlValue::Text(uuid), SqlValue::Int(devType), SqlValue::Text(passwordText)}, uuid);
    }
    std::string pubText;
    std::string privText;
    WipeOnExit<std::string> wipePriv(&privText);
    std::string sealedPriv;
    if ((hasPub && !ToPem(pubKey, pubKeyLength, &pubText)) ||
        (hasPriv && (!ToPem(privKey, privKeyLength, &privText) ||
                     !SealText(privText, &sealedPriv)))) {
        return kContainerFailed;
    }
    return InsertNewContainer(
        "insert into cspKeyStore(uuid,devType,curPasswd,pemPubkey,pemPvtkey) select ?,?,?,?,?",
        {SqlValue::Text(uuid), SqlValue::Int(devType), SqlValue::Text(passwordText),
         SqlValue::Text(pubText), SqlValue::Text(sealedPriv)},
        uuid);
}

Status KeyStoreSimpleGet(const char *uuid, int *devType, char *libraryName, char *password,
                         int *onDevice) {
    ContainerRow row;
    const bool found = LookupByUuid(uuid, &row).ok();
    const bool tooLong = found && PasswordTextTooLong(row.passwordText);
    SecretString text;
    const bool read = found && !tooLong && OpenPasswordText(row.passwordText, &text);
    CopyText(read ? std::string_view(text) : std::string_view(), password, QNT_CSP_PASSWORD_SIZE);
    if (read && devType != nullptr) *devType = row.devType;
    if (onDevice != nullptr) *onDevice = 0;
    if (!read) {
        CopyText("", libraryName, QNT_CSP_LIBRARY_SIZE);
        return tooLong ? kContainerTextTooLong : kContainerFailed;
    }
    CopyText(kCspLibrary, libraryName, QNT_CSP_LIBRARY_SIZE);
    if (devType == nullptr || row.devType <= 0) return Status::Ok();
    // The selection stays set for the device operations that follow.
    char cspLib[QNT_CSP_LIBRARY_SIZE] = {};
    SelectKeyDevice(MediumOfDeviceType(row.devType), 1, nullptr, cspLib, nullptr);
    if (Device().onCardDevice == 0) return Status::Ok();
    if (onDevice != nullptr) *onDevice = 1;
    CopyText(cspLib, libraryName, QNT_CSP_LIBRARY_SIZE);
    return Status::Ok();
}

Status KeyStoreRead(const char *uuid, unsigned char *pubKey, unsigned int *pubKeyLength,
                    unsigned char *privKey, unsigned int *privKeyLength) {
    const Status read = ReadKeys(uuid, {pubKey, pubKeyLength, privKey, privKeyLength});
    // A named container ends the engine session (the caller's context too),
    // whether it was read from the table or from a device.
    if (uuid != nullptr) static_cast<void>(EngineSessionClose());
    return read;
}

bool KeyStoreWrite(const char *uuid, const unsigned char *pubKey, unsigned int pubKeyLength,
                   const unsigned char *privKey, unsigned int privKeyLength) {
    if (!KeysFitReaders(pubKeyLength, privKeyLength)) return false;
    std::string pubText;
    std::string privText;
    WipeOnExit<std::string> wipePriv(&privText);
    if (pubKeyLength >= kMinKeyText && !ToPem(pubKey, pubKeyLength, &pubText)) return false;
    if (privKeyLength >= kMinKeyText && !ToPem(privKey, privKeyLength, &privText)) return false;
    std::string sealedPriv;
    if (!privText.empty() && !SealText(privText, &sealedPriv)) return false;
    return ExecOnNewConnection("update cspKeyStore set pemPubkey =?, pemPvtkey = ? where uuid = ? ",
                               {SqlValue::Text(pubText), SqlValue::Text(sealedPriv),
                                SqlValue::Text(uuid != nullptr ? uuid : kDefaultKeyPair)})
        .ok();
}

Status CertContainerAdd(int mode, int devType, char *password, int certId,
                        const unsigned char *cert, unsigned int certLength,
                        const unsigned char *protectedKey, unsigned int protectedKeyLength) {
    // A protected key is opened with the first 8 characters, so they are
    // what the container keeps. A card-held key's password is stored
    // whole: the card checks all of it.
    if (protectedKey != nullptr) CutPassword(password);
    Installation inst;
    inst.mode = mode;
    inst.devType = devType;
    inst.certId = certId;
    inst.password = password;
    if (protectedKey != nullptr)
        QNT_RETURN_IF_ERROR(PrepareKeys(cert, certLength, protectedKey, protectedKeyLength, &inst));
    if (mode == 1 && !CardKeyValueFits(inst)) return kContainerRegistryFailed;
    if (!SealedPasswordText(password, &inst.sealedPasswordText)) return kContainerFailed;
    std::string name;
    if (!ContainerName(&name)) return kContainerFailed;
    const Status stored = StoreContainer(inst, &name);

    Status result = stored;
    // The container's own key goes with its certificate (mode 0 only); a
    // card-held key stays on its card.
    const SecretBytes *key = mode == 0 && inst.withKey ? &inst.plainKey : nullptr;
    if (!BrowserAdd(mode, cert, certLength, name.c_str(), key).ok() && result.ok())
        result = kContainerFailed;
    if (stored.ok() && mode == 1) {
        const Status registry = WriteCardKeyValue(inst, name);
        if (!registry.ok()) result = registry;
    }
    return result;
}

Status BrowserCertAdd(int certId) {
    std::vector<unsigned char> cert;
    if (!ReadCertificateDer(certId, &cert).ok() || cert.empty()) return kContainerFailed;
    return BrowserAdd(kBrowserCertOnly, cert.data(), static_cast<unsigned int>(cert.size()),
                      nullptr);
}

Status BrowserCopiesCheck(int certId, char *status) {
    int checkClass = 0;
    char current[kStatusRead] = {};
    QNT_RETURN_IF_ERROR(CertStatusGet(certId, 0, &checkClass, current));
    std::vector<unsigned char> cert;
    QNT_RETURN_IF_ERROR(ReadCertificateDer(certId, &cert));
    CopyText(current, status, QNT_CERT_STATUS_SIZE);

    bool gone[kBrowserStoreCount] = {false, false};
    QNT_RETURN_IF_ERROR(GoneCopies(current, cert, gone));
    // The records of a withdrawn copy are written as well as they can be:
    // the caller is told about the copy either way.
    if (gone[0]) {
        static_cast<void>(CertItemSet(certId, kItemStore0Gone, nullptr, 0));
        current[kStatusStore0] = '1';
    }
    if (gone[1]) {
        static_cast<void>(CertItemSet(certId, kItemStore1Gone, nullptr, 0));
        current[kStatusStore1] = '1';
    }
    CopyText(current, status, QNT_CERT_STATUS_SIZE);
    if (!gone[0] && !gone[1]) return Status::Ok();
    static_cast<void>(CertStatusSet(std::to_string(certId).c_str(), 0,
                                    std::to_string(checkClass).c_str(), current));
    return kContainerFailed;
}

}  // namespace qnt
