// adduser.cpp - installing user certificates with their protected keys
// and without keys (contract in adduser.h).
//
// A user holds one certificate or a pair: an encryption certificate (key
// slot 2, CertType 5) and a signing certificate (key slot 1, CertType 1).
// Installation runs in two passes, the encryption certificate first; a
// single certificate, or a text source, makes the first pass fall away.
// Each pass reads the certificate from its medium (files beside the given
// paths, PEM text, or a key device) and decodes it, then reads the key,
// proves that the password opens it and that it belongs to the
// certificate, and makes ready one SKTbl and one CertTbl row. A key check
// opens the key once and proves both the password and the key's match
// with that one opening. The signing row names the encryption row in
// RootCertID, so deleting the one deletes the other.
//
// All key work (key openings, trial signatures) is done before the
// database is opened. The rows of one call are then inserted in one short
// database transaction on one connection, tried again while another
// writer holds the database (RunWriteTransaction, store/db.h): a call that
// fails leaves no row behind, and a pair is installed whole or not at
// all. The case where a folder holds only the encryption files
// (usercryp.der and usercryp.key) installs them as the user's single
// signing certificate: the first pass's row is dropped before anything is
// stored.
//
// Key sizes: a key stored in the database is one line of base64 in the
// key column, which callers read back into QNT_KEY_PEM_SIZE bytes, so a
// protected key from a file or a text may have at most kStoredKeyMax bytes
// (RSA up to 2048 bits, EC on P-256 and P-384; docs/keys.md, "Key kinds
// and sizes"). A larger one is refused with QNT_E_FORMAT before it is
// opened, never stored cut. A key on a device stays there and is bounded
// by the device file instead.
//
// File names: '/' and '\' both separate path components, and a file that
// is missing under its exact name is looked for in its folder without
// regard to case, as on the systems these paths come from ("A:\usercryp.der"
// beside "Usercert.der").
#include "keys/adduser.h"

#include <dirent.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asn1/hex_text.h"
#include "frame/cert_record.h"
#include "frame/engine.h"
#include "frame/session.h"
#include "keys/devices.h"
#include "keys/loader.h"
#include "keys/protect.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/tick.h"
#include "qnt.h"
#include "store/db.h"
#include "store/delete.h"

