// loader.cpp - loading the user's private key for signing, decryption or
// export, and clearing it again (contracts in loader.h).
//
// A key is found through its certificate: CertTbl gives the SKTbl row,
// whose Pem column holds the protected key itself (more than 8
// characters) or, when short, sends the loader to the medium named by
// StoreMedium and StorePath: a key file (older loader only) or a key
// device. A software key is decrypted with the password straight into the
// caller's 2048-byte buffer; a device that computes with its own key only
// has the password checked and kept in CardPassword().
//
// Each load decrypts its key once. A key read from a device is opened into
// the caller's buffer and that plain key is what the trial signature
// against the certificate uses. What opens must parse as a private key
// (keys/protect.h): RSA of any size up to the 2048-byte buffer and EC on
// P-256 and P-384 load alike (docs/keys.md, "Key kinds and sizes").
//
// Every failure leaves the key buffer wiped with length 0 (WipeOnFailure),
// so a failed load never leaves a previous or partly written key behind.
// Device libraries are owned by DeviceLibrary and released on every exit.
#include "keys/loader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "frame/session.h"
#include "keys/devices.h"
#include "keys/protect.h"
#include "platform/file.h"
#include "platform/secure.h"
#include "qnt.h"
#include "store/db.h"

namespace qnt {

namespace {

// Read sizes of the columns, terminator included.
constexpr std::size_t kCertPemRead = 3072;
constexpr std::size_t kStorePathRead = 100;
constexpr std::size_t kKeyPemRead = 2048;
// StorePath is read with room to spare so that a path longer than the 99
// characters kept can be recognised instead of opening a cut path.
constexpr std::size_t kStorePathProbe = 1024;
// The key text is read with room to spare as well: a text longer than the
// 2047 characters callers can read back is refused (QNT_E_FORMAT), not
// decoded cut.
constexpr std::size_t kKeyPemProbe = 4096;

// A Pem text of at most this many characters is not a key.
constexpr std::size_t kPemKeyThreshold = 8;
// Only the low 16 bits of a key file's length counted in the older loader;
// a longer file is refused rather than read cut.
constexpr std::size_t kKeyFileMax = 0xFFFF;
// Largest protected key a 2048-byte Pem text decodes to.
constexpr std::uint32_t kProtectedKeyMax = 3 * (kKeyPemRead / 4);
// Largest certificate DER the trial signature takes.
constexpr std::uint32_t kCertDerMax = 0xFFFF;

constexpr char kOnCardPrefix[] = "EXTINITCARD";
constexpr std::size_t kOnCardPrefixLength = sizeof(kOnCardPrefix) - 1;

const Status kNoRow = Status::Code(QNT_E_CERT_NOT_FOUND);
const Status kBadKey = Status::Code(QNT_E_BAD_KEY);
const Status kMismatch = Status::Code(QNT_E_KEY_MISMATCH);

using Bytes = std::vector<unsigned char>;

// CertKeyRow is what CertTbl says about a certificate's key.
struct CertKeyRow {
    std::string certPem;
    std::int32_t skid = 0;
};

// KeyRow is one SKTbl row as the loaders read it.
struct KeyRow {
    std::uint32_t storeMedium = 0;
    std::string storePath;    // at most kStorePathRead - 1 bytes
    bool storePathCut = false;
    std::string pem;          // at most kKeyPemRead - 1 bytes
    bool pemTooLong = false;  // the column held more than that
};

// KeyTarget is where a load writes: a kPlainKeyCapacity-byte buffer and
// its length.
struct KeyTarget {
    unsigned char *key;
    std::uint32_t *length;
};

// Clear wipes the key buffer and sets its length to 0.
void Clear(const KeyTarget &target) {
    SecureWipe(target.key, kPlainKeyCapacity);
    *target.length = 0;
}

// WipeOnFailure clears the target when |status| is a failure and passes
// |status| on.
Status WipeOnFailure(const KeyTarget &target, Status status) {
    if (!status.ok()) Clear(target);
    return status;
}

// ---- the rows -----------------------------------------------------------------

// ReadKeyRow reads SKTbl row |skid| into |*row|.
Status ReadKeyRow(SQLHDBC dbc, std::int32_t skid, KeyRow *row) {
    Statement stmt(dbc);
    return stmt.ReadOneRow(
        "select StoreMedium,StorePath,Pem from SKTbl where SKID=?", {SqlValue::Int(skid)},
        [row](Statement &s) {
            row->storeMedium = static_cast<std::uint32_t>(s.ReadInt(1));
            std::string path = s.ReadString(2, kStorePathProbe);
            row->storePathCut = path.size() >= kStorePathRead;
            if (row->storePathCut) path.resize(kStorePathRead - 1);
            row->storePath = std::move(path);
            row->pem = s.ReadString(3, kKeyPemProbe);
            row->pemTooLong = row->pem.size() > kKeyPemRead - 1;
        },
        kNoRow, kStatusDatabase);
}

// ReadRowsByCertId reads the certificate row of |certId| and, when it has
// a key, the key row. |cert->skid| stays 0 when there is no key.
Status ReadRowsByCertId(const char *certId, CertKeyRow *cert, KeyRow *row) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    {
        Statement stmt(conn.dbc());
        QNT_RETURN_IF_ERROR(stmt.ReadOneRow(
            "select PEM, SKID from CertTbl where CertID=?", {SqlValue::IdText(certId)},
            [cert](Statement &s) {
                cert->certPem = s.ReadString(1, kCertPemRead - 1);
                cert->skid = s.ReadInt(2);
            },
            kNoRow, kStatusDatabase));
    }
    if (cert->skid == 0) return Status::Ok();
    return ReadKeyRow(conn.dbc(), cert->skid, row);
}

// ReadRowsByUniqueId reads the key row of the self certificate |uniqueId|.
Status ReadRowsByUniqueId(const char *uniqueId, KeyRow *row) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    std::int32_t skid = 0;
    {
        Statement stmt(conn.dbc());
        QNT_RETURN_IF_ERROR(stmt.ReadOneRow(
            "select SKID from CertTbl where CertType=1 AND UniqueID=?", {SqlValue::Text(uniqueId)},
            [&skid](Statement &s) { skid = s.ReadInt(1); }, kNoRow, kStatusDatabase));
    }
    return ReadKeyRow(conn.dbc(), skid, row);
}

