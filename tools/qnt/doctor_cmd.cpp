// doctor_cmd.cpp - `qnt doctor`: what is wrong with a home and how to fix it.
//
// Each check looks at one thing the library needs, in the order a home is
// built: the folder and its file modes, the secret key, the card
// configuration, the ODBC data source and its driver, the database and its
// schema, the crypto engine and the other run-time modules with the
// functions the library looks up in them, the browser store, the
// revocation settings and the kind of new key pairs. A check never changes the home; the only probe
// that leaves the machine is a bounded TCP connect to a PostgreSQL server
// that does not answer, to tell "not running" from "refused the login".
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "asn1/key_kind.h"
#include "cli.h"
#include "p11_config.h"
#include "p11_tokens.h"
#include "platform/home.h"
#include "platform/module.h"
#include "qnt.h"

namespace cli {
namespace {

// The four outcomes of a check; only kProblem makes the doctor unhealthy and its exit status 1, so
// warnings and skipped checks still leave status 0.
enum class State { kOk, kWarning, kProblem, kSkipped };

// One finding as printed: name is the short key in the second column and in JSON, detail and fix
// are free text, and a nonzero code adds the library's description of that result code to both
// outputs.
struct Check {
    std::string name;
    State state = State::kOk;
    std::string detail;  // what was found
    std::string fix;     // how to put it right; empty when nothing to do
    int code = 0;        // the result code behind a failure, 0 when none
};

// The word shown for a state in both text and JSON output; "?" is reached only by a value outside
// the four enumerators.
const char *StateWord(State s) {
    switch (s) {
        case State::kOk: return "ok";
        case State::kWarning: return "warning";
        case State::kProblem: return "problem";
        case State::kSkipped: return "skipped";
    }
    return "?";
}

// fix and code default to empty and 0, so an ok finding needs only name, state and detail.
Check Make(const std::string &name, State state, const std::string &detail,
           const std::string &fix = "", int code = 0) {
    return Check{name, state, detail, fix, code};
}

// Strips spaces, tabs, CR and LF from both ends, e.g. "  Driver = x \r" gives "Driver = x"; an
// empty or all-blank string gives "".
std::string Trim(const std::string &s) {
    const char *blanks = " \t\r\n";
    std::size_t a = s.find_first_not_of(blanks);
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// Each byte goes through unsigned char so bytes above 127 reach tolower in its valid range; used
// to compare section and key names without case.
std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// IniValue reads |key| of |section| from an INI file as the library and
// unixODBC read it: names without regard to case, values trimmed, the
// first section and key of a name counting. |found| tells whether the key
// is there.
std::string IniValue(const std::string &file, const std::string &section, const std::string &key,
                     bool *found = nullptr) {
    // found is reset first, so a caller reusing one flag for several reads sees only the latest
    // result.
    if (found) *found = false;
    // A missing or unreadable file yields no lines, so the result is "" with found false.
    std::ifstream in(file);
    std::string line;
    bool inSection = false, seenSection = false;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        // A header turns inSection on only for the first section whose name matches, and leaving
        // that section ends the search; e.g. with [CertDB] a=1, then [Other], then [CertDB] b=3,
        // key a is found but key b is not.
        if (line[0] == '[') {
            const bool match = Lower(Trim(line.substr(1, line.find(']') - 1))) == Lower(section);
            if (inSection && !match) return "";  // only the first section of the name counts
            inSection = match && !seenSection;
            seenSection = seenSection || match;
            continue;
        }
        // A key line splits at its first '=', so a value may itself contain '='; lines without '='
        // and lines outside the section are skipped.
        std::size_t eq = line.find('=');
        if (!inSection || eq == std::string::npos || Lower(Trim(line.substr(0, eq))) != Lower(key))
            continue;
        if (found) *found = true;
        // The first matching key wins, even if the key repeats later in the section.
        return Trim(line.substr(eq + 1));
    }
    return "";
}

// Keeps the permission and set-id bits as four octal digits, e.g. a regular file with mode 0100644
// prints as "0644".
std::string Octal(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// ---- the home and its files ----

std::vector<std::string> g_open;  // entries others may read, for nftw
// nftw callback that records, in the shared g_open, every folder or file with any group or other
// bit set (mode & 0077), e.g. "0640 /path"; other entry types, such as links that FTW_PHYS leaves
// unfollowed, are ignored, and returning 0 keeps the walk going.
int NoteOpenEntry(const char *path, const struct stat *st, int type, struct FTW *) {
    if (type != FTW_D && type != FTW_F) return 0;
    if ((st->st_mode & 0077) != 0) g_open.push_back(Octal(st->st_mode) + " " + path);
    return 0;
}

// Returns a single problem when home is not a folder, which RunChecks takes as the sign to stop;
// otherwise the folder check plus one modes check built from a walk of the whole tree.
std::vector<Check> CheckHome(const std::string &home) {
    struct stat st;
    if (stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {Make("home", State::kProblem, home + " is not a folder",
                     "run `qnt init --home " + home + "` to make the home")};
    std::vector<Check> checks{Make("home", State::kOk, home + " is a folder")};
    // g_open is shared with the callback and outlives each call, so it is emptied before every
    // walk.
    g_open.clear();
    // FTW_PHYS keeps the walk on the home's own entries rather than on the targets of links; up to
    // 16 descriptors may be open at once.
    nftw(home.c_str(), NoteOpenEntry, 16, FTW_PHYS);
    if (g_open.empty()) {
        checks.push_back(Make("home.modes", State::kOk,
                              "only the owner can read the home (folders 0700, files 0600)"));
    } else {
        std::string list;
        // At most five entries are named; with seven open entries the detail reads "7 entries
        // other users can read: " followed by five of them and ", ...".
        for (std::size_t i = 0; i < g_open.size() && i < 5; ++i)
            list += (i ? ", " : "") + g_open[i];
        if (g_open.size() > 5) list += ", ...";
        checks.push_back(
            Make("home.modes", State::kProblem,
                 std::to_string(g_open.size()) + (g_open.size() == 1 ? " entry" : " entries") +
                     " other users can read: " + list,
                 "run `qnt init` (it makes folders 0700 and files 0600), or chmod them by hand"));
    }
    return checks;
}

// stat follows a symbolic link, so a link to a regular 32-byte file passes; anything else, a 31-
// or 33-byte file or a folder, is a problem whose fix warns that a new key cannot open values
// sealed under the old one.
Check CheckSecretKey(const std::string &home) {
    const std::string path = home + "/secret.key";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return Make(
            "secret.key", State::kProblem, path + " is missing",
            "run `qnt init` to make it; values sealed under a lost key cannot be read again");
    if (!S_ISREG(st.st_mode) || st.st_size != 32)
        return Make(
            "secret.key", State::kProblem, path + " is not a file of 32 bytes",
            "restore it from a backup; a new one (remove it, then `qnt init`) cannot open values "
            "sealed under the old one");
    return Make("secret.key", State::kOk, path + " is present (32 bytes)");
}

Check CheckCardConfiguration(const std::string &home) {
    const std::string path = home + "/SolvantaQNTConfig.ini";
    // Readability is tested first, so an absent file gets the `qnt init` fix before the library is
    // asked to parse it.
    if (access(path.c_str(), R_OK) != 0)
        return Make("cards", State::kProblem, path + " cannot be read",
                    "run `qnt init` to write a default one");
    // Room for up to 1000 card types, one id byte and one QNT_CARD_NAME_SLOT name each; the
    // library sets count to how many it filled in.
    std::vector<unsigned char> ids(1000);
    std::vector<char> names(1000 * QNT_CARD_NAME_SLOT);
    int count = 0;
    const int highest = QNT_PKI_GetICCardList(0, &count, ids.data(), names.data());
    // A negative return is a failure code and is kept in the Check, so the output shows its
    // description.
    if (highest < 0)
        return Make("cards", State::kProblem, "the card configuration cannot be read",
                    "run `qnt init`", highest);
    return Make("cards", State::kOk,
                "card configuration read: " + std::to_string(count) + " card type(s)");
}

// ---- ODBC ----

// DriverProblem dlopens an ODBC driver and looks for its connect function;
// it says what is wrong, or gives "".
std::string DriverProblem(const std::string &path) {
    // An empty or non-absolute path is not probed and gives "", so only a driver named by full
    // path can be reported here.
    if (path.empty() || path[0] != '/') return "";
    if (access(path.c_str(), R_OK) != 0) return path + " does not exist or cannot be read";
    // RTLD_LAZY binds the driver's own references only when they are called, so the file can be
    // opened just to look up symbols; RTLD_LOCAL keeps its symbols from serving later loads.
    void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (h == nullptr) return path + " does not load: " + dlerror();
    // Either connect entry point is enough for the file to count as an ODBC driver; the handle is
    // closed before the answer is built.
    const bool connect =
        dlsym(h, "SQLDriverConnect") != nullptr || dlsym(h, "SQLConnect") != nullptr;
    dlclose(h);
    return connect ? "" : path + " has no SQLConnect: not an ODBC driver";
}

// Resolves the Driver of data source [CertDB]: an absolute value is the driver file itself, and
// any other value is a driver name read as a section of the home's odbcinst.ini, e.g. Driver =
// SQLite3 reads Driver from [SQLite3]. driverPath is set once the path is known, before it is
// probed.
Check CheckOdbc(const std::string &home, std::string *driverPath) {
    const std::string ini = home + "/odbc.ini";
    bool found = false;
    std::string driver = IniValue(ini, "CertDB", "Driver", &found);
    // An absent key and an empty value are treated alike, so "Driver =" with nothing after it is
    // reported as missing.
    if (!found || driver.empty())
        return Make("odbc", State::kProblem, ini + " has no data source [CertDB] with a Driver",
                    "run `qnt init` (add --postgres CONNSTR for PostgreSQL)");
    std::string path = driver;
    // driver is non-empty here, so driver[0] is in range.
    if (driver[0] != '/') {
        const std::string inst = home + "/odbcinst.ini";
        path = IniValue(inst, driver, "Driver");
        if (path.empty())
            return Make(
                "odbc", State::kProblem,
                "[CertDB] names driver \"" + driver + "\", which " + inst + " does not list",
                "add [" + driver + "] with Driver = /path/of/the/driver.so to " + inst +
                    ", or name the driver's full path in " + ini + " (`qnt init` does)");
    }
    *driverPath = path;
    // A relative path taken from odbcinst.ini reaches DriverProblem unprobed and so passes as ok.
    const std::string problem = DriverProblem(path);
    if (!problem.empty())
        return Make(
            "odbc", State::kProblem, "the ODBC driver of CertDB: " + problem,
            "install the driver (libsqliteodbc for SQLite, odbc-postgresql for PostgreSQL) or "
            "correct Driver in " +
                ini);
    return Make("odbc", State::kOk, "data source CertDB uses driver " + path);
}

// TcpAnswers tries a TCP connection to host:port for at most two seconds.
bool TcpAnswers(const std::string &host, const std::string &port) {
    // Tries each address getaddrinfo returns until one connects; every attempt waits up to 2000
    // ms, so a name with several silent addresses can take longer than one wait. A name that does
    // not resolve gives false.
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    bool answered = false;
    for (addrinfo *a = res; a != nullptr && !answered; a = a->ai_next) {
        int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // A non-blocking connect may complete at once; any errno other than EINPROGRESS, such as
        // an immediate refusal, leaves answered false and moves on to the next address.
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            answered = true;
        } else if (errno == EINPROGRESS) {
            // Becoming writable within the timeout only means the attempt finished; SO_ERROR 0
            // tells a completed connect from a refused one.
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            answered = poll(&p, 1, 2000) == 1 &&
                       getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        // Each socket is closed after its attempt; nothing is ever sent over it.
        close(fd);
    }
    freeaddrinfo(res);
    return answered;
}

// NotSqliteFile tells whether the embedded database file of the data
// source holds something other than an SQLite database: the driver reads
// such a file as an empty database rather than refusing it.
bool NotSqliteFile(const std::string &home, std::string *file) {
    *file = IniValue(home + "/odbc.ini", "CertDB", "Database");
    // Reads up to 16 bytes, the 15 characters of the SQLite header plus its NUL. An empty or
    // unreadable file reads nothing and is not called foreign; a file shorter than 16 bytes is
    // compared with zeros filling the rest of head, so it is called foreign.
    std::ifstream in(*file, std::ios::binary);
    char head[16] = {0};
    in.read(head, sizeof head);
    return in.gcount() > 0 && std::memcmp(head, "SQLite format 3", 16) != 0;
}

// WhyUnreachable says what stands between the data source and its database.
std::pair<std::string, std::string> WhyUnreachable(const std::string &home) {
    // Gives what was found and how to fix it. A non-empty Servername means a PostgreSQL source;
    // otherwise Database is taken as the path of an SQLite file.
    const std::string ini = home + "/odbc.ini";
    const std::string server = IniValue(ini, "CertDB", "Servername");
    if (!server.empty()) {
        std::string port = IniValue(ini, "CertDB", "Port");
        // 5432 is PostgreSQL's default port, used when Port is unset.
        if (port.empty()) port = "5432";
        // A server that accepts the TCP connection is running, so the library's failure is put
        // down to the login instead.
        if (!TcpAnswers(server, port))
            return {"no PostgreSQL server answers at " + server + ":" + port,
                    "start the server, or correct Servername and Port in " + ini};
        return {
            "the PostgreSQL server at " + server + ":" + port + " refused the connection",
            "check Database, Username and Password in " + ini + " and the server's pg_hba.conf"};
    }
    const std::string db = IniValue(ini, "CertDB", "Database");
    struct stat st;
    if (db.empty()) return {"[CertDB] names no Database", "run `qnt init`"};
    // The file checks go from the plainest cause to the least plain: no name, no file, not a
    // regular file, foreign contents, and only then permissions or damage as the remaining guess.
    if (stat(db.c_str(), &st) != 0) return {db + " does not exist", "run `qnt init` to make it"};
    if (!S_ISREG(st.st_mode))
        return {db + " is not a file", "move it away and run `qnt init`, or restore a backup"};
    std::string file;
    // NotSqliteFile reads Database from odbc.ini again itself; file is only its out-parameter
    // here.
    if (NotSqliteFile(home, &file))
        return {db + " is not an SQLite database",
                "restore it from a backup, or move it away and run `qnt init` for an empty one"};
    return {
        db + " cannot be opened as an SQLite database",
        "check that you may read and write it; if it is damaged, restore a backup (or move it away "
        "and run `qnt init` for an empty one)"};
}

// Asks the library to open CertDB and compare it with the schema: backend gets the backend's name,
// missing a list of absent tables and indexes, count their number. When it cannot be opened,
// WhyUnreachable supplies the cause and rc is kept as the code.
Check CheckDatabase(const std::string &home) {
    char backend[QNT_DB_BACKEND_SIZE], missing[1024];
    int count = 0;
    const int rc = QNT_CheckDatabase(backend, sizeof backend, missing, sizeof missing, &count);
    if (rc != 0) {
        auto why = WhyUnreachable(home);
        return Make("database", State::kProblem, "CertDB cannot be used: " + why.first, why.second,
                    rc);
    }
    std::string file;
    // A foreign file under the SQLite driver opens as an empty database, so every table shows as
    // missing; when the header check confirms this, that is reported instead of the schema gap.
    if (count > 0 && std::strcmp(backend, "SQLite") == 0 && NotSqliteFile(home, &file))
        return Make(
            "database", State::kProblem, file + " is not an SQLite database",
            "restore it from a backup, or move it away and run `qnt init` for an empty one");
    // With the database reachable and not foreign, missing tables and indexes alone are the
    // problem, and the fix is `qnt init`.
    if (count > 0)
        return Make("database", State::kProblem,
                    std::string(backend) + " database lacks " + std::to_string(count) +
                        " of the schema's tables and indexes: " + missing,
                    "run `qnt init`: it adds what is missing and keeps the rows");
    return Make("database", State::kOk,
                std::string(backend) + " database reached; every table and index is there");
}

// ---- run-time modules ----

// The library looks its modules up beside itself (platform/module.h); the
// tool searches the same folder by naming it in QNT_MODULE_PATH.
void UseLibraryModuleFolder() {
    // dladdr on one of the library's functions gives the path of the shared object holding it,
    // e.g. /usr/lib/libqnt.so, whose folder plus "/qnt" (/usr/lib/qnt) is the folder added; when
    // the library cannot be located the variable is left as it is.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&QNT_GetVersion), &info) == 0 || info.dli_fname == nullptr)
        return;
    std::string lib = info.dli_fname;
    const std::string folder = lib.substr(0, lib.rfind('/')) + "/qnt";
    // An existing QNT_MODULE_PATH stays in front and the folder is appended after a ':'; an unset
    // or empty value is replaced by the folder alone. RunChecks calls this before any CheckModule.
    const char *old = std::getenv("QNT_MODULE_PATH");
    std::string path = old && *old ? std::string(old) + ":" + folder : folder;
    setenv("QNT_MODULE_PATH", path.c_str(), 1);
}

// A module and the functions the library looks up in it. |alternatives|
// lists groups of which one must be complete (the base and Ex generations
// of a card driver); a single group is simply required.
struct ModuleSpec {
    // check names the Check, name is the module file handed to qnt::Module, use says what it is
    // for in messages; optional only turns a module that does not load into a warning, since a
    // loaded module that lacks functions is still a problem.
    std::string check, name, use;
    std::vector<std::vector<const char *>> alternatives;
    bool optional;
};

// Loads the module, then tries the groups in order and stops at the first one whose functions are
// all found. When none is complete, lacking names what the last group misses, e.g. a driver
// missing MediaInit and MediaInitEx is reported as lacking MediaInitEx only. An empty alternatives
// list passes.
Check CheckModule(const ModuleSpec &spec) {
    qnt::Module m;
    if (!m.Load(spec.name))
        return Make(
            spec.check, spec.optional ? State::kWarning : State::kProblem,
            spec.name + " (" + spec.use + ") does not load: " + m.error(),
            "install the module in the library's qnt/ folder or a folder named by QNT_MODULE_PATH",
            QNT_E_LIBRARY_LOAD);
    std::string lacking;
    for (const auto &group : spec.alternatives) {
        lacking.clear();
        for (const char *fn : group)
            if (m.RawSymbol(fn) == nullptr)
                lacking += std::string(lacking.empty() ? "" : ", ") + fn;
        if (lacking.empty()) break;
    }
    if (!lacking.empty())
        return Make(spec.check, State::kProblem, m.path() + " lacks " + lacking,
                    "install a version of " + spec.name + " that offers these functions",
                    QNT_E_LIBRARY_LOAD);
    return Make(spec.check, State::kOk, spec.name + " loads from " + m.path());
}

// The modules every home is checked for; only the browser store module is optional, and each has a
// single group, so all its listed functions are required.
std::vector<ModuleSpec> FixedModules() {
    return {
        {"module.engine",
         "RA_Dedav.dll",
         "crypto engine",
         {{"Crypt_InitEnvironmentEx", "Crypt_ClearEnvironment", "Crypt_Gen_Hash",
           "Crypt_Gen_Signature", "Crypt_Gen_Signature_By_Prikey", "Crypt_Ver_Signature",
           "Crypt_Enc_Data", "Crypt_Dec_Data", "Crypt_Dec_Data_By_Prikey", "Crypt_Enc_Data_S",
           "Crypt_Dec_Data_S", "Crypt_Gen_RandomBytes", "Crypt_Get_Char_Info_FromCert",
           "Crypt_Decode_Cert", "Crypt_Ver_Cert_ByRootCert", "Crypt_Int2Char",
           "PEM2DER_data_format", "DER2PEM_data_format"}},
         false},
        {"module.directory",
         "kardoldap.dll",
         "directory: revocation lists and issuer chains",
         {{"CRLSearchByURL", "CRLSearch", "CertChainSearchEx"}},
         false},
        {"module.ocsp",
         "ocspforwin.dll",
         "OCSP requests and responses",
         {{"OCSPRequestEncode", "OCSPResponseDecode", "GetissuerName", "GetSubjectName"}},
         false},
        {"module.pkcs12",
         "libpemp12.dll",
         "PKCS#12 files",
         {{"EncodePKCS12", "DecodePKCS12"}},
         false},
        {"module.browser",
         "qntmisc.dll",
         "browser store (optional)",
         {{"Z_AddedCert2IE", "Z_IsCertExistInIE", "Z_DeleteCertFromIE"}},
         true},
    };
}

// strnlen bounds the read to the field's size, so a fixed-size field filled to its end without a
// NUL is still read inside it; the result is trimmed.
std::string Field(const char *p, std::size_t n) {
    std::string s(p, strnlen(p, n));
    return Trim(s);
}

// CardModules lists the card driver and CSP library of every configured
// card type.
std::vector<ModuleSpec> CardModules() {
    // Uses the same 1000-entry buffers as CheckCardConfiguration; when listing fails no card
    // modules are checked, and the card configuration check reports that failure.
    std::vector<unsigned char> ids(1000);
    std::vector<char> names(1000 * QNT_CARD_NAME_SLOT);
    int count = 0;
    std::vector<ModuleSpec> specs;
    if (QNT_PKI_GetICCardList(0, &count, ids.data(), names.data()) < 0) return specs;
    for (int i = 0; i < count; ++i) {
        ICCardDescription d;
        // Zeroed so that fields the library leaves unwritten read as empty and produce no spec.
        std::memset(&d, 0, sizeof d);
        QNT_PKI_GetICCardDescription(ids[i], &d);
        const std::string id = std::to_string(ids[i]);
        const std::string lib = Field(d.cardLib, sizeof d.cardLib),
                          csp = Field(d.cspLib, sizeof d.cspLib);
        // A card type gives up to two specs, driver then CSP library, named by its decimal id,
        // e.g. card.26.driver; an empty library field adds none. Each accepts either the base or
        // the Ex group of functions.
        if (!lib.empty())
            specs.push_back(
                {"card." + id + ".driver",
                 lib,
                 "card type " + id + " driver",
                 {{"MediaRead", "MediaWrite", "MediaChangePassword", "MediaInit"},
                  {"MediaReadEx", "MediaWriteEx", "MediaChangePasswordEx", "MediaInitEx"}},
                 false});
        if (!csp.empty())
            specs.push_back({"card." + id + ".csp",
                             csp,
                             "card type " + id + " CSP library",
                             {{"CSP_Init", "CSP_End"}, {"CSP_InitEx", "CSP_EndEx"}},
                             false});
    }
    return specs;
}

// CheckP11Token checks the PKCS#11 module and token of card type |type|.
Check CheckP11Token(const std::string &config, int type) {
    char hex[8];
    // The card type's section is named by its id in uppercase hexadecimal, e.g. type 26 reads
    // section [1A]; IniValue compares section names without case.
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(type));
    const std::string name = "card." + std::to_string(type) + ".token";
    const std::string module = IniValue(config, hex, "PKCS11 Module");
    const std::string label = IniValue(config, hex, "Token Label");
    const std::string serial = IniValue(config, hex, "Token Serial");
    const std::string fix = "qnt device p11-init --type " + std::to_string(type) + " ...";
    // Without a module name there is nothing to list, so this is a problem whose fix is the
    // p11-init command.
    if (module.empty())
        return Make(name, State::kProblem, "the card type names no \"PKCS11 Module\"", fix);
    std::vector<cli::P11ModuleTokens> modules;
    std::string error;
    // A module that cannot be listed is a problem whose fix points at the configuration file.
    if (!cli::ListP11Tokens(module, &modules, &error))
        return Make(name, State::kProblem, "PKCS#11 module " + module + ": " + error,
                    "install the module or correct \"PKCS11 Module\" in " + config);
    // Only the entry that cli::IsModule matches to the configured module decides: its first token
    // matching both label and serial gives ok, an empty label or serial matching any token, and no
    // match gives only a warning.
    for (const cli::P11ModuleTokens &m : modules) {
        if (!cli::IsModule(m, module)) continue;
        for (const cli::P11Token &t : m.tokens)
            if ((label.empty() || t.label == label) && (serial.empty() || t.serial == serial))
                return Make(name, State::kOk,
                            "token \"" + t.label + "\" (serial " + t.serial + ") in " + m.path);
        return Make(name, State::kWarning,
                    "no token labelled \"" + label + "\"" +
                        (serial.empty() ? "" : " with serial " + serial) + " in " + m.path +
                        (m.error.empty() ? "" : ": " + m.error),
                    "insert the card or key, or correct \"Token Label\"/\"Token Serial\"");
    }
    // Reached when no listed entry matches the configured module.
    return Make(name, State::kProblem, "PKCS#11 module " + module + " was not listed",
                "correct \"PKCS11 Module\" in " + config);
}

// CheckP11CardTypes looks, for every card type served by the PKCS#11
// modules, at the module its section names and for the token it names. A
// module that cannot be loaded is a problem; a token that is not there
// only a warning, since a card may simply be out of its reader.
std::vector<Check> CheckP11CardTypes(const std::string &config) {
    std::vector<Check> checks;
    std::vector<unsigned char> ids(1000);
    std::vector<char> names(1000 * QNT_CARD_NAME_SLOT);
    int count = 0;
    if (QNT_PKI_GetICCardList(0, &count, ids.data(), names.data()) < 0) return checks;
    for (int i = 0; i < count; ++i) {
        ICCardDescription d;
        std::memset(&d, 0, sizeof d);
        QNT_PKI_GetICCardDescription(ids[i], &d);
        // Only card types that cli::IsP11CardType accepts get a token check; the id is passed as a
        // number and becomes the hex section name in CheckP11Token.
        if (!cli::IsP11CardType(d)) continue;
        checks.push_back(CheckP11Token(config, ids[i]));
    }
    return checks;
}

// ---- settings of [Solvanta CertMgr] ----

Check CheckBrowserStore(const std::string &config) {
    // Looks at stores 0 and 1 in qnt::kCertMgrSection: said collects one note per store for the
    // detail, state turns kProblem on any problem, and fix keeps the fix of the last problem
    // found.
    std::vector<std::string> said;
    State state = State::kOk;
    std::string fix;
    for (int store = 0; store < 2; ++store) {
        const std::string key = "BrowserStore" + std::to_string(store);
        std::string value = IniValue(config, qnt::kCertMgrSection, key);
        // An unset store 1 is skipped; an unset store 0 falls back to sql:$HOME/.pki/nssdb, which
        // with HOME unset is sql:/.pki/nssdb.
        if (value.empty()) {
            if (store == 1) continue;
            const char *h = std::getenv("HOME");
            value = std::string("sql:") + (h ? h : "") + "/.pki/nssdb";
        }
        std::string folder = value;
        // "sql:" and then "dbm:" are each stripped once if present, e.g. "sql:/x/nssdb" checks the
        // folder /x/nssdb; a value with neither prefix is taken as the folder itself.
        for (const char *prefix : {"sql:", "dbm:"})
            if (folder.compare(0, 4, prefix) == 0) folder = folder.substr(4);
        struct stat st;
        // An empty or relative folder makes the store unusable, so it is a problem for either
        // store.
        if (folder.empty() || folder[0] != '/') {
            said.push_back(key + " \"" + value +
                           "\" names no absolute folder: the store is not used");
            state = State::kProblem;
            fix = "set " + key + " to sql:/absolute/folder in " + config;
        } else if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // made is true only for the defaulted store 0, whose missing folder is only noted, as
            // the message says; a configured folder that is missing is a problem.
            const bool made = store == 0 && IniValue(config, qnt::kCertMgrSection, key).empty();
            said.push_back("store " + std::to_string(store) + " " + value +
                           (made ? " does not exist yet (made when the first certificate is added)"
                                 : " does not exist: the store cannot be read"));
            if (!made) {
                state = State::kProblem;
                fix = "create the NSS database (certutil -N -d " + value + ") or correct " + key;
            }
        } else {
            said.push_back("store " + std::to_string(store) + " " + value);
        }
    }
    std::string detail;
    // The notes are joined with "; " into one detail, e.g. "store 0 sql:/a; store 1 sql:/b".
    for (const std::string &s : said) detail += (detail.empty() ? "" : "; ") + s;
    return Make("browser.store", state, detail, fix);
}

// NewKeyKindList names the kinds NewKeyAlgorithm may be: "RSA-1024,
// RSA-2048, ... or EC-P384".
std::string NewKeyKindList() {
    // last lags one kind behind so the final kind is joined with " or " instead of a comma; e.g.
    // kinds A, B and C with newKeySetting set give "A, B or C".
    std::string list, last;
    for (const qnt::KeyKindInfo &kind : qnt::kKeyKinds) {
        if (!kind.newKeySetting) continue;
        if (!last.empty()) list += (list.empty() ? "" : ", ") + last;
        last = kind.name;
    }
    return list + " or " + last;
}

// CheckNewKeyKind reads NewKeyAlgorithm, the kind of every new key pair
// (requests, on-card pairs). A value that names no kind makes every
// request fail, so it is a problem; missing means RSA-1024.
Check CheckNewKeyKind(const std::string &config) {
    bool found = false;
    const std::string kind = IniValue(config, qnt::kCertMgrSection, "NewKeyAlgorithm", &found);
    // An unset or empty value is fine and reported as RSA-1024; a set value passes only when
    // qnt::FindNewKeyKind knows it.
    if (!found || kind.empty())
        return Make("keys.newkind", State::kOk,
                    "NewKeyAlgorithm is not set: new key pairs are RSA-1024");
    if (qnt::FindNewKeyKind(kind) != nullptr)
        return Make("keys.newkind", State::kOk, "new key pairs are " + kind);
    return Make("keys.newkind", State::kProblem,
                "NewKeyAlgorithm \"" + kind + "\" names no key kind: every request fails",
                "set NewKeyAlgorithm to " + NewKeyKindList() + " in " + config);
}

// HostPort completes a "host" setting with its default port; "host:port"
// and locations ("scheme://...") are used as they are.
std::string HostPort(const std::string &value, const std::string &defaultPort) {
    std::string v = value;
    std::size_t scheme = v.find("://");
    if (scheme != std::string::npos) return v;  // a location is used as it is
    return v.find(':') == std::string::npos ? v + ":" + defaultPort : v;
}

std::vector<Check> CheckRevocationSettings(const std::string &config) {
    std::vector<Check> checks;
    bool found = false;
    std::string ocsp = IniValue(config, qnt::kCertMgrSection, "OcspDefaultResponder", &found);
    if (!found || ocsp.empty()) {
        checks.push_back(
            Make("ocsp.responder", State::kSkipped,
                 "OcspDefaultResponder is not set: certificates without an OCSP location are "
                 "asked at 127.0.0.1:3000"));
    } else if (ocsp.compare(0, 7, "ocsp://") == 0 || ocsp.compare(0, 7, "http://") == 0 ||
               ocsp.find("://") == std::string::npos) {
        checks.push_back(
            Make("ocsp.responder", State::kOk,
                 "OcspDefaultResponder: certificates without an OCSP location are asked at " +
                     HostPort(ocsp, "3000")));
    } else {
        checks.push_back(Make("ocsp.responder", State::kProblem,
                              "OcspDefaultResponder \"" + ocsp + "\" does not read as a responder",
                              "use host, host:port, ocsp://host:port or an http:// URL"));
    }
    // found is reused; IniValue resets it at its start, so it reflects only this read.
    std::string dir = IniValue(config, qnt::kCertMgrSection, "DirectoryDefaultServer", &found);
    if (!found || dir.empty()) {
        checks.push_back(
            Make("directory.server", State::kSkipped,
                 "DirectoryDefaultServer is not set: issuer chains of certificates without a "
                 "directory location are searched at LDAP://127.0.0.1:389"));
    } else if (dir.find("://") != std::string::npos || dir.find('/') != std::string::npos) {
        checks.push_back(Make("directory.server", State::kProblem,
                              "DirectoryDefaultServer \"" + dir + "\" is not a host or host:port",
                              "set it to host or host:port"));
    } else {
        checks.push_back(
            Make("directory.server", State::kOk,
                 "DirectoryDefaultServer: issuer chains of certificates without a directory "
                 "location are searched at LDAP://" +
                     HostPort(dir, "389")));
    }
    return checks;
}

// ---- output ----

void PrintText(const std::string &home, const std::vector<Check> &checks) {
    // Three columns: the state padded to 8, the name to 18, then the detail; the code and fix
    // lines leave the first two columns blank so they sit under the detail.
    std::printf("qnt doctor: %s\n", home.c_str());
    for (const Check &c : checks) {
        std::printf("  %-8s %-18s %s\n", StateWord(c.state), c.name.c_str(), c.detail.c_str());
        if (c.code != 0)
            std::printf("  %-8s %-18s %s (0x%08X)\n", "", "", Describe(c.code).c_str(),
                        static_cast<unsigned>(c.code));
        if (!c.fix.empty()) std::printf("  %-8s %-18s fix: %s\n", "", "", c.fix.c_str());
    }
}

void PrintJson(const std::string &home, bool healthy, const std::vector<Check> &checks) {
    // healthy comes from the caller and is printed before the checks; each check starts on its own
    // line, with a comma before all but the first.
    std::printf("{\"home\":%s,\"healthy\":%s,\"checks\":[", JsonString(home).c_str(),
                healthy ? "true" : "false");
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const Check &c = checks[i];
        std::printf("%s\n {\"name\":%s,\"state\":\"%s\",\"detail\":%s,\"fix\":%s", i ? "," : "",
                    JsonString(c.name).c_str(), StateWord(c.state), JsonString(c.detail).c_str(),
                    JsonString(c.fix).c_str());
        // code, message and description appear only for a nonzero code, as in the text output.
        if (c.code != 0)
            std::printf(",\"code\":\"0x%08X\",\"message\":%s,\"description\":%s",
                        static_cast<unsigned>(c.code), JsonString(Message(c.code)).c_str(),
                        JsonString(Describe(c.code)).c_str());
        std::printf("}");
    }
    std::printf("\n]}\n");
}

// A home that is not a folder stops the run at once, since every later check reads files in it;
// the database is checked only when the ODBC check is ok, and the library's module folder is put
// into QNT_MODULE_PATH before any module is loaded.
std::vector<Check> RunChecks(const std::string &home) {
    std::vector<Check> checks = CheckHome(home);
    if (checks.front().state == State::kProblem) return checks;
    checks.push_back(CheckSecretKey(home));
    checks.push_back(CheckCardConfiguration(home));
    std::string driver;
    checks.push_back(CheckOdbc(home, &driver));
    // checks.back() is the ODBC check just added.
    if (checks.back().state == State::kOk) checks.push_back(CheckDatabase(home));
    UseLibraryModuleFolder();
    for (const ModuleSpec &spec : FixedModules()) checks.push_back(CheckModule(spec));
    for (const ModuleSpec &spec : CardModules()) checks.push_back(CheckModule(spec));
    const std::string config = home + "/SolvantaQNTConfig.ini";
    for (Check &c : CheckP11CardTypes(config)) checks.push_back(c);
    checks.push_back(CheckBrowserStore(config));
    for (Check &c : CheckRevocationSettings(config)) checks.push_back(c);
    checks.push_back(CheckNewKeyKind(config));
    return checks;
}

}  // namespace

