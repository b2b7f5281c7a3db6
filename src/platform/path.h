// path.h - path pieces for names that may come in Windows or POSIX form.
//
// The key-file operations take "the directory of a path" (everything up to
// and including its last separator) and compare last components. Callers
// hand over Windows paths ("A:\UserKey.key") as well as POSIX ones, so both
// '/' and '\\' count as separators here.
#ifndef QNT_PLATFORM_PATH_H
#define QNT_PLATFORM_PATH_H

#include <string>
#include <string_view>

namespace qnt {

// IsPathSeparator is true for '/' and '\\'.
constexpr bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

// DirectoryOf returns |path| up to and including its last separator, so a
// file name can be appended directly: "a/b\\c.der" -> "a/b\\". A path
// without a separator gives "" (the name stands for the current folder).
std::string DirectoryOf(std::string_view path);

// BaseName returns what follows the last separator: "a\\b.dll" -> "b.dll",
// "a/" -> "". A path without a separator is returned whole.
std::string BaseName(std::string_view path);

// EqualsIgnoreCase compares two texts with ASCII case folding only.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace qnt

#endif