// ---- opening keys ---------------------------------------------------------------

// DecodeKeyText turns the one-line base64 of a Pem column into the
// protected key bytes. QNT_E_BAD_KEY when the text does not decode.
Status DecodeKeyText(const std::string &pem, Bytes *protectedKey) {
    protectedKey->assign(kProtectedKeyMax, 0);
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(PemDecode(pem.data(), static_cast<std::uint32_t>(pem.size()),
                                  protectedKey->data(), kProtectedKeyMax, &length)
                            .OrElse(QNT_E_BAD_KEY));
    protectedKey->resize(length);
    return Status::Ok();
}

// OpenInto decrypts |protectedKey| with |password| (cut to 8 characters in
// place) into the target and applies |test|: QNT_E_BAD_KEY when the
// engine refuses or what opens is not a private key, QNT_E_FORMAT when it
// is larger than the target, QNT_E_LIBRARY_LOAD.
Status OpenInto(const Bytes &protectedKey, char *password, KeyTest test,
                const KeyTarget &target) {
    std::uint32_t plainLength = 0;
    QNT_RETURN_IF_ERROR(OpenKey(protectedKey.data(), static_cast<std::uint32_t>(protectedKey.size()),
                                password, test, target.key, kPlainKeyCapacity, &plainLength));
    *target.length = plainLength;
    return Status::Ok();
}

// OpenKeyText opens the protected key held in a Pem column.
Status OpenKeyText(const KeyRow &row, char *password, const KeyTarget &target) {
    if (row.pemTooLong) return kStatusFormat;
    const std::string &pem = row.pem;
    Bytes protectedKey;
    QNT_RETURN_IF_ERROR(DecodeKeyText(pem, &protectedKey));
    return OpenInto(protectedKey, password, KeyTest::kLoader, target);
}

// ---- devices ------------------------------------------------------------------------

// CheckOnCardPassword checks |password| on the selected device through its
// "CSP lib" library and keeps it in CardPassword() when it opens the
// device. A password longer than QNT_CARD_PASSWORD_MAX is refused before
// the device is touched: CardPassword could not hold it, and the later
// device operations would run with another password than the one checked.
Status CheckOnCardPassword(const char *cspLib, const char *password) {
    if (std::strlen(password) > QNT_CARD_PASSWORD_MAX) return kStatusParam;
    DeviceLibrary lib;
    QNT_RETURN_IF_ERROR(lib.Load(cspLib));
    const DeviceSelection &dev = Device();
    QNT_RETURN_IF_ERROR(lib.CheckPassword(dev.port, static_cast<std::uint16_t>(dev.reader),
                                          dev.keySlot, password));
    SetCardPassword(password);
    return Status::Ok();
}

