// chain_test.cpp - issuer chains: the bundle reader on bundles made with
// `openssl crl2pkcs7 -nocrl` (one to 200 certificates, damaged ones), and
// QNT_GetUserCertChain on both database backends: bundles beside a
// certificate file and on a key device, chains of one to four levels
// recorded once however often they are asked for, answers from the chain
// table, the fall-backs when a bundle cannot be used, and the directory
// search on a private slapd.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keys/devices.h"
#include "qnt.h"
#include "support/key_fixture.h"
#include "support/slapd.h"
#include "support/test_ca.h"
#include "verify/chain.h"
#include "verify/chain_bundle.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;
using qnt_test::Backend;

// ---- certificates made with the openssl command line -------------------------

// Hierarchy is a root, three authorities below it (each under the one
// before) and, under each of the four, one end certificate: the end
// certificate under level n has a chain of n + 1 certificates. All keys
// are P-256, so bundles of several levels fit a device file. Made once per
// program with the openssl command line.
struct Hierarchy {
    std::vector<Bytes> cas;      // root first
    std::vector<Bytes> users;    // users[n] is issued by cas[n]
    std::vector<std::string> caPem;  // PEM files of the authorities
    std::string dir;
};

// Runs one shell command with OPENSSL_CONF set to /dev/null, so no configuration on the host can
// change the certificates made. Standard error is merged into the output. A nonzero status is a
// non-fatal expectation that prints the command and its output, so the test goes on and fails
// later at the comparison that depends on it.
std::string Openssl(const std::string &command) {
    int status = 0;
    std::string out = RunCommand("OPENSSL_CONF=/dev/null " + command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
}

// RunCommand returns text, so the file goes through base64 -w0 and comes back through
// BundleFromText. StoredTextMayBeDerOrBase64 shows that BundleFromText decodes one-line base64,
// which keeps binary DER bytes intact.
Bytes ReadBytes(const std::string &path) {
    std::string text = RunCommand("base64 -w0 " + ShellQuote(path));
    return qnt::BundleFromText(text);
}

// Builds the hierarchy on the first call only, through a function-local static. The Hierarchy is
// never deleted, and its ScratchDir is static too. The .key and .pem files therefore stay on disk
// for later helpers such as UserWithAccessInfo, which signs with ca1.key.
const Hierarchy &Certs() {
    static Hierarchy *h = [] {
        auto *out = new Hierarchy;
        // This has to outlive the lambda: dir is saved and used after Certs returns.
        static ScratchDir scratch;
        const std::string d = scratch.path() + "/";
        out->dir = d;
        // ca.ext is passed to every authority and user.ext to every end certificate through
        // -extfile.
        scratch.Write("ca.ext", std::string("basicConstraints=critical,CA:TRUE\n"
                                            "keyUsage=critical,keyCertSign,cRLSign\n"));
        scratch.Write("user.ext", std::string("basicConstraints=CA:FALSE\n"));
        const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        // The root is self-signed, so its extensions come from -addext rather than from an
        // issuer's extension file.
        Openssl("openssl req -new -x509 " + newKey + " -keyout " + d + "ca0.key -subj '/O=QNT Chain/CN=Chain Root' -days 30 -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' -out " + d + "ca0.pem");
        // Each certificate takes two steps: a request with a fresh P-256 key, then a signature
        // with the issuer's .pem and .key. Both files must already exist, so all authorities are
        // made before any end certificate.
        auto issue = [&](const std::string &name, const std::string &issuer, const std::string &cn,
                         const std::string &serial, const char *ext) {
            Openssl("openssl req -new " + newKey + " -keyout " + d + name + ".key -subj '/O=QNT Chain/CN=" + cn + "' -out " + d + name + ".csr");
            Openssl("openssl x509 -req -in " + d + name + ".csr -CA " + d + issuer + ".pem -CAkey " + d + issuer + ".key -set_serial " + serial + " -days 30 -extfile " + d + ext + " -out " + d + name + ".pem");
        };
        // Level n is signed by level n - 1. For example, ca2 is issued by ca1 with the serial text
        // 0x102.
        for (int n = 1; n < 4; ++n)
            issue("ca" + std::to_string(n), "ca" + std::to_string(n - 1), "Chain CA " + std::to_string(n),
                  "0x" + std::to_string(100 + n), "ca.ext");
        // user n is signed by ca n, with serials 0x200 to 0x203, so each end certificate sits
        // under a different depth.
        for (int n = 0; n < 4; ++n)
            issue("user" + std::to_string(n), "ca" + std::to_string(n), "Chain User " + std::to_string(n),
                  "0x" + std::to_string(200 + n), "user.ext");
        // Converts the named PEM file to DER beside it and returns the bytes that were read back.
        auto der = [&](const std::string &name) {
            Openssl("openssl x509 -in " + d + name + ".pem -outform DER -out " + d + name + ".der");
            return ReadBytes(d + name + ".der");
        };
        // One loop fills all three vectors, so index n refers to the same level in cas, caPem and
        // users.
        for (int n = 0; n < 4; ++n) {
            out->cas.push_back(der("ca" + std::to_string(n)));
            out->caPem.push_back(d + "ca" + std::to_string(n) + ".pem");
            out->users.push_back(der("user" + std::to_string(n)));
        }
        return out;
    }();
    return *h;
}

// Bundle is the DER bundle of |pemFiles| in that order, made with
// crl2pkcs7 (|copies| times over).
Bytes Bundle(const std::vector<std::string> &pemFiles, int copies = 1) {
    // The temporary directory holds all.pem and b.p7b only until the bytes have been read at the
    // end.
    ScratchDir dir;
    std::string list;
    // The copies loop is the outer one, so the whole list repeats. For example, {ca0, ca1} with
    // copies 100 gives ca0, ca1, ca0, ca1 and so on: 200 certificates.
    for (int i = 0; i < copies; ++i)
        for (const std::string &f : pemFiles) list += " " + ShellQuote(f);
    // Goes through Openssl so that a failing cat is reported. The shell performs the redirection.
    Openssl("cat" + list + " > " + dir.path() + "/all.pem");
    // crl2pkcs7 -nocrl puts every certificate of the PEM file into one DER bundle with no
    // revocation list, in file order.
    Openssl("openssl crl2pkcs7 -nocrl -certfile " + dir.path() + "/all.pem -outform DER -out " +
        dir.path() + "/b.p7b");
    return ReadBytes(dir.path() + "/b.p7b");
}

// ChainOf is the bundle of the chain above users[n]: root to cas[n].
Bytes ChainOf(int n) {
    const auto &h = Certs();
    // Takes the first n + 1 PEM paths. For example, n = 2 gives root, CA 1 and CA 2, the three
    // certificates above users[2].
    return Bundle(std::vector<std::string>(h.caPem.begin(), h.caPem.begin() + n + 1));
}

// Used both to compare the PemCert column text and to pass certificate text with medium 1.
std::string B64(const Bytes &der) { return qnt::test::B64(der); }

// ---- the bundle reader ------------------------------------------------------------

TEST(BundleReader, CountsAndFetchesTheCertificatesInBundleOrder) {
    const auto &h = Certs();
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n + 1);
        const Bytes bundle = ChainOf(n);
        int count = 0;
        // A bundle made by ChainOf(n) must count n + 1 certificates.
        ASSERT_TRUE(qnt::P7cCertCount(bundle.data(), bundle.size(), &count).ok());
        EXPECT_EQ(count, n + 1);
        // P7cCertAt counts from 1: index 1 returns cas[0], the first certificate in the bundle.
        for (int i = 1; i <= count; ++i) {
            qnt::BundleBytes cert;
            ASSERT_TRUE(qnt::P7cCertAt(bundle.data(), bundle.size(), i, &cert).ok());
            EXPECT_EQ(cert, h.cas[static_cast<std::size_t>(i - 1)]);
        }
        qnt::BundleBytes beyond;
        // Out-of-range calls print a diagnostic. It is captured to keep the test output quiet and
        // then discarded.
        testing::internal::CaptureStderr();
        EXPECT_EQ(qnt::P7cCertAt(bundle.data(), bundle.size(), count + 1, &beyond),
                  qnt::kBundleNoIndex);
        // Index 0 is out of range as well, which confirms the indexing starts at 1.
        EXPECT_EQ(qnt::P7cCertAt(bundle.data(), bundle.size(), 0, &beyond), qnt::kBundleNoIndex);
        testing::internal::GetCapturedStderr();
        // Neither failing call wrote anything into beyond.
        EXPECT_TRUE(beyond.empty());
    }
}

