// status_cmd.cpp - `qnt status`: refresh one certificate's status and say
// what each position means; `qnt verify`: check another party's
// certificate in the configured foreign mode.
//
//   qnt status ID [--chain] [--mode 0-3]       user certificate or chain row
//   qnt status self|else UNIQUEID [--mask N]   one-digit status code
//   qnt status root UNIQUEID
//   qnt verify FILE                            QNT_VerifyForeignCertificate
//   qnt verify mode [0-3]                      show or set the foreign mode
//
// Exit status: 0 the check passed, 1 it did not, 2 usage, 4 the check
// could not run (no such certificate, database or engine failure).
#include "status_cmd.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qnt.h"

namespace cli {
namespace {

// Implements the `qnt status` and `qnt verify` subcommands. CmdStatus sends one positional to
// RefreshRow and two to RefreshTyped; CmdVerify sends `mode` to ForeignMode and anything else to
// VerifyFile. RefreshRow, RefreshTyped and VerifyFile each bracket their library check with
// QNT_InitEnvironment and QNT_ClearEnvironment, then print text or one JSON object and map the
// outcome to the exit codes below. For rows, Explain and Passed read the same status string and
// mode, so the printed positions and the exit status agree. ParseNumber guards every numeric
// argument.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRun = 4;

constexpr const char *kStatusUsage =
    "usage: qnt status ID [--chain] [--mode 0-3] [--home DIR] [--json]\n"
    "       qnt status self|else UNIQUEID [--mask N] [--home DIR] [--json]\n"
    "       qnt status root UNIQUEID [--home DIR] [--json]\n";
constexpr const char *kVerifyUsage =
    "usage: qnt verify FILE [--home DIR] [--json]\n"
    "       qnt verify mode [0-3] [--home DIR] [--json]\n";

// Indexed by a check mode 0-3. Every caller range-checks the mode before indexing.
const char *const kModeNames[] = {"validity and chain", "validity, chain and CRL",
                                  "validity, chain and OCSP", "validity, chain, CRL and OCSP"};

// Indexed by the one-digit code from RefreshTyped. Codes outside 0-3 print "?" instead.
const char *const kCodeNames[] = {"passed", "outside its validity period",
                                  "root certificate missing or its signature check failed",
                                  "revoked"};

// Prints to stderr and returns 2, so callers can write `return Usage(...)`.
int Usage(const char *text) {
    std::fputs(text, stderr);
    return kExitUsage;
}

// NotRun reports a check that could not run.
int NotRun(const std::string &what, int code) {
    // Fail's own return value is ignored, so the exit status here is always kExitNotRun.
    Fail(what, code);
    return kExitNotRun;
}

// ParseNumber reads a whole decimal text within [low, high].
bool ParseNumber(const std::string &text, long low, long high, long *value) {
    char *end = nullptr;
    // errno is cleared so that only an ERANGE from this strtol call fails the check. strtol still
    // accepts leading whitespace and a sign, so " 3" parses as 3. "3x" fails because end stops at
    // the x, and "" fails because end stays at the start.
    errno = 0;
    *value = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() && *end == '\0' && errno == 0 && *value >= low && *value <= high;
}

std::string ResultText(int rc) {
    if (rc == 0) return "0 (passed)";
    char number[16];
    // Values outside -16..255 print as eight hex digits of their unsigned bit pattern; for
    // example, 300 gives 0x0000012C. Smaller ones print in decimal. Either way, Describe's text
    // for rc follows. Sixteen bytes hold either form with its terminator.
    if (rc < -16 || rc > 255) {
        std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(rc));
    } else {
        std::snprintf(number, sizeof number, "%d", rc);
    }
    return std::string(number) + " " + Describe(rc);
}

// ---- user certificates and chain rows ------------------------------------------

struct Position {
    const char *meaning;
    const char *state;
};

// Explain names the state of positions 0 to 4 of |status| after a refresh
// in |mode|. A check that did not run reads "not run" rather than
// "failed": without a known chain nothing past position 1 runs, and the
// CRL and OCSP positions run only in the modes that ask for them.
std::vector<Position> Explain(const std::string &status, int mode) {
    // Missing positions read as '1', so a short or empty status reads as not refreshed, with the
    // chain unknown and no check passed.
    auto at = [&](std::size_t i) { return i < status.size() ? status[i] : '1'; };
    const bool chain = at(1) == '0';
    // CRL runs in modes 1 and 3 and OCSP in modes 2 and 3, and neither runs without a known chain.
    const bool crl = chain && (mode == 1 || mode == 3), ocsp = chain && (mode == 2 || mode == 3);
    auto state = [&](std::size_t i, bool ran) {
        // A '0' always reads "passed", even when ran is false. Any other digit reads "failed" if
        // the check ran, else "not run". For example, status "00010" in mode 1 gives CRL failed,
        // while in mode 2 the same position reads "not run".
        return at(i) == '0' ? "passed" : ran ? "failed" : "not run";
    };
    return {
        {"refreshed", at(0) == '0' ? "yes" : "no"},
        {"issuer chain", chain ? "known" : "unknown"},
        {"validity of the certificate and its chain", state(2, chain)},
        {"CRL checks", state(3, crl)},
        {"OCSP checks", state(4, ocsp)},
    };
}

// Passed: the refresh returned 0 and the chain, the validity and every
// check the mode runs passed.
bool Passed(const std::string &status, int mode, int rc) {
    // A nonzero result or fewer than five positions never passes. For example, "00010" passes in
    // modes 0 and 2, because CRL is not required there, but fails in modes 1 and 3.
    if (rc != 0 || status.size() < 5) return false;
    const bool crl = mode == 1 || mode == 3, ocsp = mode == 2 || mode == 3;
    return status[0] == '0' && status[1] == '0' && status[2] == '0' && (!crl || status[3] == '0') &&
           (!ocsp || status[4] == '0');
}

void PrintRefresh(long id, bool chain, int mode, const std::string &status, int rc, bool json) {
    const std::vector<Position> positions = Explain(status, mode);
    // Positions from 5 on are shown as they stand; for example, "00000abc" keeps "abc", and a
    // status of five or fewer keeps nothing.
    const std::string kept = status.size() > 5 ? status.substr(5) : "";
    if (json) {
        // The JSON names the table: CertPTb for chain rows, CertTbl for user certificates.
        std::printf("{\"id\":%ld,\"table\":\"%s\",\"mode\":%d,\"status\":%s,\"result\":%d,\"positions\":[",
                    id, chain ? "CertPTb" : "CertTbl", mode, JsonString(status).c_str(), rc);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            std::printf("%s{\"position\":%zu,\"meaning\":%s,\"state\":%s}", i ? "," : "", i,
                        JsonString(positions[i].meaning).c_str(), JsonString(positions[i].state).c_str());
        }
        std::printf("],\"kept\":%s}\n", JsonString(kept).c_str());
        return;
    }
    // Indexing kModeNames relies on RefreshRow having kept the mode within 0-3.
    std::printf("%s %ld, mode %d (%s)\nstatus %s\n", chain ? "chain row" : "certificate", id, mode,
                kModeNames[mode], status.c_str());
    for (std::size_t i = 0; i < positions.size(); ++i)
        std::printf("  %zu  %-42s %s\n", i, positions[i].meaning, positions[i].state);
    std::printf("  5-7 kept from before: %s\n", kept.empty() ? "(none)" : kept.c_str());
    std::printf("result %s\n", ResultText(rc).c_str());
}

