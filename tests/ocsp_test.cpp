// ocsp_test.cpp - QNT_VerifyCertByOCSP against real responders on
// 127.0.0.1: the raw-TCP test responder (every answer it can give, split
// and missing answers, answers that must not be believed), where the
// responder location comes from, and an unreachable port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "qnt.h"
#include "support/db_fixture.h"
#include "support/ocsp_responder.h"
#include "support/test_ca.h"
#include "verify/ocsp.h"

namespace {

using qnt::test::Bytes;
using qnt::test::OcspAnswer;
using qnt::test::OcspAuthority;
using qnt::test::OcspDelivery;
using qnt::test::OcspPlan;
using qnt::test::OcspTcpResponder;
using qnt::test::RawExtension;

// Result the tests expect when no answer comes back at all: the responder closes without writing
// anything, or nothing listens on the port. The unsigned constant is cast so it compares directly
// with the int that QNT_VerifyCertByOCSP returns.
constexpr int kNoExchange = static_cast<int>(0x82040005u);

// kMethodOcsp marks an access information item whose location is the responder. kMethodChainDir is
// another method, which the check must pass over when it looks for the responder.
const Bytes kMethodOcsp = {0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38, 0x81, 0x12};
const Bytes kMethodChainDir = {0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38, 0x81, 0x17};
// These are the two extensions a certificate can carry a responder location in. AccessInfo builds
// the first as structured DER; PrivateLocation builds the second as plain text.
constexpr char kAccessInfoOid[] = "1.2.156.1.8888";
constexpr char kPrivateOcspOid[] = "2.16.840.1.113732.4";

// Each item pairs an access method with a location string, in the order given, so tests can place
// a non-OCSP item ahead of the OCSP one.
RawExtension AccessInfo(const std::vector<std::pair<Bytes, std::string>> &items) {
    return {kAccessInfoOid, qnt::test::AccessInfoDer(items)};
}
// The text goes into the extension value as raw bytes, unchecked, so malformed locations (capital
// prefix, no port, letters in the port) reach the parser exactly as written.
RawExtension PrivateLocation(const std::string &text) {
    return {kPrivateOcspOid, qnt::test::TextBytes(text)};
}

// The API takes both lengths as unsigned short, so each buffer must stay under 65536 bytes.
// useDefault 0 lets only the certificate's own location count; 1 lets the configured default
// responder be used when the certificate names none.
int Verify(const Bytes &cert, const Bytes &issuer, int useDefault = 0) {
    return QNT_VerifyCertByOCSP(cert.data(), static_cast<unsigned short>(cert.size()),
                                issuer.data(), static_cast<unsigned short>(issuer.size()),
                                useDefault);
}

// A port on 127.0.0.1 where nothing listens (bound, then released).
std::uint16_t ClosedPort() {
    // addr{} leaves sin_port at 0, so bind asks the kernel for any free loopback port. getsockname
    // then reads back the port it chose, and close releases it without ever listening. A connect
    // there is refused until something else binds it. OpensslResponder uses the same call to find
    // a free port for openssl.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size);
    close(fd);
    return ntohs(addr.sin_port);
}

// Both authorities live for the whole suite, but each test gets its own raw-TCP responder. Tests
// change only that responder's plan and read back the requests it received.
class OcspCheck : public ::testing::Test {
  protected:
    // The two authorities share a subject name but not a key. This lets the signer and issuer
    // cases tell a check by name apart from a check by key.
    static void SetUpTestSuite() {
        qnt::test::UseBuiltModules();
        authority_ = new OcspAuthority("OCSP check test CA");
        other_ = new OcspAuthority("OCSP check test CA");  // same name, another key
    }
    // The authorities are deleted in the reverse order of creation; the pointers are owned here,
    // not by any test.
    static void TearDownTestSuite() {
        delete other_;
        delete authority_;
    }
    // A new responder per test means its request list starts empty and no plan carries over from
    // an earlier test.
    void SetUp() override { responder_ = std::make_unique<OcspTcpResponder>(*authority_); }

    // A certificate whose access information names the test responder.
    Bytes Cert(const std::string &serial = "0A1B") const {
        return authority_->Issue(serial, {AccessInfo({{kMethodOcsp, responder_->Location()}})});
    }

