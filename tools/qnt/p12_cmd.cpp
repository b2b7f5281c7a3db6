// p12_cmd.cpp - `qnt p12 export` and `qnt p12 import`: a certificate, with
// or without its private key, to and from a PKCS#12 file.
//
// export hands the certificate to QNT_p12CertExport (a user certificate
// by id), QNT_p12SelfExport or QNT_p12ElseExport (by unique id); import
// hands the file to QNT_p12CertImport (a user certificate under its
// issuer chain) or, with --self, QNT_p12Import. The PKCS#12 module writes
// the modern profile (AES-256 and SHA-256); --legacy asks it for the 3DES
// and SHA-1 profile old readers need (QNT_PKCS12_PROFILE=legacy).
//
// The password comes from --password PW or the first line of
// --password-file FILE ("-" is standard input) and lives in self-wiping
// memory. The whole password protects the file; a stored key is protected
// under its first 8 characters.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "input.h"
#include "platform/secure.h"
#include "qnt.h"
#include "qnt/pkcs12.h"

namespace cli {
namespace {

const char kP12Usage[] =
    "usage: qnt p12 export ID | --self UNIQUEID [--no-key] | --else UNIQUEID --out FILE\n"
    "                      (--password PW | --password-file FILE|-) [--legacy]\n"
    "                      [--home DIR] [--json]\n"
    "       qnt p12 import FILE (--password PW | --password-file FILE|-) [--self]\n"
    "                      [--home DIR] [--json]\n";

// The enumeration shows identifiers with this offset; both forms are taken.
constexpr long kListOffset = 10000;

// ReadPassword takes --password PW or the first line of --password-file
// FILE ("-": standard input). False (the reason printed) when neither is
// given or the file cannot be read.
bool ReadPassword(Args &args, qnt::SecretString *password) {
    PasswordSource source = PasswordSource::kNone;
    std::string why;
    if (!TakePasswordOption(args, "--password", password, &source, &why)) {
        std::fprintf(stderr, "qnt: %s\n", why.c_str());
        return false;
    }
    return source != PasswordSource::kNone;
}

// ParseCertId reads a certificate id as `qnt list` shows it (CertID +
// 10000) or as a plain CertID.
bool ParseCertId(const std::string &text, int *id) {
    if (text.empty()) return false;
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || v < 0 || v > 0x7FFFFFFF) return false;
    *id = static_cast<int>(v >= kListOffset ? v - kListOffset : v);
    return true;
}

// Engine runs |body| with the crypto engine loaded.
template <typename Body>
int WithEngine(Body body) {
    int rc = QNT_InitEnvironment();
    if (rc != 0) return Fail("cannot start the crypto engine", rc);
    rc = body();
    QNT_ClearEnvironment();
    return rc;
}

// What `p12 export` writes.
struct ExportRequest {
    std::string self, other;  // unique id of a self or else certificate
    int id = 0;               // plain CertID otherwise
    bool withKey = true;
    std::string out;
};

int Export(const ExportRequest &r, const qnt::SecretString &password, bool json) {
    const int rc = WithEngine([&] {
        if (!r.self.empty())
            return QNT_p12SelfExport(r.self.c_str(), r.out.c_str(), password.c_str(),
                                     r.withKey ? 1 : 0);
        if (!r.other.empty())
            return QNT_p12ElseExport(r.other.c_str(), r.out.c_str(), password.c_str());
        return QNT_p12CertExport(r.id, r.out.c_str(), password.c_str());
    });
    const std::string which = !r.self.empty()    ? "self certificate " + r.self
                              : !r.other.empty() ? "else certificate " + r.other
                                                 : "certificate " + std::to_string(r.id);
    if (rc != 0) return Fail("cannot export " + which, rc);
    if (json) {
        std::printf("{\"exported\":%s,\"file\":%s}\n", JsonString(which).c_str(),
                    JsonString(r.out).c_str());
    } else {
        std::printf("wrote %s to %s\n", which.c_str(), r.out.c_str());
    }
    return 0;
}

int ImportUser(const std::string &file, const qnt::SecretString &password, bool json) {
    unsigned int certId = 0;
    char userName[QNT_NAME_SIZE] = {};
    char chainIds[QNT_CHAIN_IDS_SIZE] = {};
    char chainNames[QNT_CHAIN_NAMES_SIZE] = {};
    int chainCount = 0;
    const int rc = WithEngine([&] {
        return QNT_p12CertImport(file.c_str(), password.c_str(), &certId, userName, chainIds,
                                 chainNames, &chainCount);
    });
    if (rc == QNT_E_BAD_KEY) {
        std::fprintf(stderr, "qnt: %s does not open with this password (or is damaged)\n",
                     file.c_str());
        return 1;
    }
    if (rc == QNT_E_FORMAT) {
        std::fprintf(stderr,
                     "qnt: %s holds a certificate or key the store cannot take (keys: RSA-1024, "
                     "RSA-2048, EC P-256 and P-384 are taken; RSA-3072 and larger, and other "
                     "kinds, are not)\n",
                     file.c_str());
        return 1;
    }
    if (rc != 0) return Fail("cannot import " + file, rc);
    if (json) {
        std::printf("{\"certId\":%u,\"userName\":%s,\"chainCount\":%d}\n", certId,
                    JsonString(userName).c_str(), chainCount);
    } else {
        std::printf("imported %s as certificate %u (%s), issuer chain of %d\n", file.c_str(),
                    certId, userName, chainCount);
    }
    return 0;
}

int ImportSelf(const std::string &file, const qnt::SecretString &password, bool json) {
    const int rc = WithEngine([&] { return QNT_p12Import(file.c_str(), password.c_str()); });
    if (rc != 0) return Fail("cannot import " + file, rc);
    if (json) {
        std::printf("{\"imported\":%s}\n", JsonString(file).c_str());
    } else {
        std::printf("imported %s into the self store (the else store when it holds no key)\n",
                    file.c_str());
    }
    return 0;
}

int CmdExportP12(Args &args, const std::string &home, bool json,
                 const qnt::SecretString &password) {
    ExportRequest r;
    const bool self = args.Option("--self", &r.self);
    const bool other = args.Option("--else", &r.other);
    r.withKey = !args.Flag("--no-key");
    const bool legacy = args.Flag("--legacy");
    args.Option("--out", &r.out);
    std::string bad;
    auto pos = args.Positional();
    const bool idOk = self || other ? pos.size() == 1 : pos.size() == 2 && ParseCertId(pos[1], &r.id);
    if (args.HasUnknownOption(&bad) || !idOk || (self && other) || r.out.empty() ||
        (!r.withKey && !self)) {
        std::fputs(kP12Usage, stderr);
        return 2;
    }
    if (legacy) setenv(QNT_PKCS12_PROFILE_ENV, "legacy", 1);
    ApplyHome(ResolveHome(home));
    return Export(r, password, json);
}

int CmdImportP12(Args &args, const std::string &home, bool json,
                 const qnt::SecretString &password) {
    const bool self = args.Flag("--self");
    std::string bad;
    auto pos = args.Positional();
    if (args.HasUnknownOption(&bad) || pos.size() != 2) {
        std::fputs(kP12Usage, stderr);
        return 2;
    }
    ApplyHome(ResolveHome(home));
    return self ? ImportSelf(pos[1], password, json) : ImportUser(pos[1], password, json);
}

}  // namespace