// StoredMode reads the row's own check mode, used when --mode is not given.
bool StoredMode(long id, int kind, int *mode) {
    // Only the mode is used, and the status text filled alongside it is discarded. A failed read
    // or a mode outside 0-3 returns false, and RefreshRow then falls back to mode 0.
    char status[QNT_STATUS_TEXT_SIZE + 3] = {};
    return QNT_GetCertStatus(static_cast<int>(id), kind, mode, status) == 0 && *mode >= 0 &&
           *mode <= 3;
}

int RefreshRow(const std::string &idText, bool chain, const std::string &modeText, bool json) {
    long id = 0, mode = 0;
    // The ID must lie in 0..0x7FFFFFFF so the int casts below are exact. Then, for user
    // certificates only, 10042 becomes CertID 42, while 42 and 10000 stay as they are.
    if (!ParseNumber(idText, 0, 0x7FFFFFFF, &id)) return Usage(kStatusUsage);
    // `qnt list` prints CertID + 10000; chain rows go by their own ID.
    if (!chain && id > 10000) id -= 10000;
    // Kind 1 selects the chain table and 0 the user certificate table, for both the stored-mode
    // read and the refresh.
    const int kind = chain ? 1 : 0;
    int stored = 0;
    if (!modeText.empty() && !ParseNumber(modeText, 0, 3, &mode)) return Usage(kStatusUsage);
    // An explicit --mode wins. Otherwise the row's stored mode is used, or 0 when it cannot be
    // read.
    if (modeText.empty()) mode = StoredMode(id, kind, &stored) ? stored : 0;
    QNT_InitEnvironment();  // without the engine the checks fail and say so
    char status[QNT_STATUS_TEXT_SIZE] = {};
    const int rc = QNT_UpdateUserCertificate(static_cast<int>(id), kind, static_cast<int>(mode), status);
    QNT_ClearEnvironment();
    // Only these three codes mean the check never ran. Any other nonzero result is still printed
    // with whatever positions were filled, and it exits 1 because Passed requires rc 0.
    if (rc == QNT_E_CERT_NOT_FOUND || rc == QNT_E_DATABASE || rc == QNT_E_PARAM)
        return NotRun("certificate " + idText, rc);
    PrintRefresh(id, chain, static_cast<int>(mode), status, rc, json);
    return Passed(status, static_cast<int>(mode), rc) ? 0 : kExitFailed;
}

