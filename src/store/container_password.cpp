// container_password.cpp - taking apart, sealing and opening the password
// text of a key container.
//
// Two readings of the text, for two purposes. A text a caller hands in
// (certificate items 2 and 9) must be exactly "%d %d %s %d", so that what
// is stored can always be read back by the same rule; it is taken apart
// word by word. A stored text is only ever opened: its password field is
// located between the second and the last blank, which also covers the
// clear texts of earlier versions whose passwords hold blanks, and the
// bytes around it are left as they are.
#include "store/container_password.h"

#include <cstdint>

#include "platform/secret_box.h"
#include "store/db.h"

namespace qnt {
namespace {

constexpr char kNoPassword[] = "NULL";

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// NextWord cuts the next whitespace-separated word off |*text|.
bool NextWord(std::string_view *text, std::string_view *word) {
    std::size_t i = 0;
    while (i < text->size() && IsSpace((*text)[i])) ++i;
    std::size_t start = i;
    while (i < text->size() && !IsSpace((*text)[i])) ++i;
    if (i == start) return false;
    *word = text->substr(start, i - start);
    text->remove_prefix(i);
    return true;
}

// ParseNumber reads a whole word as a 32-bit decimal number.
bool ParseNumber(std::string_view word, int *out) {
    const std::string text(word);
    int32_t value = 0;
    if (!ParseDecimalId(text.c_str(), &value)) return false;
    *out = value;
    return true;
}

// PasswordField locates the password field of a stored text: after the
// second blank, before the last one. False when there is no such field.
bool PasswordField(std::string_view text, std::size_t *begin, std::size_t *end) {
    std::size_t first = text.find(' ');
    if (first == std::string_view::npos) return false;
    std::size_t second = text.find(' ', first + 1);
    std::size_t last = text.rfind(' ');
    if (second == std::string_view::npos || last <= second) return false;
    *begin = second + 1;
    *end = last;
    return true;
}

// OpenField opens the password field |field| into |*password|: a clear
// field is taken as it stands. False when a sealed field does not open.
bool OpenField(std::string_view field, SecretString *password) {
    if (!IsSealed(field)) {
        password->assign(field.data(), field.size());
        return true;
    }
    std::string plain;
    WipeOnExit<std::string> wipePlain(&plain);
    if (!OpenText(field, &plain)) return false;
    password->assign(plain.data(), plain.size());
    return true;
}

}  // namespace

bool ParsePasswordText(std::string_view text, PasswordText *out) {
    std::string_view a, b, c, d, extra;
    if (!NextWord(&text, &a) || !NextWord(&text, &b) || !NextWord(&text, &c) ||
        !NextWord(&text, &d) || NextWord(&text, &extra)) {
        return false;
    }
    if (!ParseNumber(a, &out->first) || !ParseNumber(b, &out->second) ||
        !ParseNumber(d, &out->fourth)) {
        return false;
    }
    out->word.assign(c.data(), c.size());
    return true;
}

SecretString FormatPasswordText(int first, int second, std::string_view word, int fourth) {
    SecretString text;
    text.append(std::to_string(first)).append(" ").append(std::to_string(second)).append(" ");
    text.append(word.data(), word.size());
    text.append(" ").append(std::to_string(fourth));
    return text;
}

bool SealPasswordText(std::string_view text, std::string *stored) {
    PasswordText parts;
    if (!ParsePasswordText(text, &parts)) return false;
    std::string word;
    if (parts.word == kNoPassword || IsSealed(parts.word)) {
        word.assign(parts.word.data(), parts.word.size());
    } else if (!SealText(parts.word, &word)) {
        return false;
    }
    SecretString result = FormatPasswordText(parts.first, parts.second, word, parts.fourth);
    if (result.size() > kPasswordTextMax) return false;
    stored->assign(result.data(), result.size());
    return true;
}

bool OpenPasswordText(std::string_view stored, SecretString *text) {
    text->Wipe();
    if (PasswordTextTooLong(stored)) return false;
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!PasswordField(stored, &begin, &end) || !IsSealed(stored.substr(begin, end - begin))) {
        text->assign(stored.data(), stored.size());
        return true;
    }
    SecretString password;
    if (!OpenField(stored.substr(begin, end - begin), &password)) return false;
    text->append(stored.substr(0, begin)).append(password).append(stored.substr(end));
    return true;
}

bool OpenPasswordField(std::string_view stored, SecretString *password) {
    password->Wipe();
    if (PasswordTextTooLong(stored)) return false;
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!PasswordField(stored, &begin, &end)) return true;
    return OpenField(stored.substr(begin, end - begin), password);
}

}  // namespace qnt