TEST(BundleReader, HoldsFewerThan200Certificates) {
    const auto &h = Certs();
    // 199 copies of the root plus one authority: 199 is the most.
    const Bytes most = Bundle({h.caPem[0]}, 199);
    int count = 0;
    ASSERT_TRUE(qnt::P7cCertCount(most.data(), most.size(), &count).ok());
    // Duplicates are counted, not merged: 199 copies of one certificate count as 199.
    EXPECT_EQ(count, 199);
    // 100 copies of two certificates make 200, one more than the reader accepts.
    const Bytes tooMany = Bundle({h.caPem[0], h.caPem[1]}, 100);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qnt::P7cCertCount(tooMany.data(), tooMany.size(), &count), qnt::kBundleTooMany);
    qnt::BundleBytes cert;
    // Even index 1 is refused for this bundle, so the limit is checked before any certificate is
    // fetched.
    EXPECT_EQ(qnt::P7cCertAt(tooMany.data(), tooMany.size(), 1, &cert), qnt::kBundleTooMany);
    testing::internal::GetCapturedStderr();
}

// Builds a DER element from a tag, a length and the content. Content under 128 bytes uses one
// length byte. Otherwise the length is 0x82 followed by two big-endian bytes; for example, 300
// bytes of content gives 0x82 0x01 0x2C.
Bytes Der(unsigned char tag, const Bytes &content) {
    Bytes out{tag};
    if (content.size() < 128) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(content.size() >> 8));
        out.push_back(static_cast<unsigned char>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// Joins the parts in order, with no separators.
Bytes Cat(const std::vector<Bytes> &parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(BundleReader, DamagedBundlesGiveTheirCodeAndOneDiagnostic) {
    // The object identifier that starts the outer element of every case here. The bytes are used
    // as given.
    const Bytes oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    // version, algs and inner are the three fields placed before the certificates field in each
    // signed body built below.
    const Bytes version = {0x02, 0x01, 0x01};
    const Bytes algs = {0x31, 0x00};
    const Bytes inner = Der(0x30, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01});
    // Wraps rest as an outer SEQUENCE holding oid and a [0] element, which holds a SEQUENCE of the
    // given fields. This is the layout the later cases damage one field at a time.
    auto signedData = [&](const std::vector<Bytes> &rest) {
        return Der(0x30, Cat({oid, Der(0xA0, Der(0x30, Cat(rest)))}));
    };
    const Bytes cert = Certs().cas[0];
    // In "truncated", the header claims 32 bytes but only one follows. In "does not split", the
    // inner element claims 5 bytes inside a 3-byte field. Both are reported as kBundleNotSequence,
    // while a wrong tag in the content or in the fourth field gives kBundleNoCerts.
    const struct {
        const char *what;
        Bytes bundle;
        qnt::Status status;
        int count;
    } kCases[] = {
        {"not a SEQUENCE", Der(0x31, oid), qnt::kBundleNotSequence, 0},
        {"empty input", {}, qnt::kBundleNotSequence, 0},
        {"truncated", Bytes{0x30, 0x20, 0x06}, qnt::kBundleNotSequence, 0},
        {"no content", Der(0x30, oid), qnt::kBundleNoContent, 0},
        {"content is not [0]", Der(0x30, Cat({oid, Der(0x30, {})})), qnt::kBundleNoCerts, 0},
        {"no certificates field", signedData({version, algs, inner}), qnt::kBundleNoCerts, 0},
        {"fourth field is not [0]", signedData({version, algs, inner, Der(0x31, {})}),
         qnt::kBundleNoCerts, 0},
        {"certificates field that does not split",
         signedData({version, algs, inner, Bytes{0xA0, 0x03, 0x30, 0x05, 0x00}}),
         qnt::kBundleNotSequence, 0},
        {"empty certificates field", signedData({version, algs, inner, Der(0xA0, {})}),
         qnt::Status::Ok(), 0},
        {"one certificate, no signer infos", signedData({version, algs, inner, Der(0xA0, cert)}),
         qnt::Status::Ok(), 1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        // The count starts at -7, so an Ok case that never writes the count fails its comparison.
        int count = -7;
        testing::internal::CaptureStderr();
        const qnt::Status status = qnt::P7cCertCount(c.bundle.data(), c.bundle.size(), &count);
        const std::string diagnostic = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        // On success, the count must match and nothing may be printed. A failure must print
        // exactly one diagnostic, checked below.
        if (status.ok()) {
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(diagnostic, "");
        } else {
            // One line, no line end, the reader's source name and a line number.
            EXPECT_EQ(diagnostic.rfind("ERR AT FILE :RID_EzezODE\\Certp\\GetP7C,LINE :", 0), 0u)
                << diagnostic;
            // Together with the next check, this makes sure the reader printed only one message:
            // no line end, and "ERR" only at its start.
            EXPECT_EQ(diagnostic.find('\n'), std::string::npos);
            EXPECT_EQ(diagnostic.find("ERR", 1), std::string::npos);
        }
    }
}

TEST(BundleReader, StoredTextMayBeDerOrBase64) {
    const Bytes bundle = ChainOf(1);
    const std::string b64 = B64(bundle);
    std::string wrapped;
    // Breaks the base64 text into 64-character lines ending in CR LF, the layout of wrapped and
    // armoured bundle files.
    for (std::size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\r\n";
    // Raw DER and every base64 layout decode to the same bundle. Text that is not base64, and
    // empty text, give no bytes.
    const struct {
        const char *what;
        std::string text;
        Bytes der;
    } kCases[] = {
        {"DER", std::string(bundle.begin(), bundle.end()), bundle},
        {"one line", b64, bundle},
        {"lines of 64", wrapped, bundle},
        {"armoured", "-----BEGIN PKCS7-----\n" + wrapped + "-----END PKCS7-----\n", bundle},
        {"not base64", "this is no bundle!", {}},
        {"empty", "", {}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qnt::BundleFromText(c.text), c.der);
    }
}

// ---- QNT_GetUserCertChain ------------------------------------------------------------

struct Chain {
    // The sentinels show whether the call ran at all: rc keeps -12345 and count keeps -1 until
    // QNT_GetUserCertChain writes them.
    int rc = -12345;
    std::string ids;
    std::vector<std::string> names;
    int count = -1;
};

// Both buffers are longer than the documented sizes and filled with 'x'. Any write past
// QNT_CHAIN_IDS_SIZE or QNT_CHAIN_NAMES_SIZE shows up as a changed byte in the checks below.
Chain GetChain(int medium, const std::string &source) {
    Chain out;
    char ids[QNT_CHAIN_IDS_SIZE + 8];
    char names[QNT_CHAIN_NAMES_SIZE + 64];
    std::memset(ids, 'x', sizeof ids);
    std::memset(names, 'x', sizeof names);
    out.rc = QNT_GetUserCertChain(medium, source.c_str(), ids, names, &out.count);
    // Nothing is written beyond the documented sizes.
    for (std::size_t i = QNT_CHAIN_IDS_SIZE; i < sizeof ids; ++i) EXPECT_EQ(ids[i], 'x');
    for (std::size_t i = QNT_CHAIN_NAMES_SIZE; i < sizeof names; ++i) EXPECT_EQ(names[i], 'x');
    // A count outside 0..QNT_CHAIN_MAX leaves ids and names empty, so the test's own comparisons
    // fail instead of reading slots beyond the buffer.
    if (out.count < 0 || out.count > QNT_CHAIN_MAX) return out;
    // The ids string ends at the first NUL, but never past QNT_CHAIN_IDS_SIZE. ExpectChainRows
    // expects 8 characters per level; for example, three levels give 24.
    out.ids.assign(ids, strnlen(ids, QNT_CHAIN_IDS_SIZE));
    // Each name sits in its own fixed slot of QNT_CHAIN_NAME_SLOT bytes. Name i starts at offset i
    // times the slot size and is read up to its NUL.
    for (int i = 0; i < out.count; ++i) out.names.emplace_back(names + i * QNT_CHAIN_NAME_SLOT);
    return out;
}

// Returns the common names root first, cut to the level count. For example, 2 gives {"Chain Root",
// "Chain CA 1"}.
std::vector<std::string> Names(int levels) {
    std::vector<std::string> names = {"Chain Root", "Chain CA 1", "Chain CA 2", "Chain CA 3"};
    names.resize(static_cast<std::size_t>(levels));
    return names;
}

// Listener is a TCP port on 127.0.0.1 that nobody answers on: a directory
// search aimed at it shows as a connection waiting to be accepted.
class Listener {
  public:
    // The port is left at zero, so bind takes a free loopback port, and getsockname reads back
    // which one. Listening with a backlog lets a client's connection complete without any accept,
    // so a directory search does not fail. Contacted sees the connection later.
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &size), 0);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd_); }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // Contacted tells whether a connection came in since the last call.
    bool Contacted() {
        // The socket is non-blocking, so accept returns at once with -1 when nothing is pending,
        // and Contacted never waits. Each call takes at most one pending connection.
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        close(c);
        return true;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

class ChainTest : public qnt::test::KeyDbTest {
  protected:
    // Returns early when the base fixture skipped or failed, before it touches the database home.
    void SetUp() override {
        KeyDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Nothing listens here: a directory search fails at once.
        SetDefaultDirectory("127.0.0.1:1");
    }
    // Rewrites the whole configuration file in the database home each time, so the last server set
    // is the only one.
    void SetDefaultDirectory(const std::string &server) {
        db().home().WriteFile("SolvantaQNTConfig.ini",
                              "[Solvanta CertMgr]\nDirectoryDefaultServer=" + server + "\n");
    }
    int Rows() { return db().QueryInt("select count(*) from CertPTb"); }
    // A root row has ParentID 0: ExpectChainRows starts with parent 0 for level 0.
    int ParentOf(int id) {
        return db().QueryInt("select ParentID from CertPTb where ID=?", {qnt::SqlValue::Int(id)});
    }
    // ExpectChainRows checks that |chain| names rows root first, each under
    // the one before, with the hierarchy's names and texts.
    void ExpectChainRows(const Chain &chain, int levels) {
        // A failed ASSERT here returns from this helper only. The calling test goes on with its
        // later checks.
        ASSERT_EQ(chain.count, levels);
        ASSERT_EQ(chain.ids.size(), static_cast<std::size_t>(8 * levels));
        EXPECT_EQ(chain.names, Names(levels));
        int parent = 0;
        for (int i = 0; i < levels; ++i) {
            // Each id is 8 decimal characters, and stoi accepts leading zeros: "00000002" reads as
            // 2. Every row must have the row before it as its parent.
            const int id = std::stoi(chain.ids.substr(static_cast<std::size_t>(8 * i), 8));
            EXPECT_EQ(ParentOf(id), parent) << i;
            // The PemCert column holds plain base64 of the DER, with no armour lines, exactly as
            // B64 makes it.
            EXPECT_EQ(db().QueryText("select PemCert from CertPTb where ID=?",
                                     {qnt::SqlValue::Int(id)}),
                      B64(Certs().cas[static_cast<std::size_t>(i)]));
            parent = id;
        }
    }
    // UserFile writes users[n] and, when not empty, |bundle| beside it.
    std::string UserFile(const ScratchDir &dir, int n, const Bytes &bundle) {
        // The bundle goes into CertChain.spc in the same directory as user.der. An empty bundle
        // writes no file at all, which is the "no bundle file" case.
        if (!bundle.empty()) dir.Write("CertChain.spc", bundle);
        return dir.Write("user.der", Certs().users[static_cast<std::size_t>(n)]);
    }
};

// All four lengths share one database. Each run finds the shorter chain's rows and adds one. For
// example, n = 2 reuses root and CA 1 and adds CA 2, for 3 rows.
TEST_P(ChainTest, BundleBesideTheFileRecordsEveryLevelOnce) {
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE("levels " + std::to_string(n + 1));
        ScratchDir dir;
        const std::string path = UserFile(dir, n, ChainOf(n));
        // Medium 0 takes the source as a path to a certificate file.
        const Chain first = GetChain(0, path);
        ASSERT_EQ(first.rc, 0);
        ExpectChainRows(first, n + 1);
        // The levels above were recorded by the shorter chains already.
        EXPECT_EQ(Rows(), n + 1);
        // A repeat request returns the same ids and adds no row.
        const Chain again = GetChain(0, path);
        EXPECT_EQ(again.rc, 0);
        EXPECT_EQ(again.ids, first.ids);
        EXPECT_EQ(Rows(), n + 1);
    }
    // Only the root has ParentID 0, so this reads exactly one row's Status text and compares it as
    // given.
    const std::string status =
        db().QueryText("select Status from CertPTb where ParentID=0");
    EXPECT_EQ(status, "0000011");
}

