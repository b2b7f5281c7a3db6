// p11_ops.cpp - media files, PIN changes, slot preparation, contexts and
// administration on PKCS#11 tokens.
#include "p11_ops.h"

#include "p11_keys.h"
#include "platform/handle_table.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

namespace qnt::p11 {
namespace {

// Longest password accepted (bytes, without the terminator).
constexpr std::size_t kMaxPassword = 1024;
// The device information file (file 2): 16 bytes, byte 13 0x80 because
// keys made on a token never leave it.
constexpr std::size_t kInfoFileSize = 16;

// The numbers are the file argument of the media calls and the <n> in FileLabel. ValidFile accepts
// the contiguous range kCertFile..kChainFile, so 0 to 3.
enum DeviceFile : int { kCertFile = 0, kKeyFile = 1, kInfoFile = 2, kChainFile = 3 };

// A null pointer gives nullopt. The returned view points into the caller's memory and is valid
// only while that memory is. An empty string is accepted here; the calls that need a PIN reject it
// themselves.
std::optional<std::string_view> PasswordArg(const char *password) {
    if (password == nullptr) return std::nullopt;
    // strnlen reads at most kMaxPassword + 1 bytes, so the scan stops even on an unterminated
    // input. For example, 1025 non-zero bytes give n = 1025 > 1024, which gives nullopt.
    const std::size_t n = strnlen(password, kMaxPassword + 1);
    if (n > kMaxPassword) return std::nullopt;
    return std::string_view(password, n);
}

bool ValidFile(std::int32_t file) { return file >= kCertFile && file <= kChainFile; }
bool IsPublicFile(std::int32_t file) { return file == kCertFile || file == kChainFile; }

// IsPublicPassword: the public-file password opens files 0 and 3 without
// a login.
bool IsPublicPassword(std::string_view pw) {
    // Sizes are compared first, so CRYPTO_memcmp never reads past either buffer. CRYPTO_memcmp
    // takes the same time wherever the bytes differ. An empty public password is refused outright,
    // so it can never let a read or write skip the login.
    const std::string pub = PublicFilePassword();
    return !pub.empty() && pub.size() == pw.size() && CRYPTO_memcmp(pub.data(), pw.data(), pw.size()) == 0;
}

// This is used after a call went through Check, which sets t.lost. A vanished token reports
// NO_DEVICE; any other failure reports IO.
int Failure(const Token &t) { return t.lost ? QNT_DEVICE_E_NO_DEVICE : QNT_DEVICE_E_IO; }

// The layout is: bytes 0-3 "QNTD", byte 4 = 1, byte 5 the low 8 bits of slot, bytes 6-7 port high
// byte first, bytes 8-9 reader the same way, byte 10 the oncard flag, and the flags byte the
// export-forbidden value. All other bytes are zero. For example, port 0x0203 gives info[6] = 0x02
// and info[7] = 0x03.
std::string InfoFileBytes(DeviceId id, std::uint32_t slot, bool oncard) {
    std::string info(kInfoFileSize, '\0');
    std::memcpy(&info[0], "QNTD", 4);
    info[4] = 1;
    info[5] = static_cast<char>(slot);
    info[6] = static_cast<char>(id.port >> 8);
    info[7] = static_cast<char>(id.port & 0xFF);
    info[8] = static_cast<char>(id.reader >> 8);
    info[9] = static_cast<char>(id.reader & 0xFF);
    info[10] = oncard ? 1 : 0;
    info[QNT_DEVICE_INFO_FLAGS_OFFSET] = static_cast<char>(QNT_DEVICE_INFO_EXPORT_FORBIDDEN);
    return info;
}

const unsigned char *Bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// EnsureInfoFile writes file 2 of |slot| when the token has none.
int EnsureInfoFile(Token &t, Session &s, DeviceId id, std::uint32_t slot) {
    CK_RV rv = CKR_OK;
    // An existing file 2 is left untouched and counts as success. An empty result is ambiguous, so
    // the next line tells a failed search from a missing file.
    if (!FindObjects(t, s, CKO_DATA, FileLabel(slot, kInfoFile), &rv).empty()) return 0;
    if (rv != CKR_OK) return Failure(t);
    const std::string info = InfoFileBytes(id, slot, true);
    // The file is written as a private data object, so the session must already be logged in. It
    // is always marked oncard here.
    return PutData(t, s, FileLabel(slot, kInfoFile), true, Bytes(info), info.size());
}

// DestroyLabelled destroys every object of |cls| labelled |label|.
int DestroyLabelled(Token &t, Session &s, CK_OBJECT_CLASS cls, const std::string &label) {
    CK_RV rv = CKR_OK;
    // DestroyAll runs only when the search succeeded. Finding nothing keeps rv at CKR_OK, so
    // removing absent objects returns 0.
    const auto objs = FindObjects(t, s, cls, label, &rv);
    if (rv == CKR_OK) rv = DestroyAll(t, s, objs);
    return rv == CKR_OK ? 0 : Failure(t);
}

int RemoveKeyPair(Token &t, Session &s, std::uint32_t slot) {
    // The private key goes first. The public key is removed only when that succeeded, so the first
    // failure stops the pair's removal.
    int rc = DestroyLabelled(t, s, CKO_PRIVATE_KEY, KeyLabel(slot));
    return rc != 0 ? rc : DestroyLabelled(t, s, CKO_PUBLIC_KEY, KeyLabel(slot));
}

// The context table (platform/handle_table.h).
HandleTable<Context> &Contexts() {
    // This function-local static is built once, on first use; C++ makes that initialisation
    // thread-safe. OpenContext, CloseContext and GetContext all share this one table.
    static HandleTable<Context> table;
    return table;
}

std::string Hex(unsigned long value) {
    char buf[32];
    // 32 bytes hold "0x" plus the hex digits of any unsigned long, so the text is never cut.
    std::snprintf(buf, sizeof buf, "0x%lx", value);
    return buf;
}

// TokenLines describes the token in |slot| of |lib|.
std::string TokenLines(Library &lib, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    // A failed token query gives an empty text. ListTokens then skips the slot, and DescribeDevice
    // adds no token lines.
    if (lib.fn()->C_GetTokenInfo(slot, &info) != CKR_OK) return "";
    std::string out;
    out += "module=" + lib.spec() + "\n";
    out += "slot=" + std::to_string(slot) + "\n";
    // PKCS#11 text fields are fixed-size and blank-padded; Trimmed drops the padding before
    // printing.
    out += "label=" + Trimmed(info.label, sizeof info.label) + "\n";
    out += "serial=" + Trimmed(info.serialNumber, sizeof info.serialNumber) + "\n";
    out += "manufacturer=" + Trimmed(info.manufacturerID, sizeof info.manufacturerID) + "\n";
    out += "model=" + Trimmed(info.model, sizeof info.model) + "\n";
    out += "flags=" + Hex(info.flags) + "\n";
    return out;
}

// ObjectSize is the CKA_VALUE length of the first object found, or -1.
long ObjectSize(Token &t, Session &s, CK_OBJECT_CLASS cls, const std::string &label) {
    CK_RV rv = CKR_OK;
    const auto objs = FindObjects(t, s, cls, label, &rv);
    // A failed search and a missing object both give -1. DescribeDevice prints only sizes of 0 or
    // more.
    if (rv != CKR_OK || objs.empty()) return -1;
    // With pValue null, C_GetAttributeValue reports only the length, so no buffer is needed to
    // learn the size.
    CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
    if (t.fn()->C_GetAttributeValue(s.handle(), objs.front(), &a, 1) != CKR_OK) return -1;
    return static_cast<long>(a.ulValueLen);
}

}  // namespace

// Key slots are numbered from 1. Slot 0 and anything above QNT_DEVICE_SLOT_MAX are refused.
bool ValidSlot(std::uint32_t slot) { return slot >= 1 && slot <= QNT_DEVICE_SLOT_MAX; }

// One byte is kept for the terminator. For example, "abcdef" with size 4 writes "abc" plus the
// terminator and returns QNT_DEVICE_E_BUFFER; with size 7 it copies all of it and returns 0.
int CopyText(const std::string &text, char *out, std::uint32_t size) {
    if (out == nullptr || size == 0) return QNT_DEVICE_E_ARGUMENT;
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n < text.size() ? QNT_DEVICE_E_BUFFER : 0;
}

int MediaReadFile(DeviceId id, std::uint32_t slot, const char *password, std::int32_t file,
                  std::uint32_t *length, unsigned char *buffer) {
    // The length is cleared before any check, so every failure, including a bad argument, reports
    // 0 bytes.
    if (length != nullptr) *length = 0;
    auto pw = PasswordArg(password);
    if (!pw || length == nullptr || buffer == nullptr || !ValidSlot(slot) || !ValidFile(file))
        return QNT_DEVICE_E_ARGUMENT;
    // The login is skipped only for file 0 or 3 together with the public-file password. Any other
    // password is used as the user PIN, including for public files.
    const bool login = !(IsPublicFile(file) && IsPublicPassword(*pw));
    return WithToken(id, [&](Token &t) {
        Session s(t.fn(), t.slot);
        // This is a read-only session, since reading changes nothing on the token.
        int rc = OpenSession(t, &s, false, login, *pw);
        if (rc != 0) return rc;
        CK_RV rv = CKR_OK;
        const auto objs = FindObjects(t, s, CKO_DATA, FileLabel(slot, file), &rv);
        if (rv != CKR_OK) return Failure(t);
        // A missing data object gives QNT_DEVICE_E_NO_FILE. When several objects match, the first
        // one found is read.
        if (objs.empty()) return QNT_DEVICE_E_NO_FILE;
        SecretBytes data;
        // ReadValue refuses values above QNT_DEVICE_FILE_MAX before anything is copied. That is
        // why a caller buffer of QNT_DEVICE_FILE_MAX bytes is enough.
        rc = ReadValue(t, s, objs.front(), QNT_DEVICE_FILE_MAX, &data);
        if (rc != 0) return rc;
        if (!data.empty()) std::memcpy(buffer, data.data(), data.size());  // at most QNT_DEVICE_FILE_MAX
        *length = static_cast<std::uint32_t>(data.size());
        return 0;
    });
}

int MediaWriteFile(DeviceId id, std::uint32_t slot, const char *password, std::int32_t file,
                   std::uint32_t length, const unsigned char *buffer) {
    auto pw = PasswordArg(password);
    // A null buffer is allowed only with length 0. An empty write then stores an empty file.
    if (!pw || (buffer == nullptr && length > 0) || !ValidSlot(slot) || !ValidFile(file))
        return QNT_DEVICE_E_ARGUMENT;
    if (length > QNT_DEVICE_FILE_MAX) return QNT_DEVICE_E_TOO_LARGE;
    const bool login = !(IsPublicFile(file) && IsPublicPassword(*pw));
    static const unsigned char kEmpty = 0;
    // CKA_VALUE always gets a non-null address, even for a zero-length value.
    const unsigned char *data = buffer != nullptr ? buffer : &kEmpty;
    return WithToken(id, [&](Token &t) {
        Session s(t.fn(), t.slot);
        // The session must be read/write because PutData creates the new object and destroys the
        // old one.
        int rc = OpenSession(t, &s, true, login, *pw);
        // Files 1 and 2 are stored private and files 0 and 3 public. PutData makes the new object
        // before removing the old, so a failed create keeps the previous file.
        if (rc == 0) rc = PutData(t, s, FileLabel(slot, file), !IsPublicFile(file), data, length);
        // File 0 is mirrored as a certificate object. If that step fails, the data file has
        // already been replaced.
        if (rc == 0 && file == kCertFile) rc = PutCertificate(t, s, slot, data, length);
        return rc;
    });
}

int ChangePin(DeviceId id, std::uint32_t slot, const char *oldPassword, const char *newPassword) {
    auto oldPw = PasswordArg(oldPassword);
    auto newPw = PasswordArg(newPassword);
    // Only the new PIN must be non-empty. The slot is checked but otherwise unused, because
    // C_SetPIN changes the one PIN shared by every slot.
    if (!oldPw || !newPw || newPw->empty() || !ValidSlot(slot)) return QNT_DEVICE_E_ARGUMENT;
    return WithToken(id, [&](Token &t) {
        Session s(t.fn(), t.slot);
        // The session is opened read/write and without a login, since C_SetPIN is first tried in a
        // public session.
        int rc = OpenSession(t, &s, true, false, "");
        if (rc != 0) return rc;
        // The copies give the writable buffers that the CK_UTF8CHAR_PTR parameters of C_SetPIN
        // take.
        SecretString oldCopy(oldPw->data(), oldPw->size());
        SecretString newCopy(newPw->data(), newPw->size());
        auto setPin = [&] {
            return Check(t, t.fn()->C_SetPIN(s.handle(), reinterpret_cast<CK_UTF8CHAR_PTR>(oldCopy.data()),
                                             static_cast<CK_ULONG>(oldCopy.size()),
                                             reinterpret_cast<CK_UTF8CHAR_PTR>(newCopy.data()),
                                             static_cast<CK_ULONG>(newCopy.size())));
        };
        // A public read/write session changes the user PIN; tokens that
        // want the user logged in for it get a login with the old PIN.
        CK_RV rv = setPin();
        // The call is retried once, after logging in with the old PIN. A wrong old PIN then ends
        // in LoginResult's password error.
        if (rv == CKR_USER_NOT_LOGGED_IN) {
            rc = LoginResult(t, s.Login(*oldPw));
            if (rc != 0) return rc;
            rv = setPin();
        }
        if (rv == CKR_OK) return 0;
        // The lost state is checked first, because Check inside setPin may have marked the token
        // gone.
        if (t.lost) return QNT_DEVICE_E_NO_DEVICE;
        // A locked PIN is also reported as a password error.
        if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) return QNT_DEVICE_E_PASSWORD;
        if (rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_INVALID) return QNT_DEVICE_E_ARGUMENT;
        return QNT_DEVICE_E_IO;
    });
}

