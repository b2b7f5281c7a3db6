// The status refresh end to end: a user certificate under a two-level
// chain (intermediate and root, made with the openssl command line) in the
// chain table, CRLs served by a loopback HTTP server, and every check mode
// with a level revoked in its CRL, expired, or out of reach; an OCSP
// responder for the OCSP positions; the status codes of self, else and
// root certificates; the settings; and the foreign certificate check, on
// both database backends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qnt.h"
#include "support/crl_authority.h"
#include "support/db_fixture.h"
#include "support/http_server.h"
#include "support/ocsp_responder.h"
#include "support/slapd.h"
#include "support/test_ca.h"
#include "verify/crl_index.h"

namespace {

using qnt::test::Base64Of;
using qnt::test::Bytes;
using qnt::test::CrlAuthority;
using qnt::test::LoopbackHttpServer;
using qnt::test::OcspAnswer;
using qnt::test::OcspAuthority;
using qnt::test::OcspPlan;
using qnt::test::OcspTcpResponder;
using qnt::test::RawExtension;
using qnt::test::TextBytes;

// Exercises the engine's status refresh, verify-mode settings, status codes and
// foreign-certificate check against a PKI built once per process with the openssl command line.
// GetPki runs Script in a kept scratch directory, and Script bakes the loopback CrlServer's port
// into the certificates' CRL locations, so the server must exist before the PKI is made.
// StatusTest inserts chain and user rows through the database fixture, chooses which CRLs the
// server answers with through ServeLists, and calls the C API; each table-driven case clears the
// tables and the CRL index before the next. QNT_INSTANTIATE_DB_TEST runs every test once per
// database backend, while the engine environment, CRL server, PKI and static authorities are
// shared by both runs.
class EngineEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        qnt::test::UseBuiltModules();
        ASSERT_EQ(QNT_InitEnvironment(), 0);
    }
    void TearDown() override { QNT_ClearEnvironment(); }
};
// Registering during static initialization hands the environment to googletest, which owns it and
// runs its SetUp before any test; kEngine exists only to force that registration.
const auto *const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Nothing listens on port 1 of the loopback: connections are refused.
constexpr char kDeadCrl[] = "http://127.0.0.1:1/inter.crl";
// The same unreachable host as an OCSP location; Script writes its bytes, hex-encoded, into an
// extension of the user_ext section, so OCSP checks on certificates signed with that section
// cannot connect.
constexpr char kDeadOcsp[] = "ocsp://127.0.0.1:1";

// The loopback server the certificates' CRL locations name; it lives as
// long as the process.
LoopbackHttpServer &CrlServer() {
    // Created on first use and never deleted, so its port stays fixed and the URLs already baked
    // into the certificates keep working.
    static LoopbackHttpServer *server = new LoopbackHttpServer();
    return *server;
}

// Upper-case hex of each byte, high nibble first: 'A' (0x41) gives 4 from c >> 4 and 1 from c &
// 15, so "41"; openssl's DER: config values take this form.
std::string Hex(const std::string &text) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// The hierarchy: root, intermediate (also as an expired twin with the same
// key and name), user certificates issued by the intermediate, and the
// CRLs of both authorities with and without their revocations.
struct Pki {
    std::string root, inter, interExpired;                           // base64 DER
    std::string userGood, userRevoked, userExpired, userCrlDown;     // base64 DER
    std::string rootCrl, rootCrlRevoked, interCrl, interCrlRevoked;  // DER bytes
};

