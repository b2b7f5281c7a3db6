// request.cpp - the pending key of a request (contracts in request.h).
//
// Every path here reads the row once, acts on a copy in self-wiping
// memory, and removes the row only after what it asked for was done, so
// a wrong password or a file that cannot be written leaves the pending
// key where it was.
#include "keys/request.h"

#include <cstdlib>
#include <cstring>

#include "frame/engine.h"
#include "frame/session.h"
#include "keys/devices.h"
#include "keys/protect.h"
#include "platform/file.h"
#include "platform/home.h"
#include "platform/ini.h"
#include "platform/secure.h"
#include "qnt.h"
#include "store/tempkeys.h"

namespace qnt {
namespace {

constexpr char kPendingKeyFileKey[] = "PendingKeyFile";
constexpr char kDefaultPendingKeyFile[] = "UserKey.key";
// Saved and exported key files are the user's alone.
constexpr mode_t kKeyFileMode = 0600;

// Commands of ExportPendingKey: the serial follows the prefix.
constexpr std::size_t kCommandMax = 24;
enum class Command { kWrite, kQuery, kLoad };
struct CommandPrefix {
    const char *prefix;
    Command command;
};
constexpr CommandPrefix kCommands[] = {
    {"PKCS10", Command::kWrite},
    {"QYPKCS", Command::kQuery},
    {"LOADPKCS", Command::kLoad},
};

// A row holding more than this is a key (shorter ones are device notes).
constexpr std::size_t kNoteMax = 8;
// A query counts a row holding more than this as a software key.
constexpr std::size_t kQueryKeyMin = 16;

inline constexpr Status kStatusSaveFailed = Status::Code(-1);
inline constexpr Status kStatusNoSoftwareKey = Status::Code(1);

// DecodeKeyText turns a filed text into the protected key bytes.
Status DecodeKeyText(const SecretString &text, SecretBytes *bytes) {
    bytes->assign(kPlainKeyCapacity, 0);
    std::uint32_t length = 0;
    QNT_RETURN_IF_ERROR(PemDecode(text.data(), static_cast<std::uint32_t>(text.size()),
                                  bytes->data(), kPlainKeyCapacity, &length));
    bytes->resize(length);
    return Status::Ok();
}

bool WriteKeyFile(const std::string &path, const SecretBytes &bytes) {
    return WriteFileAtomic(path,
                           std::string_view(reinterpret_cast<const char *>(bytes.data()),
                                            bytes.size()),
                           kKeyFileMode);
}

// ParseCommand finds the action and the serial of |command|.
Status ParseCommand(const char *command, Command *action, std::string_view *serial) {
    const std::size_t length = std::strlen(command);
    if (length >= kCommandMax) return kStatusParam;
    for (const CommandPrefix &c : kCommands) {
        const std::size_t n = std::strlen(c.prefix);
        if (length >= n && std::strncmp(command, c.prefix, n) == 0) {
            *action = c.command;
            *serial = std::string_view(command + n, length - n);
            return Status::Ok();
        }
    }
    return Status::Code(QNT_E_NOT_IMPLEMENTED);
}

// NotedDevice reads the device number of a device note: a number alone
// is the device number; "<StoreMedium code in hexadecimal> <port>" names
// the device of the code. Anything else (a key text) reads as no device.
long NotedDevice(const SecretString &text) {
    if (text.find(' ') == SecretString::npos) return std::strtol(text.c_str(), nullptr, 10);
    const unsigned long code = std::strtoul(text.c_str(), nullptr, 16);
    return static_cast<long>(MediumDevice(static_cast<std::uint32_t>(code)));
}

// CheckDeviceNote: the row must be the note of device |device| (its low
// byte).
Status CheckDeviceNote(const SecretString &text, std::uint16_t device) {
    return NotedDevice(text) == (device & 0xFF) ? Status::Ok() : Status::Code(QNT_E_KEY_PARAMS);
}

// LoadPendingKey opens the protected key into the loaded private key.
Status LoadPendingKey(const SecretBytes &sealed, const char *password) {
    SecretString cut(password);
    SecretBytes plain(kPlainKeyCapacity, 0);
    std::uint32_t length = 0;
    Status opened = OpenKey(sealed.data(), static_cast<std::uint32_t>(sealed.size()), cut.data(),
                            KeyTest::kLoader, plain.data(), kPlainKeyCapacity, &length);
    if (opened.code() == QNT_E_LIBRARY_LOAD) return opened;
    if (!opened.ok()) return Status::Code(QNT_E_BAD_KEY);
    return SetLoadedPrivateKey(plain.data(), length) ? Status::Ok()
                                                     : Status::Code(QNT_E_BAD_KEY);
}

// WritePendingKey checks |password| on the protected key and writes it.
Status WritePendingKey(const SecretBytes &sealed, const char *password, const char *path) {
    SecretString cut(password);
    QNT_RETURN_IF_ERROR(
        CheckKeyPassword(sealed.data(), static_cast<std::uint32_t>(sealed.size()), cut.data()));
    return WriteKeyFile(path, sealed) ? Status::Ok() : Status::Code(QNT_E_CERT_FILE_IO);
}

// ActOnKey does what |action| asks with a row that holds a key or a note.
Status ActOnKey(Command action, const PendingKey &row, std::uint16_t device, const char *path,
                const char *password) {
    // A device asked about is checked against any row, also a short note.
    if ((device & 0xFF) != 0) return CheckDeviceNote(row.text, device);
    if (row.text.size() <= kNoteMax) return Status::Ok();
    SecretBytes sealed;
    if (!DecodeKeyText(row.text, &sealed).ok()) return Status::Code(QNT_E_FORMAT);
    if (action == Command::kLoad) return LoadPendingKey(sealed, password);
    return WritePendingKey(sealed, password, path);
}

}  // namespace

std::string PendingKeyFilePath() {
    IniDocument doc;
    IniLoad(HomePath(kConfigIniName), &doc);  // unreadable reads as empty: the default
    return doc.Find(kCertMgrSection, kPendingKeyFileKey)
        .value_or(HomePath(kDefaultPendingKeyFile));
}

Status SavePendingKey(std::string_view envSn) {
    PendingKey row;
    QNT_RETURN_IF_ERROR(TempKeyGet(envSn, &row));
    SecretBytes sealed;
    if (!DecodeKeyText(row.text, &sealed).ok()) return kStatusSaveFailed;
    if (!WriteKeyFile(PendingKeyFilePath(), sealed)) return kStatusSaveFailed;
    return TempKeyDelete(row.id);
}

Status StorePendingKey(std::string_view envSn, std::string_view text) {
    return TempKeyPut(envSn, text);
}

Status ExportPendingKey(const char *command, std::uint16_t device, const char *path,
                        const char *password) {
    if (command == nullptr) return kStatusParam;
    Command action = Command::kQuery;
    std::string_view serial;
    QNT_RETURN_IF_ERROR(ParseCommand(command, &action, &serial));
    if (action != Command::kQuery && (path == nullptr || password == nullptr))
        return kStatusParam;
    PendingKey row;
    QNT_RETURN_IF_ERROR(TempKeyGet(serial, &row));
    if (action == Command::kQuery)
        return row.text.size() > kQueryKeyMin ? Status::Ok() : kStatusNoSoftwareKey;
    QNT_RETURN_IF_ERROR(ActOnKey(action, row, device, path, password));
    if (action == Command::kLoad && row.text.size() > kNoteMax && (device & 0xFF) == 0)
        return Status::Ok();  // a loaded key stays pending
    return TempKeyDelete(row.id);
}

}  // namespace qnt