int PrepareSlot(DeviceId id, std::uint32_t slot, const char *password) {
    auto pw = PasswordArg(password);
    if (!pw || pw->empty() || !ValidSlot(slot)) return QNT_DEVICE_E_ARGUMENT;
    return WithToken(id, [&](Token &t) {
        Session s(t.fn(), t.slot);
        // A read/write session with a login is needed, so a wrong PIN stops the call before
        // anything is destroyed.
        int rc = OpenSession(t, &s, true, true, *pw);
        // The key pair goes first. The info file is then made only when it is missing, so an
        // existing file 2 is kept.
        if (rc == 0) rc = RemoveKeyPair(t, s, slot);
        if (rc == 0) rc = EnsureInfoFile(t, s, id, slot);
        return rc;
    });
}

int OpenContext(DeviceId id, std::uint32_t slot, const char *password, std::uint32_t *handle) {
    if (handle != nullptr) *handle = 0;
    auto pw = PasswordArg(password);
    if (!pw || handle == nullptr || !ValidSlot(slot)) return QNT_DEVICE_E_ARGUMENT;
    // The session only proves the PIN works. It closes when s leaves the lambda, and later calls
    // that use the context open their own sessions.
    int rc = WithToken(id, [&](Token &t) {
        Session s(t.fn(), t.slot);
        return OpenSession(t, &s, false, true, *pw);
    });
    // A handle is issued only after the PIN was accepted; on failure *handle stays 0.
    if (rc == 0) *handle = Contexts().Add(Context{id, slot, SecretString(pw->data(), pw->size())});
    return rc;
}