// ReadDeviceKey reads file 1 of the selected slot through the "Card lib"
// library into |*protectedKey|.
Status ReadDeviceKey(const char *cardLib, const char *password, Bytes *protectedKey) {
    DeviceLibrary lib;
    QNT_RETURN_IF_ERROR(lib.Load(cardLib));
    return ReadSelectedDeviceFile(lib, Device().keySlot, password, kDeviceFileKey,
                                  DriverRule::kLoading, protectedKey);
}

// CertificateDer converts the certificate recorded for a key into DER.
// False when it does not convert or is too long for the trial signature.
bool CertificateDer(const std::string &certPem, Bytes *der) {
    der->assign(kCertPemRead, 0);
    std::uint32_t length = 0;
    if (!PemToDer(certPem.c_str(), static_cast<std::uint32_t>(certPem.size()), der->data(),
                  static_cast<std::uint32_t>(der->size()), &length)
             .ok() ||
        length > kCertDerMax)
        return false;
    der->resize(length);
    return true;
}

// OpenMatchingDeviceKey opens a key read from a device into the target
// and checks it against the certificate recorded for it, with the one
// decryption: every way the key fails to be the certificate's (it does
// not open, what opens is not a private key, the trial signature fails) is
// QNT_E_KEY_MISMATCH; a missing engine function QNT_E_LIBRARY_LOAD.
Status OpenMatchingDeviceKey(const Bytes &protectedKey, const std::string &certPem,
                             char *password, const KeyTarget &target) {
    Bytes certDer;
    if (!CertificateDer(certPem, &certDer)) return kMismatch;
    Status opened = OpenInto(protectedKey, password, KeyTest::kStrong, target);
    if (opened == kStatusLibrary) return opened;
    if (!opened.ok()) return kMismatch;
    Status matched = PlainKeyMatchesCertificate(target.key, *target.length, certDer.data(),
                                                static_cast<std::uint16_t>(certDer.size()));
    if (matched == kStatusLibrary) return matched;
    return matched.OrElse(QNT_E_KEY_MISMATCH);
}

// LoadFromDevice is the device branch of the load by certificate
// identifier: a password check for an on-card device, else the key read
// from file 1, opened and checked against the certificate.
Status LoadFromDevice(const CertKeyRow &cert, const KeyRow &row, char *password,
                      const KeyTarget &target, LoadMode mode) {
    char cardLib[16] = {};
    char cspLib[16] = {};
    std::uint16_t port = PortNumberOf(row.storePath.c_str(), PortTable::kLoading);
    SelectKeyDevice(row.storeMedium, port, cardLib, cspLib, nullptr);
    if (Device().onCardDevice != 0 && mode == LoadMode::kUse)
        return CheckOnCardPassword(cspLib, password);
    if (mode == LoadMode::kExport) return Status::Code(QNT_E_KEY_NOT_EXPORTABLE);
    Bytes protectedKey;
    QNT_RETURN_IF_ERROR(ReadDeviceKey(cardLib, password, &protectedKey));
    return OpenMatchingDeviceKey(protectedKey, cert.certPem, password, target);
}

// ---- the older loader's media -----------------------------------------------------

// ReadKeyFile reads the key file of the older loader.
Status ReadKeyFile(const KeyRow &row, Bytes *protectedKey) {
    const Status fileError = Status::Code(QNT_E_CERT_FILE_IO);
    if (row.storePathCut || row.storePath.empty()) return fileError;
    std::string bytes;
    WipeOnExit<std::string> wipeBytes(&bytes);
    if (ReadWholeFile(row.storePath, kKeyFileMax, &bytes) != ReadStatus::kOk) return fileError;
    protectedKey->assign(bytes.begin(), bytes.end());
    return Status::Ok();
}

