// loader.cpp - loading the user's private key for signing, decryption or
// export, and clearing it again.
//
// A key is found through its certificate: CertTbl gives the SKTbl row,
// whose Pem column holds the protected key itself (more than 8
// characters) or, when short, sends the loader to the medium named by
// StoreMedium and StorePath: a key file (older loader only) or a key
// device. A software key is decrypted with the password straight into the
// caller's 2048-byte buffer; a device that computes with its own key only
// has the password checked and kept in CardPassword().
//
// Every failure leaves the key buffer wiped with length 0, so a failed load
// never leaves a previous or partly written key behind. Device libraries
// are owned by DeviceLibrary and released on every exit.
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

// A Pem text of at most this many characters is not a key.
constexpr std::size_t kPemKeyThreshold = 8;
// Only the low 16 bits of a key file's length counted in the older loader;
// a longer file is refused rather than read cut.
constexpr std::size_t kKeyFileMax = 0xFFFF;
// Largest protected key a 2048-byte Pem text decodes to.
constexpr std::uint32_t kProtectedKeyMax = 3 * (kKeyPemRead / 4);

constexpr char kOnCardPrefix[] = "EXTINITCARD";
constexpr std::size_t kOnCardPrefixLength = sizeof(kOnCardPrefix) - 1;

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
};

// KeyTarget is where a load writes: the caller's 2048-byte buffer and
// its length.
struct KeyTarget {
    unsigned char *key;
    std::uint32_t *length;
};

// Fail wipes the key buffer, sets its length to 0 and passes |rc| on.
int Fail(const KeyTarget &target, int rc) {
    SecureWipe(target.key, kPlainKeyCapacity);
    *target.length = 0;
    return rc;
}

// FetchOne runs |sql| with |params| on |stmt| and positions it on the
// first row. QNT_E_DATABASE when the statement fails, QNT_E_CERT_NOT_FOUND
// when there is no row.
int FetchOne(Statement &stmt, const char *sql, std::vector<SqlValue> params) {
    if (!stmt.allocated() || !stmt.Run(sql, std::move(params))) return QNT_E_DATABASE;
    switch (stmt.Fetch()) {
        case FetchResult::kRow:
            return 0;
        case FetchResult::kNoRow:
            return QNT_E_CERT_NOT_FOUND;
        case FetchResult::kError:
            break;
    }
    return QNT_E_DATABASE;
}

// ReadKeyRow reads SKTbl row |skid| into |*row|.
int ReadKeyRow(SQLHDBC dbc, std::int32_t skid, KeyRow *row) {
    Statement stmt(dbc);
    int rc = FetchOne(stmt, "select StoreMedium,StorePath,Pem from SKTbl where SKID=?",
                      {SqlValue::Int(skid)});
    if (rc != 0) return rc;
    row->storeMedium = static_cast<std::uint32_t>(stmt.ReadInt(1));
    std::string path = stmt.ReadString(2, kStorePathProbe);
    row->storePathCut = path.size() >= kStorePathRead;
    if (row->storePathCut) path.resize(kStorePathRead - 1);
    row->storePath = std::move(path);
    row->pem = stmt.ReadString(3, kKeyPemRead - 1);
    return 0;
}

// ReadRowsByCertId reads the certificate row of |certId| and, when it has
// a key, the key row. |*row| keeps skid 0 when there is no key.
int ReadRowsByCertId(const char *certId, CertKeyRow *cert, KeyRow *row) {
    Connection conn;
    if (conn.Open() != kDbOk) return QNT_E_DATABASE;
    {
        Statement stmt(conn.dbc());
        int rc = FetchOne(stmt, "select PEM, SKID from CertTbl where CertID=?",
                          {SqlValue::IdText(certId)});
        if (rc != 0) return rc;
        cert->certPem = stmt.ReadString(1, kCertPemRead - 1);
        cert->skid = stmt.ReadInt(2);
    }
    if (cert->skid == 0) return 0;
    return ReadKeyRow(conn.dbc(), cert->skid, row);
}

