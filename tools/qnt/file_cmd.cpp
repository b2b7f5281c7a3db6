// file_cmd.cpp - `qnt file export` and `qnt file import`: one certificate
// of the root, self or else store to and from a small file enciphered
// under a password.
//
// export hands the unique id to QNT_ExportRootCertificate,
// QNT_ExportSelfCertificate (mode 1 with --with-key) or
// QNT_ExportElseCertificate; import hands the file to the matching
// import, which stores it as a new row of that store.
//
// The password comes from --password PW or --password-file FILE (first
// line; "-" is standard input) and lives in self-wiping memory.
#include <cstdio>
#include <string>

#include "cli.h"
#include "input.h"
#include "platform/secure.h"
#include "qnt.h"

namespace cli {
namespace {

const char kFileUsage[] =
    "usage: qnt file export root|self|else UNIQUEID --out FILE [--with-key]\n"
    "                       (--password PW | --password-file FILE|-) [--home DIR] [--json]\n"
    "       qnt file import root|self|else FILE\n"
    "                       (--password PW | --password-file FILE|-) [--home DIR] [--json]\n";

enum class Store { kRoot, kSelf, kElse, kNone };

Store StoreOf(const std::string &name) {
    if (name == "root") return Store::kRoot;
    if (name == "self") return Store::kSelf;
    if (name == "else") return Store::kElse;
    return Store::kNone;
}

// ReadPassword takes --password PW or the first line of --password-file
// FILE into |*password|; |*given| tells whether either was present. False
// when the file cannot be read (the reason is printed).
bool ReadPassword(Args &args, qnt::SecretString *password, bool *given) {
    PasswordSource source = PasswordSource::kNone;
    std::string why;
    if (!TakePasswordOption(args, "--password", password, &source, &why)) {
        std::fprintf(stderr, "qnt: %s\n", why.c_str());
        return false;
    }
    *given = source != PasswordSource::kNone;
    return true;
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

int ExportOne(Store store, const std::string &uniqueId, const std::string &out,
              const qnt::SecretString &password, bool withKey) {
    return WithEngine([&] {
        switch (store) {
            case Store::kRoot:
                return QNT_ExportRootCertificate(0, uniqueId.c_str(), out.c_str(),
                                                 password.c_str());
            case Store::kSelf:
                return QNT_ExportSelfCertificate(0, uniqueId.c_str(), out.c_str(),
                                                 password.c_str(), withKey ? 1 : 0);
            default:
                return QNT_ExportElseCertificate(0, uniqueId.c_str(), out.c_str(),
                                                 password.c_str());
        }
    });
}

int ImportOne(Store store, const std::string &path, const qnt::SecretString &password) {
    return WithEngine([&] {
        switch (store) {
            case Store::kRoot:
                return QNT_ImportRootCertificate(path.c_str(), password.c_str());
            case Store::kSelf:
                return QNT_ImportSelfCertificate(path.c_str(), password.c_str());
            default:
                return QNT_ImportElseCertificate(path.c_str(), password.c_str());
        }
    });
}

int RunExport(const std::string &kind, const std::string &uniqueId, const std::string &out,
              const qnt::SecretString &password, bool withKey, bool json) {
    const int rc = ExportOne(StoreOf(kind), uniqueId, out, password, withKey);
    if (rc == QNT_E_CERT_NOT_FOUND) {
        std::fprintf(stderr, "qnt: no %s certificate with unique id %s\n", kind.c_str(),
                     uniqueId.c_str());
        return 1;
    }
    if (rc != 0) return Fail("cannot export the " + kind + " certificate", rc);
    if (json) {
        std::printf("{\"store\":%s,\"uniqueId\":%s,\"file\":%s,\"withKey\":%s}\n",
                    JsonString(kind).c_str(), JsonString(uniqueId).c_str(),
                    JsonString(out).c_str(), withKey ? "true" : "false");
    } else {
        std::printf("wrote %s certificate %s%s to %s\n", kind.c_str(), uniqueId.c_str(),
                    withKey ? " with its key" : "", out.c_str());
    }
    return 0;
}

int RunImport(const std::string &kind, const std::string &path,
              const qnt::SecretString &password, bool json) {
    const int rc = ImportOne(StoreOf(kind), path, password);
    if (rc == QNT_E_ENGINE) {
        std::fprintf(stderr, "qnt: %s does not decipher: a wrong password or a damaged file\n",
                     path.c_str());
        return 1;
    }
    if (rc == QNT_E_FORMAT) {
        std::fprintf(stderr, "qnt: %s is not a %s certificate file, or it is damaged\n",
                     path.c_str(), kind.c_str());
        return 1;
    }
    if (rc != 0) return Fail("cannot import " + path, rc);
    if (json) {
        std::printf("{\"store\":%s,\"file\":%s,\"imported\":true}\n", JsonString(kind).c_str(),
                    JsonString(path).c_str());
    } else {
        std::printf("imported %s into the %s store\n", path.c_str(), kind.c_str());
    }
    return 0;
}

}  // namespace

const char *FileHelp() {
    return "Move one certificate of the root, self or else store in or out as a small file\n"
           "enciphered under a password (only its first 8 characters count). export names the\n"
           "certificate by its unique id; --with-key adds a self certificate's protected key.\n"
           "import stores the file's certificate (and key) as a new row of the store, beside\n"
           "any row with the same unique id. Files are replaced whole (mode 0600); nothing is\n"
           "written or stored on a failure.";
}

int CmdFile(Args &args) {
    std::string home, out, bad;
    args.Option("--home", &home);
    const bool json = args.Flag("--json");
    const bool hasOut = args.Option("--out", &out);
    const bool withKey = args.Flag("--with-key");
    qnt::SecretString password;
    bool given = false;
    if (!ReadPassword(args, &password, &given)) return 2;
    const auto pos = args.Positional();
    const bool exporting = pos.size() == 3 && pos[0] == "export";
    const bool importing = pos.size() == 3 && pos[0] == "import";
    const bool shapeOk = exporting ? hasOut && !out.empty() && (!withKey || pos[1] == "self")
                                   : importing && !hasOut && !withKey;
    if (args.HasUnknownOption(&bad) || !shapeOk || StoreOf(pos[1]) == Store::kNone || !given) {
        std::fputs(kFileUsage, stderr);
        return 2;
    }
    ApplyHome(ResolveHome(home));
    return exporting ? RunExport(pos[1], pos[2], out, password, withKey, json)
                     : RunImport(pos[1], pos[2], password, json);
}

}  // namespace cli
