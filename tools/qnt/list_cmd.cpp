// list_cmd.cpp - `qnt export-all` and `qnt import-all`: the whole
// certificate table, with each certificate's protected key, to and from a
// certificate list file enciphered under a password.
//
// Version 2.0 is written and read by default, 1.0 with --v1. The library
// tells after each record how far it has come; on a terminal that becomes
// one progress line on standard error, rewritten in place, for lists long
// enough to wait for.
//
// The password comes from --password PW or --password-file FILE (first
// line; "-" is standard input) and lives in self-wiping memory.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli.h"
#include "input.h"
#include "platform/secure.h"
#include "qnt.h"

namespace cli {
namespace {

const char kExportUsage[] =
    "usage: qnt export-all --out FILE [--v1] (--password PW | --password-file FILE|-)\n"
    "                      [--home DIR] [--json]\n";
const char kImportUsage[] =
    "usage: qnt import-all FILE [--v1] [--overwrite] (--password PW | --password-file FILE|-)\n"
    "                      [--home DIR] [--json]\n";

// A list shorter than this is done before a progress line would help.
constexpr unsigned int kProgressFrom = 200;
constexpr unsigned int kProgressEvery = 100;

// Progress counts the records and draws the progress line.
struct Progress {
    const char *verb;
    bool terminal = ::isatty(STDERR_FILENO) != 0;
    bool drawn = false;
    unsigned int done = 0, total = 0;

    static void Told(unsigned int done, unsigned int total, void *context) {
        auto *self = static_cast<Progress *>(context);
        self->done = done;
        self->total = total;
        const bool long_list = total >= kProgressFrom || (total == 0 && done >= kProgressFrom);
        if (!self->terminal || !long_list || (done % kProgressEvery != 0 && done != total))
            return;
        if (total != 0)
            std::fprintf(stderr, "\r%s %u of %u certificates", self->verb, done, total);
        else
            std::fprintf(stderr, "\r%s %u certificates", self->verb, done);
        self->drawn = true;
    }
    // End closes the progress line when one was drawn.
    void End() {
        if (drawn) std::fputc('\n', stderr);
    }
};

// ReadPassword takes --password PW or --password-file FILE ("-": standard
// input); |*given| tells whether either was there. False, with the reason
// on stderr, when the file cannot be read.
bool ReadPassword(Args &args, qnt::SecretString *password, bool *given) {
    PasswordSource source = PasswordSource::kNone;
    std::string why;
    const bool read = TakePasswordOption(args, "--password", password, &source, &why);
    *given = source != PasswordSource::kNone;
    if (!read) std::fprintf(stderr, "qnt: %s\n", why.c_str());
    return read;
}

// Common holds what both commands take: home, version, output form and
// password. False (with the usage printed by the caller) on bad usage.
struct Common {
    std::string home;
    bool json = false, v1 = false, given = false;
    qnt::SecretString password;

    bool Take(Args &args) {
        args.Option("--home", &home);
        json = args.Flag("--json");
        v1 = args.Flag("--v1");
        return ReadPassword(args, &password, &given);
    }
    int version() const { return v1 ? 1 : 2; }
};

// WithEngine runs |body| with the crypto engine loaded and gives its result.
template <typename Body>
int WithEngine(Body body) {
    int rc = QNT_InitEnvironment();
    if (rc != 0) return Fail("cannot start the crypto engine", rc);
    rc = body();
    QNT_ClearEnvironment();
    return rc;
}

void PrintDone(bool json, const char *what, const std::string &file, unsigned int count) {
    if (json) {
        std::printf("{\"file\":%s,\"%s\":%u}\n", JsonString(file).c_str(), what, count);
    } else {
        std::printf("%s %u certificates %s %s\n", what, count,
                    std::string(what) == "exported" ? "to" : "from", file.c_str());
    }
}

}  // namespace

const char *ListHelp() {
    return "export-all writes every certificate of the database with its protected key and\n"
           "the key's storage place to one list file enciphered under a password (only its\n"
           "first 8 characters count); import-all stores the certificates of such a file.\n"
           "Version 2.0 by default, 1.0 with --v1 (keys of the user's own certificates only).\n"
           "--overwrite removes an older copy of each certificate first. A malformed file\n"
           "stores nothing; each certificate goes in with its key or not at all. Files are\n"
           "replaced whole (mode 0600). Long lists show their progress on a terminal.";
}

int CmdExportAll(Args &args) {
    Common common;
    std::string out, bad;
    const bool hasOut = args.Option("--out", &out);
    if (!common.Take(args)) return 2;
    if (args.HasUnknownOption(&bad) || !args.Positional().empty() || !hasOut || out.empty() ||
        !common.given) {
        std::fputs(kExportUsage, stderr);
        return 2;
    }
    ApplyHome(ResolveHome(common.home));
    Progress progress{"exported"};
    const int rc = WithEngine([&] {
        return QNT_ExportListFile(common.version(), out.c_str(), common.password.c_str(),
                                  Progress::Told, &progress);
    });
    progress.End();
    if (rc == QNT_E_FORMAT) {
        std::fprintf(stderr,
                     "qnt: rows whose texts do not fit a list file were left out of %s\n",
                     out.c_str());
        return 1;
    }
    if (rc != 0) return Fail("cannot export the certificates", rc);
    PrintDone(common.json, "exported", out, progress.done);
    return 0;
}

int CmdImportAll(Args &args) {
    Common common;
    std::string bad;
    const bool overwrite = args.Flag("--overwrite");
    if (!common.Take(args)) return 2;
    const auto pos = args.Positional();
    if (args.HasUnknownOption(&bad) || pos.size() != 1 || !common.given) {
        std::fputs(kImportUsage, stderr);
        return 2;
    }
    ApplyHome(ResolveHome(common.home));
    Progress progress{"imported"};
    const int rc = WithEngine([&] {
        return QNT_ImportListFile(common.version(), pos[0].c_str(), common.password.c_str(),
                                  overwrite ? 1 : 0, Progress::Told, &progress);
    });
    progress.End();
    if (rc == -1 || (common.v1 && rc == QNT_E_FORMAT && progress.total == 0)) {
        std::fprintf(stderr,
                     "qnt: %s does not open as a %s list: a wrong password, another version, "
                     "an empty list or a damaged file\n",
                     pos[0].c_str(), common.v1 ? "1.0" : "2.0");
        return 1;
    }
    if (rc == QNT_E_FORMAT) {
        std::fprintf(stderr, "qnt: %s is not a %s list, or it is damaged; nothing was stored\n",
                     pos[0].c_str(), common.v1 ? "1.0" : "2.0");
        return 1;
    }
    if (common.v1 && rc == 1) {
        std::fprintf(stderr, "qnt: some certificates of %s could not be stored\n",
                     pos[0].c_str());
        return 1;
    }
    if (rc != 0) return Fail("cannot import " + pos[0] + " (the last certificate)", rc);
    PrintDone(common.json, "imported", pos[0], progress.done);
    return 0;
}

}  // namespace cli