// The exit status it describes is the one CmdDoctor returns: 0 unless some check is kProblem.
const char *DoctorHelp() {
    return "Check a home and say what is wrong and how to fix it: the folder and its file modes\n"
           "(folders 0700, files 0600), secret.key, the card configuration, the ODBC data source\n"
           "CertDB and its driver, the database and its schema (tables and indexes), the crypto\n"
           "engine and every run-time module (directory, OCSP, PKCS#12, browser store, each card\n"
           "type's driver and CSP library) with the functions the library needs, the module and\n"
           "token of each PKCS#11 card type, the browser store, the OcspDefaultResponder and\n"
           "DirectoryDefaultServer settings and the kind of new key pairs (NewKeyAlgorithm).\n"
           "Exit status 0 when nothing is wrong (warnings allowed), 1 when a problem was found.";
}

int CmdDoctor(Args &args) {
    std::string homeOpt, bad;
    args.Option("--home", &homeOpt);
    const bool json = args.Flag("--json");
    // Options are taken first so HasUnknownOption sees only what is left; an unknown option or any
    // positional argument prints the usage and exits 2, kept apart from the 0 and 1 of the health
    // result.
    if (args.HasUnknownOption(&bad) || !args.Positional().empty()) {
        std::fprintf(stderr, "usage: qnt doctor [--home DIR] [--json]\n");
        return 2;
    }
    const std::string home = ResolveHome(homeOpt);
    ApplyHome(home);
    const std::vector<Check> checks = RunChecks(home);
    bool healthy = true;
    // Warnings and skipped checks leave healthy true; a single kProblem turns it false.
    for (const Check &c : checks) healthy = healthy && c.state != State::kProblem;
    if (json)
        PrintJson(home, healthy, checks);
    else
        PrintText(home, checks);
    return healthy ? 0 : 1;
}

}  // namespace cli