// Builds the shell script that creates the hierarchy; port lands in both CRL URLs, and set -e ends
// the script with a nonzero status at any failing step.
std::string Script(const std::string &port) {
    const std::string rootCrl = "http://127.0.0.1:" + port + "/root.crl";
    const std::string interCrl = "http://127.0.0.1:" + port + "/inter.crl";
    // unique_subject=no lets inter_ca sign the same user request four times, and the serial files
    // give root and intermediate distinct serial ranges. Each authority's clean CRL is generated
    // before the two revocations and its -revoked CRL after them, so each has one list without and
    // one with its revocation.
    return R"(set -e
ca_section() {
  printf '[%s]\ndatabase=%s/index.txt\nnew_certs_dir=%s\nserial=%s/serial\ncrlnumber=%s/crlnumber\n' $1 $2 $2 $2 $2
  printf 'certificate=%s.pem\nprivate_key=%s.key\ndefault_md=sha256\npolicy=any\nunique_subject=no\ndefault_crl_days=1\n' $2 $2
}
{
  printf '[req]\ndistinguished_name=dn\n[dn]\n[any]\ncommonName=supplied\norganizationName=optional\n'
  ca_section root_ca root
  ca_section inter_ca inter
  printf '[root_ext]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n'
  printf '[inter_ext]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n'
  printf 'authorityKeyIdentifier=keyid\ncrlDistributionPoints=URI:)" + rootCrl + R"(\n'
  printf '[user_ext]\nbasicConstraints=CA:false\nkeyUsage=digitalSignature\ncrlDistributionPoints=URI:)" + interCrl + R"(\n'
  printf '2.16.840.1.113732.4=DER:)" + Hex(kDeadOcsp) + R"(\n'
  printf '[user_down_ext]\nbasicConstraints=CA:false\ncrlDistributionPoints=URI:)" + kDeadCrl + R"(\n'
} > ca.cnf
for ca in root inter; do mkdir $ca; touch $ca/index.txt; echo 01 > $ca/crlnumber; done
echo 1000 > root/serial; echo 2000 > inter/serial
for k in root inter user; do openssl genrsa -out $k.key 2048 2>/dev/null; done
openssl req -config ca.cnf -x509 -new -key root.key -subj "/CN=Status Root/O=qnt" -days 3650 -extensions root_ext -out root.pem
openssl req -config ca.cnf -new -key inter.key -subj "/CN=Status Inter/O=qnt" -out inter.csr
openssl req -config ca.cnf -new -key user.key -subj "/CN=Status User/O=qnt" -out user.csr
sign() { openssl ca -batch -notext -config ca.cnf -name $1 -in $2 -out $3.pem -extensions $4 $5 $6 $7 $8 2>/dev/null; }
sign root_ca inter.csr inter inter_ext -days 365
sign root_ca inter.csr inter-expired inter_ext -startdate 20200101000000Z -enddate 20210101000000Z
sign inter_ca user.csr user-good user_ext -days 365
sign inter_ca user.csr user-revoked user_ext -days 365
sign inter_ca user.csr user-expired user_ext -startdate 20200101000000Z -enddate 20210101000000Z
sign inter_ca user.csr user-crl-down user_down_ext -days 365
crl() { openssl ca -batch -config ca.cnf -name $1 -gencrl -out $2.pem 2>/dev/null; openssl crl -in $2.pem -outform DER -out $2.der; }
crl root_ca root-crl; crl inter_ca inter-crl
openssl ca -batch -config ca.cnf -name root_ca -revoke inter.pem 2>/dev/null
openssl ca -batch -config ca.cnf -name inter_ca -revoke user-revoked.pem 2>/dev/null
crl root_ca root-crl-revoked; crl inter_ca inter-crl-revoked
for c in root inter inter-expired user-good user-revoked user-expired user-crl-down; do
  openssl x509 -in $c.pem -outform DER -out $c.der
done
sleep 1
echo done
)";
}

// Runs Script once, inside the static initializer, and keeps the results for the whole process:
// certificates as base64 DER, CRLs as raw DER bytes for the HTTP routes.
const Pki &GetPki() {
    static const Pki *pki = [] {
        // Static so the generated files stay on disk for the reads below.
        static qnt::test::ScratchDir dir;
        int status = -1;
        const std::string out = qnt::test::RunCommand(
            "cd " + qnt::test::ShellQuote(dir.path()) + " && " +
                Script(std::to_string(CrlServer().port())),
            &status);
        // A failed script is reported, but a Pki is still built; StatusTest::SetUp then stops the
        // test if userGood came out empty.
        EXPECT_EQ(status, 0) << out;
        auto b64 = [&](const char *name) { return Base64Of(dir.Read(std::string(name) + ".der")); };
        auto bytes = [&](const char *name) {
            const Bytes b = dir.Read(std::string(name) + ".der");
            return std::string(b.begin(), b.end());
        };
        auto *p = new Pki;
        p->root = b64("root");
        p->inter = b64("inter");
        p->interExpired = b64("inter-expired");
        p->userGood = b64("user-good");
        p->userRevoked = b64("user-revoked");
        p->userExpired = b64("user-expired");
        p->userCrlDown = b64("user-crl-down");
        p->rootCrl = bytes("root-crl");
        p->rootCrlRevoked = bytes("root-crl-revoked");
        p->interCrl = bytes("inter-crl");
        p->interCrlRevoked = bytes("inter-crl-revoked");
        return p;
    }();
    return *pki;
}

