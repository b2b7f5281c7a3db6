// ini.h - private-profile (INI) files with the Windows reading rules.
//
// The card configuration is an INI file read and extended the way Windows
// programs use GetPrivateProfileStringA, GetPrivateProfileIntA and
// WritePrivateProfileStringA. This file gives the same three operations
// (IniGetString, IniGetInt, IniWriteString) and the parsed document they
// work on, for callers that read or change many keys of one file.
//
// File rules, as Windows reads them:
//  - A line whose first non-blank character is '[' and that holds a ']'
//    opens a section; its name is the text between, blanks trimmed.
//  - A line "key=value" inside a section is a key; key and value are
//    trimmed of blanks (space, tab, CR, LF, VT, FF). A value enclosed in a
//    matching pair of '"' or '\'' loses the pair on reading.
//  - Lines starting with ';', blank lines, lines before the first section
//    and any other line are kept as they are and never match.
//  - Section and key names compare without regard to ASCII case. Only the
//    first section of a name counts, and within it the first key.
//  - LF and CRLF line ends are both read; a write keeps each line's end and
//    uses the file's own style for new lines. A leading UTF-8 byte-order
//    mark is kept. A line's content ends at its first NUL byte.
//  - Files over kIniMaxFileSize bytes, or that cannot be read, read as
//    empty (every key gives its default) and are never overwritten.
#ifndef QNT_PLATFORM_INI_H
#define QNT_PLATFORM_INI_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qnt {

// Largest INI file read or rewritten.
constexpr std::size_t kIniMaxFileSize = 1u << 20;

// IniDocument is one INI file in memory: the lines as they stand plus what
// each means. Parse accepts any bytes; Serialize gives them back with the
// edits applied and every untouched line byte for byte.
class IniDocument {
  public:
    static IniDocument Parse(std::string_view bytes);
    std::string Serialize() const;

    // Find returns the value of |key| in |section| (trimmed, quotes
    // removed), or nothing when there is no such key.
    std::optional<std::string> Find(std::string_view section, std::string_view key) const;

    // GetString is GetPrivateProfileStringA on this document: the value, or
    // |def| (null means "") with its trailing blanks removed, cut to
    // |size| - 1 characters. |size| 0 gives "".
    std::string GetString(std::string_view section, std::string_view key, const char *def,
                          std::size_t size) const;

    // GetInt is GetPrivateProfileIntA: |def| when the key is missing or
    // empty; otherwise the leading decimal digits after an optional sign
    // ("12abc" is 12, "abc" is 0), negative values give 0 and values above
    // INT_MAX give INT_MAX.
    int GetInt(std::string_view section, std::string_view key, int def) const;

    // Set gives |key| in |section| the value |value|, replacing the first
    // such key in place, adding the key at the end of the section's keys,
    // or adding the section at the end. False (and no change) for names or
    // values that would not read back as written: a section name with ']',
    // an empty key name, a key name with '=' or starting with '[' or ';',
    // and any CR, LF or NUL.
    bool Set(std::string_view section, std::string_view key, std::string_view value);

    // Erase removes the first |key| of |section|; EraseSection removes the
    // section's header and every line up to the next section. Both succeed
    // when there is nothing to remove.
    void Erase(std::string_view section, std::string_view key);
    void EraseSection(std::string_view section);

  private:
    enum class Kind { kOther, kSection, kKey };
    struct Line {
        std::string text;   // without its line end
        std::string eol;    // "\n", "\r\n" or "" for a last line without one
        Kind kind = Kind::kOther;
        std::string name;   // section or key name, trimmed
        std::string value;  // key value, trimmed, quotes still on
    };
    struct Index {
        std::unordered_map<std::string, std::size_t> sections;  // folded name -> header line
        std::unordered_map<std::string, std::size_t> keys;      // folded "section\0key" -> line
    };

    static Line MakeLine(std::string text, std::string eol);
    const Index &GetIndex() const;
    std::optional<std::size_t> SectionLine(std::string_view section) const;
    std::optional<std::size_t> KeyLine(std::string_view section, std::string_view key) const;
    std::size_t SectionEnd(std::size_t header) const;
    void InsertLine(std::size_t at, std::string text);
    void Changed() { index_.reset(); }

    std::string bom_;
    std::string newline_ = "\n";
    std::vector<Line> lines_;
    mutable std::optional<Index> index_;
};

// IniLoad reads |file| into |*doc|. A missing file gives an empty document
// and true; a file that exists but cannot be read whole (or is too large)
// gives an empty document and false.
bool IniLoad(const std::string &file, IniDocument *doc);

// IniSave writes |doc| to |file| atomically (temporary file in the same
// folder, fsync, rename): an existing file keeps its mode, a new one gets
// 0600; a symbolic link is followed and its target replaced. The folder
// must exist. False leaves the old file untouched.
bool IniSave(const std::string &file, const IniDocument &doc);

// IniGetString is GetPrivateProfileStringA(section, key, def, buf, size,
// file): copies the value or the default, cut to size - 1 characters, and
// a terminator into |buf|, and returns the characters copied. A null
// |section| or |key| (the Windows listing forms) is not supported: |buf|
// gets "" and 0 is returned. |size| 0 or a null |buf| writes nothing.
std::size_t IniGetString(const char *file, const char *section, const char *key, const char *def,
                         char *buf, std::size_t size);

// IniGetInt is GetPrivateProfileIntA(section, key, def, file), with the
// number rules of IniDocument::GetInt.
int IniGetInt(const char *file, const char *section, const char *key, int def);

// IniWriteString is WritePrivateProfileStringA(section, key, value, file):
// sets the key (creating section and key as needed), keeping every other
// line and comment. A null |value| deletes the key; a null |key| deletes
// the section. Returns non-zero on success and 0 when the file cannot be
// read or written or a name or value is refused (see IniDocument::Set).
int IniWriteString(const char *file, const char *section, const char *key, const char *value);

}  // namespace qnt

#endif