// ---- self, else and root certificates ------------------------------------------

int RefreshTyped(const std::string &type, const std::string &uniqueId, const std::string &maskText,
                 bool json) {
    long mask = 0;
    if (!maskText.empty()) {
        // --mask is refused for root and must lie in 0..0x7FFFFFFF. It is set before the refresh,
        // so the refresh runs under it; a failed set stops before any check.
        if (type == "root" || !ParseNumber(maskText, 0, 0x7FFFFFFF, &mask)) return Usage(kStatusUsage);
        const int set = type == "self" ? QNT_SetSelfVerifyMode(uniqueId.c_str(), static_cast<int>(mask))
                                       : QNT_SetElseVerifyMode(uniqueId.c_str(), static_cast<int>(mask));
        if (set != 0) return NotRun("cannot set the check mask", set);
    }
    QNT_InitEnvironment();
    char code[4] = {};
    // Any type other than self or else reaches the root call. CmdStatus has already limited the
    // type to these three.
    const int rc = type == "self"   ? QNT_UpdateSelfCertificateStatus(uniqueId.c_str(), code)
                   : type == "else" ? QNT_UpdateElseCertificateStatus(uniqueId.c_str(), code)
                                    : QNT_UpdateRootCertificateStatus(uniqueId.c_str(), code);
    QNT_ClearEnvironment();
    if (rc != 0) return NotRun(type + " certificate " + uniqueId + " not checked", rc);
    // Only the first character counts. An empty code gives -48, which prints "?" and exits 1.
    const int value = code[0] - '0';
    const char *meaning = value >= 0 && value <= 3 ? kCodeNames[value] : "?";
    if (json) {
        std::printf("{\"type\":\"%s\",\"uniqueId\":%s,\"code\":%d,\"meaning\":%s}\n", type.c_str(),
                    JsonString(uniqueId).c_str(), value, JsonString(meaning).c_str());
    } else {
        std::printf("%s certificate %s: status %d, %s\n", type.c_str(), uniqueId.c_str(), value, meaning);
    }
    return value == 0 ? 0 : kExitFailed;
}

// ---- foreign certificates --------------------------------------------------------

// OneLineBase64 reads FILE as PEM or DER and gives its DER as one line of
// base64 (empty when it is not a certificate).
std::string OneLineBase64(const std::string &path) {
    // An unreadable path yields no bytes, which neither parser accepts, so the result is empty.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
    // Any text containing "-----BEGIN" is parsed as PEM, and everything else as DER.
    X509 *parsed = bytes.find("-----BEGIN") != std::string::npos
                       ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                       : d2i_X509_bio(bio.get(), nullptr);
    std::unique_ptr<X509, decltype(&X509_free)> cert(parsed, X509_free);
    const int n = cert ? i2d_X509(cert.get(), nullptr) : 0;
    // Both a failed parse and DER longer than 0xFFFF bytes give an empty result.
    if (n <= 0 || n > 0xFFFF) return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(n));
    unsigned char *p = der.data();
    i2d_X509(cert.get(), &p);
    // This leaves room for the base64 of the DER plus a terminator; 1000 bytes of DER need 4*334+1
    // = 1337 characters. The text is then trimmed to the length reported.
    std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
    unsigned int length = 0;
    if (QNT_PEMEncode(der.data(), static_cast<unsigned int>(der.size()), text.data(), &length) != 0)
        return {};
    text.resize(length);
    return text;
}

int ForeignMode(const std::vector<std::string> &pos, bool json) {
    long mode = 0;
    // With a value given, the mode is set first. It is then read back in either case, so the mode
    // printed is the one the library reports.
    if (pos.size() == 2) {
        if (!ParseNumber(pos[1], 0, 3, &mode)) return Usage(kVerifyUsage);
        const int rc = QNT_SetForeignVerifyMode(static_cast<int>(mode));
        if (rc != 0) return NotRun("cannot set the foreign mode", rc);
    }
    int current = 0;
    const int rc = QNT_GetForeignVerifyMode(&current);
    if (rc != 0) return NotRun("cannot read the foreign mode", rc);
    // A mode outside 0-3 from the library prints "?" rather than indexing past kModeNames.
    const char *name = current >= 0 && current <= 3 ? kModeNames[current] : "?";
    if (json) {
        std::printf("{\"mode\":%d,\"checks\":%s}\n", current, JsonString(name).c_str());
    } else {
        std::printf("foreign mode %d (%s)\n", current, name);
    }
    return 0;
}

