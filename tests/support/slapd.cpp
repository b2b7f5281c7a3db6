// slapd.cpp - the private OpenLDAP server of the tests (see slapd.h).
#include "support/slapd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_ca.h"

namespace qnt::test {

// These three values go both into the generated slapd.conf and into the ldap tool calls, so they
// always agree.
const std::string Slapd::kSuffix = "dc=qnt,dc=test";
const std::string Slapd::kRootDn = "cn=admin,dc=qnt,dc=test";
const std::string Slapd::kRootPassword = "qnt-slapd-root";

namespace {

constexpr char kSlapd[] = "/usr/sbin/slapd";
constexpr char kSchemaDir[] = "/etc/ldap/schema";
constexpr char kModuleDir[] = "/usr/lib/ldap";
// How long the server gets to answer on its port, and to stop.
constexpr auto kStartWait = std::chrono::seconds(15);
constexpr auto kStopWait = std::chrono::seconds(5);

bool IsExecutable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// The shell's command -v exits with 0 only when the tool is found.
bool ToolOnPath(const char *tool) {
    int status = 0;
    RunCommand(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
    return status == 0;
}

// FreePort asks the kernel for a port that is free on 127.0.0.1 right now.
// Another process may take it before slapd binds it; Start retries then.
int FreePort() {
    // Binding to port 0 makes the kernel pick a port. The socket is closed before returning so
    // slapd can bind it. Any failure returns 0.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// Readiness is a completed TCP connect. The socket is closed at once.
bool PortAnswers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::string SlapdConf(const std::string &dir) {
    std::ostringstream conf;
    // The schemas are included in dependency order, since each one uses definitions from the ones
    // before it.
    for (const char *schema : {"core", "cosine", "inetorgperson"})
        conf << "include " << kSchemaDir << "/" << schema << ".schema\n";
    conf << "modulepath " << kModuleDir << "\n"
         << "moduleload back_mdb\n"
         << "pidfile " << dir
         << "/slapd.pid\n"
         // Large CRLs are loaded by the bound root DN.
         << "sockbuf_max_incoming_auth 134217727\n"
         << "sizelimit unlimited\n"
         << "database mdb\n"
         << "maxsize 1073741824\n"
         << "suffix \"" << Slapd::kSuffix << "\"\n"
         << "rootdn \"" << Slapd::kRootDn << "\"\n"
         << "rootpw " << Slapd::kRootPassword << "\n"
         << "directory " << dir << "/db\n"
         << "access to * by * read\n";
    return conf.str();
}

// Start adds this base entry first, because every CA and user entry is created beneath the suffix.
std::string SuffixEntry() {
    return "dn: " + Slapd::kSuffix +
           "\nobjectClass: dcObject\nobjectClass: organization\no: qnt\ndc: qnt\n";
}

// ValueOfRdn is "X" of "cn=X" (up to the first unescaped comma).
std::string ValueOfRdn(const std::string &rdn) {
    // Only the first '=' matters. For example, "cn=CA one" gives "CA one", and text without '=' is
    // kept whole up to any comma.
    size_t eq = rdn.find('=');
    std::string value = eq == std::string::npos ? rdn : rdn.substr(eq + 1);
    size_t comma = value.find(',');
    return comma == std::string::npos ? value : value.substr(0, comma);
}

// PercentEncode keeps RFC 3986 unreserved characters and the DN
// punctuation "=,"; everything else (blanks, '?', '%', '/', non-ASCII) is
// written %XX so ldap_url_parse gives the text back unchanged.
std::string PercentEncode(const std::string &text) {
    // For example, "cn=My CA" becomes "cn=My%20CA", and the byte 0xC3 becomes "%C3". ';' is kept
    // as well.
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool keep = isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '=' ||
                    c == ',' || c == ';';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

Slapd::Slapd() = default;

Slapd::~Slapd() { Stop(); }

bool Slapd::Installed() {
    return IsExecutable(kSlapd) && ToolOnPath("ldapadd") && ToolOnPath("ldapmodify");
}

bool Slapd::Start(std::string *why) {
    // Stopping first clears any earlier server, so Start can be called again.
    Stop();
    // Each attempt uses a fresh folder and a fresh port, because the port from FreePort may be
    // taken before slapd binds it. A folder failure ends at once without retrying.
    for (int attempt = 0; attempt < 3; ++attempt) {
        dir_ = std::make_unique<ScratchDir>();
        if (dir_->path().empty() || mkdir((dir_->path() + "/db").c_str(), 0700) != 0) {
            if (why != nullptr) *why = "cannot make the server's folder";
            return false;
        }
        dir_->Write("slapd.conf", SlapdConf(dir_->path()));
        port_ = FreePort();
        if (Launch(why) && WaitForPort(why)) return Add(SuffixEntry(), why);
        Stop();
    }
    return false;
}

// Launch starts slapd in the foreground with its output in slapd.log.
bool Slapd::Launch(std::string *why) {
    const std::string conf = dir_->path() + "/slapd.conf";
    const std::string log = dir_->path() + "/slapd.log";
    const std::string listen = "ldap://" + HostPort() + "/";
    // The parent's pid is taken before fork, so the child can tell when the parent died before
    // prctl took effect.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        if (why != nullptr) *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        // The server must not outlive the test program.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        // stderr is reopened onto slapd.log, and stdout is duplicated into the same file, which
        // Log() later reads.
        FILE *out = freopen(log.c_str(), "w", stderr);
        if (out != nullptr) dup2(fileno(stderr), STDOUT_FILENO);
        // "-d 0" keeps slapd in the foreground, so pid_ is the server process itself and Stop can
        // signal it. If execl fails, the child exits with status 127.
        execl(kSlapd, kSlapd, "-d", "0", "-f", conf.c_str(), "-h", listen.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    pid_ = pid;
    return true;
}

bool Slapd::WaitForPort(std::string *why) {
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // A child that already exited is reaped here and reported together with its log.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (why != nullptr) *why = "slapd exited at start:\n" + Log();
            return false;
        }
        if (PortAnswers(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (why != nullptr) *why = "slapd did not answer on " + HostPort() + ":\n" + Log();
    return false;
}

void Slapd::Stop() {
    if (pid_ > 0) {
        // The server gets SIGTERM and up to five seconds, polled every 20 ms. After that it gets
        // SIGKILL and a blocking wait.
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }
    // Setting pid_ to -1 makes repeated calls harmless. The scratch folder object is released even
    // when no server ran.
    dir_.reset();
}

std::string Slapd::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Slapd::Url(const std::string &dn, const std::string &attrs, const std::string &scope,
                       const std::string &filter) const {
    std::string url = "ldap://" + HostPort() + "/" + PercentEncode(dn);
    const std::string parts[] = {attrs, scope, filter};
    size_t used = 0;
    for (size_t i = 0; i < 3; ++i)
        if (!parts[i].empty()) used = i + 1;
    for (size_t i = 0; i < used; ++i) url += "?" + PercentEncode(parts[i]);
    return url;
}

bool Slapd::Add(const std::string &ldif, std::string *why) const {
    return RunLdapTool("ldapadd", ldif, why);
}

bool Slapd::Modify(const std::string &ldif, std::string *why) const {
    return RunLdapTool("ldapmodify", ldif, why);
}

// RunLdapTool feeds |ldif| from a file to the tool bound as the root DN.
// The password goes through a file (-y), never the command line.
bool Slapd::RunLdapTool(const char *tool, const std::string &ldif, std::string *why) const {
    if (!running()) {
        if (why != nullptr) *why = "slapd is not running";
        return false;
    }
    // Each call overwrites load.ldif and rootpw in the server's folder.
    const std::string file = dir_->Write("load.ldif", ldif);
    const std::string secret = dir_->Write("rootpw", kRootPassword);
    int status = 0;
    // -x is a simple bind, and nettimeout caps the network wait at 10 seconds. stderr is merged
    // into the output so a failure's text reaches |why|.
    std::string out = RunCommand(std::string(tool) + " -x -o nettimeout=10 -H ldap://" +
                                     HostPort() + " -D " + ShellQuote(kRootDn) + " -y " +
                                     ShellQuote(secret) + " -f " + ShellQuote(file) + " 2>&1",
                                 &status);
    if (status != 0 && why != nullptr) *why = std::string(tool) + " failed:\n" + out;
    return status == 0;
}

std::string Slapd::Log() const {
    if (!dir_) return "";
    std::vector<unsigned char> bytes = dir_->Read("slapd.log");
    return std::string(bytes.begin(), bytes.end());
}

std::string Slapd::BinaryLine(const std::string &attr, const std::vector<unsigned char> &value) {
    // The buffer fits the base64 text plus the NUL that EVP_EncodeBlock writes. For example, 5
    // bytes take 8 characters plus 1. No newlines are inserted, so the value stays on one LDIF
    // line, where "::" marks base64.
    std::string text(4 * ((value.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), value.data(),
                            static_cast<int>(value.size()));
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return attr + ":: " + text + "\n";
}

std::string Slapd::CaEntry(const std::string &rdn, const std::vector<unsigned char> &ca,
                           const std::vector<unsigned char> &crl) {
    // The rdn is relative to the suffix. For example, "cn=ca1" gives dn "cn=ca1,dc=qnt,dc=test"
    // and cn "ca1". An empty certificate or CRL is left out.
    std::string ldif =
        "dn: " + rdn + "," + kSuffix +
        "\nobjectClass: applicationProcess\nobjectClass: pkiCA\ncn: " + ValueOfRdn(rdn) + "\n";
    if (!ca.empty()) ldif += BinaryLine("cACertificate;binary", ca);
    if (!crl.empty()) ldif += BinaryLine("certificateRevocationList;binary", crl);
    return ldif;
}

std::string Slapd::UserEntry(const std::string &rdn, const std::string &extra,
                             const std::vector<unsigned char> &cert) {
    const std::string value = ValueOfRdn(rdn);
    std::string ldif = "dn: " + rdn + "," + kSuffix + "\nobjectClass: inetOrgPerson\ncn: " + value +
                       "\nsn: " + value + "\n" + extra;
    // |extra| may lack a final newline. One is added so the certificate line starts on its own
    // line.
    if (!ldif.empty() && ldif.back() != '\n') ldif += '\n';
    if (!cert.empty()) ldif += BinaryLine("userCertificate;binary", cert);
    return ldif;
}

Slapd *SharedSlapd(std::string *why) {
    static std::string failure;
    // One server per process is started on the first call. A failed start is remembered and never
    // retried, and every later caller gets the same failure text.
    static std::unique_ptr<Slapd> server = [] {
        auto s = std::make_unique<Slapd>();
        if (!s->Start(&failure)) s.reset();
        return s;
    }();
    if (!server && why != nullptr) *why = failure;
    return server.get();
}

void SlapdTest::SetUp() {
    // A missing install skips the test. A failed shared start fails the test with the reason
    // given.
    if (!Slapd::Installed()) GTEST_SKIP() << "slapd or the ldap tools are not installed";
    std::string why;
    slapd_ = SharedSlapd(&why);
    ASSERT_NE(slapd_, nullptr) << why;
}

}  // namespace qnt::test
