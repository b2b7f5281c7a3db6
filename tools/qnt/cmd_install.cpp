// cmd_install.cpp - `qnt install` and `qnt delete`: a user's certificate
// (or encryption and signing pair) with its protected keys into the store,
// and out again.
//
// install hands the paths to QNT_AddUserCertAndKey: with files (medium 0)
// the library looks for "Usercryp.der"/"Usercert.der" beside the
// certificate path and "Usercryp.key"/"Userkey.key" beside the key path, as
// a certificate authority hands them out; with a device medium code the
// paths are port names ("usb1", "com1", ...). Keys of every kind the
// library loads install (RSA, EC on P-256 and P-384, as `qnt key protect`
// writes them); a key kept in the database must fit its key column, so
// RSA keys above 2048 bits install from a key device only.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "input.h"
#include "platform/secure.h"
#include "qnt.h"

namespace cli {
namespace {

const char kInstallUsage[] =
    "usage: qnt install --cert PATH --key PATH (--password PW | --password-file FILE|-)\n"
    "                   [--medium CODE] [--issuer ID] [--home DIR] [--json]\n";
const char kDeleteUsage[] = "usage: qnt delete ID [--mode all|row|detach] [--home DIR] [--json]\n";

// PasswordFrom takes --password PW or the first line of --password-file
// FILE ("-": standard input). False when neither is usable; a password
// file that cannot be read is named on stderr.
bool PasswordFrom(Args &args, qnt::SecretString *password) {
    PasswordSource source = PasswordSource::kNone;
    std::string why;
    if (!TakePasswordOption(args, "--password", password, &source, &why)) {
        std::fprintf(stderr, "qnt: install: %s\n", why.c_str());
        return false;
    }
    return source != PasswordSource::kNone;
}

bool ParseInt(const std::string &text, int *value) {
    if (text.empty()) return false;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (*end != '\0' || v < 0 || v > 0x7FFFFFFF) return false;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

int CmdInstall(Args &args) {
    std::string home, cert, key, medium = "0", issuer = "0", bad;
    qnt::SecretString password;
    args.Option("--home", &home);
    bool json = args.Flag("--json");
    args.Option("--cert", &cert);
    args.Option("--key", &key);
    args.Option("--medium", &medium);
    args.Option("--issuer", &issuer);
    bool havePassword = PasswordFrom(args, &password);
    int mediumCode = 0, issuerId = 0;
    if (args.HasUnknownOption(&bad) || !args.Positional().empty() || cert.empty() ||
        key.empty() || !havePassword || !ParseInt(medium, &mediumCode) ||
        !ParseInt(issuer, &issuerId)) {
        std::fputs(kInstallUsage, stderr);
        return 2;
    }
    ApplyHome(ResolveHome(home));
    int rc = QNT_InitEnvironment();
    if (rc != 0) return Fail("cannot start the crypto engine", rc);
    int certId = 0;
    char userName[QNT_NAME_SIZE] = {0};
    // The library cuts the password in place; the text is wiped when
    // |password| goes away.
    rc = QNT_AddUserCertAndKey(mediumCode, cert.c_str(), 0, mediumCode, key.c_str(), password.data(),
                               issuerId, &certId, userName);
    QNT_ClearEnvironment();
    // The library gives QNT_E_FORMAT both for a certificate that does not
    // decode and for a key file too large for the key column; name both.
    if (rc == QNT_E_FORMAT && (mediumCode & 0xFF) <= 1)
        return Fail("cannot install the certificate (the certificate does not decode, or the key is "
                    "too large for the database: RSA above 2048 bits installs from a key device)",
                    rc);
    if (rc != 0) return Fail("cannot install the certificate", rc);
    if (json) {
        std::printf("{\"id\":%d,\"certId\":%d,\"userName\":%s}\n", certId, certId - 10000,
                    JsonString(userName).c_str());
    } else {
        std::printf("installed \"%s\": id %d (`qnt show %d`)\n", userName, certId, certId - 10000);
    }
    return 0;
}

int CmdDelete(Args &args) {
    std::string home, mode = "all", bad;
    args.Option("--home", &home);
    bool json = args.Flag("--json");
    args.Option("--mode", &mode);
    auto pos = args.Positional();
    int modeNumber = mode == "detach" ? 0 : mode == "all" ? 1 : mode == "row" ? 2 : -1;
    int id = 0;
    if (args.HasUnknownOption(&bad) || pos.size() != 1 || modeNumber < 0 ||
        !ParseInt(pos[0], &id)) {
        std::fputs(kDeleteUsage, stderr);
        return 2;
    }
    // The enumeration shows identifiers with the 10000 offset; accept both.
    if (id >= 10000) id -= 10000;
    ApplyHome(ResolveHome(home));
    const std::string plain = std::to_string(id);
    char pem[QNT_CERT_PEM_SIZE] = {0};
    int rc = QNT_GetCertById(plain.c_str(), 0, pem);
    if (rc == QNT_SQL_NO_DATA) {
        std::fprintf(stderr, "qnt: no user certificate with id %d\n", id);
        return 1;
    }
    if (rc != 0) return Fail("cannot read the certificate", rc);
    rc = QNT_DeleteCertificate(plain.c_str(), modeNumber);
    if (rc != 0) return Fail("cannot delete certificate " + plain, rc);
    if (json) {
        std::printf("{\"deleted\":%d,\"mode\":%s}\n", id, JsonString(mode).c_str());
    } else {
        std::printf("%s certificate %d\n", modeNumber == 0 ? "detached" : "deleted", id);
    }
    return 0;
}

}  // namespace cli
