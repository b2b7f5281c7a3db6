// ini.cpp - private-profile (INI) files with the Windows reading rules.
#include "platform/ini.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"

namespace qnt {
namespace {

// Parse splits the bytes into Line records, and MakeLine classifies each one as a section header,
// a key or another line while keeping its original text and line end, so Serialize can rebuild the
// file from text plus eol. Lookups go through an Index that is built lazily and maps folded names
// to line numbers. Every edit clears that index through Changed, because inserting or erasing
// lines shifts the numbers. The free Ini* functions load a fresh document from the file on each
// call, work on it and, when writing, save it through IniSave.
constexpr std::string_view kBlanks = " \t\r\n\v\f";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Returns a view into |s|, so |s| must outlive the result; " a b\t" gives "a b" and an all-blank
// input gives an empty view.
std::string_view Trim(std::string_view s) {
    std::size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

std::string_view TrimRight(std::string_view s) {
    std::size_t e = s.find_last_not_of(kBlanks);
    return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

// Folds ASCII only, so non-ASCII letters still compare by exact bytes.
std::string Fold(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool HasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A value in a matching pair of quotes is read without them.
std::string Unquote(std::string_view v) {
    // Both ends must carry the same quote: "'x\"" is returned unchanged, a lone quote character
    // stays, and "\"\"" becomes empty.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// Leading decimal digits after an optional sign; negative gives 0, too
// large gives INT_MAX.
int ParseProfileInt(std::string_view s) {
    s = Trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    long long v = 0;
    // Stops at the first non-digit, so "+7x" gives 7, and "abc" or a lone "-" gives 0.
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > INT_MAX) v = INT_MAX + 1LL;  // stays above INT_MAX, never overflows
    }
    if (negative) return 0;
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// The NUL separator keeps section "a" with key "bc" apart from "ab" with "c". Names can never hold
// a NUL, because MakeLine cuts content at the first NUL and queries containing one are refused.
std::string IndexKey(std::string_view section, std::string_view key) {
    std::string k = Fold(section);
    k.push_back('\0');
    k += Fold(key);
    return k;
}

// A ']' would close the header early, and CR or LF would split the line, so the name would not
// read back as written.
bool ValidSection(std::string_view s) { return !HasAny(s, std::string_view("]\r\n\0", 4)); }

bool ValidKey(std::string_view k) {
    std::string_view t = Trim(k);
    // The leading '[' and ';' test uses the trimmed key, because such a line would parse as a
    // header or a comment. The '=' test covers the whole key, because the first '=' splits name
    // from value.
    return !t.empty() && t.front() != '[' && t.front() != ';' && !HasAny(k, std::string_view("=\r\n\0", 4));
}

bool ValidValue(std::string_view v) { return !HasAny(v, std::string_view("\r\n\0", 3)); }

}  // namespace

// Meaning is taken from the content before any NUL, but the whole text is kept for Serialize.
// "[abc" without ']' stays kOther. "=x" becomes a key with an empty name, which GetIndex skips.
IniDocument::Line IniDocument::MakeLine(std::string text, std::string eol) {
    Line line;
    line.text = std::move(text);
    line.eol = std::move(eol);
    std::string_view view(line.text);
    view = view.substr(0, view.find('\0'));
    std::string_view t = Trim(view);
    if (t.empty() || t.front() == ';') return line;
    if (t.front() == '[') {
        std::size_t close = t.find(']');
        if (close != std::string_view::npos) {
            line.kind = Kind::kSection;
            // "[ Main ] tail" gives the name "Main"; text after the first ']' is ignored.
            line.name = std::string(Trim(t.substr(1, close - 1)));
        }
        return line;
    }
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return line;
    line.kind = Kind::kKey;
    line.name = std::string(Trim(t.substr(0, eq)));
    line.value = std::string(Trim(t.substr(eq + 1)));
    return line;
}

// Empty input gives no lines. A trailing "\n" does not create an empty last line, while a last
// piece without '\n' gets eol "". newline_ keeps its default "\n" when no line ends at all.
IniDocument IniDocument::Parse(std::string_view bytes) {
    IniDocument doc;
    if (bytes.substr(0, kBom.size()) == kBom) {
        doc.bom_ = std::string(kBom);
        bytes.remove_prefix(kBom.size());
    }
    bool styleSeen = false;
    while (!bytes.empty()) {
        std::size_t nl = bytes.find('\n');
        std::string_view text = bytes.substr(0, nl);
        std::string eol;
        if (nl != std::string_view::npos) {
            eol = "\n";
            // Only a CR right before the LF belongs to the line end; a CR elsewhere stays in the
            // text.
            if (!text.empty() && text.back() == '\r') {
                text.remove_suffix(1);
                eol = "\r\n";
            }
            if (!styleSeen) {
                doc.newline_ = eol;
                styleSeen = true;
            }
            bytes.remove_prefix(nl + 1);
        } else {
            bytes = {};
        }
        doc.lines_.push_back(MakeLine(std::string(text), std::move(eol)));
    }
    return doc;
}

std::string IniDocument::Serialize() const {
    std::string out = bom_;
    for (const Line &line : lines_) {
        out += line.text;
        out += line.eol;
    }
    return out;
}

// The first lookup after a change rebuilds the index and caches it in the mutable index_. Keys
// before any section are skipped, because inFirst is still false.
const IniDocument::Index &IniDocument::GetIndex() const {
    if (index_) return *index_;
    Index index;
    std::string current;
    bool inFirst = false;  // keys count only in the first section of a name
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line &line = lines_[i];
        if (line.kind == Kind::kSection) {
            current = Fold(line.name);
            // emplace fails for a repeated folded name, so the keys of a second "[Main]" never
            // enter the index.
            inFirst = index.sections.emplace(current, i).second;
        } else if (line.kind == Kind::kKey && inFirst && !line.name.empty()) {
            index.keys.emplace(IndexKey(current, line.name), i);  // first key wins
        }
    }
    index_ = std::move(index);
    return *index_;
}

std::optional<std::size_t> IniDocument::SectionLine(std::string_view section) const {
    if (HasNul(section)) return std::nullopt;
    const Index &index = GetIndex();
    // " MAIN " is trimmed and folded to "main", so it finds "[Main]".
    auto it = index.sections.find(Fold(Trim(section)));
    if (it == index.sections.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> IniDocument::KeyLine(std::string_view section, std::string_view key) const {
    if (HasNul(section) || HasNul(key)) return std::nullopt;
    const Index &index = GetIndex();
    auto it = index.keys.find(IndexKey(Trim(section), Trim(key)));
    if (it == index.keys.end()) return std::nullopt;
    return it->second;
}

// Returns the index of the next header, or lines_.size(). Comments and blank lines in between
// count as part of the section.
std::size_t IniDocument::SectionEnd(std::size_t header) const {
    std::size_t i = header + 1;
    while (i < lines_.size() && lines_[i].kind != Kind::kSection) ++i;
    return i;
}

void IniDocument::InsertLine(std::size_t at, std::string text) {
    // The line before must end, or the new line would join it.
    if (at > 0 && lines_[at - 1].eol.empty()) lines_[at - 1].eol = newline_;
    // Every inserted line ends with newline_, even at the end of the file, so appending also gives
    // the file a final line end.
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), MakeLine(std::move(text), newline_));
    Changed();
}

std::optional<std::string> IniDocument::Find(std::string_view section, std::string_view key) const {
    std::optional<std::size_t> line = KeyLine(section, key);
    if (!line) return std::nullopt;
    return Unquote(lines_[*line].value);
}

std::string IniDocument::GetString(std::string_view section, std::string_view key, const char *def,
                                   std::size_t size) const {
    if (size == 0) return std::string();
    std::optional<std::string> value = Find(section, key);
    // The stored value is already trimmed; only the default needs its trailing blanks cut, and its
    // leading blanks stay. For size 5, "abcdef" becomes "abcd".
    std::string out = value ? std::move(*value) : std::string(TrimRight(def ? def : ""));
    if (out.size() > size - 1) out.resize(size - 1);
    return out;
}

int IniDocument::GetInt(std::string_view section, std::string_view key, int def) const {
    std::optional<std::string> value = Find(section, key);
    if (!value || value->empty()) return def;
    return ParseProfileInt(*value);
}

bool IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
    if (!ValidSection(section) || !ValidKey(key) || !ValidValue(value)) return false;
    section = Trim(section);
    key = Trim(key);
    // Replacing rebuilds the line from the stored name and keeps its eol: "  Key = old" set to
    // "new" becomes "Key=new", so the original spelling of the name survives but the spacing does
    // not.
    if (std::optional<std::size_t> at = KeyLine(section, key)) {
        Line &line = lines_[*at];
        line = MakeLine(line.name + "=" + std::string(value), line.eol);
        Changed();
        return true;
    }
    std::string entry = std::string(key) + "=" + std::string(value);
    if (std::optional<std::size_t> header = SectionLine(section)) {
        std::size_t end = SectionEnd(*header);
        std::size_t after = *header;
        // The new key goes after the last key line, so comments or blanks that end the section
        // stay after it; with no keys it goes right after the header.
        for (std::size_t i = *header + 1; i < end; ++i) {
            if (lines_[i].kind == Kind::kKey) after = i;
        }
        InsertLine(after + 1, std::move(entry));
        return true;
    }
    // A blank line separates the new section from preceding text, unless the document is empty or
    // already ends in a blank line.
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) InsertLine(lines_.size(), std::string());
    InsertLine(lines_.size(), "[" + std::string(section) + "]");
    InsertLine(lines_.size(), std::move(entry));
    return true;
}

void IniDocument::Erase(std::string_view section, std::string_view key) {
    // Only the indexed first key is removed; a later duplicate in the same section becomes the one
    // found after the index is rebuilt.
    if (std::optional<std::size_t> at = KeyLine(section, key)) {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*at));
        Changed();
    }
}

