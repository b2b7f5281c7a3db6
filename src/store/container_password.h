// container_password.h - the password text of a key container
// (cspKeyStore.curPasswd), "%d %d %s %d": two numbers, the container
// password, a number, separated by blanks.
//
// The first character says whether the container holds keys ('1') or had
// them withdrawn ('2'), the third whether the certificate's copy in the
// second browser store was withdrawn; callers test those characters, so
// they always stay readable. The password field is kept sealed
// (platform/secret_box.h, "qs1:..."; a sealed text has no blanks) and is
// opened only where a caller is handed the password. "NULL" in the field
// means no password. Texts stored in the clear by earlier versions are
// read as they stand; their passwords may hold blanks.
#ifndef QNT_STORE_CONTAINER_PASSWORD_H
#define QNT_STORE_CONTAINER_PASSWORD_H

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/secure.h"

namespace qnt {

// The longest stored password text the readers take back. A text that
// would be longer is refused when it is written: cut, a sealed field no
// longer opens and would be handed out as it stands.
constexpr std::size_t kPasswordTextMax = 1024;

// The bound the readers read a stored text with: one byte beyond
// kPasswordTextMax, so that a longer text (written by another program, or
// by hand) arrives one byte too long instead of cut to a length that looks
// whole. PasswordTextTooLong tells such a text; it is refused rather than
// opened, since its password field is not all there.
constexpr std::size_t kPasswordTextRead = kPasswordTextMax + 1;
inline bool PasswordTextTooLong(std::string_view stored) {
    return stored.size() > kPasswordTextMax;
}

// The password text of a container without keys of its own (keys held by
// a card, or withdrawn).
constexpr char kKeylessPasswordText[] = "2 1 NULL 1";

// PasswordText is a password text taken apart.
struct PasswordText {
    int first = 0;
    int second = 0;
    SecretString word;  // the password field, as it was given (sealed or clear)
    int fourth = 0;
};

// ParsePasswordText takes apart a caller's text: exactly four
// whitespace-separated words, the first, second and fourth whole decimal
// numbers. False for anything else.
bool ParsePasswordText(std::string_view text, PasswordText *out);

// FormatPasswordText writes "%d %d %s %d".
SecretString FormatPasswordText(int first, int second, std::string_view word, int fourth);

// SealPasswordText gives the stored form of a caller's text |text|: the
// four fields of ParsePasswordText with the password sealed ("NULL" and
// an already sealed field are kept). False when the text does not parse,
// cannot be sealed, or would be longer than kPasswordTextMax.
bool SealPasswordText(std::string_view text, std::string *stored);

// OpenPasswordText gives the text a caller sees for the stored text
// |stored|: the password field opened when it is sealed, every other byte
// as stored (so the flag characters are exactly the stored ones). The
// password field is everything between the second blank and the last
// one. A text without such a field, or whose field is not sealed (a clear
// text of an earlier version, "2 1 NULL 1"), is handed over as stored.
// False when the field is sealed but does not open (another home's key,
// damage) and when the text is longer than kPasswordTextMax; |*text| is
// then empty.
bool OpenPasswordText(std::string_view stored, SecretString *text);

// OpenPasswordField gives the password field of |stored| alone, opened
// as OpenPasswordText would: empty when the text has no password field.
// False when the field is sealed but does not open, or the text is longer
// than kPasswordTextMax.
bool OpenPasswordField(std::string_view stored, SecretString *password);

}  // namespace qnt

#endif  // QNT_STORE_CONTAINER_PASSWORD_H
