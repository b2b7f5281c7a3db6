// registry.h - the registry store: named byte values under key paths.
//
// Later code keeps one value per CSP key container under the key
// "SOFTWARE\KARDO\Solvanta CSP" (kCspRegistryKey), as a Windows program
// keeps binary registry values. Here each value is one file inside the
// home:
//
//   <home>/registry/<key path, '\' mapped to '/'>/<value name>
//
// Folders are made with mode 0700 and value files with 0600: values hold
// container passwords and private keys. Every write replaces the file
// atomically (temporary file, fsync, rename), so a value is always either
// the old or the new bytes.
//
// Names are checked before they touch the file system, because value names
// are built from container names that callers supply. A key path is split
// at '\'; each part and the value name must be non-empty, at most 255
// bytes, free of '/' and NUL, and must not start with '.' (which also
// refuses "." and ".." and keeps names apart from temporary files). A
// value name may not contain '\'. Unlike Windows, names are compared with
// their case.
#ifndef QNT_PLATFORM_REGISTRY_H
#define QNT_PLATFORM_REGISTRY_H

#include <cstddef>
#include <string>
#include <string_view>

namespace qnt {

// The key under which the CSP key containers are kept.
constexpr const char *kCspRegistryKey = "SOFTWARE\\KARDO\\Solvanta CSP";

// Largest value the store keeps.
constexpr std::size_t kRegistryMaxValueSize = 64 * 1024;

enum class RegStatus {
    kOk,
    kBadName,       // key path or value name refused (see above)
    kKeyMissing,    // the key's folder does not exist
    kValueMissing,  // the key exists but the value does not
    kMoreData,      // the caller's buffer is too small; the size says how much is needed
    kTooLarge,      // value larger than kRegistryMaxValueSize
    kIoError,       // the file system refused (permissions, full disk, ...)
};

// RegistryPath gives the file of |value| under |key| in the current home,
// or "" when a name is refused. |value| "" gives the key's folder.
std::string RegistryPath(std::string_view key, std::string_view value);

// RegistrySetValue stores |size| bytes of |data| (may be null when size is
// 0) as |value| under |key|, creating the key's folders.
RegStatus RegistrySetValue(std::string_view key, std::string_view value, const void *data,
                           std::size_t size);

// RegistryGetValue copies |value| into |buf| of |*size| bytes and sets
// |*size| to the value's length. A null |buf| asks for the length: kOk
// and |*size| set, nothing copied. A buffer too small: kMoreData, |*size|
// the length needed, nothing copied. On any other failure |*size| is 0.
RegStatus RegistryGetValue(std::string_view key, std::string_view value, void *buf, std::size_t *size);

// RegistryDeleteValue removes |value| from |key|.
RegStatus RegistryDeleteValue(std::string_view key, std::string_view value);

}  // namespace qnt

#endif