// ReadRowsByUniqueId reads the key row of the self certificate |uniqueId|.
int ReadRowsByUniqueId(const char *uniqueId, KeyRow *row) {
    Connection conn;
    if (conn.Open() != kDbOk) return QNT_E_DATABASE;
    std::int32_t skid = 0;
    {
        Statement stmt(conn.dbc());
        int rc = FetchOne(stmt, "select SKID from CertTbl where CertType=1 AND UniqueID=?",
                          {SqlValue::Text(uniqueId)});
        if (rc != 0) return rc;
        skid = stmt.ReadInt(1);
    }
    return ReadKeyRow(conn.dbc(), skid, row);
}

// DecodeKeyText turns the one-line base64 of a Pem column into the
// protected key bytes. QNT_E_BAD_KEY when the text does not decode.
int DecodeKeyText(const std::string &pem, std::vector<unsigned char> *protectedKey) {
    protectedKey->assign(kProtectedKeyMax, 0);
    std::uint32_t length = 0;
    if (PemDecode(pem.data(), static_cast<std::uint32_t>(pem.size()), protectedKey->data(),
                  kProtectedKeyMax, &length) != 0) {
        return QNT_E_BAD_KEY;
    }
    protectedKey->resize(length);
    return 0;
}

// UnprotectInto decrypts |protectedKey| with |password| (cut to 8
// characters in place) into the target. QNT_E_BAD_KEY, with the target
// wiped, when the engine refuses or the result does not begin 30 82.
int UnprotectInto(const std::vector<unsigned char> &protectedKey, char *password,
                  const KeyTarget &target) {
    std::uint32_t plainLength = 0;
    int rc = Unprotect(protectedKey.data(), static_cast<std::uint32_t>(protectedKey.size()),
                       password, target.key, kPlainKeyCapacity, &plainLength);
    if (rc != 0 || !PassesLoaderKeyTest(target.key, plainLength)) {
        return Fail(target, QNT_E_BAD_KEY);
    }
    *target.length = plainLength;
    return 0;
}

// CheckOnCardPassword checks |password| on the selected device through its
// "CSP lib" library and keeps it in CardPassword() when it opens the
// device. A password longer than QNT_CARD_PASSWORD_MAX is refused before
// the device is touched: CardPassword could not hold it, and the later
// device operations would run with another password than the one checked.
int CheckOnCardPassword(const char *cspLib, const char *password) {
    if (std::strlen(password) > QNT_CARD_PASSWORD_MAX) return QNT_E_PARAM;
    DeviceLibrary lib;
    int rc = lib.Load(cspLib);
    if (rc != 0) return rc;
    if (lib.generation() == MediaGeneration::kNone) return QNT_E_UNSUPPORTED_DEVICE;
    const DeviceSelection &dev = Device();
    rc = lib.CheckPassword(dev.port, static_cast<std::uint16_t>(dev.reader), dev.keySlot,
                           password);
    if (rc != 0) return rc;
    SetCardPassword(password);
    return 0;
}

// ReadDeviceKey reads file 1 of the selected slot through the "Card lib"
// library into |*protectedKey| (the driver gets a 2048-byte buffer).
int ReadDeviceKey(const char *cardLib, const char *password,
                  std::vector<unsigned char> *protectedKey) {
    DeviceLibrary lib;
    int rc = lib.Load(cardLib);
    if (rc != 0) return rc;
    if (lib.generation() == MediaGeneration::kNone) return QNT_E_UNSUPPORTED_DEVICE;
    const DeviceSelection &dev = Device();
    protectedKey->assign(kDeviceReadBuffer, 0);
    std::uint32_t length = 0;
    rc = lib.Read(dev.port, dev.keySlot, password, kDeviceFileKey, protectedKey->data(), &length,
                  static_cast<std::uint16_t>(dev.reader));
    if (rc == QNT_E_LIBRARY_LOAD) return rc;
    rc = MapDriverResult(rc, /*loading=*/true, /*minus20IsVersion=*/false);
    if (rc != 0) return rc;
    if (length > kDeviceReadBuffer) return QNT_E_MEDIUM_IO;
    protectedKey->resize(length);
    return 0;
}