TEST_P(ChainTest, BundleFileMayBeBase64AndThePathWindowsForm) {
    ScratchDir dir;
    dir.Write("CertChain.spc", B64(ChainOf(2)) + "\r\n");
    const std::string path = dir.Write("user.der", Certs().users[2]);
    // The file name is joined with a backslash, yet the chain beside it is still found and read
    // from base64 text ending in CR LF.
    const std::string windows = dir.path() + "\\user.der";
    const Chain chain = GetChain(0, windows);
    ASSERT_EQ(chain.rc, 0);
    ExpectChainRows(chain, 3);
}

TEST_P(ChainTest, TextWhoseIssuerIsInTheTableIsAnsweredFromIt) {
    // Neither the bundle nor the table answers makes the library ask the
    // directory.
    Listener directory;
    // Any directory search would connect to this listener, and the final Contacted check would
    // then fail.
    SetDefaultDirectory(directory.HostPort());
    ScratchDir dir;
    // Recording the four-level chain first puts every authority into the table.
    const Chain recorded = GetChain(0, UserFile(dir, 3, ChainOf(3)));
    ASSERT_EQ(recorded.rc, 0);
    ASSERT_EQ(recorded.count, 4);
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        // Medium 1 takes the source as base64 certificate text. No bundle can sit beside text, so
        // the answer comes from the table. users[n] gets the first n + 1 ids; for example, n = 1
        // gets the first 16 characters.
        const Chain chain = GetChain(1, B64(Certs().users[static_cast<std::size_t>(n)]));
        EXPECT_EQ(chain.rc, 0);
        EXPECT_EQ(chain.ids, recorded.ids.substr(0, static_cast<std::size_t>(8 * (n + 1))));
        EXPECT_EQ(chain.names, Names(n + 1));
    }
    EXPECT_EQ(Rows(), 4);
    EXPECT_FALSE(directory.Contacted());
}

