// req_cmd.cpp - `qnt req`: a new key pair and its PKCS#10 certificate
// request.
//
// The pair is made by the crypto engine (a software key) or inside a key
// device; the request goes to a file for the certificate authority, and
// the private key waits in the home's database under the envelope serial
// given, protected under the password (a device key stays on its device
// and only a note of the device waits) until the certificate comes back.
//
// The subject is given as "/C=CN/O=Org/CN=Name": each attribute goes to
// its place in the request's sixteen subject texts; a "/" inside a value
// is written "\/".
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/key_kind.h"
#include "cli.h"
#include "input.h"
#include "platform/secure.h"
#include "qnt.h"

namespace cli {
namespace {

const char kReqUsage[] =
    "usage: qnt req SERIAL --out FILE (--password PW | --password-file FILE|-)\n"
    "               [--subject /C=../O=../CN=..] [--device N | --medium CODE [--port N]]\n"
    "               [--key-kind KIND] [--pem] [--home DIR] [--json]\n";

// --key-kind takes the kinds NewKeyAlgorithm may be; the library reads
// the choice from QNT_NEW_KEY_ALGORITHM, which overrides the home's
// NewKeyAlgorithm for this run.
constexpr char kKeyKindEnv[] = "QNT_NEW_KEY_ALGORITHM";

bool KnownKeyKind(const std::string &name) { return qnt::FindNewKeyKind(name) != nullptr; }

// Requests are public: the file is readable by all.
constexpr mode_t kRequestMode = 0644;
constexpr unsigned kRequestCapacity = 8192;

// SubjectKey names one of the sixteen texts of QntRequestSubject.
struct SubjectKey {
    const char *name;
    const char *QntRequestSubject::*field;
};
const SubjectKey kSubjectKeys[] = {
    {"C", &QntRequestSubject::country},
    {"ST", &QntRequestSubject::state},
    {"L", &QntRequestSubject::locality},
    {"O", &QntRequestSubject::organization},
    {"CN", &QntRequestSubject::commonName},
    {"OU", &QntRequestSubject::unit},
    {"emailAddress", &QntRequestSubject::email},
    {"title", &QntRequestSubject::title},
    {"serialNumber", &QntRequestSubject::serialNumber},
    {"GN", &QntRequestSubject::givenName},
    {"SN", &QntRequestSubject::surname},
    {"DC", &QntRequestSubject::domainComponent},
    {"UID", &QntRequestSubject::userId},
    {"challengePassword", &QntRequestSubject::challengePassword},
    {"unstructuredName", &QntRequestSubject::unstructuredName},
    {"altEmail", &QntRequestSubject::altEmail},
};

// SplitSubject cuts "/K=V/K=V" into its pairs; "\/" is a slash in a value.
bool SplitSubject(const std::string &text, std::vector<std::string> *parts) {
    if (text.empty() || text[0] != '/') return false;
    std::string part;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '/') {
            part += '/';
            ++i;
        } else if (text[i] == '/') {
            parts->push_back(part);
            part.clear();
        } else {
            part += text[i];
        }
    }
    parts->push_back(part);
    return true;
}

// ParseSubject fills |subject| from |text|, the values kept in |values|
// (the record points into them). False names the offending part.
bool ParseSubject(const std::string &text, std::vector<std::string> *values,
                  QntRequestSubject *subject, std::string *bad) {
    std::vector<std::string> parts;
    if (!SplitSubject(text, &parts)) {
        *bad = text;
        return false;
    }
    values->reserve(parts.size());  // the record points into the values
    for (const std::string &part : parts) {
        const std::size_t eq = part.find('=');
        const SubjectKey *key = nullptr;
        for (const SubjectKey &k : kSubjectKeys)
            if (eq != std::string::npos && part.compare(0, eq, k.name) == 0 &&
                std::strlen(k.name) == eq)
                key = &k;
        if (key == nullptr || subject->*(key->field) != nullptr) {
            *bad = part;
            return false;
        }
        values->push_back(part.substr(eq + 1));
        subject->*(key->field) = values->back().c_str();
    }
    return true;
}

// ParseUnsigned reads a decimal or 0x-hexadecimal number up to |max|.
bool ParseUnsigned(const std::string &text, unsigned long max, unsigned long *value) {
    if (text.empty()) return false;
    char *end = nullptr;
    *value = std::strtoul(text.c_str(), &end, 0);
    return *end == '\0' && text[0] != '-' && *value <= max;
}

// ReqOrder is what the command line asks for.
struct ReqOrder {
    std::string serial, out, subjectText;
    bool haveSubject = false, byMedium = false, pem = false, json = false;
    unsigned long device = 0, medium = 0, port = 1;
};

// Generate calls the generator the order names.
int Generate(const ReqOrder &o, qnt::SecretString &password, const QntRequestSubject *subject,
             std::vector<unsigned char> *request) {
    request->assign(kRequestCapacity, 0);
    unsigned length = kRequestCapacity;
    int rc;
    if (o.byMedium)
        rc = QNT_GenPKCS10Req_Ex(o.serial.c_str(), static_cast<unsigned>(o.medium),
                                 static_cast<unsigned short>(o.port), password.c_str(), subject,
                                 request->data(), &length);
    else if (o.haveSubject)
        rc = QNT_GenPKCS10ReqEx(o.serial.c_str(), static_cast<unsigned short>(o.device),
                                password.c_str(), subject, request->data(), &length);
    else
        rc = QNT_GenPKCS10Req(o.serial.c_str(), static_cast<unsigned short>(o.device),
                              password.c_str(), request->data(), &length);
    request->resize(rc == 0 || rc == static_cast<int>(QNT_E_DATABASE) ? length : 0);
    return rc;
}