int CloseContext(std::uint32_t *handle) {
    if (handle == nullptr) return QNT_DEVICE_E_ARGUMENT;
    // A zero handle counts as already closed, so closing twice returns success.
    if (*handle == 0) return 0;
    // *handle is cleared even when the table did not know it, so the caller never keeps a stale
    // value.
    const bool known = Contexts().Remove(*handle);
    *handle = 0;
    return known ? 0 : QNT_DEVICE_E_HANDLE;
}

bool GetContext(std::uint32_t handle, Context *out) { return Contexts().Get(handle, out); }

int CreateDevice(DeviceId id, const char *password, int oncard) {
    auto pw = PasswordArg(password);
    // Creating a device needs a real PIN, because it logs in to clear private objects.
    if (!pw || pw->empty()) return QNT_DEVICE_E_ARGUMENT;
    return WithToken(id, [&](Token &t) {
        Session s(t.fn(), t.slot);
        int rc = OpenSession(t, &s, true, true, *pw);
        if (rc != 0) return rc;
        CK_RV rv = CKR_OK;
        // When the marker already exists, nothing on the token is changed.
        if (!FindObjects(t, s, CKO_DATA, kDeviceLabel, &rv).empty()) return QNT_DEVICE_E_EXISTS;
        if (rv != CKR_OK) return Failure(t);
        // A removal without the PIN leaves the private objects behind.
        for (std::uint32_t slot = 1; rc == 0 && slot <= QNT_DEVICE_SLOT_MAX; ++slot) {
            // Every slot loses its key pair and its private files 1 and 2. Public files 0 and 3
            // stay. The loop ends at the first failure.
            rc = RemoveKeyPair(t, s, slot);
            for (int file = kKeyFile; rc == 0 && file <= kInfoFile; ++file)
                rc = DestroyLabelled(t, s, CKO_DATA, FileLabel(slot, file));
        }
        // Info files are made here for slots 1 and 2 only.
        for (std::uint32_t slot = 1; rc == 0 && slot <= 2; ++slot) rc = EnsureInfoFile(t, s, id, slot);
        // Any non-zero oncard is written as "1".
        const std::string marker = std::string("oncard=") + (oncard ? "1" : "0");
        // The public marker is written last. If an earlier step fails, no marker exists and
        // CreateDevice can run again.
        if (rc == 0) rc = PutData(t, s, kDeviceLabel, false, Bytes(marker), marker.size());
        return rc;
    });
}