// CheckExportFlag reads the device's information file (file 2) through
// MediaRead and refuses a device that forbids exporting its keys.
Status CheckExportFlag(const DeviceLibrary &lib, std::uint16_t port, const char *password,
                       std::uint16_t reader) {
    Bytes info(kDeviceReadBuffer, 0);
    std::uint32_t length = 0;
    const DriverResult read =
        lib.ReadBase(port, password, kDeviceFileInfo, info.data(), &length, reader);
    if (!read.called()) return read.Map(DriverRule::kExact);
    QNT_RETURN_IF_ERROR(read.Map(DriverRule::kExact).OrElse(QNT_E_MEDIUM_IO));
    // An information file too short to hold the flags byte says nothing
    // about export: refuse rather than guess.
    if (length <= QNT_DEVICE_INFO_FLAGS_OFFSET) return Status::Code(QNT_E_MEDIUM_IO);
    if ((info[QNT_DEVICE_INFO_FLAGS_OFFSET] & QNT_DEVICE_INFO_EXPORT_FORBIDDEN) != 0)
        return Status::Code(QNT_E_KEY_NOT_EXPORTABLE);
    return Status::Ok();
}

// ReadOlderDeviceKey is the device branch of the older loader: MediaRead
// of the "CSP lib" library, the device's export flag in export mode, then
// file 1.
Status ReadOlderDeviceKey(const KeyRow &row, char *password, LoadMode mode, Bytes *protectedKey) {
    char cspLib[16] = {};
    std::uint32_t reader = 0;
    SelectKeyDevice(row.storeMedium, 0, nullptr, cspLib, &reader);
    // Only MediaRead is wanted from this library, whatever its generation:
    // a library that does not load or lacks it is a missing library.
    DeviceLibrary lib;
    QNT_RETURN_IF_ERROR(lib.Load(cspLib).OrElse(QNT_E_LIBRARY_LOAD));
    const std::uint16_t port = PortNumberOf(row.storePath.c_str(), PortTable::kLoading);
    const auto reader16 = static_cast<std::uint16_t>(reader);
    if (mode == LoadMode::kExport) QNT_RETURN_IF_ERROR(CheckExportFlag(lib, port, password, reader16));
    Bytes buffer(kDeviceReadBuffer, 0);
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(lib.ReadBase(port, password, kDeviceFileKey, buffer.data(), &length, reader16)
                            .Map(DriverRule::kOlderLoading));
    buffer.resize(length);
    *protectedKey = std::move(buffer);
    return Status::Ok();
}

// ReadOlderMediumKey fetches the protected key of a short-Pem row for the
// older loader, by medium number.
Status ReadOlderMediumKey(const KeyRow &row, char *password, LoadMode mode, Bytes *protectedKey) {
    std::uint32_t medium = MediumNumber(row.storeMedium);
    if (medium == 1) return ReadKeyFile(row, protectedKey);
    if (medium >= 2 && medium <= 5) return ReadOlderDeviceKey(row, password, mode, protectedKey);
    return Status::Code(QNT_E_UNSUPPORTED_DEVICE);
}

// ---- the loads ------------------------------------------------------------------------
// Each load writes into its target and leaves the wiping of a failed
// load to WipeOnFailure.

// LoadByCertId: the key of a certificate by CertID, from the Pem text or
// the device the key row names.
Status LoadByCertId(const char *certId, char *password, const KeyTarget &target, LoadMode mode) {
    if (certId == nullptr || password == nullptr) return kStatusParam;
    CertKeyRow cert;
    KeyRow row;
    QNT_RETURN_IF_ERROR(ReadRowsByCertId(certId, &cert, &row));
    if (cert.skid == 0) {
        // The certificate has no key: nothing is loaded, and no key loaded
        // earlier for another certificate stays behind to sign in its name.
        Clear(target);
        return Status::Ok();
    }
    if (row.pem.size() > kPemKeyThreshold) return OpenKeyText(row, password, target);
    if (MediumNumber(row.storeMedium) == 0) return kBadKey;
    return LoadFromDevice(cert, row, password, target, mode);
}

// LoadOlderKey: the older loader's key, from the Pem text, a key file or
// a device read through its "CSP lib".
Status LoadOlderKey(const KeyRow &row, char *password, LoadMode mode, const KeyTarget &target) {
    if (row.pem.size() > kPemKeyThreshold) return OpenKeyText(row, password, target);
    Bytes protectedKey;
    QNT_RETURN_IF_ERROR(ReadOlderMediumKey(row, password, mode, &protectedKey));
    return OpenInto(protectedKey, password, KeyTest::kLoader, target);
}