// RequestText is the request as written: DER, or PEM with --pem (lines
// of 64 characters).
std::string RequestText(const std::vector<unsigned char> &der, bool pem) {
    if (!pem) return std::string(der.begin(), der.end());
    std::string body(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(body.data()), der.data(),
                                  static_cast<int>(der.size()));
    if (n < 0) return "";
    body.resize(static_cast<std::size_t>(n));
    std::string text = "-----BEGIN CERTIFICATE REQUEST-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
    return text + "-----END CERTIFICATE REQUEST-----\n";
}

// WriteRequest replaces |path| with |text|.
bool WriteRequest(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kRequestMode);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return close(fd) == 0 && done == text.size();
}

// RunReq makes the request and writes it.
int RunReq(const ReqOrder &o, qnt::SecretString &password) {
    QntRequestSubject subject{};
    std::vector<std::string> values;
    std::string bad;
    if (o.haveSubject && !ParseSubject(o.subjectText, &values, &subject, &bad)) {
        std::fprintf(stderr, "qnt: bad or repeated subject part: %s\n", bad.c_str());
        return 2;
    }
    int rc = QNT_InitEnvironment();
    if (rc != 0) return Fail("cannot start the crypto engine", rc);
    std::vector<unsigned char> request;
    rc = Generate(o, password, &subject, &request);
    QNT_ClearEnvironment();
    if (rc != 0 && rc != static_cast<int>(QNT_E_DATABASE))
        return Fail("cannot make the request", rc);
    const std::string text = RequestText(request, o.pem);
    if (text.empty() || !WriteRequest(o.out, text)) {
        std::fprintf(stderr, "qnt: cannot write %s\n", o.out.c_str());
        return 1;
    }
    if (rc != 0) return Fail("wrote " + o.out + ", but the key could not be kept", rc);
    if (o.json) {
        std::printf("{\"serial\":%s,\"file\":%s,\"bytes\":%zu}\n", JsonString(o.serial).c_str(),
                    JsonString(o.out).c_str(), request.size());
    } else {
        std::printf("wrote the request to %s; its key waits under serial %s\n", o.out.c_str(),
                    o.serial.c_str());
    }
    return 0;
}

// PasswordOf takes --password PW or the first line of --password-file
// FILE ("-": standard input); |*given| tells whether either was there.
// False, with the reason on stderr, when the file cannot be read.
bool PasswordOf(Args &args, qnt::SecretString *password, bool *given) {
    PasswordSource source = PasswordSource::kNone;
    std::string why;
    const bool read = TakePasswordOption(args, "--password", password, &source, &why);
    *given = source != PasswordSource::kNone;
    if (!read) std::fprintf(stderr, "qnt: %s\n", why.c_str());
    return read;
}

}  // namespace

const char *ReqHelp() {
    return "Make a key pair and a PKCS#10 request for it, signed with SHA-256 (RSA or ECDSA),\n"
           "and write the request to --out (DER, or PEM with --pem). The pair's kind is the\n"
           "home's NewKeyAlgorithm setting (default RSA-1024); --key-kind KIND overrides it\n"
           "for this run: RSA-1024, RSA-2048, RSA-3072, EC-P256 or EC-P384. Without --device or\n"
           "--medium the crypto engine makes the key; its private key, protected under the\n"
           "password's first 8 characters, waits in the database under SERIAL until the\n"
           "certificate comes back (never as a plain file). --device N makes the key in the\n"
           "first key slot of card type N (port 1); --medium CODE [--port N] in the slot the\n"
           "StoreMedium code names (slot 15: a software key); the key stays on the device.\n"
           "--subject \"/C=CN/O=Org/CN=Name\" takes C, ST, L, O, CN, OU, emailAddress, title,\n"
           "serialNumber, GN, SN, DC, UID, challengePassword, unstructuredName and altEmail;\n"
           "without it the subject is CN=pkcs10req (not with --medium). A new request under\n"
           "the same SERIAL replaces the waiting key.";
}

int CmdReq(Args &args) {
    ReqOrder o;
    std::string home, device, medium, port, bad;
    args.Option("--home", &home);
    o.json = args.Flag("--json");
    o.pem = args.Flag("--pem");
    args.Option("--out", &o.out);
    o.haveSubject = args.Option("--subject", &o.subjectText);
    const bool byDevice = args.Option("--device", &device);
    o.byMedium = args.Option("--medium", &medium);
    const bool withPort = args.Option("--port", &port);
    std::string keyKind;
    const bool withKeyKind = args.Option("--key-kind", &keyKind);
    qnt::SecretString password;
    bool given = false;
    if (!PasswordOf(args, &password, &given)) return 2;
    auto pos = args.Positional();
    bool ok = !args.HasUnknownOption(&bad) && pos.size() == 1 && !pos[0].empty() &&
              !o.out.empty() && given && !(byDevice && o.byMedium) && (!withPort || o.byMedium);
    if (ok && byDevice) ok = ParseUnsigned(device, 254, &o.device);
    if (ok && o.byMedium) ok = ParseUnsigned(medium, 0xFFFFFFFF, &o.medium);
    if (ok && withPort) ok = ParseUnsigned(port, 0xFFFF, &o.port);
    if (ok && withKeyKind) ok = KnownKeyKind(keyKind);
    if (!ok) {
        std::fputs(kReqUsage, stderr);
        return 2;
    }
    o.serial = pos[0];
    ApplyHome(ResolveHome(home));
    if (withKeyKind) setenv(kKeyKindEnv, keyKind.c_str(), 1);
    return RunReq(o, password);
}

}  // namespace cli