// Which CRLs the server hands out.
struct Lists {
    // Both false by default, so {} serves the lists without revocations.
    bool rootRevokesInter = false;
    bool interRevokesUser = false;
};

// rootId_ and interId_ hold the rows from the latest Chain call.
class StatusTest : public qnt_test::DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        // DbTest may skip the backend or fail while preparing it; continuing would query no
        // database.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(GetPki().userGood.empty());
        // The CRL server and index outlive each test, so both are reset here: the index emptied
        // and the clean lists routed.
        qnt::CrlIndexClear();
        ServeLists({});
    }

    // Replaces both routes on the shared server; the table-driven tests pair each change with
    // deleting CrlTbl and clearing the CRL index between cases.
    void ServeLists(const Lists &lists) {
        const Pki &pki = GetPki();
        CrlServer().Route("/root.crl", LoopbackHttpServer::OkResponse(
                                           lists.rootRevokesInter ? pki.rootCrlRevoked : pki.rootCrl));
        CrlServer().Route("/inter.crl", LoopbackHttpServer::OkResponse(
                                            lists.interRevokesUser ? pki.interCrlRevoked : pki.interCrl));
    }

    // Chain stores the root and intermediate rows (the intermediate's
    // certificate |inter|) and gives the intermediate's row ID.
    int Chain(const std::string &inter) {
        // The root row gets no parentId; each call adds two rows to CertPTb, which is why the
        // loops delete CertPTb between cases.
        qnt_test::ChainRow root;
        root.commonName = "Status Root";
        root.serialNo = "1000";
        root.status = "0000011";
        root.pem = GetPki().root;
        rootId_ = db().InsertChainCert(root);
        qnt_test::ChainRow level;
        level.parentId = rootId_;
        level.commonName = "Status Inter";
        level.serialNo = "1001";
        level.status = "0000011";
        level.pem = inter;
        interId_ = db().InsertChainCert(level);
        return interId_;
    }

    // Every row starts at status 00000011, so a refresh shows which characters it rewrote;
    // parentId 0 leaves the row with no issuer row.
    int User(const std::string &pem, int parentId, int certType = 1,
             const std::string &uniqueId = "UID-1") {
        qnt_test::CertRow row;
        row.certType = certType;
        row.uniqueId = uniqueId;
        row.status = "00000011";
        row.parentCertId = parentId;
        row.pem = pem;
        return db().InsertCert(row);
    }

    // kind 0 addresses a CertTbl row and kind 1 a CertPTb row, as the tests' queries show.
    static std::string Refresh(int id, int kind, int mode, int *rc) {
        char status[QNT_STATUS_TEXT_SIZE + 4];
        // Prefilling with 'x' and sizing four bytes past QNT_STATUS_TEXT_SIZE keeps leftover bytes
        // from matching an expected status.
        std::memset(status, 'x', sizeof status);
        *rc = QNT_UpdateUserCertificate(id, kind, mode, status);
        return status;
    }

    int rootId_ = 0, interId_ = 0;
};

