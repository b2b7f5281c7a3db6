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

#include <openssl/crypto.h>

#include <cstdint>
#include <string_view>

#include "platform/registry.h"
#include "platform/secret_box.h"

namespace qnt {
namespace {

constexpr const char *kValuePrefix = "VK_";
constexpr std::size_t kMaxValueNameLength = 255;
constexpr int kFieldCount = 5;

// RawValue is a value split into its stored fields; field 4 and the key
// text stay in their stored (normally sealed) form.
struct RawValue {
    std::string fields[kFieldCount];  // numbers as text, password, library
    std::string keyText;              // everything after the fifth blank
    ~RawValue() {
        if (!fields[3].empty()) OPENSSL_cleanse(&fields[3][0], fields[3].size());
        if (!keyText.empty()) OPENSSL_cleanse(&keyText[0], keyText.size());
    }
};

void Wipe(std::string *s) {
    if (!s->empty()) OPENSSL_cleanse(&(*s)[0], s->size());
    s->clear();
}

void Wipe(std::vector<unsigned char> *v) {
    if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
    v->clear();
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
bool Split(const std::string &bytes, RawValue *raw) {
    std::size_t pos = 0;
    for (int i = 0; i < kFieldCount; ++i) {
        std::size_t blank = bytes.find(' ', pos);
        if (blank == std::string::npos) return false;
        raw->fields[i].assign(bytes, pos, blank - pos);
        pos = blank + 1;
    }
    raw->keyText.assign(bytes, pos, std::string::npos);
    return true;
}

// ReadRaw reads and splits the value of |name|: 0, 1 missing, 2 unreadable
// or not in the stored form (numbers included).
int ReadRaw(const std::string &name, RawValue *raw) {
    std::size_t size = 0;
    RegStatus status = RegistryGetValue(kCspRegistryKey, name, nullptr, &size);
    if (status == RegStatus::kKeyMissing || status == RegStatus::kValueMissing ||
        status == RegStatus::kBadName) {
        return 1;
    }
    if (status != RegStatus::kOk) return 2;
    std::string bytes(size, '\0');
    status = RegistryGetValue(kCspRegistryKey, name, size == 0 ? nullptr : &bytes[0], &size);
    if (status == RegStatus::kKeyMissing || status == RegStatus::kValueMissing) return 1;
    if (status != RegStatus::kOk || size != bytes.size()) {
        Wipe(&bytes);
        return 2;
    }
    bool ok = Split(bytes, raw);
    Wipe(&bytes);
    int number = 0;
    for (int i = 0; ok && i < 3; ++i) ok = ParseNumber(raw->fields[i], &number);
    return ok ? 0 : 2;
}

bool KeyExists() {
    struct stat st;
    const std::string folder = RegistryPath(kCspRegistryKey, "");
    return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HasBlank(std::string_view text) { return text.find(' ') != std::string_view::npos; }

}  // namespace

ContainerValue::~ContainerValue() {
    Wipe(&password);
    Wipe(&key);
}

int ContainerRegistryRead(const std::string &container, ContainerValue *value) {
    const std::string name = ValueName(container);
    if (name.empty()) return 1;
    RawValue raw;
    int rc = ReadRaw(name, &raw);
    if (rc != 0) return rc;
    if (value == nullptr) return 0;
    ParseNumber(raw.fields[0], &value->field1);
    ParseNumber(raw.fields[1], &value->field2);
    ParseNumber(raw.fields[2], &value->field3);
    Wipe(&value->password);
    Wipe(&value->key);
    if (!OpenText(raw.fields[3], &value->password) || !OpenBytes(raw.keyText, &value->key)) {
        Wipe(&value->password);
        Wipe(&value->key);
        return 2;
    }
    value->library = raw.fields[4];
    return 0;
}

int ContainerRegistryWrite(const std::string &container, int field1, int field2, int field3,
                           const char *password, const char *library, const unsigned char *key,
                           std::size_t keyLength) {
    const std::string name = ValueName(container);
    if (name.empty()) return 3;
    // A library name with a blank would shift every later field.
    if (library != nullptr && HasBlank(library)) return 3;
    RawValue raw;
    int rc = ReadRaw(name, &raw);
    if (rc == 2) return 1;
    if (rc == 1) raw.fields[0] = raw.fields[1] = raw.fields[2] = "0";
    // Kept fields stay in their stored form; a kept sealed field is never
    // opened, so rewriting works even where it would not open.
    if (field1 != -1) raw.fields[0] = std::to_string(field1);
    if (field2 != -1) raw.fields[1] = std::to_string(field2);
    if (field3 != -1) raw.fields[2] = std::to_string(field3);
    if (password != nullptr) {
        Wipe(&raw.fields[3]);
        if (!SealText(password, &raw.fields[3])) return 3;
    } else if (!IsSealed(raw.fields[3]) && !raw.fields[3].empty()) {
        // A clear password from an older value is sealed on the way.
        std::string sealed;
        if (!SealText(raw.fields[3], &sealed)) return 3;
        Wipe(&raw.fields[3]);
        raw.fields[3] = sealed;
    }
    if (library != nullptr) raw.fields[4] = library;
    if (key != nullptr) {
        Wipe(&raw.keyText);
        if (keyLength > 0 && !SealBytes(key, keyLength, &raw.keyText)) return 3;
    } else if (!IsSealed(raw.keyText) && !raw.keyText.empty()) {
        std::string sealed;
        if (!SealBytes(reinterpret_cast<const unsigned char *>(raw.keyText.data()),
                       raw.keyText.size(), &sealed)) {
            return 3;
        }
        Wipe(&raw.keyText);
        raw.keyText = sealed;
    }
    std::string bytes;
    for (const std::string &field : raw.fields) {
        bytes += field;
        bytes += ' ';
    }
    bytes += raw.keyText;
    RegStatus status = RegistrySetValue(kCspRegistryKey, name, bytes.data(), bytes.size());
    Wipe(&bytes);
    if (status == RegStatus::kOk) return 0;
    // The key's folders could not be made (2), or the value not set (3).
    return KeyExists() ? 3 : 2;
}

int ContainerRegistryRemove(const std::string &container) {
    const std::string name = ValueName(container);
    if (name.empty()) return 1;
    switch (RegistryDeleteValue(kCspRegistryKey, name)) {
        case RegStatus::kOk:
        case RegStatus::kKeyMissing:
        case RegStatus::kValueMissing:
            return 0;
        default:
            return 1;
    }
}

}  // namespace qnt
