// sealed_text_fuzz.cpp - arbitrary bytes as sealed secret texts
// ("qs1:..." of platform/secret_box) and as the password text of a key
// container (store/container_password), both as stored and as a caller
// hands them over.
//
// Checks: a text that is not sealed opens to itself; a sealed text opens
// only when it is one this home sealed (sealing the input and opening it
// gives the input back, with one character changed it does not open); a
// password text that parses formats to a text that parses the same; a
// caller's text that seals opens again to the same four fields, fits
// kPasswordTextMax, and shows the same first and third characters; a
// stored text that does not open gives an empty text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_home.h"
#include "platform/secret_box.h"
#include "store/container_password.h"

namespace {

using qnt::fuzz::Check;

std::string_view View(const qnt::SecretString &s) { return std::string_view(s.data(), s.size()); }

void SealedText(std::string_view text) {
    std::string plain;
    const bool opened = qnt::OpenText(text, &plain);
    if (!qnt::IsSealed(text)) Check(opened && plain == text, "clear text changed");
    std::vector<unsigned char> bytes;
    if (!qnt::OpenBytes(text, &bytes)) Check(qnt::IsSealed(text), "clear bytes refused");

    std::string sealed;
    Check(qnt::SealText(text, &sealed) && qnt::IsSealed(sealed), "seal");
    Check(sealed.find_first_of(" \t\r\n\"'") == std::string::npos, "blank in a sealed text");
    Check(qnt::OpenText(sealed, &plain) && plain == text, "sealed text does not open");
    std::string damaged = sealed;
    // Not the last character: some of its bits may be unused.
    char &c = damaged[4 + text.size() % (damaged.size() - 5)];
    c = c == 'A' ? 'B' : 'A';
    Check(!qnt::OpenText(damaged, &plain), "damaged sealed text opens");
}

void CallerText(std::string_view text) {
    qnt::PasswordText parts;
    if (!qnt::ParsePasswordText(text, &parts)) {
        std::string stored;
        Check(!qnt::SealPasswordText(text, &stored), "unparsed text sealed");
        return;
    }
    qnt::SecretString formatted =
        qnt::FormatPasswordText(parts.first, parts.second, View(parts.word), parts.fourth);
    qnt::PasswordText again;
    Check(qnt::ParsePasswordText(View(formatted), &again) && again.first == parts.first &&
              again.second == parts.second && again.fourth == parts.fourth &&
              again.word == parts.word,
          "formatted text parses differently");

    std::string stored;
    if (!qnt::SealPasswordText(text, &stored)) return;  // too long once sealed
    Check(stored.size() <= qnt::kPasswordTextMax, "stored text too long");
    Check(stored[0] == formatted[0] && (formatted.size() < 3 || stored[2] == formatted[2]),
          "flag characters moved");
    // A field the caller handed over sealed is kept as it is, and opens
    // only when this home sealed it.
    if (qnt::IsSealed(View(parts.word))) return;
    qnt::SecretString opened, field;
    Check(qnt::OpenPasswordText(stored, &opened), "stored text does not open");
    Check(View(opened) == View(formatted), "opened text differs");
    Check(qnt::OpenPasswordField(stored, &field), "field does not open");
    Check(field == parts.word, "field differs");
}

void StoredText(std::string_view stored) {
    qnt::SecretString text, field;
    if (!qnt::OpenPasswordText(stored, &text)) Check(text.empty(), "failed open left text");
    if (!qnt::OpenPasswordField(stored, &field)) Check(field.empty(), "failed open left field");
    if (stored.size() > qnt::kPasswordTextMax) Check(text.empty(), "long text opened");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qnt::fuzz::Home();
    if (size > 8192) return 0;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    SealedText(text);
    CallerText(text);
    StoredText(text);
    return 0;
}