// LoadByUniqueId: the key of a self certificate by its UniqueID.
Status LoadByUniqueId(const char *uniqueId, char *password, const KeyTarget &target,
                      LoadMode mode) {
    if (uniqueId == nullptr || password == nullptr) return kStatusParam;
    KeyRow row;
    QNT_RETURN_IF_ERROR(ReadRowsByUniqueId(uniqueId, &row));
    const Status loaded = LoadOlderKey(row, password, mode, target);
    // A device selected on the way is not left bound to the engine, on
    // success or failure.
    ReturnToSoftware();
    return loaded;
}

// LoadDeviceKeyInto: a key named by its device path, no certificate
// involved (contract of LoadDeviceKey).
Status LoadDeviceKeyInto(const DeviceKeyPath &path, char *password, const KeyTarget &target) {
    if (password == nullptr) return kStatusParam;
    char cardLib[16] = {};
    char cspLib[16] = {};
    SelectKeyDevice(path.medium, path.port, cardLib, cspLib, nullptr);
    if (Device().onCardDevice != 0) return CheckOnCardPassword(cspLib, password);
    Bytes protectedKey;
    QNT_RETURN_IF_ERROR(ReadDeviceKey(cardLib, password, &protectedKey));
    return OpenInto(protectedKey, password, KeyTest::kLoader, target);
}

// ParseOnCardId reads "<StoreMedium> <port>" after the prefix the way
// "%d %d" does: a missing or unreadable first number leaves both
// defaults, a missing second one leaves the port's.
DeviceKeyPath ParseOnCardId(const char *rest) {
    DeviceKeyPath path;
    char *end = nullptr;
    errno = 0;
    long long value = std::strtoll(rest, &end, 10);
    if (end == rest || errno == ERANGE || value < INT_MIN || value > INT_MAX) return path;
    path.medium = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    const char *next = end;
    errno = 0;
    value = std::strtoll(next, &end, 10);
    if (end == next || errno == ERANGE || value < INT_MIN || value > INT_MAX) return path;
    path.port = static_cast<std::uint16_t>(value);
    return path;
}

// LoadedTarget is LoadedPrivateKey() as a load target.
KeyTarget LoadedTarget() {
    LoadedKey &loaded = LoadedPrivateKey();
    return KeyTarget{loaded.der, &loaded.length};
}

}  // namespace

Status LoadKeyByCertId(const char *certId, char *password, unsigned char *key,
                       std::uint32_t *keyLength, LoadMode mode) {
    if (key == nullptr || keyLength == nullptr) return kStatusParam;
    const KeyTarget target{key, keyLength};
    return WipeOnFailure(target, LoadByCertId(certId, password, target, mode));
}

Status LoadKeyByUniqueId(const char *uniqueId, char *password, unsigned char *key,
                         std::uint32_t *keyLength, LoadMode mode) {
    if (key == nullptr || keyLength == nullptr) return kStatusParam;
    const KeyTarget target{key, keyLength};
    return WipeOnFailure(target, LoadByUniqueId(uniqueId, password, target, mode));
}

Status LoadDeviceKey(const DeviceKeyPath &path, char *password) {
    const KeyTarget target = LoadedTarget();
    return WipeOnFailure(target, LoadDeviceKeyInto(path, password, target));
}

Status LoadUserKey(const char *certId, char *password) {
    if (std::strncmp(certId, kOnCardPrefix, kOnCardPrefixLength) == 0)
        return LoadDeviceKey(ParseOnCardId(certId + kOnCardPrefixLength), password);
    Device().onCardDevice = 0;
    const KeyTarget target = LoadedTarget();
    return LoadKeyByCertId(certId, password, target.key, target.length, LoadMode::kUse);
}

Status LoadSelfKey(const char *uniqueId, char *password) {
    const KeyTarget target = LoadedTarget();
    return LoadKeyByUniqueId(uniqueId, password, target.key, target.length, LoadMode::kUse);
}

void WipeLoadedKeyBytes() {
    // Zeros rather than pseudo-random bytes; the length is left as it was.
    SecureWipe(LoadedPrivateKey().der, sizeof LoadedPrivateKey().der);
}

void WipeUserKey() {
    WipeLoadedKeyBytes();
    SecureWipe(CardPassword(), kCardPasswordSize);
}

}  // namespace qnt