const char *P12Help() {
    return "Move a certificate, with or without its private key, to or from a PKCS#12 file.\n"
           "export: ID is a user certificate as `qnt list` shows it (CertID + 10000) or a plain\n"
           "CertID, written with its key when it has one (the password must open the key);\n"
           "--self UNIQUEID a self certificate with its key (--no-key: without), --else\n"
           "UNIQUEID another party's certificate. The file (mode 0600) is AES-256 with\n"
           "PBKDF2-SHA256 and an HMAC-SHA256 MAC; --legacy writes 3DES with a SHA-1 MAC for\n"
           "old readers. import: stores the file's certificate as a user certificate under the\n"
           "issuer chain the library finds, with its key protected under the password when the\n"
           "file has one; --self stores it as a self certificate (a file without key goes to\n"
           "the else store). Files up to 64 KiB; modern and legacy files (RC2, 3DES) are read,\n"
           "a file without a valid MAC is refused. The whole password opens the file; only its\n"
           "first 8 characters protect a stored key.";
}

int CmdP12(Args &args) {
    std::string home;
    args.Option("--home", &home);
    const bool json = args.Flag("--json");
    qnt::SecretString password;
    const bool given = ReadPassword(args, &password);
    auto pos = args.Positional();
    const std::string verb = pos.empty() ? "" : pos[0];
    if (!given || (verb != "export" && verb != "import")) {
        std::fputs(kP12Usage, stderr);
        return 2;
    }
    return verb == "export" ? CmdExportP12(args, home, json, password)
                            : CmdImportP12(args, home, json, password);
}

}  // namespace cli