void IniDocument::EraseSection(std::string_view section) {
    // Only the first section of that name goes; a later one of the same name then becomes the one
    // found.
    if (std::optional<std::size_t> header = SectionLine(section)) {
        std::size_t end = SectionEnd(*header);
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*header),
                     lines_.begin() + static_cast<std::ptrdiff_t>(end));
        Changed();
    }
}

bool IniLoad(const std::string &file, IniDocument *doc) {
    std::string bytes;
    ReadStatus status = ReadWholeFile(file, kIniMaxFileSize, &bytes);
    *doc = IniDocument::Parse(status == ReadStatus::kOk ? bytes : std::string());
    // Any status other than kError counts as success, so IniWriteString carries on with the empty
    // document.
    return status != ReadStatus::kError;
}

bool IniSave(const std::string &file, const IniDocument &doc) {
    std::string target = file;
    mode_t mode = 0600;
    struct stat st;
    // lstat shows the link itself; its target must resolve and be a regular file. When lstat
    // fails, |file| is written as a new file with mode 0600.
    if (::lstat(file.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char *real = ::realpath(file.c_str(), nullptr);
            if (real == nullptr) return false;
            target = real;
            std::free(real);
            if (::stat(target.c_str(), &st) != 0) return false;
        }
        if (!S_ISREG(st.st_mode)) return false;
        // Keeps all permission bits, including the set-id and sticky bits.
        mode = st.st_mode & 07777;
    }
    return WriteFileAtomic(target, doc.Serialize(), mode);
}

