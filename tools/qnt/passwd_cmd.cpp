// passwd_cmd.cpp - `qnt passwd` and `qnt export`: changing the password of
// a user's private key, and writing a user's certificate or protected key
// to a file.
//
// passwd hands both passwords to QNT_ChangePasswd (by certificate id) or
// QNT_ChangePassword (by the unique id of a self certificate), which
// change every copy of the key: its text in the database, the key file its
// row names, a key device. export hands the id to
// QNT_ExportUserCertificate or QNT_ExportPrivateKey; the key file it
// writes is the form `qnt install` reads back.
//
// Passwords come from --X-password PW or --X-password-file FILE (first
// line; "-" is standard input, for one of them only) and live in
// self-wiping memory.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "input.h"
#include "platform/secure.h"
#include "qnt.h"

namespace cli {
namespace {

const char kPasswdUsage[] =
    "usage: qnt passwd ID | --self UNIQUEID\n"
    "                  (--old-password PW | --old-password-file FILE|-)\n"
    "                  (--new-password PW | --new-password-file FILE|-) [--home DIR] [--json]\n";
const char kExportUsage[] =
    "usage: qnt export cert ID [--chain] --out FILE [--home DIR] [--json]\n"
    "       qnt export key ID --out FILE (--password PW | --password-file FILE|-)\n"
    "                         [--home DIR] [--json]\n";

// The enumeration shows identifiers with this offset; both forms are taken.
constexpr long kListOffset = 10000;
// Only the first 8 characters of a password protect a key.
constexpr std::size_t kSignificant = 8;

// PasswordOption takes --NAME PW or the first line of --NAME-file FILE.
// |*given| tells whether either was present; false when the file cannot
// be read (the reason is printed).
bool PasswordOption(Args &args, const std::string &name, qnt::SecretString *password,
                    bool *given, bool *fromStdin) {
    PasswordSource source = PasswordSource::kNone;
    std::string why;
    if (!TakePasswordOption(args, "--" + name, password, &source, &why)) {
        std::fprintf(stderr, "qnt: %s\n", why.c_str());
        return false;
    }
    *given = source != PasswordSource::kNone;
    *fromStdin = *fromStdin || source == PasswordSource::kStdin;
    return true;
}

// ParseNumber reads a non-negative decimal number.
bool ParseNumber(const std::string &text, int *value) {
    if (text.empty()) return false;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 0x7FFFFFFF) return false;
    *value = static_cast<int>(v);
    return true;
}

// ParseCertId reads a certificate id as `qnt list` shows it (CertID +
// 10000) or as a plain CertID.
bool ParseCertId(const std::string &text, int *id) {
    if (!ParseNumber(text, id)) return false;
    if (*id >= kListOffset) *id -= kListOffset;
    return true;
}

// WarnAboutNewPassword says what the library does with a password that
// is empty or longer than the part that protects a key.
void WarnAboutNewPassword(const qnt::SecretString &password) {
    if (password.empty())
        std::fprintf(stderr, "qnt: warning: the new password is empty; anyone can open the key\n");
    if (password.size() > kSignificant)
        std::fprintf(stderr,
                     "qnt: warning: only the first 8 characters protect the key; a key device "
                     "keeps the whole password\n");
}

// WithEngine runs |body| with the crypto engine loaded and gives its result.
template <typename Body>
int WithEngine(Body body) {
    int rc = QNT_InitEnvironment();
    if (rc != 0) return Fail("cannot start the crypto engine", rc);
    rc = body();
    QNT_ClearEnvironment();
    return rc;
}

// ExportCertificate writes certificate |id| (a chain row when |chain|).
int ExportCertificate(int id, bool chain, const std::string &out, bool json) {
    const int rc =
        WithEngine([&] { return QNT_ExportUserCertificate(id, chain ? 1 : 0, out.c_str()); });
    if (rc == 1) {
        std::fprintf(stderr, "qnt: no %s certificate with id %d\n", chain ? "chain" : "user", id);
        return 1;
    }
    if (rc != 0) return Fail("cannot export the certificate", rc);
    if (json) {
        std::printf("{\"%s\":%d,\"file\":%s}\n", chain ? "chainId" : "certId", id,
                    JsonString(out).c_str());
    } else {
        std::printf("wrote certificate %d to %s\n", id, out.c_str());
    }
    return 0;
}

// ExportKey writes the protected key of user certificate |id|.
int ExportKey(int id, const qnt::SecretString &password, const std::string &out, bool json) {
    const std::string plain = std::to_string(id);
    const int rc = WithEngine(
        [&] { return QNT_ExportPrivateKey(plain.c_str(), out.c_str(), password.c_str()); });
    if (rc == 1) {
        std::fprintf(stderr, "qnt: no user certificate with a key for id %d\n", id);
        return 1;
    }
    if (rc == QNT_E_KEY_NOT_EXPORTABLE) {
        std::fprintf(stderr,
                     "qnt: the key of certificate %d is on a key device or in a key file, not in "
                     "the database; only keys held in the database are exported\n",
                     id);
        return 1;
    }
    if (rc != 0) return Fail("cannot export the key", rc);
    if (json) {
        std::printf("{\"certId\":%d,\"file\":%s}\n", id, JsonString(out).c_str());
    } else {
        std::printf("wrote the protected key of certificate %d to %s\n", id, out.c_str());
    }
    return 0;
}

}  // namespace