int DescribeDevice(DeviceId id, char *text, std::uint32_t size) {
    if (text == nullptr || size == 0) return QNT_DEVICE_E_ARGUMENT;
    // The text is emptied first, so any failure leaves an empty string.
    text[0] = '\0';
    std::string out;
    int rc = WithToken(id, [&](Token &t) {
        Session s(t.fn(), t.slot);
        // There is no login, so objects the token keeps private are not found. Only the public
        // objects and the public key show up.
        int r = OpenSession(t, &s, false, false, "");
        if (r != 0) return r;
        out = "reader=" + std::to_string(id.reader) + "\nport=" + std::to_string(id.port) + "\n";
        out += TokenLines(*t.lib, t.slot);
        CK_RV rv = CKR_OK;
        const auto marker = FindObjects(t, s, CKO_DATA, kDeviceLabel, &rv);
        // A failed marker search gives an empty list and so prints created=0.
        out += std::string("created=") + (marker.empty() ? "0" : "1") + "\n";
        SecretBytes value;
        // The marker value is read with a 16-byte limit. A longer value makes ReadValue fail, and
        // its line is left out.
        if (!marker.empty() && ReadValue(t, s, marker.front(), kInfoFileSize, &value) == 0)
            out += std::string(value.begin(), value.end()) + "\n";  // oncard=<0|1>
        // Each slot gets one line. Each part starts with a space, and substr(1) drops the first
        // one. For example, a slot 2 with only a 100-byte file 3 prints "slot2=file3:100". Slots
        // with nothing are left out.
        for (std::uint32_t slot = 1; slot <= QNT_DEVICE_SLOT_MAX; ++slot) {
            std::string line;
            for (int file : {kCertFile, kChainFile}) {
                const long n = ObjectSize(t, s, CKO_DATA, FileLabel(slot, file));
                if (n >= 0) line += " file" + std::to_string(file) + ":" + std::to_string(n);
            }
            const auto keys = FindObjects(t, s, CKO_PUBLIC_KEY, KeyLabel(slot), &rv);
            if (!keys.empty()) line += " keypair:" + KeyKindName(t, s, keys.front());
            if (!line.empty()) out += "slot" + std::to_string(slot) + "=" + line.substr(1) + "\n";
        }
        // Failed lookups inside the loop are ignored; only a vanished token fails the call.
        return t.lost ? QNT_DEVICE_E_NO_DEVICE : 0;
    });
    // On failure, text stays the empty string set above.
    return rc != 0 ? rc : CopyText(out, text, size);
}

