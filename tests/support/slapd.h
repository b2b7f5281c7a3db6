// slapd.h - a private OpenLDAP server for the tests of the directory paths
// (the directory module, the revocation-list check over ldap://).
//
// Slapd::Start writes a slapd.conf into a scratch folder (mdb database
// under the suffix dc=qnt,dc=test, schemas core, cosine and inetorgperson
// from /etc/ldap/schema, a root DN with a password), starts /usr/sbin/slapd
// in the foreground (-d 0) on 127.0.0.1 at a free port as the invoking
// user (root included), waits until the port answers and adds the suffix
// entry. The destructor stops the server (SIGTERM, then SIGKILL) and
// removes the folder; the server also dies with the test process
// (PR_SET_PDEATHSIG), so a crashed test leaves nothing running.
//
// Entries are loaded with ldapadd / ldapmodify bound as the root DN; binary
// values (certificates, CRLs) travel as base64 "attr:: ..." LDIF lines,
// which BinaryLine writes. The server accepts requests of up to 128 MiB
// from the bound root DN, so CRLs of several megabytes can be loaded.
//
// Typical use, one server for a whole test program:
//
//   class MyTest : public qnt::test::SlapdTest {};
//   TEST_F(MyTest, Finds) {
//       ASSERT_TRUE(slapd().Add(qnt::test::Slapd::CaEntry("cn=CA", root, crl)));
//       ... slapd().Url("cn=CA," + Slapd::kSuffix) ...
//   }
//
// SlapdTest skips (GTEST_SKIP) when slapd or the ldap tools are not
// installed, and fails when they are installed but the server cannot start.
#ifndef QNT_TESTS_SUPPORT_SLAPD_H
#define QNT_TESTS_SUPPORT_SLAPD_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qnt::test {

class ScratchDir;

class Slapd {
  public:
    static const std::string kSuffix;        // "dc=qnt,dc=test"
    static const std::string kRootDn;        // "cn=admin,dc=qnt,dc=test"
    static const std::string kRootPassword;  // the root DN's password

    Slapd();
    ~Slapd();
    Slapd(const Slapd &) = delete;
    Slapd &operator=(const Slapd &) = delete;

    // Installed is true when /usr/sbin/slapd, ldapadd and ldapmodify exist.
    static bool Installed();

    // Start starts the server and adds the suffix entry. False with the
    // reason (and slapd's own output) in |why| when it does not come up.
    bool Start(std::string *why);
    // Stop stops the server; Start may be called again afterwards (on a new
    // port, with an empty directory).
    void Stop();

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    // "127.0.0.1:<port>".
    std::string HostPort() const;
    // "ldap://127.0.0.1:<port>/<dn>?<attrs>?<scope>?<filter>", the DN and
    // the parts percent-encoded where RFC 4516 asks it; empty parts at the
    // end are left out.
    std::string Url(const std::string &dn = "", const std::string &attrs = "",
                    const std::string &scope = "", const std::string &filter = "") const;

    // Add adds the entries of |ldif| (ldapadd as the root DN); Modify
    // applies change records (ldapmodify). False with ldap's message in
    // |why|.
    bool Add(const std::string &ldif, std::string *why = nullptr) const;
    bool Modify(const std::string &ldif, std::string *why = nullptr) const;

    // BinaryLine is one LDIF line "attr:: <base64 of value>\n".
    static std::string BinaryLine(const std::string &attr, const std::vector<unsigned char> &value);
    // CaEntry is the LDIF of an entry |rdn|,kSuffix of object classes
    // applicationProcess and pkiCA with cn = the RDN's value, holding
    // cACertificate;binary = |ca| and, when not empty,
    // certificateRevocationList;binary = |crl|.
    static std::string CaEntry(const std::string &rdn, const std::vector<unsigned char> &ca,
                               const std::vector<unsigned char> &crl);
    // UserEntry is the LDIF of an inetOrgPerson |rdn|,kSuffix (cn and sn =
    // the RDN's value), with the extra "attr: value" lines |extra| and
    // userCertificate;binary = |cert| when not empty.
    static std::string UserEntry(const std::string &rdn, const std::string &extra,
                                 const std::vector<unsigned char> &cert);

  private:
    bool Launch(std::string *why);
    bool WaitForPort(std::string *why);
    bool RunLdapTool(const char *tool, const std::string &ldif, std::string *why) const;
    std::string Log() const;

    std::unique_ptr<ScratchDir> dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// SharedSlapd is one server per test program, started on first use and
// stopped at exit. Null when it could not start (|why| says why). Entries
// stay for the whole program: tests that add their own give them DNs no
// other test uses (ctest runs each test in its own program, a plain run
// of the binary runs them all against one server).
Slapd *SharedSlapd(std::string *why);

// SlapdTest gives each test the shared server; it skips when slapd is not
// installed.
class SlapdTest : public ::testing::Test {
  protected:
    void SetUp() override;
    Slapd &slapd() const { return *slapd_; }

  private:
    Slapd *slapd_ = nullptr;
};

}  // namespace qnt::test

#endif