    // home_ is a temporary home, so config files written by the default-responder tests do not
    // leak outside the test.
    qnt_test::TempHome home_;
    std::unique_ptr<OcspTcpResponder> responder_;
    static OcspAuthority *authority_;
    static OcspAuthority *other_;
};
OcspAuthority *OcspCheck::authority_ = nullptr;
OcspAuthority *OcspCheck::other_ = nullptr;

// Each case swaps the plan on the same responder and checks two things: the result (0 believed
// good, -1 not good or not believed, -2 unsuccessful response status, kNoExchange nothing
// received) and that exactly one request went out. A request is sent even when the answer is
// rejected.
TEST_F(OcspCheck, EveryAnswerOfTheResponder) {
    struct Case {
        const char *what;
        OcspPlan plan;
        int expected;
    };
    // delivery defaults to kWhole, the answer written in one piece. The split and hold cases check
    // that reading works when the answer arrives in pieces or the socket stays open after it.
    auto plan = [](OcspAnswer answer, OcspDelivery delivery = OcspDelivery::kWhole) {
        OcspPlan p;
        p.answer = answer;
        p.delivery = delivery;
        return p;
    };
    const Case cases[] = {
        {"good", plan(OcspAnswer::kGood), 0},
        {"revoked", plan(OcspAnswer::kRevoked), -1},
        {"unknown", plan(OcspAnswer::kUnknown), -1},
        {"unsuccessful status", plan(OcspAnswer::kUnsuccessful), -2},
        {"another certificate's identifier", plan(OcspAnswer::kWrongId), -1},
        {"good, split over several writes", plan(OcspAnswer::kGood, OcspDelivery::kSplit), 0},
        {"revoked, split over several writes", plan(OcspAnswer::kRevoked, OcspDelivery::kSplit),
         -1},
        {"good, the connection left open", plan(OcspAnswer::kGood, OcspDelivery::kWholeThenHold),
         0},
        {"closed without an answer", plan(OcspAnswer::kGood, OcspDelivery::kCloseSilently),
         kNoExchange},
    };
    // One certificate serves every case, so only the responder's plan differs between them.
    Bytes cert = Cert();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        responder_->SetPlan(c.plan);
        // Requests accumulate across cases, so each case counts from the size before its own call.
        std::size_t before = responder_->Requests().size();
        EXPECT_EQ(Verify(cert, authority_->Cert()), c.expected);
        EXPECT_EQ(responder_->Requests().size(), before + 1);
    }
}

// Offsets are seconds from now for this-update and next-update. The cases bound the accepted skew:
// a this-update 120 seconds ahead is still accepted, 3600 seconds ahead is not. A next-update
// already past is refused, and an answer with no next-update at all is accepted.
TEST_F(OcspCheck, AnswersMustBeCurrent) {
    struct Case {
        const char *what;
        long thisOffset;
        long nextOffset;
        bool withNext;
        int expected;
    };
    const Case cases[] = {
        {"this-update a minute ago, next-update in an hour", -60, 3600, true, 0},
        {"no next-update", -60, 0, false, 0},
        {"this-update two minutes ahead (clock skew)", 120, 3600, true, 0},
        {"this-update an hour ahead", 3600, 7200, true, -1},
        {"next-update passed", -7200, -60, true, -1},
    };
    Bytes cert = Cert();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh default plan per case, so only the three time fields vary and the answer itself
        // stays the default.
        OcspPlan plan;
        plan.thisOffset = c.thisOffset;
        plan.nextOffset = c.nextOffset;
        plan.withNext = c.withNext;
        responder_->SetPlan(plan);
        EXPECT_EQ(Verify(cert, authority_->Cert()), c.expected);
    }
}

