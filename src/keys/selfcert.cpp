// selfcert.cpp - self certificates installed the older way (contracts in
// selfcert.h).
//
// The steps: read the certificate (and the key) from the medium, check
// the key, decode the certificate, take its serial text and revocation
// list location, then write the key row and the certificate row in one
// transaction. Everything that can refuse the certificate runs before the
// database is touched.
#include "keys/selfcert.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/cert_record.h"
#include "frame/engine.h"
#include "keys/devices.h"
#include "keys/protect.h"
#include "platform/file.h"
#include "platform/secure.h"
#include "qnt.h"
#include "qnt/engine.h"
#include "store/db.h"

namespace qnt {
namespace {

enum class SelfMode { kAdd, kConfig };

// Largest certificate or key file read.
constexpr std::size_t kMaxFile = 64 * 1024;
// The older driver's version error.
constexpr int kDriverVersionError = -20;
// The authority's private extension that carries the revocation list
// location: 2.16.840.1.113732.3.
constexpr unsigned char kCrlLocationOid[] = {0x60, 0x86, 0x48, 0x01, 0x86, 0xF8, 0x44, 0x03};
// Universal tags of the string types a location may be wrapped in.
constexpr unsigned char kStringTags[] = {0x0C, 0x13, 0x16, 0x1A};

// Companion lookup result: the stored row or none.
constexpr const char *kCompanionFound = "0";
constexpr const char *kCompanionMissing = "6";

// SelfSource is what was read from the medium.
struct SelfSource {
    std::vector<unsigned char> cert;
    SecretBytes sealedKey;  // the protected key, empty without one
};

// SelfRow is what is written.
struct SelfRow {
    std::string uniqueId, userName, email, crlUrl, pem;
    SecretString keyText;
};

Status ReadFile(const char *path, std::vector<unsigned char> *bytes) {
    std::string text;
    if (ReadWholeFile(path, kMaxFile, &text) != ReadStatus::kOk) return Status::Code(QNT_E_CERT_FILE_IO);
    bytes->assign(text.begin(), text.end());
    SecureWipe(text.data(), text.size());
    return Status::Ok();
}

Status ReadFromFiles(const SelfCertOrder &order, SelfSource *source) {
    QNT_RETURN_IF_ERROR(ReadFile(order.certPath, &source->cert));
    if (!order.withKey) return Status::Ok();
    std::vector<unsigned char> key;
    Status read = ReadFile(order.keyPath, &key);
    source->sealedKey.assign(key.begin(), key.end());
    SecureWipe(key.data(), key.size());
    return read;
}

// ConfigPort is the port table of the configuring installation: lower
// case "com1" and "com2" only.
std::uint16_t ConfigPort(const char *name) {
    if (std::strcmp(name, "com1") == 0) return 1;
    if (std::strcmp(name, "com2") == 0) return 2;
    return 0;
}

// MapRead reads the result of an older MediaRead: any value >= 0 is
// success; -20 is a version error where the installation knows it.
Status MapRead(const DriverResult &rc, SelfMode mode) {
    if (!rc.called()) return rc.Map(DriverRule::kLoading);
    if (rc.driver() >= 0) return Status::Ok();
    if (mode == SelfMode::kAdd && rc.driver() == kDriverVersionError)
        return Status::Code(QNT_E_DRIVER_VERSION);
    return Status::Code(QNT_E_MEDIUM_IO);
}

// ReadDeviceFile reads |file| of the device at |port| into |*bytes|.
Status ReadDeviceFile(const DeviceLibrary &lib, std::uint16_t port, const char *password,
                      std::int32_t file, std::uint32_t reader, SelfMode mode,
                      std::vector<unsigned char> *bytes) {
    SecretBytes buffer(kDeviceReadBuffer, 0);
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(MapRead(lib.ReadBase(port, password, file, buffer.data(), &length,
                                             static_cast<std::uint16_t>(reader)),
                                mode));
    bytes->assign(buffer.begin(), buffer.begin() + length);
    return Status::Ok();
}

// ReadFromDevice reads the certificate (and the key) through the device
// type's "CSP lib".
Status ReadFromDevice(const SelfCertOrder &order, SelfMode mode, SelfSource *source) {
    if (order.certPassword == nullptr) return kStatusParam;
    char cspLib[16] = {};
    std::uint32_t reader = 0;
    SelectKeyDevice(order.certMedium, 0, nullptr, cspLib, &reader);
    DeviceLibrary lib;
    if (!lib.Load(cspLib).ok()) return kStatusLibrary;
    const std::uint16_t port = mode == SelfMode::kAdd
                                   ? PortNumberOf(order.certPath, PortTable::kLoading)
                                   : ConfigPort(order.certPath);
    QNT_RETURN_IF_ERROR(ReadDeviceFile(lib, port, order.certPassword, kDeviceFileCertificate,
                                       reader, mode, &source->cert));
    if (!order.withKey) return Status::Ok();
    std::uint16_t keyPort = PortNumberOf(order.keyPath, PortTable::kLoading);
    if (keyPort == 0) keyPort = port;  // a name outside the table keeps the certificate's port
    std::vector<unsigned char> key;
    Status read = ReadDeviceFile(lib, keyPort, order.password, kDeviceFileKey, reader, mode, &key);
    source->sealedKey.assign(key.begin(), key.end());
    SecureWipe(key.data(), key.size());
    return read;
}

Status ReadSource(const SelfCertOrder &order, SelfMode mode, SelfSource *source) {
    switch (MediumNumber(order.certMedium)) {
        case kSelfMediumFile:
            return ReadFromFiles(order, source);
        case kSelfMediumDevice:
            return ReadFromDevice(order, mode, source);
        default:
            return Status::Code(QNT_E_UNSUPPORTED_DEVICE);
    }
}

// CheckKey opens the protected key under the password and checks it
// against the certificate; the key text is its one-line base64.
Status CheckKey(const SelfCertOrder &order, const SelfSource &source, SelfRow *row) {
    if (source.cert.size() > 0xFFFF) return Status::Code(QNT_E_FORMAT);
    SecretString password(order.password);
    QNT_RETURN_IF_ERROR(KeyMatchesCertificate(
        source.sealedKey.data(), static_cast<std::uint32_t>(source.sealedKey.size()),
        source.cert.data(), static_cast<std::uint16_t>(source.cert.size()), password.data()));
    row->keyText.assign(4 * ((source.sealedKey.size() + 2) / 3) + 1, '\0');
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(PemEncode(source.sealedKey.data(),
                                  static_cast<std::uint32_t>(source.sealedKey.size()),
                                  row->keyText.data(),
                                  static_cast<std::uint32_t>(row->keyText.size()), &length));
    row->keyText.resize(length);
    return Status::Ok();
}

// FieldText is a zero-terminated text field of the record.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// SerialText is the serial number as the engine's Crypt_Int2Char writes
// it; the engine then returns to software operation.
Status SerialText(const CertRecord &record, std::string *text) {
    auto int2char = EngineFunction<Crypt_Int2Char_fn>("Crypt_Int2Char");
    QNT_RETURN_IF_ERROR(EngineFound(int2char));
    const auto length = static_cast<std::uint16_t>(
        std::min<std::size_t>(record.serialLength, sizeof record.serial));
    char out[2 * sizeof record.serial + 1] = {};
    const int rc = int2char(record.serial, length, out);
    ReturnToSoftware();
    if (rc != 0) return Status::Code(QNT_E_FORMAT);
    *text = FieldText(out);
    return Status::Ok();
}

// LocationText is the extension value as text: the contents of a DER
// string when it is one, else the bytes themselves.
std::string LocationText(const unsigned char *value, std::size_t length) {
    const bool wrapped = length >= 2 && value[1] < 0x80 && value[1] + 2u == length &&
                         std::memchr(kStringTags, value[0], sizeof kStringTags) != nullptr;
    if (wrapped) return std::string(reinterpret_cast<const char *>(value + 2), length - 2);
    return std::string(reinterpret_cast<const char *>(value), length);
}

// CrlLocation finds the revocation list location extension; its
// identifier must be exactly 2.16.840.1.113732.3.
Status CrlLocation(const CertRecord &record, std::string *url) {
    const std::uint32_t count = std::min<std::uint32_t>(record.extensionCount, QNT_EXT_TABLE_MAX);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (record.extensionOidLength[i] != sizeof kCrlLocationOid ||
            std::memcmp(record.extensionOid[i], kCrlLocationOid, sizeof kCrlLocationOid) != 0)
            continue;
        const std::size_t length =
            std::min<std::size_t>(record.extensionValueLength[i], QNT_EXT_VALUE_SIZE);
        *url = LocationText(record.extensionValue[i], length);
        return Status::Ok();
    }
    return Status::Code(QNT_E_FORMAT);
}

// DescribeCertificate fills the row's texts from the certificate; the
// companion's serial goes to |companionSerial|.
Status DescribeCertificate(const std::vector<unsigned char> &cert, SelfRow *row,
                           std::string *companionSerial) {
    if (cert.empty() || cert.size() > 0xFFFF) return Status::Code(QNT_E_FORMAT);
    auto record = std::make_unique<CertRecord>();
    Status decoded =
        CertRecordFromDer(cert.data(), static_cast<std::uint16_t>(cert.size()), record.get());
    if (decoded.code() == QNT_E_LIBRARY_LOAD) return decoded;
    if (!decoded.ok()) return Status::Code(QNT_E_FORMAT);
    row->pem.assign(4 * ((cert.size() + 2) / 3) + 1, '\0');
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(PemEncode(cert.data(), static_cast<std::uint32_t>(cert.size()),
                                  row->pem.data(), static_cast<std::uint32_t>(row->pem.size()),
                                  &length));
    row->pem.resize(length);
    QNT_RETURN_IF_ERROR(SerialText(*record, &row->uniqueId));
    QNT_RETURN_IF_ERROR(CrlLocation(*record, &row->crlUrl));
    row->userName = FieldText(record->subject[3]);
    row->email = FieldText(record->subject[9]);
    *companionSerial = FieldText(record->issuer[4]);
    return Status::Ok();
}

// Companion finds the stored row whose UniqueID is |serial| and whose
// CertType is |type|: its CertID, or -1 when there is none.
Result<std::int32_t> Companion(SQLHDBC dbc, int type, const std::string &serial) {
    Statement stmt(dbc);
    switch (stmt.QueryRow("select CertID from CertTbl where CertType=? AND UniqueID=?",
                          {SqlValue::Int(type), SqlValue::Text(serial)})) {
        case FetchResult::kRow:
            return stmt.ReadInt(1);
        case FetchResult::kNoRow:
            return -1;
        case FetchResult::kError:
            break;
    }
    return kStatusDatabase;
}

// WriteRows writes the key row and the certificate row on |dbc|.
Status WriteRows(SQLHDBC dbc, const SelfCertOrder &order, const SelfRow &row, int companionType,
                 const std::string &companionSerial) {
    std::int32_t skid = 0;
    if (!InsertReturningKey(dbc, "insert into SKTbl(StoreMedium,StorePath,Pem) values(?,?,?)",
                            "SKID",
                            {SqlValue::Int(order.keyMedium), SqlValue::Text(order.keyPath),
                             SqlValue::Text(row.keyText)},
                            &skid))
        return kStatusDatabase;
    QNT_ASSIGN_OR_RETURN(std::int32_t companion, Companion(dbc, companionType, companionSerial));
    Statement stmt(dbc);
    return stmt.Exec(
        "insert into CertTbl(CertType,CertCheckClass,UniqueID,UserName,Email,Status,SKID,"
        "RootCertID,CRLURL,PEM) values(1,3,?,?,?,?,?,?,?,?)",
        {SqlValue::Text(row.uniqueId), SqlValue::Text(row.userName), SqlValue::Text(row.email),
         SqlValue::Text(companion >= 0 ? kCompanionFound : kCompanionMissing),
         SqlValue::Int(skid), SqlValue::Int(companion), SqlValue::Text(row.crlUrl),
         SqlValue::Text(row.pem)});
}

Status InstallSelf(const SelfCertOrder &order, SelfMode mode) {
    if (order.certPath == nullptr || order.keyPath == nullptr) return kStatusParam;
    if (order.withKey && order.password == nullptr) return kStatusParam;
    SelfSource source;
    QNT_RETURN_IF_ERROR(ReadSource(order, mode, &source));
    SelfRow row;
    if (order.withKey) QNT_RETURN_IF_ERROR(CheckKey(order, source, &row));
    std::string companionSerial;
    QNT_RETURN_IF_ERROR(DescribeCertificate(source.cert, &row, &companionSerial));
    const int companionType = mode == SelfMode::kAdd ? 2 : 1;
    return RunWriteTransaction([&](SQLHDBC dbc) {
        return WriteRows(dbc, order, row, companionType, companionSerial);
    });
}

}  // namespace

Status AddSelfCertificate(const SelfCertOrder &order) { return InstallSelf(order, SelfMode::kAdd); }

Status ConfigSelfCertificate(const SelfCertOrder &order) {
    SelfCertOrder configured = order;
    configured.withKey = false;  // the key stays on its medium, unread
    return InstallSelf(configured, SelfMode::kConfig);
}

}  // namespace qnt
