// container_registry.cpp - reading, writing and removing the registry value
// of a key container.
//
// Stored form: "f1 f2 f3 f4 f5 " followed by the key bytes, each field
// ended by exactly one blank. Field 4 (the password) is kept as a sealed
// text and the key bytes as the sealed text of the DER, so the value file
// holds neither in the clear. A value written before sealing existed (clear
// field 4, raw DER after the fifth blank) still reads: texts without the
// sealed prefix are taken as they stand.
//
// Parsing is bounded: the fields are cut at the first five blanks of the
// value and never copied into fixed buffers, and the numbers are read with
// an overflow-checked decimal reader.
#include "store/container_registry.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/registry.h"
#include "platform/secure.h"
#include "platform/secret_box.h"

namespace qnt {
namespace {

constexpr const char *kValuePrefix = "VK_";
constexpr std::size_t kMaxValueNameLength = 255;
constexpr int kFieldCount = 5;

// RawValue is a value split into its stored fields; field 4 and the key
// text stay in their stored (normally sealed) form. Both are secrets when
// an older value holds them in the clear.
struct RawValue {
    std::string numbers[3];
    SecretString password;  // field 4
    std::string library;    // field 5
    SecretString keyText;   // everything after the fifth blank
};

// Wipe wipes a secret held in a type an interface fixes, and empties it.
template <typename Buffer>
void Wipe(Buffer *buffer) {
    SecureWipe(buffer->data(), buffer->size() * sizeof(*buffer->data()));
    buffer->clear();
}

// ValueName gives "VK_<container>", or "" when the container name is not
// safe as a value name: empty, too long, holding a path separator ('/' or
// '\'), a blank or a control character. Blanks are refused because other
// texts carry a container name as a blank-ended word.
std::string ValueName(const std::string &container) {
    if (container.empty() || container.size() > kMaxValueNameLength - 3) return std::string();
    for (unsigned char c : container) {
        if (c < 0x20 || c == 0x7F || c == ' ' || c == '/' || c == '\\') return std::string();
    }
    return kValuePrefix + container;
}

// ParseNumber reads a whole decimal text (optional '-', digits) within int.
bool ParseNumber(std::string_view text, int *out) {
    if (text.empty()) return false;
    bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty() || text.size() > 10) return false;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// Split cuts |bytes| at its first five blanks. False when it has fewer.
bool Split(std::string_view bytes, RawValue *raw) {
    std::string_view fields[kFieldCount];
    for (std::string_view &field : fields) {
        std::size_t blank = bytes.find(' ');
        if (blank == std::string_view::npos) return false;
        field = bytes.substr(0, blank);
        bytes.remove_prefix(blank + 1);
    }
    for (int i = 0; i < 3; ++i) raw->numbers[i] = fields[i];
    raw->password.assign(fields[3].data(), fields[3].size());
    raw->library = fields[4];
    raw->keyText.assign(bytes.data(), bytes.size());
    return true;
}

// ReadRaw reads and splits the value of |name|; unreadable covers a value
// not in the stored form (numbers included).
ContainerReadResult ReadRaw(const std::string &name, RawValue *raw) {
    std::size_t size = 0;
    RegStatus status = RegistryGetValue(kCspRegistryKey, name, nullptr, &size);
    if (status == RegStatus::kKeyMissing || status == RegStatus::kValueMissing ||
        status == RegStatus::kBadName) {
        return kContainerValueMissing;
    }
    if (status != RegStatus::kOk) return kContainerValueUnreadable;
    SecretString bytes(size, '\0');
    status = RegistryGetValue(kCspRegistryKey, name, size == 0 ? nullptr : &bytes[0], &size);
    if (status == RegStatus::kKeyMissing || status == RegStatus::kValueMissing) return kContainerValueMissing;
    if (status != RegStatus::kOk || size != bytes.size()) return kContainerValueUnreadable;
    bool ok = Split(bytes, raw);
    int number = 0;
    for (int i = 0; ok && i < 3; ++i) ok = ParseNumber(raw->numbers[i], &number);
    return ok ? kContainerValueRead : kContainerValueUnreadable;
}

bool KeyExists() {
    struct stat st;
    const std::string folder = RegistryPath(kCspRegistryKey, "");
    return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HasBlank(std::string_view text) { return text.find(' ') != std::string_view::npos; }

// SealKept seals a kept field that an older value holds in the clear;
// sealed and empty fields stay as they are. False when sealing fails.
bool SealKept(SecretString *field, bool bytes) {
    if (field->empty() || IsSealed(*field)) return true;
    std::string sealed;
    bool ok = bytes ? SealBytes(reinterpret_cast<const unsigned char *>(field->data()),
                                field->size(), &sealed)
                    : SealText(*field, &sealed);
    if (!ok) return false;
    field->assign(sealed.data(), sealed.size());
    return true;
}

// ApplyPassword puts the new password, sealed, into |raw|, or seals the
// kept one. False when sealing fails.
bool ApplyPassword(const char *password, RawValue *raw) {
    if (password == nullptr) return SealKept(&raw->password, /*bytes=*/false);
    std::string sealed;
    if (!SealText(password, &sealed)) return false;
    raw->password.assign(sealed.data(), sealed.size());
    return true;
}

// ApplyKey puts the new key bytes, sealed (none for |keyLength| 0), into
// |raw|, or seals the kept ones. False when sealing fails.
bool ApplyKey(const unsigned char *key, std::size_t keyLength, RawValue *raw) {
    if (key == nullptr) return SealKept(&raw->keyText, /*bytes=*/true);
    raw->keyText.Wipe();
    if (keyLength == 0) return true;
    std::string sealed;
    if (!SealBytes(key, keyLength, &sealed)) return false;
    raw->keyText.assign(sealed.data(), sealed.size());
    return true;
}

// GivenWhole tells whether a write gives every part of the value, so that
// its clear size is known without opening the kept fields.
bool GivenWhole(int field1, int field2, int field3, const char *password, const char *library,
                const unsigned char *key) {
    return field1 != -1 && field2 != -1 && field3 != -1 && password != nullptr &&
           library != nullptr && key != nullptr;
}

}  // namespace

bool ContainerValueFits(int field1, int field2, int field3, const char *password,
                        const char *library, std::size_t keyLength) {
    std::size_t size = kFieldCount;  // one blank after each field
    for (int number : {field1, field2, field3}) size += std::to_string(number).size();
    size += std::strlen(password != nullptr ? password : "");
    size += std::strlen(library != nullptr ? library : "");
    return keyLength <= kContainerValueMax && size + keyLength <= kContainerValueMax;
}

ContainerValue::~ContainerValue() {
    Wipe(&password);
    Wipe(&key);
}

ContainerReadResult ContainerRegistryRead(const std::string &container, ContainerValue *value) {
    const std::string name = ValueName(container);
    if (name.empty()) return kContainerValueMissing;
    RawValue raw;
    ContainerReadResult read = ReadRaw(name, &raw);
    if (read != kContainerValueRead || value == nullptr) return read;
    ParseNumber(raw.numbers[0], &value->field1);
    ParseNumber(raw.numbers[1], &value->field2);
    ParseNumber(raw.numbers[2], &value->field3);
    Wipe(&value->password);
    Wipe(&value->key);
    if (!OpenText(raw.password, &value->password) || !OpenBytes(raw.keyText, &value->key)) {
        Wipe(&value->password);
        Wipe(&value->key);
        return kContainerValueUnreadable;
    }
    value->library = raw.library;
    return kContainerValueRead;
}

ContainerWriteResult ContainerRegistryWrite(const std::string &container, int field1, int field2,
                                            int field3, const char *password,
                                            const char *library, const unsigned char *key,
                                            std::size_t keyLength) {
    const std::string name = ValueName(container);
    if (name.empty()) return kContainerValueNotSet;
    // A library name with a blank would shift every later field.
    if (library != nullptr && HasBlank(library)) return kContainerValueNotSet;
    if (GivenWhole(field1, field2, field3, password, library, key) &&
        !ContainerValueFits(field1, field2, field3, password, library, keyLength)) {
        return kContainerValueNotSet;
    }
    RawValue raw;
    ContainerReadResult read = ReadRaw(name, &raw);
    if (read == kContainerValueUnreadable) return kContainerValueNotRead;
    if (read == kContainerValueMissing) raw.numbers[0] = raw.numbers[1] = raw.numbers[2] = "0";
    // Kept fields stay in their stored form; a kept sealed field is never
    // opened, so rewriting works even where it would not open.
    const int numbers[3] = {field1, field2, field3};
    for (int i = 0; i < 3; ++i) {
        if (numbers[i] != -1) raw.numbers[i] = std::to_string(numbers[i]);
    }
    if (!ApplyPassword(password, &raw) || !ApplyKey(key, keyLength, &raw)) return kContainerValueNotSet;
    if (library != nullptr) raw.library = library;
    SecretString bytes;
    for (const std::string &number : raw.numbers) bytes.append(number).append(" ");
    bytes.append(raw.password).append(" ").append(raw.library).append(" ").append(raw.keyText);
    RegStatus status = RegistrySetValue(kCspRegistryKey, name, bytes.data(), bytes.size());
    if (status == RegStatus::kOk) return kContainerValueWritten;
    return KeyExists() ? kContainerValueNotSet : kContainerKeyNotMade;
}

ContainerRemoveResult ContainerRegistryRemove(const std::string &container) {
    const std::string name = ValueName(container);
    if (name.empty()) return kContainerValueKept;
    switch (RegistryDeleteValue(kCspRegistryKey, name)) {
        case RegStatus::kOk:
        case RegStatus::kKeyMissing:
        case RegStatus::kValueMissing:
            return kContainerValueRemoved;
        default:
            return kContainerValueKept;
    }
}

}  // namespace qnt