int RemoveDevice(DeviceId id) {
    return WithToken(id, [&](Token &t) {
        Session s(t.fn(), t.slot);
        // This is read/write without a login, since only public objects are removed.
        int rc = OpenSession(t, &s, true, false, "");
        if (rc != 0) return rc;
        CK_RV rv = CKR_OK;
        // With no marker, a successful search means the token was never prepared. A failed search
        // is reported as IO or NO_DEVICE.
        if (FindObjects(t, s, CKO_DATA, kDeviceLabel, &rv).empty())
            return rv == CKR_OK ? QNT_DEVICE_E_NO_DEVICE : Failure(t);
        // Without the PIN only the public objects can go; QntDevice_Create
        // clears the private ones it finds.
        for (std::uint32_t slot = 1; rc == 0 && slot <= QNT_DEVICE_SLOT_MAX; ++slot) {
            // Files 0 and 3, the certificate object and the public key go for each slot. The
            // marker is removed last, so a failure midway leaves it in place and the call can be
            // repeated.
            rc = DestroyLabelled(t, s, CKO_DATA, FileLabel(slot, kCertFile));
            if (rc == 0) rc = DestroyLabelled(t, s, CKO_DATA, FileLabel(slot, kChainFile));
            if (rc == 0) rc = DestroyLabelled(t, s, CKO_CERTIFICATE, CertificateLabel(slot));
            if (rc == 0) rc = DestroyLabelled(t, s, CKO_PUBLIC_KEY, KeyLabel(slot));
        }
        return rc == 0 ? DestroyLabelled(t, s, CKO_DATA, kDeviceLabel) : rc;
    });
}

