// chain_cmd.cpp - `qnt chain`: find a certificate's issuer chain (the
// bundle beside it, the chain table, the directory), record it and show it
// root first (QNT_GetUserCertChain).
//
//   qnt chain FILE                  a certificate file, DER (its
//                                   CertChain.spc beside it) or PEM
//   qnt chain --cert ID             a stored user certificate (`qnt list`)
//   qnt chain --device PORT --medium CODE
//                                   a key device's certificate and bundle
//
// Exit status: 0 a chain was shown, 1 none was found or a failure, 2 usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli.h"
#include "qnt.h"

namespace cli {
namespace {

constexpr const char *kUsage =
    "usage: qnt chain FILE [--home DIR] [--json]\n"
    "       qnt chain --cert ID [--home DIR] [--json]\n"
    "       qnt chain --device PORT --medium CODE [--home DIR] [--json]\n";

constexpr int kMediumFile = 0;
constexpr int kMediumText = 1;
constexpr long kListOffset = 10000;

int UsageError() {
    std::fputs(kUsage, stderr);
    return 2;
}

// PemBody is the base64 between the armour lines of a PEM certificate,
// joined into one line; empty when |bytes| is not PEM.
std::string PemBody(const std::string &bytes) {
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    const std::size_t from = bytes.find(begin), to = bytes.find(end);
    if (from == std::string::npos || to == std::string::npos || to < from) return "";
    std::string body;
    for (std::size_t i = from + begin.size(); i < to; ++i) {
        const char c = bytes[i];
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') body += c;
    }
    return body;
}

// FromFile picks the medium for FILE: DER is read by the library with its
// bundle; PEM goes as text (no bundle).
bool FromFile(const std::string &path, int *medium, std::string *source) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string body = PemBody(bytes);
    if (body.empty()) {
        *medium = kMediumFile;
        *source = path;
    } else {
        *medium = kMediumText;
        *source = body;
    }
    return true;
}

// FromStore takes stored user certificate ID (as `qnt list` shows it, or
// a plain CertID) as text.
int FromStore(const std::string &idText, std::string *source) {
    char *end = nullptr;
    errno = 0;
    long id = std::strtol(idText.c_str(), &end, 10);
    if (end == idText.c_str() || *end || errno || id <= 0 || id > 0x7FFFFFFF) {
        std::fprintf(stderr, "qnt: '%s' is not an identifier\n", idText.c_str());
        return 2;
    }
    if (id > kListOffset) id -= kListOffset;
    std::vector<char> pem(QNT_CERT_PEM_SIZE, '\0');
    const int rc = QNT_GetCertById(std::to_string(id).c_str(), 0, pem.data());
    if (rc == QNT_SQL_NO_DATA) {
        std::fprintf(stderr, "qnt: chain: no user certificate %s\n", idText.c_str());
        return 1;
    }
    if (rc != 0) return Fail("certificate " + idText, rc);
    *source = pem.data();
    return 0;
}

void Print(const std::string &ids, const char *names, int count, bool json) {
    if (json) {
        std::printf("[");
        for (int i = 0; i < count; ++i) {
            std::printf("%s{\"level\":%d,\"id\":%d,\"name\":%s}", i ? "," : "", i,
                        std::atoi(ids.substr(static_cast<std::size_t>(8 * i), 8).c_str()),
                        JsonString(names + i * QNT_CHAIN_NAME_SLOT).c_str());
        }
        std::printf("]\n");
        return;
    }
    for (int i = 0; i < count; ++i) {
        std::printf("%*s%s  %s\n", 2 * i, "", ids.substr(static_cast<std::size_t>(8 * i), 8).c_str(),
                    names + i * QNT_CHAIN_NAME_SLOT);
    }
    if (count == 0) std::printf("no issuer chain found\n");
}

int Run(int medium, const std::string &source, bool json) {
    int rc = QNT_InitEnvironment();
    if (rc != 0) return Fail("cannot start the crypto engine", rc);
    char ids[QNT_CHAIN_IDS_SIZE] = {};
    std::vector<char> names(QNT_CHAIN_NAMES_SIZE, '\0');
    int count = 0;
    rc = QNT_GetUserCertChain(medium, source.c_str(), ids, names.data(), &count);
    QNT_ClearEnvironment();
    if (rc != 0) return Fail("cannot get the issuer chain", rc);
    Print(ids, names.data(), count, json);
    return count > 0 ? 0 : 1;
}

}  // namespace

const char *ChainHelp() {
    return "Find the issuer chain of a certificate, record it in the chain table and show it\n"
           "root first with each row's identifier (as `qnt show --chain ID` takes it). The chain\n"
           "comes from the bundle CertChain.spc beside a DER certificate file (or device file 3 of\n"
           "a key device), else from the chain table, else from the directory the certificate\n"
           "names (or DirectoryDefaultServer of the home's configuration). A PEM file or a stored\n"
           "certificate (--cert ID as `qnt list` shows it) has no bundle. Asking again records\n"
           "nothing new. Exit status: 0 a chain was found, 1 none or a failure.";
}

int CmdChain(Args &args) {
    std::string home, cert, device, medium, bad;
    args.Option("--home", &home);
    args.Option("--cert", &cert);
    args.Option("--device", &device);
    args.Option("--medium", &medium);
    const bool json = args.Flag("--json");
    const auto pos = args.Positional();
    const int sources = (pos.empty() ? 0 : 1) + (cert.empty() ? 0 : 1) + (device.empty() ? 0 : 1);
    if (args.HasUnknownOption(&bad) || pos.size() > 1 || sources != 1 ||
        device.empty() != medium.empty())
        return UsageError();
    ApplyHome(ResolveHome(home));
    int code = kMediumFile;
    std::string source;
    if (!pos.empty() && !FromFile(pos[0], &code, &source)) {
        std::fprintf(stderr, "qnt: chain: cannot read %s\n", pos[0].c_str());
        return 1;
    }
    if (!cert.empty()) {
        code = kMediumText;
        if (int rc = FromStore(cert, &source)) return rc;
    }
    if (!device.empty()) {
        char *end = nullptr;
        code = static_cast<int>(std::strtol(medium.c_str(), &end, 0));
        if (end == medium.c_str() || *end || (code & 0xFF) < 2) return UsageError();
        source = device;
    }
    return Run(code, source, json);
}

}  // namespace cli
