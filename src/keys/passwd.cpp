// passwd.cpp - changing the password of a user's private key on every
// copy its key row names (contracts in passwd.h).
//
// The steps of a change:
//   1. read the certificate row and its key row (bound values only);
//   2. when the row holds a key text, open it with the old password and
//      protect it under the new one, in memory;
//   3. change the key file (read whole, re-protected, replaced by a new
//      file renamed over it, so a crash never leaves half a key) or the
//      device (certificate check, then either the on-card password alone,
//      or the key file on the device re-protected, written back and the
//      device password changed);
//   4. store the new key text.
// Every plain key, password copy and re-protected key lives in self-wiping
// memory; the engine is returned to software operation after each key is
// opened, and after a device was selected.
#include "keys/passwd.h"

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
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

// A Pem text of at most this many characters is not a key.
constexpr std::size_t kPemKeyThreshold = 8;
// Largest protected key a key text decodes to.
constexpr std::uint32_t kProtectedKeyMax = 3 * (QNT_KEY_PEM_SIZE / 4);
// Key files are read whole up to the size of a device key file; a larger
// file is refused, never read cut.
constexpr std::size_t kKeyFileMax = QNT_DEVICE_FILE_MAX;
// StorePath is read whole up to this length; a longer one is refused
// rather than cut, since a cut path could name another file.
constexpr std::size_t kStorePathMax = 4096;
// The key text is read with room to spare: one longer than the 2047
// characters callers can read back is refused (QNT_E_FORMAT) rather than
// re-protected cut.
constexpr std::size_t kKeyTextProbe = 4096;
constexpr mode_t kNewKeyFileMode = 0600;

const Status kNotFound = Status::Code(QNT_E_CERT_NOT_FOUND);
const Status kBadKey = Status::Code(QNT_E_BAD_KEY);
const Status kFileError = Status::Code(QNT_E_CERT_FILE_IO);

// KeyCopies is what the rows say about a key: the certificate text of the
// row, the key row's number, its medium and path, and its key text.
struct KeyCopies {
    std::string certPem;
    std::int32_t skid = 0;
    std::uint32_t storeMedium = 0;
    std::string storePath;
    bool storePathTooLong = false;
    SecretString keyText;
    bool keyTextTooLong = false;
};

// Passwords holds both passwords twice: as the caller gave them (for a
// device) and cut to 8 characters (for the key protection).
class Passwords {
  public:
    Passwords(char *oldPassword, char *newPassword)
        : oldGiven_(oldPassword), newGiven_(newPassword) {
        CutPassword(oldPassword);
        CutPassword(newPassword);
        oldKey_ = oldPassword;
        newKey_ = newPassword;
    }
    const char *oldGiven() const { return oldGiven_.c_str(); }
    const char *newGiven() const { return newGiven_.c_str(); }
    std::size_t newGivenLength() const { return newGiven_.size(); }
    char *oldKey() { return oldKey_.data(); }
    char *newKey() { return newKey_.data(); }

  private:
    SecretString oldGiven_, newGiven_, oldKey_, newKey_;
};

// SoftwareOnExit returns the engine to software operation when the scope
// ends, on every path.
class SoftwareOnExit {
  public:
    SoftwareOnExit() = default;
    ~SoftwareOnExit() { ReturnToSoftware(); }
    SoftwareOnExit(const SoftwareOnExit &) = delete;
    SoftwareOnExit &operator=(const SoftwareOnExit &) = delete;
};

// ---- the rows ---------------------------------------------------------------------

// ReadKeyRow reads SKTbl row |copies->skid| on |dbc|.
Status ReadKeyRow(SQLHDBC dbc, KeyCopies *copies) {
    if (copies->skid <= 0) return kNotFound;
    Statement stmt(dbc);
    return stmt.ReadOneRow(
        "select Pem,StoreMedium,StorePath from SKTbl where SKID=?", {SqlValue::Int(copies->skid)},
        [copies](Statement &s) {
            copies->keyText = s.ReadSecret(1, kKeyTextProbe);
            copies->keyTextTooLong = copies->keyText.size() > QNT_KEY_PEM_SIZE - 1;
            copies->storeMedium = static_cast<std::uint32_t>(s.ReadInt(2));
            copies->storePath = s.ReadString(3, kStorePathMax);
            copies->storePathTooLong = copies->storePath.size() >= kStorePathMax;
        },
        kNotFound, kStatusDatabase);
}