namespace qnt {

namespace {

using Bytes = std::vector<unsigned char>;

// Certificate and key working buffers hold 2048 bytes.
constexpr std::uint32_t kWorkBuffer = 2048;
// Largest protected key whose one line of base64 fits the key column
// (QNT_KEY_PEM_SIZE bytes with the terminator): 511 groups of 4
// characters.
constexpr std::size_t kStoredKeyMax = 3 * ((QNT_KEY_PEM_SIZE - 1) / 4);
// Key files are read up to this size, so that a key too large to store is
// told as such (QNT_E_FORMAT) rather than as a file that cannot be read.
constexpr std::size_t kKeyFileProbe = 64 * 1024;
// Identifiers handed out for CertTbl rows carry this offset.
constexpr std::int32_t kCertIdOffset = 10000;
// Added to a medium code to address key slot 2 (the encryption pair).
constexpr std::uint32_t kEncryptionSlotOffset = 0x10000;
// Digest of the trial signature through a device.
constexpr std::uint16_t kTrialDigest = 5;

constexpr std::int32_t kTypeSelf = 1;
constexpr std::int32_t kTypeElse = 2;
constexpr std::int32_t kTypeEncryption = 5;

// Fixed file names beside the given paths.
constexpr char kEncryptionCertFile[] = "Usercryp.der";
constexpr char kSigningCertFile[] = "Usercert.der";
constexpr char kEncryptionKeyFile[] = "Usercryp.key";
constexpr char kSigningKeyFile[] = "Userkey.key";

enum class Pass { kEncryption = 0, kSigning = 1 };

// Skip flag of the working state.
enum class Skip {
    kNone = 0,
    kNoEncryption = 1,    // the first pass found nothing, or was left out
    kSingleFallback = 2,  // the encryption files stand for the single certificate
};

// ---- files -----------------------------------------------------------------

// HostPath maps '\' separators to '/', so Windows-form paths open here.
std::string HostPath(const std::string &path) {
    std::string out = path;
    for (char &c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

// Beside is |name| in the directory of |path| (up to its last separator).
std::string Beside(const std::string &path, const char *name) {
    return DirectoryOf(path) + name;
}

// IsNamed is true when the last component of |path| is |name|, compared
// without regard to case.
bool IsNamed(const std::string &path, const char *name) {
    return EqualsIgnoreCase(BaseName(path), name);
}

// ReadSmallFile reads |path| when it is a regular file of at most
// |maxSize| bytes.
ReadStatus ReadSmallFile(const std::string &path, std::size_t maxSize, Bytes *out) {
    std::string bytes;
    ReadStatus status = ReadWholeFile(path, maxSize, &bytes);
    if (status == ReadStatus::kOk) out->assign(bytes.begin(), bytes.end());
    return status;
}

// ReadInstallFile reads file |path| (Windows or POSIX form) into |*out|;
// a name missing as written is matched against its folder's entries
// without regard to case. False, leaving |*out| as it was, when the file
// cannot be read or is longer than |maxSize| bytes.
bool ReadInstallFile(const std::string &path, Bytes *out, std::size_t maxSize = kWorkBuffer) {
    const std::string host = HostPath(path);
    Bytes bytes;
    ReadStatus status = ReadSmallFile(host, maxSize, &bytes);
    if (status == ReadStatus::kMissing) {
        const std::string dir = DirectoryOf(host);
        const std::string base = BaseName(host);
        std::unique_ptr<DIR, int (*)(DIR *)> folder(opendir(dir.empty() ? "." : dir.c_str()),
                                                   closedir);
        if (folder == nullptr || base.empty()) return false;
        while (const dirent *entry = readdir(folder.get())) {
            if (EqualsIgnoreCase(entry->d_name, base) && base != entry->d_name) {
                status = ReadSmallFile(dir + entry->d_name, maxSize, &bytes);
                break;
            }
        }
    }
    if (status != ReadStatus::kOk) return false;
    *out = std::move(bytes);
    return true;
}

// ---- certificate facts -------------------------------------------------------

// OneLine is |bytes| as one line of base64.
std::string OneLine(const Bytes &bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    std::uint32_t length = 0;
    if (!PemEncode(bytes.data(), static_cast<std::uint32_t>(bytes.size()), text.data(),
                   static_cast<std::uint32_t>(text.size()), &length)
             .ok()) {
        return {};
    }
    text.resize(length);
    return text;
}

// TextToDer converts one-line base64 handed over by the caller into DER
// (at most kWorkBuffer bytes). False when it does not convert.
bool TextToDer(const char *text, Bytes *der) {
    Bytes out(kWorkBuffer, 0);
    std::uint32_t length = 0;
    if (!PemToDer(text, static_cast<std::uint32_t>(std::strlen(text)), out.data(), kWorkBuffer,
                  &length)
             .ok() ||
        length == 0 || length > kWorkBuffer) {
        return false;
    }
    out.resize(length);
    *der = std::move(out);
    return true;
}

// Field is a zero-terminated text field of the decoded record.
template <std::size_t N>
std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// SerialOf is the serial number text (asn1/hex_text.h) of the decoded
// record, stored as the row's unique identifier: 00 0A 1B gives "A1B". A
// length beyond the record's serial field is cut to the field.
std::string SerialOf(const CertRecord &record) {
    std::size_t length = record.serialLength;
    if (length > sizeof record.serial) length = sizeof record.serial;
    return SerialText(record.serial, length);
}

// ---- the installation ---------------------------------------------------------

// Found tells whether a pass found the certificate or key it reads. The
// first pass of a pair is abandoned, not failed, when they are not there.
enum class Found { kYes, kNo };

// PassError is |encryption| in the first pass of a pair and |signing| in
// the second (or only) one.
Status PassError(Pass pass, int encryption, int signing) {
    return Status::Code(pass == Pass::kEncryption ? encryption : signing);
}

const Status kFileError = Status::Code(QNT_E_CERT_FILE_IO);

// KeyClearer wipes a key loaded for the trial signature and returns the
// engine to software operation, on every exit of the device key check.
struct KeyClearer {
    ~KeyClearer() {
        WipeUserKey();
        ReturnToSoftware();
    }
};

// PassRow is what one pass stores: its key row (when it has one) and its
// certificate row, made ready before the database is opened.
struct PassRow {
    Pass pass = Pass::kSigning;
    bool withKeyRow = false;
    std::int32_t keyMedium = 0;
    std::string keyPath;
    std::string keyPem;
    std::int32_t type = kTypeSelf;
    std::string uniqueId;
    std::string userName;
    std::string email;
    std::string status;
    std::string certText;
};

class Installer {
  public:
    explicit Installer(InstallRequest request) : req_(std::move(request)) {}

    // Run installs the certificate(s). On success |*certId| gets the
    // signing row's CertID + 10000 and |*userName| its subject name.
    Status Run(std::int32_t *certId, std::string *userName);

  private:
    bool FromDevice() const { return MediumNumber(req_.certMedium) >= 2; }
    bool KeyIsText() const { return MediumNumber(req_.keyMedium) == 1; }

    Status RunPasses(Pass start);
    Result<Found> RunPass(Pass pass);
    Result<Found> ReadCertificate(Pass pass);
    Status DecodeCertificate();
    Result<Found> ReadCertificateFiles(Pass pass);
    Result<Found> ReadCertificateDevice(Pass pass);
    Result<Found> ReadKey(Pass pass);
    Result<Found> ReadKeyFiles(Pass pass);
    Status ReadKeyText(Pass pass);
    Status CheckSoftwareKey(Pass pass);
    Status CheckDeviceKey(Pass pass);
    Status TrialSignature(Pass pass);
    Status Prepare(Pass pass);
    void PrepareKeyRow(Pass pass, PassRow *row) const;
    bool HasEncryptionRow() const;
    Status FallBackToSingle();
    Status StoreRows(SQLHDBC dbc);
    Status InsertRow(SQLHDBC dbc, const PassRow &row);

    InstallRequest req_;
    Skip skip_ = Skip::kNone;
    std::vector<PassRow> rows_;      // the passes' rows, encryption row first
    std::int32_t encryptionId_ = 0;  // CertID of the stored encryption row, 0 when none
    std::int32_t signingId_ = 0;
    Bytes cert_;
    std::unique_ptr<CertRecord> record_ = std::make_unique<CertRecord>();
    Bytes key_;
    std::string keyText_;
    std::string userName_;
};

// HasEncryptionRow tells whether the first pass made a row ready.
bool Installer::HasEncryptionRow() const {
    return !rows_.empty() && rows_.front().pass == Pass::kEncryption;
}

// FallBackToSingle: the signing file is missing after the encryption
// certificate was made ready. That row is dropped and the first pass's
// certificate and key stand for the user's single certificate.
Status Installer::FallBackToSingle() {
    rows_.erase(rows_.begin());
    skip_ = Skip::kSingleFallback;
    return Status::Ok();
}

Result<Found> Installer::ReadCertificateFiles(Pass pass) {
    if (pass == Pass::kEncryption) {
        return ReadInstallFile(Beside(req_.certPath, kEncryptionCertFile), &cert_) ? Found::kYes
                                                                                   : Found::kNo;
    }
    if (IsNamed(req_.certPath, "usercryp.der")) {
        if (ReadInstallFile(Beside(req_.certPath, kSigningCertFile), &cert_)) return Found::kYes;
        if (!HasEncryptionRow()) return kFileError;
        QNT_RETURN_IF_ERROR(FallBackToSingle());
        return Found::kYes;
    }
    if (!ReadInstallFile(req_.certPath, &cert_)) return kFileError;
    return Found::kYes;
}

Result<Found> Installer::ReadCertificateDevice(Pass pass) {
    std::uint16_t port = PortNumberOf(req_.certPath.c_str(), PortTable::kAdding);
    char cardLib[16] = {};
    SelectKeyDevice(req_.certMedium, port, cardLib, nullptr, nullptr);
    DeviceLibrary lib;
    QNT_RETURN_IF_ERROR(lib.Load(cardLib));
    // The base generation has slot 1 only: no encryption pair on it.
    if (pass == Pass::kEncryption && lib.generation() == MediaGeneration::kBase) return Found::kNo;
    const std::uint32_t keySlot = Device().keySlot;
    const std::uint32_t slot = pass == Pass::kEncryption ? keySlot + 1 : keySlot;
    const std::string publicPassword = DevicePublicPassword();
    Bytes cert;
    const Status read = ReadSelectedDeviceFile(lib, slot, publicPassword.c_str(),
                                               kDeviceFileCertificate, DriverRule::kExact, &cert);
    if (read == kStatusLibrary) return read;
    // Whatever the device answers, a certificate that cannot be read ends
    // the first pass and fails the second.
    if (!read.ok() || cert.empty()) {
        if (pass == Pass::kEncryption) return Found::kNo;
        return Status::Code(QNT_E_MEDIUM_IO);
    }
    cert_ = std::move(cert);
    return Found::kYes;
}

Result<Found> Installer::ReadCertificate(Pass pass) {
    switch (MediumNumber(req_.certMedium)) {
        case 0:
            return ReadCertificateFiles(pass);
        case 1:
            if (!TextToDer(req_.certPath.c_str(), &cert_)) return kStatusFormat;
            return Found::kYes;
        default:
            return ReadCertificateDevice(pass);
    }
}

Result<Found> Installer::ReadKeyFiles(Pass pass) {
    if (pass == Pass::kEncryption) {
        return ReadInstallFile(Beside(req_.keyPath, kEncryptionKeyFile), &key_, kKeyFileProbe)
                   ? Found::kYes
                   : Found::kNo;
    }
    if (skip_ != Skip::kSingleFallback && IsNamed(req_.keyPath, "usercryp.key")) {
        if (ReadInstallFile(Beside(req_.keyPath, kSigningKeyFile), &key_, kKeyFileProbe))
            return Found::kYes;
        if (!HasEncryptionRow()) return kFileError;
        QNT_RETURN_IF_ERROR(FallBackToSingle());  // the first pass's key stays in key_
        return Found::kYes;
    }
    if (!ReadInstallFile(req_.keyPath, &key_, kKeyFileProbe)) return kFileError;
    return Found::kYes;
}

// ReadKeyText decodes the key given as one line of base64. A text longer
// than the key column holds is refused as too large; one that does not
// decode is a key that does not open.
Status Installer::ReadKeyText(Pass pass) {
    if (req_.keyPath.size() > QNT_KEY_PEM_SIZE - 1) return kStatusFormat;
    if (!TextToDer(req_.keyPath.c_str(), &key_))
        return PassError(pass, QNT_E_INSTALL_BAD_KEY, QNT_E_BAD_KEY);
    return Status::Ok();
}

// CheckSoftwareKey proves with one opening of the key that the password
// opens it and that it belongs to the certificate, and keeps its text.
Status Installer::CheckSoftwareKey(Pass pass) {
    if (cert_.size() > 0xFFFF) return PassError(pass, QNT_E_INSTALL_MISMATCH, QNT_E_KEY_MISMATCH);
    const Status checked =
        KeyMatchesCertificate(key_.data(), static_cast<std::uint32_t>(key_.size()), cert_.data(),
                              static_cast<std::uint16_t>(cert_.size()), req_.password);
    if (checked.code() == QNT_E_BAD_KEY)
        return PassError(pass, QNT_E_INSTALL_BAD_KEY, QNT_E_BAD_KEY);
    if (checked.code() == QNT_E_KEY_MISMATCH)
        return PassError(pass, QNT_E_INSTALL_MISMATCH, QNT_E_KEY_MISMATCH);
    QNT_RETURN_IF_ERROR(checked);
    keyText_ = OneLine(key_);
    return keyText_.empty() ? kStatusFormat : Status::Ok();
}

// TrialSignature signs 8 bytes of tick counts with the key just loaded
// (or the device that holds it) and verifies the signature with the
// certificate's public key.
Status Installer::TrialSignature(Pass pass) {
    const std::uint32_t ticks[2] = {TickCount(), TickCount()};
    unsigned char data[sizeof ticks];
    std::memcpy(data, ticks, sizeof data);
    Bytes signature(QNT_SIGNATURE_MAX, 0);
    std::uint32_t signatureLength = 0;
    const Status signed_ = EngineSign(data, sizeof data, kTrialDigest, signature.data(),
                                      static_cast<std::uint32_t>(signature.size()), &signatureLength);
    // A missing engine is told as such; any other failure of the signature
    // is the trial signature's.
    if (signed_ == kStatusLibrary) return signed_;
    if (!signed_.ok()) return Status::Code(QNT_E_INSTALL_TRIAL_SIGN);
    if (cert_.size() > 0xFFFF ||
        !EngineVerify(data, sizeof data, kTrialDigest, signature.data(), signatureLength,
                      cert_.data(), static_cast<std::uint16_t>(cert_.size()))
             .ok())
        return PassError(pass, QNT_E_INSTALL_MISMATCH, QNT_E_KEY_MISMATCH);
    return Status::Ok();
}

// CheckDeviceKey loads the key of this pass's slot straight from the
// device (or checks the password of a device that computes with its own
// key) and proves it with a trial signature.
Status Installer::CheckDeviceKey(Pass pass) {
    KeyClearer clear;
    DeviceKeyPath path;
    path.medium = req_.keyMedium + (pass == Pass::kEncryption ? kEncryptionSlotOffset : 0);
    path.port = PortNumberOf(req_.keyPath.c_str(), PortTable::kAdding);
    const Status loaded = LoadDeviceKey(path, req_.password);
    if (loaded == kStatusLibrary) return loaded;
    if (!loaded.ok()) return PassError(pass, QNT_E_INSTALL_BAD_KEY, QNT_E_BAD_KEY);
    QNT_RETURN_IF_ERROR(TrialSignature(pass));
    keyText_ = "0";
    return Status::Ok();
}

Result<Found> Installer::ReadKey(Pass pass) {
    switch (MediumNumber(req_.keyMedium)) {
        case 0: {
            QNT_ASSIGN_OR_RETURN(const Found found, ReadKeyFiles(pass));
            if (found == Found::kNo) return Found::kNo;
            break;
        }
        case 1:
            QNT_RETURN_IF_ERROR(ReadKeyText(pass));
            break;
        default:
            QNT_RETURN_IF_ERROR(CheckDeviceKey(pass));
            return Found::kYes;
    }
    // The key is stored as text in the key column: one too large for it is
    // refused before it is opened.
    if (key_.size() > kStoredKeyMax) return kStatusFormat;
    QNT_RETURN_IF_ERROR(CheckSoftwareKey(pass));
    return Found::kYes;
}

// DecodeCertificate decodes the certificate just read, before its key is
// looked at: a certificate that does not decode is told as such, not as a
// key that does not match it.
Status Installer::DecodeCertificate() {
    if (cert_.size() > 0xFFFF) return kStatusFormat;
    const Status decoded =
        CertRecordFromDer(cert_.data(), static_cast<std::uint16_t>(cert_.size()), record_.get());
    if (decoded == kStatusLibrary) return decoded;
    return decoded.ok() ? Status::Ok() : kStatusFormat;
}

// PrepareKeyRow fills in the SKTbl row of this pass's key.
void Installer::PrepareKeyRow(Pass pass, PassRow *row) const {
    std::uint32_t medium = req_.keyMedium;
    std::string path = req_.keyPath;
    std::string pem = keyText_;
    if (!req_.withKey) {
        // A device certificate without a key check: the row points at the
        // device.
        if (pass == Pass::kEncryption) medium += kEncryptionSlotOffset;
        pem = "0";
    } else if (KeyIsText()) {
        medium = 0;
        path = "0";
    } else if (pass == Pass::kEncryption && MediumNumber(req_.keyMedium) != 0) {
        medium += kEncryptionSlotOffset;
    } else if (pass == Pass::kEncryption) {
        path = Beside(req_.certPath, kEncryptionKeyFile);
    }
    row->withKeyRow = req_.withKey || FromDevice();
    row->keyMedium = static_cast<std::int32_t>(medium);
    row->keyPath = std::move(path);
    row->keyPem = std::move(pem);
}

// Prepare makes this pass's rows ready from the decoded certificate and
// the checked key.
Status Installer::Prepare(Pass pass) {
    PassRow row;
    row.pass = pass;
    row.certText = OneLine(cert_);
    if (row.certText.empty()) return kStatusFormat;
    userName_ = Field(record_->subject[3]);
    row.userName = userName_;
    row.email = Field(record_->subject[9]);
    row.uniqueId = SerialOf(*record_);
    row.status = "00000011";
    row.status[1] = req_.issuerId == 0 ? '1' : '0';
    row.status[2] = CertRecordValidNow(*record_) ? '0' : '1';
    row.status[5] = req_.withKey || FromDevice() ? '0' : '1';
    PrepareKeyRow(pass, &row);
    row.type = pass == Pass::kEncryption ? kTypeEncryption
                                         : (row.withKeyRow ? kTypeSelf : kTypeElse);
    rows_.push_back(std::move(row));
    return Status::Ok();
}

// InsertRow inserts the key row and the certificate row of one pass. The
// signing row names the encryption row stored before it.
Status Installer::InsertRow(SQLHDBC dbc, const PassRow &row) {
    const bool first = row.pass == Pass::kEncryption;
    std::int32_t skid = 0;
    if (row.withKeyRow &&
        !InsertReturningKey(dbc, "insert into SKTbl(StoreMedium,StorePath,Pem) values(?,?,?)",
                            "SKID",
                            {SqlValue::Int(row.keyMedium), SqlValue::Text(row.keyPath),
                             SqlValue::Text(row.keyPem)},
                            &skid)) {
        return kStatusDatabase;
    }
    std::int32_t certId = 0;
    bool inserted = InsertReturningKey(
        dbc,
        "insert into CertTbl(CertType,CertCheckClass,UniqueID,UserName,Email,Status,SKID,"
        "ParentCertID,RootCertID,PEM) values(?,0,?,?,?,?,?,?,?,?)",
        "CertID",
        {SqlValue::Int(row.type), SqlValue::Text(row.uniqueId), SqlValue::Text(row.userName),
         SqlValue::Text(row.email), SqlValue::Text(row.status), SqlValue::Int(skid),
         SqlValue::Int(req_.issuerId), SqlValue::Int(first ? 0 : encryptionId_),
         SqlValue::Text(row.certText)},
        &certId);
    if (!inserted) {
        // The signing row fails the call (the transaction takes the
        // encryption rows with it); a failed encryption row only loses
        // its key row, and the signing row goes in without it. A driver
        // that aborts the whole transaction on a failed statement fails
        // the signing row instead, which leaves nothing behind either.
        if (!first) return kStatusDatabase;
        if (skid != 0) QNT_RETURN_IF_ERROR(KeyRowDeleteOn(dbc, skid));
        return Status::Ok();
    }
    (first ? encryptionId_ : signingId_) = certId;
    return Status::Ok();
}

// StoreRows inserts the rows made ready, in one transaction on |dbc|. It
// starts from scratch each time, as a try after a lock must.
Status Installer::StoreRows(SQLHDBC dbc) {
    encryptionId_ = 0;
    signingId_ = 0;
    for (const PassRow &row : rows_) QNT_RETURN_IF_ERROR(InsertRow(dbc, row));
    return req_.then ? req_.then(dbc, signingId_) : Status::Ok();
}

Result<Found> Installer::RunPass(Pass pass) {
    QNT_ASSIGN_OR_RETURN(const Found cert, ReadCertificate(pass));
    if (cert == Found::kNo) return Found::kNo;
    QNT_RETURN_IF_ERROR(DecodeCertificate());
    if (req_.withKey) {
        QNT_ASSIGN_OR_RETURN(const Found key, ReadKey(pass));
        if (key == Found::kNo) return Found::kNo;
    }
    QNT_RETURN_IF_ERROR(Prepare(pass));
    return Found::kYes;
}

// RunPasses runs the encryption pass (unless |start| leaves it out) and
// the signing pass. Only the encryption pass can find nothing; the
// signing pass then runs alone.
Status Installer::RunPasses(Pass start) {
    if (start == Pass::kEncryption) {
        QNT_ASSIGN_OR_RETURN(const Found found, RunPass(Pass::kEncryption));
        if (found == Found::kNo) skip_ = Skip::kNoEncryption;
    }
    return RunPass(Pass::kSigning).status();
}

Status Installer::Run(std::int32_t *certId, std::string *userName) {
    const bool textSource =
        MediumNumber(req_.certMedium) == 1 || (req_.withKey && KeyIsText());
    if (textSource) skip_ = Skip::kNoEncryption;
    const Status passes = RunPasses(textSource ? Pass::kSigning : Pass::kEncryption);
    // A certificate read from an on-card device leaves it selected.
    ReturnToSoftware();
    QNT_RETURN_IF_ERROR(passes);
    QNT_RETURN_IF_ERROR(RunWriteTransaction([this](SQLHDBC dbc) { return StoreRows(dbc); }));
    *certId = signingId_ + kCertIdOffset;
    *userName = userName_;
    return Status::Ok();
}

}  // namespace

Status InstallUserCertificate(InstallRequest request, int *certId, char *userName) {
    *certId = 0;
    Installer installer(std::move(request));
    std::int32_t id = 0;
    std::string name;
    QNT_RETURN_IF_ERROR(installer.Run(&id, &name));
    *certId = id;
    // The caller's buffer holds QNT_NAME_SIZE bytes.
    std::size_t n = name.size() < QNT_NAME_SIZE - 1 ? name.size() : QNT_NAME_SIZE - 1;
    std::memcpy(userName, name.data(), n);
    userName[n] = '\0';
    return Status::Ok();
}

}  // namespace qnt