// CheckDeviceKeyMatches runs the trial signature of the key read from a
// device against the certificate recorded for it.
int CheckDeviceKeyMatches(const std::vector<unsigned char> &protectedKey,
                          const std::string &certPem, char *password) {
    std::vector<unsigned char> certDer(kCertPemRead, 0);
    std::uint32_t certLength = 0;
    if (PemToDer(certPem.c_str(), static_cast<std::uint32_t>(certPem.size()), certDer.data(),
                 static_cast<std::uint32_t>(certDer.size()), &certLength) != 0 ||
        certLength > 0xFFFF) {
        return QNT_E_KEY_MISMATCH;
    }
    if (KeyMatchesCertificate(protectedKey.data(), static_cast<std::uint32_t>(protectedKey.size()),
                              certDer.data(), static_cast<std::uint16_t>(certLength),
                              password) != 0) {
        return QNT_E_KEY_MISMATCH;
    }
    return 0;
}

// LoadFromDevice is the device branch of the load by certificate
// identifier: a password check for an on-card device, else the key read
// from file 1, checked against the certificate and decrypted.
int LoadFromDevice(const CertKeyRow &cert, const KeyRow &row, char *password,
                   const KeyTarget &target, LoadMode mode) {
    char cardLib[16] = {};
    char cspLib[16] = {};
    std::uint16_t port = PortNumberOf(row.storePath.c_str(), PortTable::kLoading);
    SelectKeyDevice(row.storeMedium, port, cardLib, cspLib, nullptr);
    if (Device().onCardDevice != 0 && mode == LoadMode::kUse) {
        int rc = CheckOnCardPassword(cspLib, password);
        return rc == 0 ? 0 : Fail(target, rc);
    }
    if (mode == LoadMode::kExport) return Fail(target, QNT_E_KEY_NOT_EXPORTABLE);
    std::vector<unsigned char> protectedKey;
    int rc = ReadDeviceKey(cardLib, password, &protectedKey);
    if (rc != 0) return Fail(target, rc);
    rc = CheckDeviceKeyMatches(protectedKey, cert.certPem, password);
    if (rc != 0) return Fail(target, rc);
    return UnprotectInto(protectedKey, password, target);
}

// ReadKeyFile reads the key file of the older loader.
int ReadKeyFile(const KeyRow &row, std::vector<unsigned char> *protectedKey) {
    if (row.storePathCut || row.storePath.empty()) return QNT_E_CERT_FILE_IO;
    std::string bytes;
    if (ReadWholeFile(row.storePath, kKeyFileMax, &bytes) != ReadStatus::kOk) {
        return QNT_E_CERT_FILE_IO;
    }
    protectedKey->assign(bytes.begin(), bytes.end());
    SecureWipe(bytes.data(), bytes.size());
    return 0;
}