// A null signer means the issuer's own key signs the answer. A delegate needs the OCSP signing
// usage and must be certified by the issuer's key; a delegate of other_, which has the same name
// and another key, is refused.
TEST_F(OcspCheck, WhoMaySignTheAnswer) {
    struct Case {
        const char *what;
        std::shared_ptr<const qnt::test::OcspSigner> signer;
        int expected;
    };
    const Case cases[] = {
        {"the issuer itself", nullptr, 0},
        {"a responder the issuer delegated OCSP signing to", authority_->Delegate(true), 0},
        {"a responder of the issuer without OCSP signing", authority_->Delegate(false), -1},
        {"a responder delegated by another key of the same name", other_->Delegate(true), -1},
    };
    Bytes cert = Cert();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OcspPlan plan;
        plan.signer = c.signer;
        responder_->SetPlan(plan);
        EXPECT_EQ(Verify(cert, authority_->Cert()), c.expected);
    }
    // A good answer from the right responder is not good for a
    // certificate of another issuer: the issuer key digest differs.
    responder_->SetPlan(OcspPlan{});
    EXPECT_EQ(Verify(cert, other_->Cert()), -1);
}

// The serial "000A1B" carries a leading zero byte, yet the request must still carry the integer
// 0x0A1B.
TEST_F(OcspCheck, RequestNamesTheCertificate) {
    responder_->SetPlan(OcspPlan{});
    ASSERT_EQ(Verify(Cert("000A1B"), authority_->Cert()), 0);
    ASSERT_EQ(responder_->Requests().size(), 1u);
    // The request as OpenSSL reads it: one SHA-1 identifier with the
    // certificate's serial number and the issuer's name digest.
    const Bytes der = responder_->Requests()[0];
    const unsigned char *p = der.data();
    // d2i_OCSP_REQUEST advances p past what it reads and returns null if the captured bytes are
    // not a request.
    OCSP_REQUEST *request = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(OCSP_request_onereq_count(request), 1);
    ASN1_OCTET_STRING *nameHash = nullptr;
    ASN1_OBJECT *digest = nullptr;
    ASN1_INTEGER *serial = nullptr;
    // The key hash is not asked for (nullptr); only the name hash, the digest algorithm and the
    // serial are checked.
    OCSP_id_get0_info(&nameHash, &digest, nullptr, &serial,
                      OCSP_onereq_get0_id(OCSP_request_onereq_get0(request, 0)));
    EXPECT_EQ(OBJ_obj2nid(digest), NID_sha1);
    EXPECT_EQ(ASN1_INTEGER_get(serial), 0x0A1B);
    // The issuer certificate is decoded so its subject name can be hashed the same way.
    // X509_NAME_digest takes SHA-1 over the name's DER encoding, which gives 20 bytes to compare
    // with the request's name hash.
    const unsigned char *c = authority_->Cert().data();
    X509 *ca = d2i_X509(nullptr, &c, static_cast<long>(authority_->Cert().size()));
    unsigned char expected[20];
    unsigned int length = 0;
    X509_NAME_digest(X509_get_subject_name(ca), EVP_sha1(), expected, &length);
    EXPECT_EQ(Bytes(nameHash->data, nameHash->data + nameHash->length),
              Bytes(expected, expected + length));
    X509_free(ca);
    OCSP_REQUEST_free(request);
}