// ReadCopies runs |certSql| (certificate text and SKID of one CertTbl row,
// found by the bound |key|), then reads that row's key row.
Status ReadCopies(const char *certSql, SqlValue key, KeyCopies *copies) {
    Connection conn;
    QNT_RETURN_IF_ERROR(conn.Connect().OrElse(QNT_E_DATABASE));
    {
        Statement stmt(conn.dbc());
        QNT_RETURN_IF_ERROR(stmt.ReadOneRow(
            certSql, {std::move(key)},
            [copies](Statement &s) {
                copies->certPem = s.ReadString(1, QNT_CERT_PEM_SIZE - 1);
                copies->skid = s.ReadInt(2);
            },
            kNotFound, kStatusDatabase));
    }
    return ReadKeyRow(conn.dbc(), copies);
}

// StoreKeyText writes the new key text into key row |skid|.
Status StoreKeyText(std::int32_t skid, const SecretString &text) {
    return ExecOnNewConnection("update SKTbl set Pem=? where SKID=?",
                               {SqlValue::Text(text), SqlValue::Int(skid)});
}

// ---- re-protecting a key -------------------------------------------------------

// Reprotect opens |protectedKey| with the old password (the key check:
// what opens must parse as a private key of any supported kind) and
// protects the plain key under the new one into |*renewed|: QNT_E_BAD_KEY
// when the old password does not open it, QNT_E_FORMAT when it is larger
// than kPlainKeyCapacity, QNT_E_ENGINE, QNT_E_LIBRARY_LOAD.
Status Reprotect(const unsigned char *protectedKey, std::size_t length, Passwords *pw,
                 SecretBytes *renewed) {
    SoftwareOnExit software;
    SecretBytes plain(kPlainKeyCapacity);
    std::uint32_t plainLength = 0;
    QNT_RETURN_IF_ERROR(OpenKey(protectedKey, static_cast<std::uint32_t>(length), pw->oldKey(),
                                KeyTest::kStrong, plain.data(), kPlainKeyCapacity, &plainLength));
    renewed->assign(plainLength + QNT_ENGINE_CIPHER_OVERHEAD, 0);
    std::uint32_t renewedLength = 0;
    QNT_RETURN_IF_ERROR(Protect(plain.data(), plainLength, pw->newKey(), renewed->data(),
                                static_cast<std::uint32_t>(renewed->size()), &renewedLength));
    renewed->resize(renewedLength);
    return Status::Ok();
}

// RenewKeyText re-protects the key held as one-line base64 in |text|.
Status RenewKeyText(const SecretString &text, Passwords *pw, SecretString *renewed) {
    SecretBytes protectedKey(kProtectedKeyMax);
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(PemDecode(text.data(), static_cast<std::uint32_t>(text.size()),
                                  protectedKey.data(), kProtectedKeyMax, &length)
                            .OrElse(QNT_E_BAD_KEY));
    SecretBytes renewedKey;
    QNT_RETURN_IF_ERROR(Reprotect(protectedKey.data(), length, pw, &renewedKey));
    // The protection adds the same bytes whatever the password, so the new
    // text is as long as the old one and fits the column the old one did.
    renewed->assign(QNT_KEY_PEM_SIZE, '\0');
    std::uint32_t textLength = 0;
    QNT_RETURN_IF_ERROR(PemEncode(renewedKey.data(), static_cast<std::uint32_t>(renewedKey.size()),
                                  renewed->data(), QNT_KEY_PEM_SIZE, &textLength)
                            .OrElse(QNT_E_ENGINE));
    renewed->resize(textLength);
    return Status::Ok();
}

// ---- key files -------------------------------------------------------------------

// FileModeOf is the permission bits of |path|, or those of a new key file.
mode_t FileModeOf(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return kNewKeyFileMode;
    return st.st_mode & 07777;
}

// ChangeKeyFile re-protects the key file |path| and replaces it whole.
Status ChangeKeyFile(const std::string &path, Passwords *pw) {
    std::string bytes;
    WipeOnExit<std::string> wipeBytes(&bytes);
    if (path.empty() || ReadWholeFile(path, kKeyFileMax, &bytes) != ReadStatus::kOk)
        return kFileError;
    SecretBytes renewed;
    QNT_RETURN_IF_ERROR(Reprotect(reinterpret_cast<const unsigned char *>(bytes.data()),
                                  bytes.size(), pw, &renewed));
    const std::string_view data(reinterpret_cast<const char *>(renewed.data()), renewed.size());
    return WriteFileAtomic(path, data, FileModeOf(path)) ? Status::Ok() : kFileError;
}