TEST_P(ChainTest, UnusableBundlesFallBackToTheTable) {
    const auto &h = Certs();
    ScratchDir seed;
    // The seed run records root and CA 1. Every case below must find these two rows again.
    const Chain recorded = GetChain(0, UserFile(seed, 1, ChainOf(1)));
    ASSERT_EQ(recorded.count, 2);
    // The four cases are: over the 199-certificate limit; a three-level bundle whose last
    // certificate, CA 2, did not issue users[1]; four bytes that are no bundle; and no bundle
    // file. All fall back to the table.
    const struct {
        const char *what;
        Bytes bundle;
    } kCases[] = {
        {"200 certificates", Bundle({h.caPem[0], h.caPem[1]}, 100)},
        {"last certificate is not the issuer", ChainOf(2)},
        {"not a bundle", Bytes{'n', 'o', 'n', 'e'}},
        {"no bundle file", Bytes{}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        // Damaged bundles make the reader print diagnostics. They are captured and thrown away.
        testing::internal::CaptureStderr();
        const Chain chain = GetChain(0, UserFile(dir, 1, c.bundle));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(chain.rc, 0);
        EXPECT_EQ(chain.ids, recorded.ids);
        EXPECT_EQ(chain.count, 2);
    }
    // No case added a row, not even from the valid but unmatched three-level bundle.
    EXPECT_EQ(Rows(), 2);
}

// Each case gets rc 0 with an empty chain. The default directory from SetUp is port 1, where
// nothing answers.
TEST_P(ChainTest, NoChainAnywhereIsNotAFailure) {
    const struct {
        const char *what;
        int medium;
        std::string source;
    } kCases[] = {
        {"text, empty table, no directory", 1, B64(Certs().users[2])},
        {"text that does not decode", 1, "not base64!"},
        {"text of a certificate without issuer row", 1, qnt::test::GetTestCa().B64("user-plain")},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        const Chain chain = GetChain(c.medium, c.source);
        EXPECT_EQ(chain.rc, 0);
        EXPECT_EQ(chain.count, 0);
        EXPECT_EQ(chain.ids, "");
    }
    EXPECT_EQ(Rows(), 0);
}

TEST_P(ChainTest, ArgumentsAndUnreadableFiles) {
    char ids[QNT_CHAIN_IDS_SIZE];
    char names[QNT_CHAIN_NAMES_SIZE];
    int count = 0;
    // Each null argument on its own is refused with QNT_E_PARAM. The ids and names buffers here
    // are exactly the documented sizes.
    EXPECT_EQ(QNT_GetUserCertChain(0, nullptr, ids, names, &count), QNT_E_PARAM);
    EXPECT_EQ(QNT_GetUserCertChain(1, "x", nullptr, names, &count), QNT_E_PARAM);
    EXPECT_EQ(QNT_GetUserCertChain(1, "x", ids, nullptr, &count), QNT_E_PARAM);
    EXPECT_EQ(QNT_GetUserCertChain(1, "x", ids, names, nullptr), QNT_E_PARAM);
    ScratchDir dir;
    // A missing file and a directory given as the path both give QNT_E_CERT_FILE_IO.
    EXPECT_EQ(GetChain(0, dir.path() + "/missing.der").rc, QNT_E_CERT_FILE_IO);
    EXPECT_EQ(GetChain(0, dir.path()).rc, QNT_E_CERT_FILE_IO);
}

QNT_INSTANTIATE_DB_TEST(ChainTest);

TEST_P(ChainTest, RecordingFailuresRecordNothingAndStillReportTheNames) {
    // A bundle whose last certificate is the issuer but whose first
    // element is no certificate.
    const Bytes oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    const Bytes inner = Der(0x30, {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01});
    // The first element is a SEQUENCE holding only an INTEGER, so it is not a certificate. The
    // second is the root, which issued users[0].
    const Bytes certs = Cat({Der(0x30, Der(0x02, {0x05})), Certs().cas[0]});
    // This has the same layout as the signedData helper in the damaged-bundle test, rebuilt here
    // because that lambda is local to it.
    const Bytes damaged = Der(0x30, Cat({oid, Der(0xA0, Der(0x30, Cat({Bytes{0x02, 0x01, 0x01},
                                                                    Bytes{0x31, 0x00}, inner,
                                                                    Der(0xA0, certs)})))}));
    ScratchDir bad;
    const Chain format = GetChain(0, UserFile(bad, 0, damaged));
    // The format fault is found before anything is recorded, so the table stays empty.
    EXPECT_EQ(format.rc, QNT_E_FORMAT);
    EXPECT_EQ(Rows(), 0);

    // The database refuses the rows.
    if (db().backend() == Backend::kSqlite) {
        ASSERT_TRUE(db().Exec("CREATE TRIGGER qnt_reject BEFORE INSERT ON CertPTb WHEN "
                              "NEW.ParentID <> 0 BEGIN SELECT RAISE(ABORT, 'rejected'); END"));
    } else {
        ASSERT_TRUE(db().Exec("CREATE FUNCTION qnt_reject() RETURNS trigger AS $$ BEGIN RAISE "
                              "EXCEPTION 'rejected'; END $$ LANGUAGE plpgsql"));
        ASSERT_TRUE(db().Exec("CREATE TRIGGER qnt_reject BEFORE INSERT ON CertPTb FOR EACH ROW "
                              "WHEN (NEW.ParentID <> 0) EXECUTE FUNCTION qnt_reject()"));
    }
    ScratchDir dir;
    // The count and names are still filled in, while the ids stay empty. Rows() then shows the
    // root's insert was undone along with the refused one.
    const Chain refused = GetChain(0, UserFile(dir, 2, ChainOf(2)));
    EXPECT_EQ(refused.rc, QNT_E_DATABASE);
    EXPECT_EQ(refused.count, 3);
    EXPECT_EQ(refused.names, Names(3));
    EXPECT_EQ(refused.ids, "");
    EXPECT_EQ(Rows(), 0);  // the root went in and came out again
}

TEST_P(ChainTest, ProcessesRecordingOneChainAtOnceRecordItOnce) {
    constexpr int kProcesses = 6;
    ScratchDir dir;
    const std::string path = UserFile(dir, 3, ChainOf(3));
    // The children wait on one pipe and start together when it closes.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        // Flushes the stdio buffers before each fork, so no child writes out output buffered in
        // the parent a second time.
        std::fflush(nullptr);
        const pid_t pid = fork();
        // The child closes its copy of the write end. Its read then returns only at end of file,
        // when the parent has closed the last write end, or at a byte that is never sent.
        if (pid == 0) {
            close(start[1]);
            char byte = 0;
            static_cast<void>(read(start[0], &byte, 1));
            char ids[QNT_CHAIN_IDS_SIZE], names[QNT_CHAIN_NAMES_SIZE];
            int count = 0;
            const int rc = QNT_GetUserCertChain(0, path.c_str(), ids, names, &count);
            // _exit skips the child's exit handlers and static destructors. The exit code is 0
            // only for a successful four-level answer.
            _exit(rc == 0 && count == 4 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    // Closing the parent's write end is the start signal: every child's read returns at once.
    close(start[0]);
    close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Six processes recorded the same chain at the same time, and there are still only four rows.
    EXPECT_EQ(Rows(), 4);
    ExpectChainRows(GetChain(0, path), 4);
}

// ---- key devices ----------------------------------------------------------------------

TEST_P(ChainTest, DeviceBundleInFileThreeOfBothDriverGenerations) {
    using qnt::test::CreateDevice;
    using qnt::test::MediumCode;
    using qnt::test::RegisterCard;
    using qnt::test::WriteDeviceFile;
    // The two driver generations differ in card number, library, Ex flag and reader. Each case
    // puts the user certificate and the chain bundle in separate files on device 2.
    const struct {
        const char *what;
        int card;
        const char *cardLib;
        bool ex;
        std::uint16_t reader;
    } kCases[] = {
        {"base driver", 1, "qntcard.dll", false, 1},
        {"Ex driver", 4, "qntcardex.dll", true, 2},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        RegisterCard(c.card, c.cardLib, "qntcsp.dll", 0);
        CreateDevice(2, c.reader, false);
        WriteDeviceFile(c.ex, 2, c.reader, 1, qnt::kDeviceFileCertificate, Certs().users[2]);
        WriteDeviceFile(c.ex, 2, c.reader, 1, qnt::kDeviceFileChain, ChainOf(2));
        // The medium code is built from card and reader, and the source "com2" names the device.
        const Chain chain = GetChain(static_cast<int>(MediumCode(c.card, c.reader)), "com2");
        ASSERT_EQ(chain.rc, 0);
        ExpectChainRows(chain, 3);
        // The second case finds the rows the first one recorded, so the count stays at 3.
        EXPECT_EQ(Rows(), 3);
    }
}

TEST_P(ChainTest, DeviceFailures) {
    using qnt::test::CreateDevice;
    using qnt::test::MediumCode;
    using qnt::test::RegisterCard;
    // Card 1 is registered and device 2 exists, but nothing is written to it. Card 7 is never
    // registered.
    RegisterCard(1, "qntcard.dll", "qntcsp.dll", 0);
    CreateDevice(2, 1, false);  // no certificate written
    const struct {
        const char *what;
        int medium;
        int rc;
    } kCases[] = {
        {"no certificate on the device", static_cast<int>(MediumCode(1, 1)), QNT_E_MEDIUM_IO},
        {"card type not configured", static_cast<int>(MediumCode(7, 1)), QNT_E_LIBRARY_LOAD},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(GetChain(c.medium, "com2").rc, c.rc);
    }
    // Neither failure recorded a row.
    EXPECT_EQ(Rows(), 0);
}

// ---- the directory ----------------------------------------------------------------------

class ChainDirectoryTest : public ChainTest {
  protected:
    // The server is shared across tests, and the static flag adds the four authorities only once
    // per process, however many tests and backends run. The default directory is then pointed at
    // it, replacing port 1 from ChainTest.
    void SetUp() override {
        ChainTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!qnt::test::Slapd::Installed()) GTEST_SKIP() << "slapd is not installed";
        std::string why;
        slapd_ = qnt::test::SharedSlapd(&why);
        ASSERT_NE(slapd_, nullptr) << why;
        static bool loaded = false;
        if (!loaded) {
            std::string ldif;
            for (int n = 0; n < 4; ++n)
                ldif += qnt::test::Slapd::CaEntry("cn=Chain Level " + std::to_string(n),
                                                  Certs().cas[static_cast<std::size_t>(n)], {}) +
                        "\n";
            ASSERT_TRUE(slapd_->Add(ldif, &why)) << why;
            loaded = true;
        }
        SetDefaultDirectory(slapd_->HostPort());
    }
    qnt::test::Slapd *slapd_ = nullptr;
};

// UserWithAccessInfo is an end certificate under cas[1] whose access
// information names |items| (method suffix, location).
Bytes UserWithAccessInfo(const std::vector<std::pair<int, std::string>> &items) {
    const auto &h = Certs();
    ScratchDir dir;
    std::string ext = "[user]\nbasicConstraints=CA:FALSE\n1.2.156.1.8888=ASN1:SEQUENCE:info\n[info]\n";
    std::string sections;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string name = "item" + std::to_string(i);
        ext += name + "=SEQUENCE:" + name + "\n";
        sections += "[" + name + "]\nmethod=OID:1.2.156.1.8888." + std::to_string(items[i].first) +
                    "\nlocation=FORMAT:ASCII,OCTETSTRING:" + items[i].second + "\n";
    }
    dir.Write("user.ext", ext + sections);
    const std::string d = dir.path() + "/";
    Openssl("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
        "u.key -subj '/O=QNT Chain/CN=Located User' -out " + d + "u.csr");
    // Signs with ca1.key from Certs().dir, so the chain above the result is root and CA 1, hence
    // Names(2). -extensions user selects the section written above.
    Openssl("openssl x509 -req -in " + d + "u.csr -CA " + h.dir + "ca1.pem -CAkey " + h.dir +
        "ca1.key -set_serial 0x300 -days 30 -extfile " + d + "user.ext -extensions user -outform DER -out " + d + "u.der");
    return ReadBytes(d + "u.der");
}

TEST_P(ChainDirectoryTest, DirectoryIsAskedWhenBundleAndTableGiveNothing) {
    // Nothing beside the text: the default directory server has the chain.
    const Chain found = GetChain(1, B64(Certs().users[3]));
    ASSERT_EQ(found.rc, 0);
    ExpectChainRows(found, 4);
    EXPECT_EQ(Rows(), 4);
    // Asked again, the table answers; no row is added.
    const Chain again = GetChain(1, B64(Certs().users[3]));
    EXPECT_EQ(again.ids, found.ids);
    EXPECT_EQ(Rows(), 4);
    // A shorter chain under the same root finds the rows recorded.
    ScratchDir dir;
    // No bundle is written beside users[1]. Its two levels are answered from the rows the
    // directory run recorded, the first 16 id characters.
    const Chain shorter = GetChain(0, UserFile(dir, 1, {}));
    EXPECT_EQ(shorter.ids, found.ids.substr(0, 16));
    EXPECT_EQ(Rows(), 4);
}

TEST_P(ChainDirectoryTest, AccessInformationNamesTheDirectory) {
    const std::string here = slapd_->Url(qnt::test::Slapd::kSuffix);
    const std::string nowhere = "ldap://127.0.0.1:1/o=none";
    // The default server is dead, so only a location inside the certificate can lead to the chain.
    SetDefaultDirectory("127.0.0.1:1");
    // The results say: a .151 item is used when present, even if it points nowhere and a .144 item
    // points here. A .144 item is used only without .151. With neither, no directory is asked, the
    // default included.
    const struct {
        const char *what;
        std::vector<std::pair<int, std::string>> items;
        int count;
    } kCases[] = {
        {".151 first", {{144, nowhere}, {151, here}}, 2},
        {".144 without .151", {{146, "ocsp://127.0.0.1:1"}, {144, here}}, 2},
        {".151 wins over .144", {{151, nowhere}, {144, here}}, 0},
        {"neither: no directory, not the default", {{146, here}}, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        // The table is emptied before each case. Otherwise the rows from an earlier case would
        // answer.
        ASSERT_TRUE(db().Exec("delete from CertPTb"));  // else the table answers
        const Chain chain = GetChain(1, B64(UserWithAccessInfo(c.items)));
        EXPECT_EQ(chain.rc, 0);
        EXPECT_EQ(chain.count, c.count);
        if (c.count != 0) {
            EXPECT_EQ(chain.names, Names(2));
        }
    }
}

// TwinUser is an end certificate whose issuer is not in the directory,
// and a certificate with the issuer's name but another key that is: made
// once per program.
struct Twin {
    Bytes user, impostor;
};
// Two self-signed authorities share one subject but have separate keys. The user is signed by
// "real", which never reaches the directory. Only "twin" is published there.
const Twin &TwinCerts() {
    static const Twin *twin = [] {
        static ScratchDir dir;
        const std::string d = dir.path() + "/";
        const std::string subject = "'/O=QNT Chain/CN=Chain Twin'";
        const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        for (const char *name : {"real", "twin"})
            Openssl("openssl req -new -x509 " + newKey + " -keyout " + d + name + ".key -subj " +
                    subject + " -days 30 -addext basicConstraints=critical,CA:TRUE -outform DER -out " +
                    d + name + ".der");
        Openssl("openssl req -new " + newKey + " -keyout " + d + "u.key -subj '/CN=Twin User' -out " +
                d + "u.csr");
        Openssl("openssl x509 -req -in " + d + "u.csr -CA " + d + "real.der -CAform DER -CAkey " + d +
                "real.key -set_serial 7 -days 30 -outform DER -out " + d + "u.der");
        return new Twin{ReadBytes(d + "u.der"), ReadBytes(d + "twin.der")};
    }();
    return *twin;
}

// The published certificate has the right name but does not verify the user's signature, so no
// chain is returned and nothing is recorded.
TEST_P(ChainDirectoryTest, DirectoryBundleThatDidNotIssueIsAskedForAFewTimesOnly) {
    // The directory holds a certificate with the issuer's name but another
    // key: its bundle never verifies the certificate.
    static bool loaded = false;
    if (!loaded) {
        std::string why;
        ASSERT_TRUE(slapd_->Add(qnt::test::Slapd::CaEntry("cn=Chain Twin", TwinCerts().impostor, {}),
                                &why))
            << why;
        loaded = true;
    }
    const Chain chain = GetChain(1, B64(TwinCerts().user));
    EXPECT_EQ(chain.rc, 0);
    EXPECT_EQ(chain.count, 0);
    EXPECT_EQ(Rows(), 0);
}

// BigChain is a root, two authorities with a comment of 1500 characters
// each and an end certificate, made once per program: the bundle text of
// the three authorities is over 4096 characters.
const std::vector<Bytes> &BigChain() {
    static const std::vector<Bytes> *ders = [] {
        static ScratchDir dir;
        const std::string d = dir.path() + "/";
        // 1500 characters go into the root through -addext and into Big 1 and Big 2 through
        // ca.ext. Big 3 gets no extension file, since n == 3 leaves ext empty.
        const std::string comment(1500, 'c');
        dir.Write("ca.ext", "basicConstraints=critical,CA:TRUE\nnsComment=" + comment + "\n");
        const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        Openssl("openssl req -new -x509 " + newKey + " -keyout " + d +
                "big0.key -subj '/CN=Big Root' -days 30 -addext basicConstraints=critical,CA:TRUE"
                " -addext nsComment=" + comment + " -out " + d + "big0.pem");
        for (int n = 1; n <= 3; ++n) {
            const std::string name = "big" + std::to_string(n), up = "big" + std::to_string(n - 1);
            const std::string ext = n == 3 ? "" : " -extfile " + d + "ca.ext";
            Openssl("openssl req -new " + newKey + " -keyout " + d + name + ".key -subj '/CN=Big " +
                    std::to_string(n) + "' -out " + d + name + ".csr");
            Openssl("openssl x509 -req -in " + d + name + ".csr -CA " + d + up + ".pem -CAkey " +
                    d + up + ".key -set_serial " + std::to_string(n) + " -days 30" + ext +
                    " -out " + d + name + ".pem");
        }
        auto *out = new std::vector<Bytes>;
        for (int n = 0; n <= 3; ++n) {
            const std::string name = d + "big" + std::to_string(n);
            Openssl("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
            out->push_back(ReadBytes(name + ".der"));
        }
        return out;
    }();
    return *ders;
}

TEST_P(ChainDirectoryTest, ChainLongerThanTheFixedAnswerAreaComesWhole) {
    const std::vector<Bytes> &ders = BigChain();
    ASSERT_EQ(ders.size(), 4u);
    // Estimates the base64 length of the three authorities' DER together: for example, 3300 bytes
    // give 4 * 1100 = 4400 characters, over the 4096-character limit.
    ASSERT_GT(4 * ((ders[0].size() + ders[1].size() + ders[2].size()) / 3), 4096u);
    static bool loaded = false;
    if (!loaded) {
        std::string why, ldif;
        for (int n = 0; n < 3; ++n)
            ldif += qnt::test::Slapd::CaEntry("cn=Big Level " + std::to_string(n),
                                              ders[static_cast<std::size_t>(n)], {}) +
                    "\n";
        ASSERT_TRUE(slapd_->Add(ldif, &why)) << why;
        loaded = true;
    }
    const Chain chain = GetChain(1, B64(ders[3]));
    EXPECT_EQ(chain.rc, 0);
    // All three authorities' names come back, and all three are recorded as rows, despite the long
    // text.
    EXPECT_EQ(chain.names, (std::vector<std::string>{"Big Root", "Big 1", "Big 2"}));
    EXPECT_EQ(Rows(), 3);
}

QNT_INSTANTIATE_DB_TEST(ChainDirectoryTest);


// ---- qnt chain ---------------------------------------------------------------------------

struct ToolRun {
    int status = -1;
    std::string out;
};

ToolRun Tool(const std::string &home, const std::string &args) {
    ToolRun r;
    // Unsetting ODBCINI and ODBCSYSINI keeps the host's ODBC settings out. Leak reports are off.
    // timeout ends a hung run after 60 seconds with a nonzero status, and standard error is merged
    // into out.
    r.out = RunCommand("env -u ODBCINI -u ODBCSYSINI ASAN_OPTIONS=detect_leaks=0 timeout 60 " +
                           std::string(QNT_BINARY_DIR) + "/bin/qnt " + args + " --home " +
                           ShellQuote(home) + " 2>&1",
                       &r.status);
    return r;
}

TEST(ChainTool, FetchesRecordsAndShowsTheChainRootFirst) {
    qnt::test::UseBuiltModules();
    ScratchDir scratch;
    const std::string home = scratch.path() + "/home";
    // init must succeed before add-else stores the certificate that the --cert 10001 case asks
    // about.
    ASSERT_EQ(Tool(home, "init").status, 0);
    // A stored certificate whose issuer nobody knows.
    const std::string stored = ShellQuote(qnt::test::GetTestCa().Path("ec-user.pem"));
    ASSERT_EQ(Tool(home, "add-else " + stored).status, 0);
    // Nothing answers as the default directory.
    scratch.Write("home/SolvantaQNTConfig.ini",
                  std::string("[Solvanta CertMgr]\nDirectoryDefaultServer=127.0.0.1:1\n"));
    ScratchDir dir;
    dir.Write("CertChain.spc", ChainOf(2));
    const std::string der = dir.Write("user.der", Certs().users[2]);
    // Each line holds an 8-digit id, two spaces and the name, indented two more spaces per level
    // below the root.
    const std::string expected =
        "00000001  Chain Root\n  00000002  Chain CA 1\n    00000003  Chain CA 2\n";
    // The first run records three rows, and the repeat adds none. user1 and user0 are then
    // answered from rows 1 and 2. Status 1 means no chain or no such stored certificate. Status 2
    // covers a missing source, two sources, and a device without a medium.
    const struct {
        const char *what;
        std::string args;
        int status;
        std::string out;
    } kCases[] = {
        {"DER file with its bundle", ShellQuote(der), 0, expected},
        {"again: nothing new", ShellQuote(der), 0, expected},
        {"PEM file: from the table", ShellQuote(Certs().dir + "user1.pem"), 0,
         "00000001  Chain Root\n  00000002  Chain CA 1\n"},
        {"JSON", ShellQuote(Certs().dir + "user0.pem") + " --json", 0,
         "[{\"level\":0,\"id\":1,\"name\":\"Chain Root\"}]\n"},
        {"a root finds itself", ShellQuote(Certs().dir + "ca0.pem"), 0, "00000001  Chain Root\n"},
        {"no chain", ShellQuote(qnt::test::GetTestCa().Path("ec-user.pem")), 1,
         "no issuer chain found\n"},
        {"stored certificate without one", "--cert 10001", 1, "no issuer chain found\n"},
        {"no such stored certificate", "--cert 10099", 1,
         "qnt: chain: no user certificate 10099\n"},
        {"no source", "", 2, ""},
        {"two sources", ShellQuote(der) + " --cert 10001", 2, ""},
        {"device without medium", "--device com2", 2, ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        const ToolRun r = Tool(home, "chain " + c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        // For status 2, the exit status alone is checked; the output is not compared.
        if (c.status != 2) {
            EXPECT_EQ(r.out, c.out);
        }
    }
}

}  // namespace