int VerifyFile(const std::string &path, bool json) {
    const std::string text = OneLineBase64(path);
    if (text.empty()) {
        std::fprintf(stderr, "qnt: verify: %s is not a certificate in PEM or DER\n", path.c_str());
        return kExitNotRun;
    }
    // -1 is what gets printed if the read does not fill mode. The verification runs whatever the
    // read returns.
    int mode = -1;
    QNT_GetForeignVerifyMode(&mode);
    QNT_InitEnvironment();
    const int rc = QNT_VerifyForeignCertificate(text.c_str());
    QNT_ClearEnvironment();
    // Codes 0, 1, -2 and -3 have their own verdicts; every other code is reported as out of
    // memory.
    const char *verdict = rc == 0   ? "passed"
                          : rc == 1  ? "failed"
                          : rc == -2 ? "the foreign mode cannot be read"
                          : rc == -3 ? "the certificate cannot be looked up"
                                     : "out of memory";
    if (json) {
        std::printf("{\"mode\":%d,\"result\":%d,\"verdict\":%s}\n", mode, rc, JsonString(verdict).c_str());
    } else {
        std::printf("%s in foreign mode %d: %s\n", path.c_str(), mode, verdict);
    }
    // 0 means passed and 1 means not passed. Any other code means the check did not run and exits
    // 4.
    return rc == 0 ? 0 : rc == 1 ? kExitFailed : kExitNotRun;
}

}  // namespace

const char *StatusHelp() {
    return "Refresh the status of user certificate ID (as `qnt list` shows it, or a plain\n"
           "CertID) or, with --chain, of chain row ID, and explain each status position.\n"
           "The check mode is --mode, else the row's stored mode: 0 validity and chain,\n"
           "1 also the CRL checks, 2 also the OCSP checks, 3 both. The refresh stores the\n"
           "status and the mode in the row.\n"
           "`qnt status self|else UNIQUEID` checks a self or else certificate as its check\n"
           "mask says (--mask sets it first: 1 validity, 2 signature by its root, 4 the CRL\n"
           "of its private location through the directory); `qnt status root UNIQUEID`\n"
           "checks a root's validity and own signature.\n"
           "Exit status: 0 passed (chain known, valid, and every check of the mode\n"
           "passed), 1 not passed, 2 usage, 4 not checked.";
}

int CmdStatus(Args &args) {
    std::string home, mode, mask, bad;
    args.Option("--home", &home);
    args.Option("--mode", &mode);
    args.Option("--mask", &mask);
    const bool json = args.Flag("--json");
    const bool chain = args.Flag("--chain");
    const auto pos = args.Positional();
    // Exactly one or two positionals are accepted, with no unknown options.
    if (args.HasUnknownOption(&bad) || pos.empty() || pos.size() > 2) return Usage(kStatusUsage);
    // The home directory is applied before any store or engine call.
    ApplyHome(ResolveHome(home));
    if (pos.size() == 2) {
        // Two positionals name a typed certificate, where --chain and --mode have no meaning and
        // are refused.
        if ((pos[0] != "self" && pos[0] != "else" && pos[0] != "root") || chain || !mode.empty())
            return Usage(kStatusUsage);
        return RefreshTyped(pos[0], pos[1], mask, json);
    }
    // --mask applies only to typed certificates, so it is refused for a row.
    if (!mask.empty()) return Usage(kStatusUsage);
    return RefreshRow(pos[0], chain, mode, json);
}

const char *VerifyHelp() {
    return "Check the certificate in FILE (PEM or DER) in the foreign mode: a stored user\n"
           "certificate is refreshed in place; another one is checked under the issuer\n"
           "chain found for it (chain table, else directory) and leaves no row behind.\n"
           "It passes when its chain is known, it and its chain are valid, and the CRL\n"
           "and OCSP checks the mode runs passed.\n"
           "`qnt verify mode` shows the foreign mode; `qnt verify mode N` sets it (0 to 3).\n"
           "Exit status: 0 passed, 1 not passed, 2 usage, 4 not checked.";
}

int CmdVerify(Args &args) {
    std::string home, bad;
    args.Option("--home", &home);
    const bool json = args.Flag("--json");
    const auto pos = args.Positional();
    if (args.HasUnknownOption(&bad) || pos.empty() || pos.size() > 2) return Usage(kVerifyUsage);
    ApplyHome(ResolveHome(home));
    // A first positional of `mode` always selects the mode subcommand, so a file named mode must
    // be given with a path such as ./mode.
    if (pos[0] == "mode") return ForeignMode(pos, json);
    // Verifying takes exactly one file.
    if (pos.size() != 1) return Usage(kVerifyUsage);
    return VerifyFile(pos[0], json);
}

}  // namespace cli