// ---- devices ----------------------------------------------------------------------

// DeviceTarget is the selected device: its port, reader and key slot.
struct DeviceTarget {
    std::uint16_t port = 0;
    std::uint16_t reader = 0;
    std::uint32_t slot = 1;
};

// RequireMediaCalls checks that the library offers the read, write and
// password change of its generation before anything is read, so a change
// never stops half way for want of an entry point.
Status RequireMediaCalls(const DeviceLibrary &lib) {
    using Names = std::array<const char *, 3>;
    static const Names kEx = {"MediaReadEx", "MediaWriteEx", "MediaChangePasswordEx"};
    static const Names kBase = {"MediaRead", "MediaWrite", "MediaChangePassword"};
    const Names &names = lib.generation() == MediaGeneration::kEx ? kEx : kBase;
    for (const char *name : names)
        if (lib.module().RawSymbol(name) == nullptr) return kStatusLibrary;
    return Status::Ok();
}

// CheckDeviceCertificate reads the certificate of the key slot (file 0,
// with the old password) and compares it with the certificate recorded for
// the key: QNT_E_MEDIUM when they differ, the mapped read failure when it
// cannot be read.
Status CheckDeviceCertificate(const DeviceLibrary &lib, const DeviceTarget &dev,
                              const std::string &certPem, const Passwords &pw) {
    std::vector<unsigned char> onDevice;
    QNT_RETURN_IF_ERROR(ReadSelectedDeviceFile(lib, dev.slot, pw.oldGiven(),
                                               kDeviceFileCertificate, DriverRule::kLoading,
                                               &onDevice));
    std::vector<unsigned char> recorded(QNT_CERT_PEM_SIZE, 0);
    std::uint32_t length = 0;
    const bool decoded = PemDecode(certPem.data(), static_cast<std::uint32_t>(certPem.size()),
                                   recorded.data(), QNT_CERT_PEM_SIZE, &length)
                             .ok();
    recorded.resize(decoded ? length : 0);
    if (!decoded || recorded.empty() || recorded != onDevice) return Status::Code(QNT_E_MEDIUM);
    return Status::Ok();
}

// ChangeOnCardPassword changes only the password of a device that computes
// with its own key: the driver's refusal is QNT_E_BAD_KEY, a version error
// QNT_E_DRIVER_VERSION.
Status ChangeOnCardPassword(const DeviceLibrary &lib, const DeviceTarget &dev,
                            const Passwords &pw) {
    const DriverResult changed =
        lib.ChangePassword(dev.port, dev.slot, pw.oldGiven(), pw.newGiven(), dev.reader);
    const Status status = changed.Map(DriverRule::kExact);
    if (status.ok() || !changed.called() || status.code() == QNT_E_DRIVER_VERSION) return status;
    return kBadKey;
}

// WriteDeviceKey writes |key| into file 1 of the slot under the old
// device password.
Status WriteDeviceKey(const DeviceLibrary &lib, const DeviceTarget &dev, const Passwords &pw,
                      const SecretBytes &key) {
    return lib.Write(dev.port, dev.slot, pw.oldGiven(), kDeviceFileKey, key.data(),
                     static_cast<std::uint32_t>(key.size()), dev.reader)
        .Map(DriverRule::kLoading);
}

// RenewDeviceKey re-protects the key file of the slot, writes it back and
// changes the device password. Should the password change fail, the old
// key file is written back, so the device stays as it was: a key under the
// new password behind the old device password would open for neither.
Status RenewDeviceKey(const DeviceLibrary &lib, const DeviceTarget &dev, Passwords *pw) {
    SecretBytes original;
    {
        std::vector<unsigned char> read;
        WipeOnExit<std::vector<unsigned char>> wipeRead(&read);
        QNT_RETURN_IF_ERROR(ReadSelectedDeviceFile(lib, dev.slot, pw->oldGiven(), kDeviceFileKey,
                                                   DriverRule::kLoading, &read));
        original.assign(read.begin(), read.end());
    }
    SecretBytes renewed;
    QNT_RETURN_IF_ERROR(Reprotect(original.data(), original.size(), pw, &renewed));
    QNT_RETURN_IF_ERROR(WriteDeviceKey(lib, dev, *pw, renewed));
    const Status changed =
        lib.ChangePassword(dev.port, dev.slot, pw->oldGiven(), pw->newGiven(), dev.reader)
            .Map(DriverRule::kExact);
    if (!changed.ok()) static_cast<void>(WriteDeviceKey(lib, dev, *pw, original));
    return changed;
}