// ReadOlderDeviceKey is the device branch of the older loader: MediaRead
// of the "CSP lib" library, the device's export flag in export mode, then
// file 1.
int ReadOlderDeviceKey(const KeyRow &row, char *password, LoadMode mode,
                       std::vector<unsigned char> *protectedKey) {
    char cspLib[16] = {};
    std::uint32_t reader = 0;
    SelectKeyDevice(row.storeMedium, 0, nullptr, cspLib, &reader);
    // Only MediaRead is wanted from this library, whatever its generation:
    // a library that does not load or lacks it is a missing library.
    DeviceLibrary lib;
    if (lib.Load(cspLib) != 0) return QNT_E_LIBRARY_LOAD;
    auto mediaRead = lib.module().Symbol<MediaRead_fn>("MediaRead");
    if (mediaRead == nullptr) return QNT_E_LIBRARY_LOAD;
    int rc = 0;
    std::uint16_t port = PortNumberOf(row.storePath.c_str(), PortTable::kLoading);
    auto reader16 = static_cast<std::uint16_t>(reader);
    std::vector<unsigned char> buffer(kDeviceReadBuffer, 0);
    std::uint32_t length = 0;
    if (mode == LoadMode::kExport) {
        if (mediaRead(port, password, kDeviceFileInfo, 0, &length, buffer.data(), reader16) != 0) {
            return QNT_E_MEDIUM_IO;
        }
        // An information file too short to hold the flags byte says
        // nothing about export: refuse rather than guess.
        if (length <= QNT_DEVICE_INFO_FLAGS_OFFSET || length > kDeviceReadBuffer) {
            return QNT_E_MEDIUM_IO;
        }
        if ((buffer[QNT_DEVICE_INFO_FLAGS_OFFSET] & QNT_DEVICE_INFO_EXPORT_FORBIDDEN) != 0) {
            return QNT_E_KEY_NOT_EXPORTABLE;
        }
        length = 0;
    }
    rc = mediaRead(port, password, kDeviceFileKey, 0, &length, buffer.data(), reader16);
    rc = MapDriverResult(rc, /*loading=*/true, /*minus20IsVersion=*/true);
    if (rc != 0) return rc;
    if (length > kDeviceReadBuffer) return QNT_E_MEDIUM_IO;
    buffer.resize(length);
    *protectedKey = std::move(buffer);
    return 0;
}

// ReadOlderMediumKey fetches the protected key of a short-Pem row for the
// older loader, by medium number.
int ReadOlderMediumKey(const KeyRow &row, char *password, LoadMode mode,
                       std::vector<unsigned char> *protectedKey) {
    std::uint32_t medium = MediumNumber(row.storeMedium);
    if (medium == 1) return ReadKeyFile(row, protectedKey);
    if (medium >= 2 && medium <= 5) return ReadOlderDeviceKey(row, password, mode, protectedKey);
    return QNT_E_UNSUPPORTED_DEVICE;
}

// ParseOnCardId reads "<StoreMedium> <port>" after the prefix the way
// "%d %d" does: a missing or unreadable first number leaves both
// defaults, a missing second one leaves the port's.
void ParseOnCardId(const char *rest, std::uint32_t *code, std::uint16_t *port) {
    *code = 0;
    *port = 1;
    char *end = nullptr;
    errno = 0;
    long long value = std::strtoll(rest, &end, 10);
    if (end == rest || errno == ERANGE || value < INT_MIN || value > INT_MAX) return;
    *code = static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
    const char *next = end;
    errno = 0;
    value = std::strtoll(next, &end, 10);
    if (end == next || errno == ERANGE || value < INT_MIN || value > INT_MAX) return;
    *port = static_cast<std::uint16_t>(value);
}

// LoadOnCardId serves an identifier "EXTINITCARD<code> <port>": a password
// check on an on-card device, else the key read from the device's file 1
// and decrypted into LoadedPrivateKey(). No certificate is involved.
int LoadOnCardId(const char *rest, char *password) {
    LoadedKey &loaded = LoadedPrivateKey();
    const KeyTarget target{loaded.der, &loaded.length};
    std::uint32_t code = 0;
    std::uint16_t port = 1;
    ParseOnCardId(rest, &code, &port);
    char cardLib[16] = {};
    char cspLib[16] = {};
    SelectKeyDevice(code, port, cardLib, cspLib, nullptr);
    if (Device().onCardDevice != 0) {
        int rc = CheckOnCardPassword(cspLib, password);
        return rc == 0 ? 0 : Fail(target, rc);
    }
    // The driver is given a 2048-byte buffer here too: it is told no
    // capacity and may return a file of that size.
    std::vector<unsigned char> protectedKey;
    int rc = ReadDeviceKey(cardLib, password, &protectedKey);
    if (rc != 0) return Fail(target, rc);
    return UnprotectInto(protectedKey, password, target);
}

}  // namespace