const char *PasswdHelp() {
    return "Change the password of a user's private key on every copy the library knows of:\n"
           "its text in the database, the key file its row names, and a key device (the key\n"
           "file on the device and the device's own password; the device must carry the\n"
           "certificate). ID is the identifier `qnt list` shows (CertID + 10000) or a plain\n"
           "CertID; --self UNIQUEID names a self certificate instead. Only the first 8\n"
           "characters of a password protect a key; a key device keeps the whole password\n"
           "(at most 11 characters for a device that computes with its own key).";
}

const char *ExportHelp() {
    return "Write a user's certificate as DER (`cert`; --chain: ID is an issuer-chain row), or\n"
           "the protected private key held in the database (`key`, mode 0600) after checking\n"
           "that the password opens it. The key file installs again with `qnt install`\n"
           "and the same password. A key on a device or in a key file is not exported.\n"
           "Files are replaced whole; nothing is written on a failure.";
}

int CmdPasswd(Args &args) {
    std::string home, self, bad;
    args.Option("--home", &home);
    const bool json = args.Flag("--json");
    const bool bySelf = args.Option("--self", &self);
    qnt::SecretString oldPassword, newPassword;
    bool oldGiven = false, newGiven = false, oldStdin = false, newStdin = false;
    if (!PasswordOption(args, "old-password", &oldPassword, &oldGiven, &oldStdin) ||
        !PasswordOption(args, "new-password", &newPassword, &newGiven, &newStdin))
        return 2;
    auto pos = args.Positional();
    int id = 0;
    const bool idOk = bySelf ? pos.empty() && !self.empty()
                             : pos.size() == 1 && ParseCertId(pos[0], &id);
    if (args.HasUnknownOption(&bad) || !idOk || !oldGiven || !newGiven ||
        (oldStdin && newStdin)) {
        std::fputs(kPasswdUsage, stderr);
        return 2;
    }
    WarnAboutNewPassword(newPassword);
    ApplyHome(ResolveHome(home));
    // The library cuts both texts in place; they are wiped when they go.
    const int rc = WithEngine([&] {
        return bySelf ? QNT_ChangePassword(self.c_str(), oldPassword.data(), newPassword.data())
                      : QNT_ChangePasswd(id, oldPassword.data(), newPassword.data());
    });
    const std::string which =
        bySelf ? "self certificate " + self : "certificate " + std::to_string(id);
    if (rc != 0) return Fail("cannot change the password of the key of " + which, rc);
    if (json) {
        std::printf("{\"%s\":%s,\"changed\":true}\n", bySelf ? "uniqueId" : "certId",
                    bySelf ? JsonString(self).c_str() : std::to_string(id).c_str());
    } else {
        std::printf("changed the password of the key of %s\n", which.c_str());
    }
    return 0;
}

int CmdExport(Args &args) {
    std::string home, out, bad;
    args.Option("--home", &home);
    const bool json = args.Flag("--json");
    const bool chain = args.Flag("--chain");
    args.Option("--out", &out);
    qnt::SecretString password;
    bool given = false, fromStdin = false;
    if (!PasswordOption(args, "password", &password, &given, &fromStdin)) return 2;
    auto pos = args.Positional();
    const bool cert = pos.size() == 2 && pos[0] == "cert";
    const bool key = pos.size() == 2 && pos[0] == "key";
    int id = 0;
    // Chain rows carry no list offset.
    const bool idOk =
        (cert || key) && (chain ? ParseNumber(pos[1], &id) : ParseCertId(pos[1], &id));
    if (args.HasUnknownOption(&bad) || !idOk || out.empty() || (cert && given) ||
        (key && (!given || chain))) {
        std::fputs(kExportUsage, stderr);
        return 2;
    }
    ApplyHome(ResolveHome(home));
    return cert ? ExportCertificate(id, chain, out, json) : ExportKey(id, password, out, json);
}

}  // namespace cli
