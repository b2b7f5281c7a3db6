// registry.cpp - the registry store: one file per value inside the home.
#include "platform/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/home.h"

namespace qnt {
namespace {

constexpr std::size_t kMaxNameLength = 255;  // NAME_MAX of common file systems
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

bool ValidName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxNameLength && name.front() != '.' &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// SplitKey splits |key| at '\' into checked parts; false when one is refused.
bool SplitKey(std::string_view key, std::vector<std::string> *parts) {
    // Splitting goes on until no '\\' is left: "A\\B" gives {"A","B"}. An empty key, or a leading,
    // trailing or doubled '\\', makes an empty part and refuses the whole key.
    parts->clear();
    for (;;) {
        std::size_t sep = key.find('\\');
        std::string_view part = key.substr(0, sep);
        if (!ValidName(part)) return false;
        parts->emplace_back(part);
        if (sep == std::string_view::npos) return true;
        key.remove_prefix(sep + 1);
    }
}

bool ValidValueName(std::string_view value) {
    // Key parts never hold '\\' because SplitKey cuts at it, so only value names need this extra
    // check.
    return ValidName(value) && value.find('\\') == std::string_view::npos;
}

// MakeKeyFolders creates home, registry root and key folders as needed.
bool MakeKeyFolders(const std::vector<std::string> &parts, std::string *folder) {
    // Each level is made in turn with mode 0700. A failure stops at once, and the folders made
    // before it stay.
    std::string path = HomeDir();
    if (!EnsureDir(path, kDirMode)) return false;
    path += "/";
    path += kRegistryDirName;
    if (!EnsureDir(path, kDirMode)) return false;
    for (const std::string &part : parts) {
        path += "/" + part;
        if (!EnsureDir(path, kDirMode)) return false;
    }
    *folder = path;
    return true;
}

bool FolderExists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string RegistryPath(std::string_view key, std::string_view value) {
    std::vector<std::string> parts;
    if (!SplitKey(key, &parts)) return std::string();
    // An empty value is accepted only here, where it names the key's folder.
    if (!value.empty() && !ValidValueName(value)) return std::string();
    std::string path = HomePath(kRegistryDirName);
    for (const std::string &part : parts) path += "/" + part;
    if (!value.empty()) path += "/" + std::string(value);
    return path;
}

RegStatus RegistrySetValue(std::string_view key, std::string_view value, const void *data,
                           std::size_t size) {
    std::vector<std::string> parts;
    if (!SplitKey(key, &parts) || !ValidValueName(value)) return RegStatus::kBadName;
    if (size > kRegistryMaxValueSize) return RegStatus::kTooLarge;
    // A null |data| with a non-zero size is refused as kIoError, not kBadName.
    if (data == nullptr && size != 0) return RegStatus::kIoError;
    std::string folder;
    if (!MakeKeyFolders(parts, &folder)) return RegStatus::kIoError;
    std::string_view bytes(static_cast<const char *>(data), size);
    // With size 0 the view is reset to empty, so a null |data| is never read, and the value is
    // written as an empty file.
    if (size == 0) bytes = std::string_view();
    return WriteFileAtomic(folder + "/" + std::string(value), bytes, kFileMode) ? RegStatus::kOk
                                                                               : RegStatus::kIoError;
}

RegStatus RegistryGetValue(std::string_view key, std::string_view value, void *buf, std::size_t *size) {
    if (size == nullptr) return RegStatus::kIoError;
    // The capacity is kept before |*size| is zeroed, so every early failure below leaves 0.
    std::size_t capacity = *size;
    *size = 0;
    if (!ValidValueName(value)) return RegStatus::kBadName;
    // Passing "" checks only the key path and gives its folder; the value name was checked just
    // above.
    const std::string folder = RegistryPath(key, "");
    if (folder.empty()) return RegStatus::kBadName;
    // A missing folder is reported apart from a missing value file: kKeyMissing versus
    // kValueMissing.
    if (!FolderExists(folder)) return RegStatus::kKeyMissing;
    std::string bytes;
    switch (ReadWholeFile(folder + "/" + std::string(value), kRegistryMaxValueSize, &bytes)) {
        case ReadStatus::kOk:
            break;
        case ReadStatus::kMissing:
            return RegStatus::kValueMissing;
        case ReadStatus::kError:
            return RegStatus::kIoError;
    }
    *size = bytes.size();
    if (buf == nullptr) return RegStatus::kOk;
    if (capacity < bytes.size()) return RegStatus::kMoreData;
    if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
    return RegStatus::kOk;
}

RegStatus RegistryDeleteValue(std::string_view key, std::string_view value) {
    if (!ValidValueName(value)) return RegStatus::kBadName;
    const std::string folder = RegistryPath(key, "");
    if (folder.empty()) return RegStatus::kBadName;
    if (!FolderExists(folder)) return RegStatus::kKeyMissing;
    // Only the value file is removed; the key's folder stays, even when it becomes empty.
    if (::unlink((folder + "/" + std::string(value)).c_str()) == 0) return RegStatus::kOk;
    // ENOENT here means the folder exists but holds no such value.
    return errno == ENOENT ? RegStatus::kValueMissing : RegStatus::kIoError;
}

}  // namespace qnt
