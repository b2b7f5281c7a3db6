// path.cpp - path pieces for names in Windows or POSIX form.
#include "platform/path.h"

namespace qnt {
namespace {

// Position of the last '/' or '\\', or npos.
std::size_t LastSeparator(std::string_view path) {
    // Walks backward so the rightmost '/' or '\\' wins, whichever kind it is: "a/b\\c" gives 3. An
    // empty path never enters the loop and gives npos.
    for (std::size_t i = path.size(); i > 0; --i) {
        if (IsPathSeparator(path[i - 1])) return i - 1;
    }
    return std::string_view::npos;
}

// Folds only 'A' to 'Z'; every other byte, non-ASCII included, must match exactly, so
// EqualsIgnoreCase does not depend on the locale.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string DirectoryOf(std::string_view path) {
    std::size_t sep = LastSeparator(path);
    if (sep == std::string_view::npos) return std::string();
    // Taking sep + 1 bytes keeps the separator itself, so "\\x" gives "\\".
    return std::string(path.substr(0, sep + 1));
}

std::string BaseName(std::string_view path) {
    std::size_t sep = LastSeparator(path);
    if (sep == std::string_view::npos) return std::string(path);
    return std::string(path.substr(sep + 1));
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

}  // namespace qnt