TEST_F(OcspCheck, WhereTheResponderIs) {
    responder_->SetPlan(OcspPlan{});
    const std::string here = responder_->Location();
    const std::string hostPort = here.substr(7);
    struct Case {
        const char *what;
        std::vector<RawExtension> extensions;
        int expected;
        std::size_t requests;
    };
    const Case cases[] = {
        {"access information item",
         {AccessInfo({{kMethodChainDir, "ldap://x"}, {kMethodOcsp, here}})},
         0,
         1},
        {"private location extension", {PrivateLocation(here)}, 0, 1},
        {"access information without an OCSP item, private extension beside it",
         {AccessInfo({{kMethodChainDir, here}}), PrivateLocation(here)},
         -1,
         0},
        {"prefix in capitals", {PrivateLocation("OCSP://" + hostPort)}, -1, 0},
        {"no port", {PrivateLocation("ocsp://127.0.0.1")}, -1, 0},
        {"port not a number", {PrivateLocation("ocsp://127.0.0.1:30x0")}, -1, 0},
        {"another scheme", {PrivateLocation("ldap://" + hostPort)}, -1, 0},
        {"no location at all", {}, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = responder_->Requests().size();
        // A new certificate is issued per case with just that case's extensions, serial 0A1B every
        // time.
        EXPECT_EQ(Verify(authority_->Issue("0A1B", c.extensions), authority_->Cert()), c.expected);
        EXPECT_EQ(responder_->Requests().size(), before + c.requests);
    }
}

TEST_F(OcspCheck, DefaultResponderComesFromTheSetting) {
    responder_->SetPlan(OcspPlan{});
    Bytes bare = authority_->Issue("0A1B", {});
    const std::string hostPort = responder_->Location().substr(7);
    struct Case {
        const char *what;
        std::string setting;
        int expected;
    };
    const Case cases[] = {
        {"host:port", hostPort, 0},
        {"ocsp:// location", "ocsp://" + hostPort, 0},
        {"a location that does not read", "ocsp://127.0.0.1", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The config file is rewritten before each case, and the next Verify sees the new value,
        // so the setting is read at call time rather than once.
        home_.WriteFile("SolvantaQNTConfig.ini",
                        "[Solvanta CertMgr]\nOcspDefaultResponder=" + c.setting + "\n");
        EXPECT_EQ(Verify(bare, authority_->Cert(), 1), c.expected);
    }
    // The default is used only when asked for: the bare certificate names
    // no responder of its own.
    EXPECT_EQ(Verify(bare, authority_->Cert(), 0), -1);
}

// A refused connection gives the same kNoExchange as a responder that closes without answering.
TEST_F(OcspCheck, UnreachableResponder) {
    Bytes cert = authority_->Issue(
        "0A1B", {PrivateLocation("ocsp://127.0.0.1:" + std::to_string(ClosedPort()))});
    EXPECT_EQ(Verify(cert, authority_->Cert()), kNoExchange);
}

// A 40-byte prefix of a real certificate does not decode. Each unreadable input, whether it is the
// subject or the issuer, and a null subject with length 0, gives -1. No request ever reaches the
// responder, so decoding happens before any network step.
TEST_F(OcspCheck, CertificatesThatDoNotRead) {
    Bytes cert = Cert();
    Bytes cut(cert.begin(), cert.begin() + 40);
    EXPECT_EQ(Verify(cut, authority_->Cert()), -1);
    EXPECT_EQ(Verify(cert, cut), -1);
    EXPECT_EQ(QNT_VerifyCertByOCSP(nullptr, 0, cert.data(), 10, 0), -1);
    EXPECT_TRUE(responder_->Requests().empty());
}

// ---- OCSP over HTTP, with `openssl ocsp` as the responder ----------------

// OpensslResponder runs `openssl ocsp` as an HTTP responder on a free
// port with an index of the authority's certificates, signing with
// |signer| (the authority's key when null).
class OpensslResponder {
  public:
    // The CA's PEM certificate and key go to ca.pem and ca.key in the scratch directory. With a
    // delegate signer, its own pair is written too and signs instead, while -CA still names the
    // issuer. -ndays 1 gives each answer a next-update one day ahead, so answers pass the currency
    // check.
    OpensslResponder(const OcspAuthority &authority, const std::string &index,
                     const qnt::test::OcspSigner *signer) {
        authority.WritePem(dir_.path());
        std::string signerPem = dir_.path() + "/ca.pem";
        std::string signerKey = dir_.path() + "/ca.key";
        if (signer != nullptr) {
            qnt::test::WriteSignerPem(*signer, dir_.path());
            signerPem = dir_.path() + "/responder.pem";
            signerKey = dir_.path() + "/responder.key";
        }
        dir_.Write("index.txt", index);
        // The port comes from ClosedPort, free at that moment, and openssl binds it itself.
        port_ = ClosedPort();
        using qnt::test::ShellQuote;
        // The trailing & runs openssl in the background, and echo $! prints its process id, which
        // RunCommand returns as text. All of openssl's output goes to the log file, which
        // WaitUntilListening and the traces read.
        std::string pid = qnt::test::RunCommand(
            "openssl ocsp -index " + ShellQuote(dir_.path() + "/index.txt") + " -port " +
            std::to_string(port_) + " -CA " + ShellQuote(dir_.path() + "/ca.pem") + " -rsigner " +
            ShellQuote(signerPem) + " -rkey " + ShellQuote(signerKey) + " -ndays 1 >" +
            ShellQuote(dir_.path() + "/log") + " 2>&1 & echo $!");
        // atoi gives 0 if no id came back, and the destructor then sends no signal.
        pid_ = std::atoi(pid.c_str());
        // Waiting here keeps the first Verify from connecting before openssl listens.
        WaitUntilListening();
    }
    // Only a real id gets SIGTERM. dir_ and the files openssl used are removed after this body
    // runs.
    ~OpensslResponder() {
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    // This is the HTTP form of the location, with a trailing slash.
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string Log() const {
        Bytes log = dir_.Read("log");
        return std::string(log.begin(), log.end());
    }

  private:
    // WaitUntilListening waits for the line openssl prints once it
    // listens. It does not probe the port: a connection that closes
    // without a request stalls the responder.
    void WaitUntilListening() const {
        // The wait is at most 100 tries of 50 ms, about five seconds. After that it returns
        // anyway, and a later failure shows the log.
        for (int i = 0; i < 100 && Log().find("waiting for OCSP client") == std::string::npos; ++i)
            usleep(50 * 1000);
    }

    qnt::test::ScratchDir dir_;
    std::uint16_t port_ = 0;
    // The id stays -1 until the constructor reads one, and the destructor checks for a positive
    // id.
    pid_t pid_ = -1;
};

// IndexLine is one line of an `openssl ca` index: V (valid) or R
// (revoked), serial in upper-case hexadecimal.
std::string IndexLine(char state, const std::string &serial) {
    // Fields are tab-separated: state, expiry, revocation time (empty unless revoked), serial,
    // file name, subject. The expiry and revocation time are fixed values.
    std::string revoked = state == 'R' ? "250101000000Z" : "";
    return std::string(1, state) + "\t491231235959Z\t" + revoked + "\t" + serial +
           "\tunknown\t/CN=user " + serial + "/O=qnt\n";
}

// 1.3.6.1.5.5.7.1.1 is the standard authority information access extension, here with one URI.
RawExtension AuthorityInfoAccess(const std::string &uri) {
    return {"1.3.6.1.5.5.7.1.1", qnt::test::AuthorityInfoAccessDer({uri})};
}

// One authority serves the suite; each test starts its own openssl responder. Index() lists serial
// 0A1B as valid and 0C1D as revoked.
class OcspOverHttp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        qnt::test::UseBuiltModules();
        authority_ = new OcspAuthority("OCSP HTTP test CA");
    }
    static void TearDownTestSuite() { delete authority_; }

    static std::string Index() { return IndexLine('V', "0A1B") + IndexLine('R', "0C1D"); }

    qnt_test::TempHome home_;
    static OcspAuthority *authority_;
};
OcspAuthority *OcspOverHttp::authority_ = nullptr;

// One responder serves all cases. All three location kinds take an http URL, and a serial missing
// from the index, like a revoked one, gives -1. An AIA location of another scheme gives -1 as
// well.
TEST_F(OcspOverHttp, StatusFromOpensslOcspByEveryLocation) {
    OpensslResponder responder(*authority_, Index(), nullptr);
    const std::string url = responder.Url();
    struct Case {
        const char *what;
        std::string serial;
        std::vector<RawExtension> extensions;
        int expected;
    };
    const Case cases[] = {
        {"good, AIA", "0A1B", {AuthorityInfoAccess(url)}, 0},
        {"good, access information item", "0A1B", {AccessInfo({{kMethodOcsp, url}})}, 0},
        {"good, private location extension", "0A1B", {PrivateLocation(url)}, 0},
        {"revoked", "0C1D", {AuthorityInfoAccess(url)}, -1},
        {"not in the index", "0E1F", {AuthorityInfoAccess(url)}, -1},
        {"AIA with a location of another scheme",
         "0A1B",
         {AuthorityInfoAccess("ldap://127.0.0.1/")},
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Verify(authority_->Issue(c.serial, c.extensions), authority_->Cert()),
                  c.expected);
    }
    SCOPED_TRACE(responder.Log());
}

// The signer is fixed when openssl starts, so each case runs its own responder. The delegate
// without OCSP signing is refused, as with the raw-TCP responder.
TEST_F(OcspOverHttp, DelegatedResponderOfOpensslOcsp) {
    struct Case {
        const char *what;
        bool ocspSigning;
        int expected;
    };
    const Case cases[] = {
        {"with OCSP signing", true, 0},
        {"without OCSP signing", false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The shared pointer keeps the signer alive while its PEM files are written and the
        // responder runs.
        auto signer = authority_->Delegate(c.ocspSigning);
        OpensslResponder responder(*authority_, Index(), signer.get());
        Bytes cert = authority_->Issue("0A1B", {AuthorityInfoAccess(responder.Url())});
        EXPECT_EQ(Verify(cert, authority_->Cert()), c.expected) << responder.Log();
    }
}

// The default responder setting also takes an http URL. The certificate names no location, so only
// the setting can lead to the responder.
TEST_F(OcspOverHttp, DefaultResponderAsUrl) {
    OpensslResponder responder(*authority_, Index(), nullptr);
    home_.WriteFile("SolvantaQNTConfig.ini",
                    "[Solvanta CertMgr]\nOcspDefaultResponder=" + responder.Url() + "\n");
    EXPECT_EQ(Verify(authority_->Issue("0A1B", {}), authority_->Cert(), 1), 0) << responder.Log();
}

// Over HTTP a refused connection gives the same kNoExchange as over raw TCP.
TEST_F(OcspOverHttp, UnreachableResponder) {
    std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    EXPECT_EQ(Verify(authority_->Issue("0A1B", {AuthorityInfoAccess(url)}), authority_->Cert()),
              kNoExchange);
}

// Without an engine there is no session: result 1, before anything else.
// The check runs in a fresh process (the engine, once loaded, stays) whose
// module path holds no engine.
TEST(OcspWithoutEngine, NoSessionIsResultOne) {
    // The threadsafe style re-runs the test binary for the death statement. The child starts
    // without an engine loaded and repeats this test body up to that point.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OcspAuthority authority("OCSP no engine CA");
    // The port-1 location is never contacted: result 1 comes before any location is read.
    Bytes cert = authority.Issue("0A1B", {PrivateLocation("ocsp://127.0.0.1:1")});
    qnt::test::ScratchDir empty;
    // setenv runs only in the child, so the parent's module path is unchanged. The child exits 0
    // exactly when the result is 1.
    EXPECT_EXIT(
        {
            setenv("QNT_MODULE_PATH", empty.path().c_str(), 1);
            std::exit(Verify(cert, authority.Cert()) == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Leading zero bytes and a leading zero digit are dropped, and the digits are upper-case hex. For
// example, 00 0A 1B becomes 0A1B and then A1B; 01 00 becomes 100; a lone 00 leaves the empty
// string.
TEST(OcspPieces, SerialText) {
    struct Case {
        Bytes serial;
        const char *text;
    };
    const Case cases[] = {
        {{0x00, 0x0A, 0x1B}, "A1B"},
        {{0x80}, "80"},
        {{0x01, 0x00}, "100"},
        {{0x00}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qnt::OcspSerialText(c.serial.data(), c.serial.size()), c.text);
}

// The function returns 0 while more bytes are needed, 1 with the full size once the header is
// complete, and -1 when the header cannot be accepted. For example, 30 05 gives 2 header bytes
// plus 5, which is 7; 30 82 01 00 gives 4 plus 0x0100, which is 260. 30 83 01 00 00 declares 65536
// content bytes, over the bound passed in.
TEST(OcspPieces, DerSizeAsBytesArrive) {
    struct Case {
        const char *what;
        Bytes have;
        int expected;
        std::size_t total;
    };
    const Case cases[] = {
        {"nothing yet", {}, 0, 0},
        {"tag only", {0x30}, 0, 0},
        {"short form", {0x30, 0x05}, 1, 7},
        {"long form, length bytes still missing", {0x30, 0x82, 0x01}, 0, 0},
        {"long form", {0x30, 0x82, 0x01, 0x00}, 1, 260},
        {"not a SEQUENCE", {0x04, 0x01}, -1, 0},
        {"indefinite length", {0x30, 0x80}, -1, 0},
        {"longer than the bound", {0x30, 0x83, 0x01, 0x00, 0x00}, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t total = 0;
        EXPECT_EQ(qnt::OcspDerSize(c.have.data(), c.have.size(), qnt::kOcspResponseMax, &total),
                  c.expected);
        // total is checked only on success, since it is left alone in the other cases.
        if (c.expected == 1) {
            EXPECT_EQ(total, c.total);
        }
    }
}

}  // namespace