std::size_t IniGetString(const char *file, const char *section, const char *key, const char *def,
                         char *buf, std::size_t size) {
    // |size| is passed on to GetString, so at most size - 1 characters plus the terminator ever
    // reach |buf|.
    if (buf == nullptr || size == 0) return 0;
    std::string value;
    // A null file, section or key gives "" even when a default is given.
    if (file != nullptr && section != nullptr && key != nullptr) {
        IniDocument doc;
        IniLoad(file, &doc);  // unreadable reads as empty: defaults apply
        value = doc.GetString(section, key, def, size);
    }
    std::memcpy(buf, value.data(), value.size());
    buf[value.size()] = '\0';
    return value.size();
}

int IniGetInt(const char *file, const char *section, const char *key, int def) {
    // A null argument gives |def| without touching the file.
    if (file == nullptr || section == nullptr || key == nullptr) return def;
    IniDocument doc;
    IniLoad(file, &doc);
    return doc.GetInt(section, key, def);
}

int IniWriteString(const char *file, const char *section, const char *key, const char *value) {
    if (file == nullptr || section == nullptr) return 0;
    IniDocument doc;
    // A file that cannot be read is never rewritten, so it cannot be replaced by a document parsed
    // as empty.
    if (!IniLoad(file, &doc)) return 0;
    const std::string before = doc.Serialize();
    if (key == nullptr) {
        doc.EraseSection(section);
    } else if (value == nullptr) {
        doc.Erase(section, key);
    } else if (!doc.Set(section, key, value)) {
        return 0;
    }
    struct stat st;
    // The write is skipped only when the file exists; deleting from a missing file still creates
    // it, empty, with mode 0600.
    if (doc.Serialize() == before && ::stat(file, &st) == 0) return 1;  // nothing to change
    return IniSave(file, doc) ? 1 : 0;
}

}  // namespace qnt