// Each case gets fresh chain and user rows, runs one kind 0 refresh, and checks the returned text,
// the result, the stored Status and that CertCheckClass records the mode. Against the
// validity-only "00011011", a passing CRL check clears index 3 (mode 1, "00001011"); a revoked
// user or intermediate leaves index 3 set with result -1, and an expired level sets index 2.
TEST_P(StatusTest, UserCertificateUnderTwoLevelChainInEveryMode) {
    const Pki &pki = GetPki();
    constexpr int kComm = static_cast<int>(QNT_E_STATUS_COMM);
    const struct {
        const char *what;
        std::string user;
        bool interExpired;
        Lists lists;
        int mode;
        int result;
        const char *status;
    } kCases[] = {
        {"all good, validity only", pki.userGood, false, {}, 0, 0, "00011011"},
        {"all good, CRL", pki.userGood, false, {}, 1, 0, "00001011"},
        {"all good, OCSP out of reach", pki.userGood, false, {}, 2, kComm, "00011011"},
        {"all good, CRL then OCSP out of reach", pki.userGood, false, {}, 3, kComm, "00001011"},
        {"user revoked, validity only", pki.userRevoked, false, {false, true}, 0, 0, "00011011"},
        {"user revoked, CRL", pki.userRevoked, false, {false, true}, 1, -1, "00011011"},
        {"user revoked, CRL then OCSP", pki.userRevoked, false, {false, true}, 3, kComm, "00011011"},
        {"intermediate revoked, CRL", pki.userGood, false, {true, false}, 1, -1, "00011011"},
        {"user expired, validity only", pki.userExpired, false, {}, 0, -1, "00111011"},
        // The CRL checks run after the validity test and decide the result;
        // the text still shows the expired certificate.
        {"user expired, CRL", pki.userExpired, false, {}, 1, 0, "00101011"},
        {"intermediate expired, validity only", pki.userGood, true, {}, 0, -1, "00111011"},
        {"intermediate expired, CRL", pki.userGood, true, {}, 1, 0, "00101011"},
        {"CRL location out of reach", pki.userCrlDown, false, {}, 1, kComm, "00011011"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        ServeLists(c.lists);
        const int parent = Chain(c.interExpired ? pki.interExpired : pki.inter);
        const int id = User(c.user, parent);
        int rc = 0;
        EXPECT_EQ(Refresh(id, 0, c.mode, &rc), c.status);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(db().QueryText("select Status from CertTbl where CertID=?", {qnt::SqlValue::Int(id)}),
                  c.status);
        EXPECT_EQ(db().QueryInt("select CertCheckClass from CertTbl where CertID=?",
                                {qnt::SqlValue::Int(id)}),
                  c.mode);
        // Emptying all three tables and the CRL index starts every case from an empty store,
        // whatever the previous case fetched.
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        ASSERT_TRUE(db().Exec("delete from CertPTb"));
        ASSERT_TRUE(db().Exec("delete from CrlTbl"));
        qnt::CrlIndexClear();
    }
}

// Kind 1 refreshes chain rows and stores the text in CertPTb; the root's text is the same in both
// modes, while the intermediate's loses index 3 to a passing CRL check only in mode 1.
TEST_P(StatusTest, ChainRowsAreRefreshedUpToTheirRoot) {
    const Pki &pki = GetPki();
    const int inter = Chain(pki.inter);
    const struct {
        const char *what;
        int id;
        int mode;
        const char *status;
    } kCases[] = {
        // A root row: its chain is known and it has no OCSP issuer; the CRL
        // check of a top of chain passes at once.
        {"root, validity only", rootId_, 0, "0000011"},
        {"root, CRL", rootId_, 1, "0000011"},
        {"intermediate, CRL", inter, 1, "0000111"},
        {"intermediate, validity only", inter, 0, "0001111"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        // rc starts at -5 so a call that never writes it cannot pass as 0.
        int rc = -5;
        EXPECT_EQ(Refresh(c.id, 1, c.mode, &rc), c.status);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(db().QueryText("select Status from CertPTb where ID=?", {qnt::SqlValue::Int(c.id)}),
                  c.status);
    }
}

// With parentCertId 0 every mode rewrites only the first four characters, "1000" to "0111", keeps
// "0101", and returns 0; rows are not deleted, so each gets its own uniqueId.
TEST_P(StatusTest, WithoutIssuerRowOnlyTheFirstPositionsChange) {
    for (int mode = 0; mode <= 3; ++mode) {
        SCOPED_TRACE(mode);
        qnt_test::CertRow row;
        row.status = "10000101";
        row.parentCertId = 0;
        row.pem = GetPki().userGood;
        row.uniqueId = "U" + std::to_string(mode);
        const int id = db().InsertCert(row);
        int rc = -5;
        EXPECT_EQ(Refresh(id, 0, mode, &rc), "01111101");
        EXPECT_EQ(rc, 0);
    }
}

// status starts nonempty and the first refused call must empty it; the nullptr case cannot write
// it, so its check sees the text left before. The stored row ends unchanged.
TEST_P(StatusTest, RefusesWhatCannotBeRefreshed) {
    const int id = User(GetPki().userGood, Chain(GetPki().inter));
    char status[QNT_STATUS_TEXT_SIZE] = "zzzzzzzz";
    const struct {
        const char *what;
        int id, kind, mode;
        char *status;
        int result;
    } kCases[] = {
        {"missing row", id + 100, 0, 0, status, QNT_E_CERT_NOT_FOUND},
        {"missing chain row", 9999, 1, 0, status, QNT_E_CERT_NOT_FOUND},
        {"kind 2", id, 2, 0, status, QNT_E_PARAM},
        {"mode 4", id, 0, 4, status, QNT_E_PARAM},
        {"mode -1", id, 0, -1, status, QNT_E_PARAM},
        {"no status area", id, 0, 0, nullptr, QNT_E_PARAM},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QNT_UpdateUserCertificate(c.id, c.kind, c.mode, c.status), c.result);
        EXPECT_STREQ(status, "");
    }
    EXPECT_EQ(db().QueryText("select Status from CertTbl where CertID=?", {qnt::SqlValue::Int(id)}),
              "00000011");
}

// The OCSP positions, against a responder whose authority is the root row
// of a one-level chain.
TEST_P(StatusTest, OcspAnswersDecidePositionFour) {
    // Static, so the authority and its listening responder are made once and shared by both
    // backend runs.
    static const OcspAuthority *authority = new OcspAuthority("Status OCSP CA");
    static OcspTcpResponder *responder = new OcspTcpResponder(*authority);
    // The certificate carries the responder's location in the same extension that Script fills
    // with kDeadOcsp.
    const Bytes user = authority->Issue(
        "5A01", {{"2.16.840.1.113732.4", TextBytes(responder->Location())}});
    qnt_test::ChainRow root;
    root.commonName = "Status OCSP CA";
    root.pem = Base64Of(authority->Cert());
    const int rootId = db().InsertChainCert(root);
    const int id = User(Base64Of(user), rootId);
    // Mode 2 decides index 4: a good answer clears it, a revoked one gives -1, and an unsuccessful
    // response gives QNT_E_STATUS_FAILED with the text unchanged; mode 0 leaves index 4 set
    // whatever the responder answers.
    const struct {
        OcspAnswer answer;
        int mode;
        int result;
        const char *status;
    } kCases[] = {
        {OcspAnswer::kGood, 2, 0, "00010011"},
        {OcspAnswer::kRevoked, 2, -1, "00011011"},
        {OcspAnswer::kUnsuccessful, 2, static_cast<int>(QNT_E_STATUS_FAILED), "00011011"},
        {OcspAnswer::kGood, 0, 0, "00011011"},
    };
    for (const auto &c : kCases) {
        // answer * 10 + mode labels each case with one number.
        SCOPED_TRACE(static_cast<int>(c.answer) * 10 + c.mode);
        OcspPlan plan;
        plan.answer = c.answer;
        responder->SetPlan(plan);
        int rc = -5;
        EXPECT_EQ(Refresh(id, 0, c.mode, &rc), c.status);
        EXPECT_EQ(rc, c.result);
    }
    // The OCSP checks leave the caller's engine context open: a signature
    // check right after one still runs.
    qnt_test::CertRow stored;
    stored.certType = 0;
    stored.uniqueId = "Status OCSP CA";
    stored.pem = Base64Of(authority->Cert());
    db().InsertCert(stored);
    int rc = -5;
    // rc is not checked here; only the following root-status call is.
    Refresh(id, 0, 2, &rc);
    char code[4] = "-";
    EXPECT_EQ(QNT_UpdateRootCertificateStatus("Status OCSP CA", code), 0);
    EXPECT_STREQ(code, "0");
}

TEST_P(StatusTest, SettingsRoundTripAndReportMissingRows) {
    // The uniqueId holds a quote, a semicolon and comment dashes; both settings must round-trip it
    // exactly, and CertTbl still holding two rows at the end shows the text altered no table.
    const std::string quoted = "O'Brien; drop table CertTbl --";
    User(GetPki().userGood, 0, 1, quoted);
    User(GetPki().userGood, 0, 2, quoted);
    int mode = -1;
    EXPECT_EQ(QNT_SetSelfVerifyMode(quoted.c_str(), 7), 0);
    EXPECT_EQ(QNT_SetElseVerifyMode(quoted.c_str(), 5), 0);
    EXPECT_EQ(QNT_GetSelfVerifyMode(quoted.c_str(), &mode), 0);
    EXPECT_EQ(mode, 7);
    EXPECT_EQ(QNT_GetElseVerifyMode(quoted.c_str(), &mode), 0);
    EXPECT_EQ(mode, 5);
    // Setting a mode for an unknown name returns 0, yet reading it back fails, with different
    // codes for self and else.
    EXPECT_EQ(QNT_SetSelfVerifyMode("nobody", 1), 0);
    EXPECT_EQ(QNT_GetSelfVerifyMode("nobody", &mode), QNT_E_CERT_NOT_FOUND);
    EXPECT_EQ(QNT_GetElseVerifyMode("nobody", &mode), QNT_E_DATABASE);
    EXPECT_EQ(QNT_GetSelfVerifyMode(nullptr, &mode), QNT_E_PARAM);

    // The foreign mode is kept in CertCfg: it reads 0 before any set, and once CertCfg is emptied
    // reading it fails with QNT_E_DATABASE.
    EXPECT_EQ(QNT_GetForeignVerifyMode(&mode), 0);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(QNT_SetForeignVerifyMode(3), 0);
    EXPECT_EQ(QNT_GetForeignVerifyMode(&mode), 0);
    EXPECT_EQ(mode, 3);
    ASSERT_TRUE(db().Exec("delete from CertCfg"));
    EXPECT_EQ(QNT_GetForeignVerifyMode(&mode), QNT_E_DATABASE);
    EXPECT_EQ(db().QueryInt("select count(*) from CertTbl"), 2);
}

// The mask picks checks: 1 validity alone, 2 the root row, 3 both, 4 the directory CRL. Each case
// runs for a self (certType 1) and an else (certType 2) row under uniqueId "E1", with an optional
// root row (certType 0) named after the issuing intermediate.
TEST_P(StatusTest, ElseAndSelfCodesFollowTheirMask) {
    const Pki &pki = GetPki();
    const struct {
        const char *what;
        std::string cert;
        std::string rootUniqueId;  // "" no root row
        std::string rootPem;
        int mask;
        int result;
        const char *code;
    } kCases[] = {
        {"valid, validity only, no root", pki.userGood, "", "", 1, 0, "0"},
        {"expired, validity only", pki.userExpired, "Status Inter", pki.inter, 1, 0, "1"},
        {"expired, no check", pki.userExpired, "", "", 0, 0, "0"},
        {"root missing", pki.userGood, "", "", 2, 0, "2"},
        {"root verifies", pki.userGood, "Status Inter", pki.inter, 3, 0, "0"},
        {"root of another key", pki.userGood, "Status Inter", pki.root, 2, 0, "2"},
        {"expired before the root check", pki.userExpired, "", "", 3, 0, "1"},
        {"no CRL location of the directory", pki.userGood, "Status Inter", pki.inter, 4, -2, "-"},
    };
    // With mask 3 an expired certificate reports 1 even without a root row, so the validity result
    // comes first; with pki.root stored under the intermediate's name the code is 2, since the
    // intermediate issued the user certificate.
    for (int certType : {1, 2}) {
        for (const auto &c : kCases) {
            SCOPED_TRACE(std::string(c.what) + (certType == 1 ? " (self)" : " (else)"));
            const int id = User(c.cert, 0, certType, "E1");
            if (!c.rootUniqueId.empty()) {
                qnt_test::CertRow root;
                root.certType = 0;
                root.uniqueId = c.rootUniqueId;
                root.pem = c.rootPem;
                db().InsertCert(root);
            }
            ASSERT_EQ((certType == 1 ? QNT_SetSelfVerifyMode : QNT_SetElseVerifyMode)("E1", c.mask), 0);
            char code[4] = "-";
            EXPECT_EQ((certType == 1 ? QNT_UpdateSelfCertificateStatus
                                     : QNT_UpdateElseCertificateStatus)("E1", code),
                      c.result);
            EXPECT_STREQ(code, c.code);
            EXPECT_EQ(db().QueryText("select Status from CertTbl where CertID=?",
                                     {qnt::SqlValue::Int(id)}),
                      c.result == 0 ? c.code : "00000011");
            ASSERT_TRUE(db().Exec("delete from CertTbl"));
        }
    }
    char code[4] = "-";
    // Unknown names leave code untouched, and again self and else report different errors.
    EXPECT_EQ(QNT_UpdateSelfCertificateStatus("nobody", code), QNT_E_CERT_NOT_FOUND);
    EXPECT_EQ(QNT_UpdateElseCertificateStatus("nobody", code), QNT_E_DATABASE);
    EXPECT_STREQ(code, "-");
}

// Mask value 4: the CRL named by the private location extension, fetched
// from a private directory server.
TEST_P(StatusTest, DirectoryCrlOfThePrivateLocationDecidesRevoked) {
    if (!qnt::test::Slapd::Installed()) GTEST_SKIP() << "slapd is not installed";
    std::string why;
    qnt::test::Slapd *slapd = qnt::test::SharedSlapd(&why);
    ASSERT_NE(slapd, nullptr) << why;
    static const CrlAuthority *ca = new CrlAuthority("Status Directory CA");
    // Both backend runs share one slapd, so the backend label keeps their entries apart.
    const std::string rdn = std::string("cn=Status Dir ") + qnt_test::BackendLabel(GetParam());
    // The first entry's CRL lists serial 7A02; the second holds the certificate and no list.
    ASSERT_TRUE(slapd->Add(qnt::test::Slapd::CaEntry(rdn, ca->Cert(), ca->Crl({"7A02"})), &why))
        << why;
    ASSERT_TRUE(slapd->Add(qnt::test::Slapd::CaEntry(rdn + " empty", ca->Cert(), {}), &why)) << why;
    auto location = [&](const std::string &entry) {
        return slapd->Url(entry + "," + qnt::test::Slapd::kSuffix, "certificateRevocationList;binary");
    };
    const struct {
        const char *what;
        const char *serial;
        std::string entry;
        int result;
        const char *code;
    } kCases[] = {
        {"listed", "7A02", rdn, 0, "3"},
        {"not listed", "7A03", rdn, 0, "0"},
        {"no list at the location", "7A04", rdn + " empty", -2, "-"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        // Each certificate carries its entry's URL in the private location extension and is stored
        // as an else row with mask 4: a listed serial gives code 3, and an entry without a list
        // gives -2 with the row unchanged.
        const Bytes cert = ca->Issue(c.serial, {{"2.16.840.1.113732.3", TextBytes(location(c.entry))}});
        const int id = User(Base64Of(cert), 0, 2, "D1");
        ASSERT_EQ(QNT_SetElseVerifyMode("D1", 4), 0);
        char code[4] = "-";
        EXPECT_EQ(QNT_UpdateElseCertificateStatus("D1", code), c.result);
        EXPECT_STREQ(code, c.code);
        EXPECT_EQ(db().QueryText("select Status from CertTbl where CertID=?", {qnt::SqlValue::Int(id)}),
                  c.result == 0 ? c.code : "00000011");
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
    }
}

// Only the self-signed root reports 0; both intermediates report 2, the expired one included, and
// the root row's stored Status equals the returned code.
TEST_P(StatusTest, RootCodesCheckValidityAndOwnSignature) {
    const Pki &pki = GetPki();
    const struct {
        const char *what;
        std::string pem;
        const char *code;
    } kCases[] = {
        {"self-signed and valid", pki.root, "0"},
        {"not self-signed", pki.inter, "2"},
        {"not self-signed and expired", pki.interExpired, "2"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        qnt_test::CertRow root;
        root.certType = 0;
        root.uniqueId = "R1";
        root.pem = c.pem;
        db().InsertCert(root);
        char code[4] = "-";
        EXPECT_EQ(QNT_UpdateRootCertificateStatus("R1", code), 0);
        EXPECT_STREQ(code, c.code);
        EXPECT_EQ(db().QueryText("select Status from CertTbl where CertType=0"), c.code);
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
    }
    char code[4] = "-";
    // After the delete R1 is gone; a row whose pem is not base64 gives QNT_E_FORMAT and leaves
    // code as it was.
    EXPECT_EQ(QNT_UpdateRootCertificateStatus("R1", code), QNT_E_CERT_NOT_FOUND);
    qnt_test::CertRow broken;
    broken.certType = 0;
    broken.uniqueId = "R2";
    broken.pem = "not base64!";
    db().InsertCert(broken);
    EXPECT_EQ(QNT_UpdateRootCertificateStatus("R2", code), QNT_E_FORMAT);
    EXPECT_STREQ(code, "-");
}

// Judged certificates give 0 (passed) or 1 (failed), whether or not they are stored as rows; an
// out-of-reach OCSP responder counts as failed here, whereas the refresh returns
// QNT_E_STATUS_COMM.
TEST_P(StatusTest, ForeignCertificateJudgedOnTheChecksItsModeRuns) {
    const Pki &pki = GetPki();
    const struct {
        const char *what;
        std::string cert;
        bool stored;
        Lists lists;
        int mode;
        int result;
    } kCases[] = {
        {"stored, validity", pki.userGood, true, {}, 0, 0},
        {"stored, CRL", pki.userGood, true, {}, 1, 0},
        {"stored, revoked", pki.userRevoked, true, {false, true}, 1, 1},
        {"stored, OCSP out of reach", pki.userGood, true, {}, 2, 1},
        // Revoked in its CRL: the OCSP position alone must not let it pass.
        {"stored, revoked, both", pki.userRevoked, true, {false, true}, 3, 1},
        {"not stored, CRL", pki.userGood, false, {}, 1, 0},
        {"not stored, expired", pki.userExpired, false, {}, 0, 1},
        {"not stored, intermediate revoked", pki.userGood, false, {true, false}, 1, 1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        ServeLists(c.lists);
        const int parent = Chain(pki.inter);
        if (c.stored) User(c.cert, parent);
        const int rowsBefore = db().QueryInt("select count(*) from CertTbl");
        ASSERT_EQ(QNT_SetForeignVerifyMode(c.mode), 0);
        EXPECT_EQ(QNT_VerifyForeignCertificate(c.cert.c_str()), c.result);
        // Verification adds nothing: CertTbl keeps its count and CertPTb its two chain rows.
        EXPECT_EQ(db().QueryInt("select count(*) from CertTbl"), rowsBefore);
        EXPECT_EQ(db().QueryInt("select count(*) from CertPTb"), 2);
        ASSERT_TRUE(db().Exec("delete from CertTbl"));
        ASSERT_TRUE(db().Exec("delete from CertPTb"));
        ASSERT_TRUE(db().Exec("delete from CrlTbl"));
        qnt::CrlIndexClear();
    }
    ASSERT_TRUE(db().Exec("delete from CertCfg"));
    // With CertCfg emptied there is no mode to read, giving -2; a null certificate gives -3.
    EXPECT_EQ(QNT_VerifyForeignCertificate(pki.userGood.c_str()), -2);
    EXPECT_EQ(QNT_VerifyForeignCertificate(nullptr), -3);
}

// Runs every StatusTest once per database backend.
QNT_INSTANTIATE_DB_TEST(StatusTest);

}  // namespace