// ChangeDevice changes the password of the key device of StoreMedium
// |medium| on port |portName|, which must carry certificate |certPem|.
Status ChangeDevice(std::uint32_t medium, const std::string &portName, const std::string &certPem,
                    Passwords *pw) {
    SoftwareOnExit software;  // the selection may bind an on-card device
    char cardLib[16] = {};
    std::uint32_t reader = 0;
    SelectKeyDevice(medium, PortNumberOf(portName.c_str(), PortTable::kLoading), cardLib, nullptr,
                    &reader);
    const DeviceTarget dev{Device().port, static_cast<std::uint16_t>(reader), Device().keySlot};
    const bool onCard = Device().onCardDevice != 0;
    // The loaders keep an on-card password in QNT_CARD_PASSWORD_MAX
    // characters; a longer one would lock the key out.
    if (onCard && pw->newGivenLength() > QNT_CARD_PASSWORD_MAX) return kStatusParam;
    DeviceLibrary lib;
    QNT_RETURN_IF_ERROR(lib.Load(cardLib));
    QNT_RETURN_IF_ERROR(RequireMediaCalls(lib));
    QNT_RETURN_IF_ERROR(CheckDeviceCertificate(lib, dev, certPem, *pw));
    if (onCard) return ChangeOnCardPassword(lib, dev, *pw);
    return RenewDeviceKey(lib, dev, pw);
}

// ---- the change ---------------------------------------------------------------------

enum class Medium { kNone, kFile, kDevice };

// MediumOf tells where the key row keeps a copy besides its key text.
Medium MediumOf(const KeyCopies &copies) {
    const std::uint32_t number = MediumNumber(copies.storeMedium);
    if (number >= 2) return Medium::kDevice;
    if (number == 1) return Medium::kFile;
    const bool named = !copies.storePath.empty() && copies.storePath != "0";
    return named ? Medium::kFile : Medium::kNone;
}

// ChangeMedium changes the key file or device copy.
Status ChangeMedium(Medium medium, const KeyCopies &copies, Passwords *pw) {
    switch (medium) {
        case Medium::kFile:
            if (copies.storePathTooLong) return kFileError;
            return ChangeKeyFile(copies.storePath, pw);
        case Medium::kDevice:
            return ChangeDevice(copies.storeMedium, copies.storePath, copies.certPem, pw);
        case Medium::kNone:
            break;
    }
    return Status::Ok();
}

// ChangeCopies changes every copy of the key that |copies| names.
Status ChangeCopies(const KeyCopies &copies, Passwords *pw) {
    const Medium medium = MediumOf(copies);
    const bool hasText = copies.keyText.size() > kPemKeyThreshold;
    if (medium == Medium::kNone && !hasText) return kBadKey;  // the row holds no key
    if (hasText && copies.keyTextTooLong) return kStatusFormat;
    SecretString renewed;
    if (hasText) QNT_RETURN_IF_ERROR(RenewKeyText(copies.keyText, pw, &renewed));
    QNT_RETURN_IF_ERROR(ChangeMedium(medium, copies, pw));
    if (!hasText) return Status::Ok();
    return StoreKeyText(copies.skid, renewed);
}

}  // namespace

Status ChangePasswordByCertId(int certId, char *oldPassword, char *newPassword) {
    if (oldPassword == nullptr || newPassword == nullptr) return kStatusParam;
    Passwords pw(oldPassword, newPassword);
    KeyCopies copies;
    QNT_RETURN_IF_ERROR(ReadCopies("select PEM, SKID from CertTbl where CertID=?",
                                   SqlValue::Int(certId), &copies));
    return ChangeCopies(copies, &pw);
}

Status ChangePasswordByUniqueId(const char *uniqueId, char *oldPassword, char *newPassword) {
    if (uniqueId == nullptr || oldPassword == nullptr || newPassword == nullptr)
        return kStatusParam;
    Passwords pw(oldPassword, newPassword);
    KeyCopies copies;
    QNT_RETURN_IF_ERROR(ReadCopies("select PEM, SKID from CertTbl where CertType=1 AND UniqueID=?",
                                   SqlValue::Text(uniqueId), &copies));
    return ChangeCopies(copies, &pw);
}

}  // namespace qnt