int LoadKeyByCertId(const char *certId, char *password, unsigned char *key,
                    std::uint32_t *keyLength, LoadMode mode) {
    if (key == nullptr || keyLength == nullptr) return QNT_E_PARAM;
    const KeyTarget target{key, keyLength};
    if (certId == nullptr || password == nullptr) return Fail(target, QNT_E_PARAM);
    CertKeyRow cert;
    KeyRow row;
    int rc = ReadRowsByCertId(certId, &cert, &row);
    if (rc != 0) return Fail(target, rc);
    // The certificate has no key: nothing is loaded, and no key loaded
    // earlier for another certificate stays behind to sign in its name.
    if (cert.skid == 0) return Fail(target, 0);
    std::vector<unsigned char> protectedKey;
    if (row.pem.size() > kPemKeyThreshold) {
        rc = DecodeKeyText(row.pem, &protectedKey);
        if (rc != 0) return Fail(target, rc);
        return UnprotectInto(protectedKey, password, target);
    }
    if (MediumNumber(row.storeMedium) == 0) return Fail(target, QNT_E_BAD_KEY);
    return LoadFromDevice(cert, row, password, target, mode);
}

int LoadKeyByUniqueId(const char *uniqueId, char *password, unsigned char *key,
                      std::uint32_t *keyLength, LoadMode mode) {
    if (key == nullptr || keyLength == nullptr) return QNT_E_PARAM;
    const KeyTarget target{key, keyLength};
    if (uniqueId == nullptr || password == nullptr) return Fail(target, QNT_E_PARAM);
    KeyRow row;
    int rc = ReadRowsByUniqueId(uniqueId, &row);
    if (rc != 0) return Fail(target, rc);
    std::vector<unsigned char> protectedKey;
    rc = row.pem.size() > kPemKeyThreshold ? DecodeKeyText(row.pem, &protectedKey)
                                           : ReadOlderMediumKey(row, password, mode, &protectedKey);
    // A device selected on the way is not left bound to the engine, on
    // success or failure.
    if (rc == 0) rc = UnprotectInto(protectedKey, password, target);
    ReturnToSoftware();
    return rc == 0 ? 0 : Fail(target, rc);
}

}  // namespace qnt

using qnt::LoadedPrivateKey;

int QNT_LoadUserPrivateKey(const char *certId, char *password) {
    if (certId == nullptr || password == nullptr) return QNT_E_PARAM;
    if (std::strncmp(certId, qnt::kOnCardPrefix, qnt::kOnCardPrefixLength) == 0) {
        return qnt::LoadOnCardId(certId + qnt::kOnCardPrefixLength, password);
    }
    qnt::Device().onCardDevice = 0;
    qnt::LoadedKey &loaded = LoadedPrivateKey();
    return qnt::LoadKeyByCertId(certId, password, loaded.der, &loaded.length,
                                qnt::LoadMode::kUse);
}

int QNT_LoadPrivateKey(const char *uniqueId, char *password) {
    if (uniqueId == nullptr || password == nullptr) return QNT_E_PARAM;
    qnt::LoadedKey &loaded = LoadedPrivateKey();
    return qnt::LoadKeyByUniqueId(uniqueId, password, loaded.der, &loaded.length,
                                  qnt::LoadMode::kUse);
}

int QNT_clearPrivateKey(void) {
    // Zeros rather than pseudo-random bytes; the length is left as it was.
    qnt::SecureWipe(LoadedPrivateKey().der, sizeof LoadedPrivateKey().der);
    return 0;
}

int QNT_ClearUserPrivateKey(void) {
    QNT_clearPrivateKey();
    qnt::SecureWipe(qnt::CardPassword(), qnt::kCardPasswordSize);
    return 0;
}