int ListTokens(char *text, std::uint32_t size) {
    if (text == nullptr || size == 0) return QNT_DEVICE_E_ARGUMENT;
    // The environment module is used only when no section is configured and the variable is
    // non-empty.
    std::vector<TokenChoice> sections = P11Sections();
    const char *env = std::getenv("QNT_P11_MODULE");
    if (sections.empty() && env != nullptr && *env != '\0') {
        TokenChoice c;
        c.module = env;
        sections.push_back(c);
    }
    std::string out;
    std::set<std::string> listed;
    for (const TokenChoice &section : sections) {
        // insert returns false for a module already seen, so a module named by several sections is
        // listed once.
        if (!listed.insert(section.module).second) continue;
        auto lib = Library::Get(section.module);
        if (!lib) {
            // A module that cannot load is reported inside the text, not as a result code.
            out += "module=" + section.module + "\nerror=cannot load\n\n";
            continue;
        }
        // A default TokenChoice has no label or serial, so every initialised token of the module
        // is listed.
        TokenChoice all;
        CK_RV rv = CKR_OK;
        std::vector<CK_SLOT_ID> slots = MatchingSlots(*lib, all, &rv);
        // A module that reports it is not initialised is initialised again, and the slots are
        // asked for once more.
        if (rv == CKR_CRYPTOKI_NOT_INITIALIZED && lib->Reinitialize()) slots = MatchingSlots(*lib, all, &rv);
        for (CK_SLOT_ID slot : slots) {
            const std::string lines = TokenLines(*lib, slot);
            if (!lines.empty()) out += lines + "\n";
        }
    }
    return CopyText(out, text, size);
}

}  // namespace qnt::p11
