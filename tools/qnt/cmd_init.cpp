// cmd_init.cpp - `qnt init`: prepare a home with its data source and schema.
//
// QNT_PrepareDatabase creates the tables through the same data source the
// library uses, with the library's own schema for the database it finds.
// Every statement of the schema is idempotent, so running init again keeps
// the data.
#include <fcntl.h>
#include <ftw.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "cli.h"
#include "input.h"
#include "platform/secure.h"
#include "qnt.h"

namespace cli {
namespace {

const char *const kDriverDirs[] = {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc",
                                   "/usr/lib64", "/usr/lib/odbc", "/usr/local/lib"};

std::string FindDriver(const char *file) {
    for (const char *dir : kDriverDirs) {
        std::string p = std::string(dir) + "/" + file;
        if (access(p.c_str(), R_OK) == 0) return p;
    }
    return std::string("/usr/lib/x86_64-linux-gnu/odbc/") + file;
}

// WriteFileAtomic replaces |path| with |text|: a private temporary file in
// the same folder (never readable by others, even for a moment: odbc.ini
// may hold the database password), given |mode|, flushed, renamed over.
bool WriteFileAtomic(const std::string &path, const std::string &text, mode_t mode) {
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// MakePrivateFile creates |path| empty with mode 0600 when it is missing.
// The embedded database is made this way before the SQLite driver first
// opens it: the driver would create it under the process umask, and SQLite
// gives the -wal, -shm and journal files it makes later the mode of the
// database file, so they are private too.
bool MakePrivateFile(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Private modes for what a home holds: only its owner reads the database,
// the data source (it may hold a password), the keys and the devices.
constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;
int g_repaired = 0;  // counted by RepairEntry during one RepairHome walk

int RepairEntry(const char *path, const struct stat *st, int type, struct FTW *) {
    mode_t want = 0;
    if (type == FTW_D || type == FTW_DP)
        want = kPrivateFolder;
    else if (type == FTW_F && S_ISREG(st->st_mode))
        want = kPrivateFile;
    else
        return 0;  // links and anything else are left alone
    if ((st->st_mode & 07777) != want && chmod(path, want) == 0) ++g_repaired;
    return 0;
}

// RepairHome makes an existing home private again: 0700 on the home and
// every folder in it, 0600 on every file (homes made by older versions
// left the database and env readable by everyone). Symbolic links are not
// followed. Returns how many modes were changed.
int RepairHome(const std::string &home) {
    g_repaired = 0;
    nftw(home.c_str(), RepairEntry, 16, FTW_PHYS);
    return g_repaired;
}

// MakeHomePrivate creates the embedded database file 0600 when the home
// uses it and it is missing, then repairs the modes of everything in the
// home, saying so when it changed any.
bool MakeHomePrivate(const std::string &home, bool embedded) {
    const std::string database = home + "/certdb.sqlite";
    if (embedded && !MakePrivateFile(database)) {
        std::perror(("qnt: cannot create " + database).c_str());
        return false;
    }
    const int repaired = RepairHome(home);
    if (repaired > 0)
        std::printf("made %d entries of %s private (files 0600, folders 0700)\n", repaired, home.c_str());
    return true;
}

bool MakeDir(const std::string &path, mode_t mode) {
    if (mkdir(path.c_str(), mode) == 0) return true;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// MakeSecretKey writes "<home>/secret.key" (32 random bytes, 0600) when it
// is missing: the key under which the library seals container passwords
// and private keys. The bytes go to a private temporary file that is then
// linked into place, so no reader ever sees a partial key and a key made
// at the same moment by the library wins without being overwritten.
bool MakeSecretKey(const std::string &home) {
    const std::string path = home + "/secret.key";
    if (Exists(path)) return true;
    unsigned char key[32];
    qnt::WipeOnExit<unsigned char[32]> wipe(&key);
    if (RAND_bytes(key, sizeof key) != 1) return false;
    std::string tmp = home + "/.secret.key.XXXXXX";
    int fd = mkstemp(&tmp[0]);
    bool ok = fd >= 0 && fchmod(fd, 0600) == 0 && write(fd, key, sizeof key) == sizeof key &&
              fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
    if (fd >= 0) unlink(tmp.c_str());
    return ok;
}

// ParseConnstr reads libpq-style "key=value key='quoted value'" pairs.
bool ParseConnstr(const std::string &s, std::map<std::string, std::string> *out) {
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        if (i >= s.size()) break;
        std::size_t eq = s.find('=', i);
        if (eq == std::string::npos) return false;
        std::string key = s.substr(i, eq - i);
        i = eq + 1;
        std::string value;
        if (i < s.size() && s[i] == '\'') {
            ++i;
            while (i < s.size() && s[i] != '\'') {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i++];
            }
            if (i >= s.size()) return false;
            ++i;
        } else {
            while (i < s.size() && s[i] != ' ') value += s[i++];
        }
        (*out)[key] = value;
    }
    return true;
}

// An odbc.ini value may not carry a line break or it would add keys.
bool SafeIniValue(const std::string &v) { return v.find_first_of("\r\n") == std::string::npos; }

std::string OdbcIniSqlite(const std::string &home) {
    return "[CertDB]\nDescription = qnt certificate database (embedded SQLite)\nDriver = " +
           FindDriver("libsqlite3odbc.so") + "\nDatabase = " + home + "/certdb.sqlite\nTimeout = 5000\n"
           // Rows are stepped through as they are fetched, not read whole at
           // the start of a query; WAL lets writers go on beside an open
           // enumeration.
           "StepAPI = 1\nJournalMode = WAL\n";
}

bool OdbcIniPostgres(const std::string &connstr, std::string *ini, std::string *error) {
    std::map<std::string, std::string> kv;
    if (!ParseConnstr(connstr, &kv)) {
        *error = "cannot read the connection string";
        return false;
    }
    for (auto &p : kv) {
        if (!SafeIniValue(p.second)) {
            *error = "line break in connection string value";
            return false;
        }
    }
    auto get = [&](const char *k, const char *def) { return kv.count(k) ? kv[k] : std::string(def); };
    *ini = "[CertDB]\nDescription = qnt certificate database (PostgreSQL)\nDriver = " +
           FindDriver("psqlodbca.so") + "\nServername = " + get("host", "127.0.0.1") +
           "\nPort = " + get("port", "5432") + "\nDatabase = " + get("dbname", "certdb") +
           "\nUsername = " + get("user", "qnt") + "\nPassword = " + get("password", "") +
           "\nSSLmode = " + get("sslmode", "prefer") +
           // Texts are bytes to the library; without this psqlODBC would take
           // the client encoding from the locale and refuse GBK bytes.
           "\nConnSettings = SET client_encoding TO 'SQL_ASCII'\n";
    return true;
}

const char kDefaultConfig[] =
    "; Card types and card readers known to qnt.\n"
    "; Add entries with `qnt add-card`; see docs/platform.md for the layout.\n"
    "[Solvanta CertMgr]\n"
    "ICCardNums=0\n"
    "CardReaderNums=0\n"
    "\n[ICCard Info]\n\n[CardReader Info]\n";

}  // namespace

int ApplySchema(std::string *error) {
    int failed = 0;
    int rc = QNT_PrepareDatabase(&failed);
    if (rc == 0) return 0;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(rc));
    *error = "cannot prepare the database: " + Describe(rc) + " (" + code + ")";
    if (failed > 0)
        *error += "; the database refused statement " + std::to_string(failed) + " of the schema";
    else if (rc == QNT_E_DATABASE)
        *error += "; the data source CertDB cannot be reached";
    return -1;
}

int CmdInit(Args &args) {
    std::string homeOpt, pg;
    args.Option("--home", &homeOpt);
    bool postgres = args.Option("--postgres", &pg);
    std::string bad;
    if (args.HasUnknownOption(&bad) || !args.Positional().empty()) {
        std::fprintf(stderr, "usage: qnt init [--home DIR] [--postgres CONNSTR]\n");
        return 2;
    }
    const std::string home = ResolveHome(homeOpt);
    if (!MakeDir(home, 0700) || !MakeDir(home + "/registry", 0700)) {
        std::perror(("qnt: cannot create " + home).c_str());
        return 1;
    }
    chmod(home.c_str(), 0700);

    const std::string config = home + "/SolvantaQNTConfig.ini";
    if (!Exists(config) && !WriteFileAtomic(config, kDefaultConfig, 0600)) {
        std::perror(("qnt: cannot write " + config).c_str());
        return 1;
    }
    if (!MakeSecretKey(home)) {
        std::perror(("qnt: cannot write " + home + "/secret.key").c_str());
        return 1;
    }
    // The data source: kept as it is on an existing home unless a backend is
    // named, so init never moves a home away from its data by accident.
    const std::string odbcIni = home + "/odbc.ini";
    std::string ini, error;
    bool usesPostgres = postgres;
    if (postgres) {
        if (!OdbcIniPostgres(pg, &ini, &error)) {
            std::fprintf(stderr, "qnt: --postgres: %s\n", error.c_str());
            return 2;
        }
    } else if (!Exists(odbcIni)) {
        ini = OdbcIniSqlite(home);
    } else {
        qnt::SecretBytes current;  // it may hold the database password
        if (ReadInput(odbcIni, kHomeFileInput, &current, &error) != InputResult::kOk) {
            std::fprintf(stderr, "qnt: %s\n", error.c_str());
            return 1;
        }
        static const std::string kPostgresDriver = "psqlodbc";
        usesPostgres = std::search(current.begin(), current.end(), kPostgresDriver.begin(),
                                   kPostgresDriver.end()) != current.end();
    }
    if (!ini.empty() && !WriteFileAtomic(odbcIni, ini, 0600)) {
        std::perror(("qnt: cannot write " + odbcIni).c_str());
        return 1;
    }
    if (!Exists(home + "/odbcinst.ini") &&
        !WriteFileAtomic(home + "/odbcinst.ini", "; drivers are named by path in odbc.ini\n", 0600)) {
        std::perror("qnt: cannot write odbcinst.ini");
        return 1;
    }
    const std::string env = "# . this file to use this qnt home\nexport QNT_HOME='" + home +
                            "'\nexport ODBCINI=\"$QNT_HOME/odbc.ini\"\nexport ODBCSYSINI=\"$QNT_HOME\"\n";
    if (home.find('\'') != std::string::npos || !WriteFileAtomic(home + "/env", env, kPrivateFile)) {
        std::fprintf(stderr, "qnt: cannot write %s/env\n", home.c_str());
        return 1;
    }
    if (!MakeHomePrivate(home, !usesPostgres)) return 1;
    ApplyHome(home);
    if (ApplySchema(&error) != 0) {
        std::fprintf(stderr, "qnt: %s\n", error.c_str());
        return 1;
    }
    std::printf("qnt home ready: %s (%s)\n  use it from a shell with: . %s/env\n", home.c_str(),
                usesPostgres ? "PostgreSQL through psqlODBC" : "embedded SQLite certdb.sqlite",
                home.c_str());
    return 0;
}

}  // namespace cli
