// directory_module_test.cpp - the directory module (kardoldap.so) and the
// two directory search exports against a private slapd: CRLs by location,
// CRLs of several megabytes through the sized calls, issuer chains as
// PKCS#7 bundles, certificate searches by attribute (with values that
// would be filter syntax), and the exports' pass-through and missing
// module.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "qnt.h"
#include "qnt/directory.h"
#include "support/slapd.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::GetTestCa;
using qnt::test::RunCommand;
using qnt::test::ShellQuote;
using qnt::test::Slapd;

// ---- helpers ----------------------------------------------------------------

std::string Base64(const Bytes &bytes) {
    // Room for the encoded text plus the terminator EVP_EncodeBlock writes: four characters per
    // started group of three bytes, so 5 bytes take 4 * ((5 + 2) / 3) = 8 characters and a ninth
    // byte for the NUL.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), bytes.data(),
                            static_cast<int>(bytes.size()));
    // EVP_EncodeBlock returns the count of characters without the terminator, so the resize drops
    // the NUL and the string holds only the text.
    text.resize(static_cast<size_t>(n));
    return text;
}

// Decodes a whole base64 text. A text that does not decode, and the empty text, both give an empty
// vector, so a test can compare an area left empty with an expected empty CRL.
Bytes FromBase64(const std::string &text) {
    // Three bytes per four characters, with three bytes of slack for texts whose length is not a
    // multiple of four.
    Bytes bytes(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    // A negative result means malformed input, such as a length that is not a multiple of four.
    if (n < 0) return {};
    size_t pad = 0;
    // EVP_DecodeBlock counts the zero bytes behind '=' padding as output, so each trailing '=' is
    // taken off: "QUI=" decodes to 3 bytes, and one '=' leaves 2.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    bytes.resize(static_cast<size_t>(n) - pad);
    return bytes;
}

// Deleter that lets Cert free a parsed certificate on every return path.
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Gives a null Cert when the bytes are not DER of a certificate; d2i advances only the local
// pointer, so der stays unchanged.
Cert ParseCert(const Bytes &der) {
    const unsigned char *p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// IssuerKey is the chain search key of a certificate: base64 of the SHA-1
// digest of its DER issuer name.
std::string IssuerKey(const Bytes &certDer) {
    // Any failure, whether unparsable DER or a name that cannot be encoded, gives the empty key,
    // which matches no entry.
    Cert cert = ParseCert(certDer);
    const unsigned char *name = nullptr;
    size_t length = 0;
    if (!cert || X509_NAME_get0_der(X509_get_issuer_name(cert.get()), &name, &length) != 1)
        return "";
    unsigned char digest[SHA_DIGEST_LENGTH];
    // A SHA-1 digest is 20 bytes, so every key is 28 base64 characters.
    SHA1(name, length, digest);
    return Base64(Bytes(digest, digest + sizeof digest));
}

// MakeCrl is a CRL of |issuer| (a test authority name) signed with its
// key, listing |entries| serial numbers: a real CRL of any size.
Bytes MakeCrl(const std::string &issuer, int entries) {
    // The certificate and key are read from the test authority's files; if either is missing, the
    // result is an empty vector.
    const auto &ca = GetTestCa();
    Cert cert = ParseCert(ca.Der(issuer));
    FILE *keyFile = fopen(ca.Path(issuer + ".key.pem").c_str(), "r");
    if (!cert || keyFile == nullptr) return {};
    EVP_PKEY *key = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
    fclose(keyFile);
    X509_CRL *crl = X509_CRL_new();
    // Version value 1 is a v2 CRL.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(cert.get()));
    // lastUpdate is one minute in the past and nextUpdate thirty days ahead, so the CRL is already
    // current when a test reads it back.
    ASN1_TIME *now = ASN1_TIME_set(nullptr, time(nullptr) - 60);
    ASN1_TIME *next = ASN1_TIME_set(nullptr, time(nullptr) + 30 * 86400);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    // Each entry gets its own serial, counting up from 0x1000000000, so 150000 entries give 150000
    // distinct serials. Every entry adds a similar number of bytes, which lets a test steer the
    // CRL size by the count.
    for (int i = 0; i < entries; ++i) {
        X509_REVOKED *revoked = X509_REVOKED_new();
        ASN1_INTEGER *serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set_uint64(serial, 0x1000000000ull + static_cast<uint64_t>(i));
        // set_serialNumber keeps its own copy, so the local serial is freed at the end of each
        // round; add0 hands revoked itself to the CRL.
        X509_REVOKED_set_serialNumber(revoked, serial);
        X509_REVOKED_set_revocationDate(revoked, now);
        X509_CRL_add0_revoked(crl, revoked);
        ASN1_INTEGER_free(serial);
    }
    Bytes der;
    // A missing key or a failed signature leaves der empty, so callers check for an empty result.
    if (key != nullptr && X509_CRL_sign(crl, key, EVP_sha256()) > 0) {
        unsigned char *out = nullptr;
        // i2d allocates out itself when out starts as null; the bytes are copied and the buffer
        // freed.
        int n = i2d_X509_CRL(crl, &out);
        if (n > 0) der.assign(out, out + n);
        OPENSSL_free(out);
    }
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
    EVP_PKEY_free(key);
    return der;
}

// BundleCerts lists the certificates of a PKCS#7 bundle in their order.
std::vector<Bytes> BundleCerts(const Bytes &der) {
    // Gives an empty list for bytes that do not parse, for a PKCS#7 that is not of the signed
    // type, and for one that carries no certificates.
    std::vector<Bytes> certs;
    const unsigned char *p = der.data();
    PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    if (p7 == nullptr) return certs;
    // Only the signed type carries a certificate set; the certificates are re-encoded to DER in
    // the order they appear in the bundle.
    if (PKCS7_type_is_signed(p7) && p7->d.sign->cert != nullptr) {
        for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) {
            unsigned char *out = nullptr;
            int n = i2d_X509(sk_X509_value(p7->d.sign->cert, i), &out);
            certs.emplace_back(out, out + n);
            OPENSSL_free(out);
        }
    }
    PKCS7_free(p7);
    return certs;
}

// Splits on '\n' only. A trailing newline adds no empty last line, and text without one still
// keeps its final piece: "a\nb\n" and "a\nb" both give {"a", "b"}, while "" gives no lines.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Makes a full DN under the directory's suffix from one relative name, for example "cn=Alice" plus
// "," plus Slapd::kSuffix.
std::string Dn(const std::string &rdn) { return rdn + "," + Slapd::kSuffix; }

// ClosedPort is a port of 127.0.0.1 on which nothing listens: one the
// kernel just handed out and that was closed again.
int ClosedPort() {
    // Binding to port 0 (addr is zeroed) lets the kernel pick a free port, which getsockname then
    // reads back. If any step fails, the result stays port 1.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // Closing the socket frees the port again, so a connection to it is refused rather than left
    // waiting.
    if (fd >= 0) close(fd);
    return port;
}

// ---- the fixture --------------------------------------------------------------

// The directory every test sees (loaded once per test program):
//   cn=Root CA     pkiCA: root certificate, no CRL
//   cn=Inter CA    pkiCA: intermediate certificate, its CRL
//   cn=ARL CA      cRLDistributionPoint: only an authorityRevocationList
//   cn=Alice       inetOrgPerson mail alice@qnt.test, one certificate
//   cn=Bob         inetOrgPerson mail bob@qnt.test, two certificates
//   cn=Carol       inetOrgPerson mail carol@qnt.test, no certificate
class DirectoryModuleTest : public qnt::test::SlapdTest {
  protected:
    // Each test loads the module anew, while the directory entries go into the server only once
    // per program.
    void SetUp() override {
        qnt::test::SlapdTest::SetUp();
        // The base fixture may have skipped the test (for example when no server can run) or
        // failed; nothing more is set up then.
        if (IsSkipped() || HasFatalFailure()) return;
        qnt::test::UseBuiltModules();
        ASSERT_TRUE(module_.Load(QNT_DIRECTORY_MODULE)) << module_.error();
        // The flag is set only after Add succeeds, so a failed load is tried again by the next
        // test instead of being taken as done.
        static bool loaded = false;
        if (!loaded) {
            std::string why;
            ASSERT_TRUE(slapd().Add(Directory(), &why)) << why;
            loaded = true;
        }
    }

    // The entries are LDIF blocks, one blank line apart. Bob's extra line gives his entry a second
    // userCertificate, and the certificate search tests expect it before the one UserEntry adds.
    static std::string Directory() {
        const auto &ca = GetTestCa();
        return Slapd::CaEntry("cn=Root CA", ca.Der("root"), {}) + "\n" +
               Slapd::CaEntry("cn=Inter CA", ca.Der("inter"), ca.Der("inter.crl")) + "\n" +
               "dn: " + Dn("cn=ARL CA") + "\nobjectClass: cRLDistributionPoint\ncn: ARL CA\n" +
               Slapd::BinaryLine("authorityRevocationList;binary", ArlDer()) + "\n" +
               Slapd::UserEntry("cn=Alice", "mail: alice@qnt.test", ca.Der("user-sign")) + "\n" +
               Slapd::UserEntry("cn=Bob",
                                "mail: bob@qnt.test\n" +
                                    Slapd::BinaryLine("userCertificate;binary", ca.Der("user-enc")),
                                ca.Der("user-plain")) +
               "\n" + Slapd::UserEntry("cn=Carol", "mail: carol@qnt.test", {});
    }

    // The ARL of the root, made once per program.
    static const Bytes &ArlDer() {
        // Built once and kept, because MakeCrl stamps the current time and signs again: two calls
        // would give different bytes, and the entry loaded would not match the ARL the tests
        // expect.
        static const Bytes arl = MakeCrl("root", 3);
        return arl;
    }

    // Looks up an export of the loaded module. EXPECT_NE only records a null; callers must still
    // ASSERT before they call the function.
    template <typename Fn>
    Fn Function(const char *name) const {
        Fn fn = module_.Symbol<Fn>(name);
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }

    // The loaded directory module whose exports every test of this fixture calls.
    qnt::Module module_;
};

// ---- CRLs by location ---------------------------------------------------------

TEST_F(DirectoryModuleTest, CrlSearchesReadTheCrlTheLocationNames) {
    // Each case runs through both CRL calls: CRLSearchByURL with empty credentials into its area,
    // and CRLSearch with null credentials into the larger cache area. Both must give the same code
    // and the same CRL.
    const auto &ca = GetTestCa();
    const Bytes inter = ca.Der("inter.crl");
    const std::string host = slapd().HostPort();
    struct Case {
        const char *what;
        std::string url;
        int rc;
        Bytes crl;
    };
    // The cases cover the location's entry, the scheme in capitals with a %20 escape, an attribute
    // named in the URL, a subtree or whole-directory search with the URL's filter, and the failure
    // codes for a missing CRL, an unreachable server and a bad location.
    const Case cases[] = {
        {"entry of the location", slapd().Url(Dn("cn=Inter CA")), 0, inter},
        {"scheme in capitals", "LDAP://" + host + "/" + "cn=Inter%20CA," + Slapd::kSuffix, 0,
         inter},
        {"the URL names the binary attribute",
         slapd().Url(Dn("cn=Inter CA"), "certificateRevocationList;binary"), 0, inter},
        {"only an authority revocation list", slapd().Url(Dn("cn=ARL CA")), 0, ArlDer()},
        {"the URL names the ARL", slapd().Url(Dn("cn=ARL CA"), "authorityRevocationList;binary"), 0,
         ArlDer()},
        {"the URL names an attribute the entry lacks",
         slapd().Url(Dn("cn=Inter CA"), "authorityRevocationList"),
         QNT_DIRECTORY_NO_CRL,
         {}},
        {"subtree search with the URL's filter",
         slapd().Url(Slapd::kSuffix, "", "sub", "(cn=Inter CA)"), 0, inter},
        {"whole directory with the URL's filter", slapd().Url("", "", "", "(cn=ARL CA)"), 0,
         ArlDer()},
        {"entry without a CRL", slapd().Url(Dn("cn=Root CA")), QNT_DIRECTORY_NO_CRL, {}},
        {"no such entry", slapd().Url(Dn("cn=Nobody")), QNT_DIRECTORY_NO_CRL, {}},
        {"no such base", "ldap://" + host + "/dc=elsewhere,dc=test", QNT_DIRECTORY_NO_CRL, {}},
        {"nothing listening",
         "ldap://127.0.0.1:" + std::to_string(ClosedPort()) + "/" + Dn("cn=Inter CA"),
         QNT_DIRECTORY_UNREACHABLE,
         {}},
        {"not an LDAP location", "http://" + host + "/inter.crl", QNT_DIRECTORY_BAD_ARGUMENT, {}},
        {"not a URL", "cn=Inter CA", QNT_DIRECTORY_BAD_ARGUMENT, {}},
    };
    auto byUrl = Function<CRLSearchByURL_fn>("CRLSearchByURL");
    auto search = Function<CRLSearch_fn>("CRLSearch");
    ASSERT_TRUE(byUrl && search);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.url);
        // The area is filled with 'x' so that a call which writes nothing does not decode to the
        // expected empty CRL.
        std::vector<char> text(QNT_DIRECTORY_CRL_TEXT_MAX, 'x');
        EXPECT_EQ(byUrl(c.url.c_str(), "", "", text.data()), c.rc);
        EXPECT_EQ(FromBase64(text.data()), c.crl);
        std::vector<char> cache(QNT_DIRECTORY_CRL_CACHE_TEXT_MAX, 'x');
        EXPECT_EQ(search(c.url.c_str(), nullptr, nullptr, cache.data()), c.rc);
        EXPECT_EQ(FromBase64(cache.data()), c.crl);
    }
}

// A location with no DN at all must still find one CRL somewhere in the directory.
TEST_F(DirectoryModuleTest, DefaultDirectoryLocationFindsACrlOfTheDirectory) {
    auto search = Function<CRLSearch_fn>("CRLSearch");
    ASSERT_NE(search, nullptr);
    std::vector<char> text(QNT_DIRECTORY_CRL_CACHE_TEXT_MAX, 'x');
    const std::string url = "LDAP://" + slapd().HostPort();
    ASSERT_EQ(search(url.c_str(), nullptr, nullptr, text.data()), 0);
    // Which CRL of the directory comes first is the server's order; it must
    // come whole.
    const Bytes crl = FromBase64(text.data());
    // Parsing the CRL shows it came back whole; a cut-off text would decode to bytes that do not
    // parse.
    const unsigned char *p = crl.data();
    X509_CRL *parsed = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl.size()));
    EXPECT_NE(parsed, nullptr);
    X509_CRL_free(parsed);
}

// Covers a good bind, two refused binds, and the anonymous bind given as null pointers.
TEST_F(DirectoryModuleTest, CrlSearchBindsWithTheCallersCredentials) {
    auto byUrl = Function<CRLSearchByURL_fn>("CRLSearchByURL");
    ASSERT_NE(byUrl, nullptr);
    const std::string url = slapd().Url(Dn("cn=Inter CA"));
    const std::string nobody = Dn("cn=Nobody");
    struct Case {
        const char *what;
        const char *user;
        const char *password;
        int rc;
    };
    const Case cases[] = {
        {"root DN", Slapd::kRootDn.c_str(), Slapd::kRootPassword.c_str(), 0},
        {"wrong password", Slapd::kRootDn.c_str(), "not-the-password", QNT_DIRECTORY_BIND_REFUSED},
        {"no such user", nobody.c_str(), "secret", QNT_DIRECTORY_BIND_REFUSED},
        {"anonymous (null)", nullptr, nullptr, 0},
    };
    // A refused bind must also clear the area, so a caller never reads the 'x' fill as a result.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> text(QNT_DIRECTORY_CRL_TEXT_MAX, 'x');
        EXPECT_EQ(byUrl(url.c_str(), c.user, c.password, text.data()), c.rc);
        if (c.rc != 0) {
            EXPECT_STREQ(text.data(), "");
        }
    }
}

// A server that takes the connection and never answers: the bind gives up
// after the module's operation time-out instead of waiting for ever.
TEST_F(DirectoryModuleTest, SilentServerIsUnreachableAfterTheTimeOut) {
    // The kernel completes the TCP handshake for queued connections, so the module connects, but
    // no LDAP answer ever comes.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    // The backlog of 4 is enough for the one connection made here.
    ASSERT_EQ(listen(fd, 4), 0);  // connections queue; nothing is ever read
    const std::string url =
        "ldap://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/" + Dn("cn=Inter CA");
    auto byUrl = Function<CRLSearchByURL_fn>("CRLSearchByURL");
    ASSERT_NE(byUrl, nullptr);
    // The call must give up with QNT_DIRECTORY_UNREACHABLE and leave an empty text instead of
    // blocking the test.
    std::vector<char> text(QNT_DIRECTORY_CRL_TEXT_MAX, 'x');
    EXPECT_EQ(byUrl(url.c_str(), "", "", text.data()), QNT_DIRECTORY_UNREACHABLE);
    EXPECT_STREQ(text.data(), "");
    // The listening socket stays open until after the call, so the server stays silent instead of
    // refusing.
    close(fd);
}

// A server that drops every connection at once (with a reset): the call
// reports the server unreachable, and the process survives the writes to a
// closed socket.
TEST_F(DirectoryModuleTest, ServerThatDropsTheConnectionIsUnreachable) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    // Accepts exactly two connections, one for each call below, and then returns so that join can
    // finish.
    std::thread dropper([fd] {
        for (int i = 0; i < 2; ++i) {
            int client = accept(fd, nullptr, nullptr);
            if (client < 0) return;
            // SO_LINGER on with a time of zero makes close send a reset instead of an orderly
            // shutdown.
            linger reset{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(client);
        }
    });
    const std::string url =
        "ldap://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/" + Dn("cn=Inter CA");
    auto byUrl = Function<CRLSearchByURL_fn>("CRLSearchByURL");
    auto search = Function<CRLSearch_fn>("CRLSearch");
    // The same area serves both calls. The second call binds as the root DN with a password, but
    // the reset comes before any answer, so it too is unreachable.
    std::vector<char> text(QNT_DIRECTORY_CRL_TEXT_MAX, 'x');
    if (byUrl != nullptr) {
        EXPECT_EQ(byUrl(url.c_str(), "", "", text.data()), QNT_DIRECTORY_UNREACHABLE);
        EXPECT_STREQ(text.data(), "");
    }
    if (search != nullptr) {
        EXPECT_EQ(search(url.c_str(), Slapd::kRootDn.c_str(), "pw", text.data()),
                  QNT_DIRECTORY_UNREACHABLE);
    }
    dropper.join();
    close(fd);
}

// ---- large CRLs -----------------------------------------------------------------

TEST_F(DirectoryModuleTest, LargeCrlComesWholeThroughTheSizedCallsAndIsRefusedByTheFixedOnes) {
    // About 3.5 MB of DER: 150000 revoked serial numbers.
    const Bytes big = MakeCrl("inter", 150000);
    // The size is checked first, because a CRL that came out smaller would not test the sized path
    // at all.
    ASSERT_GT(big.size(), 3u * 1024 * 1024);
    std::string why;
    ASSERT_TRUE(slapd().Add(Slapd::CaEntry("cn=Big CA", {}, big), &why)) << why;
    const std::string url = slapd().Url(Dn("cn=Big CA"));
    // The base64 length of the CRL, without the terminator: a 3,600,000-byte CRL would need 4 *
    // 1,200,000 = 4,800,000 characters.
    const size_t needed = 4 * ((big.size() + 2) / 3);

    // Both sized exports have the same shape, so one function type serves each name.
    for (const char *name : {"CRLSearchByURLSized", "CRLSearchSized"}) {
        SCOPED_TRACE(name);
        auto sized = Function<CRLSearchByURLSized_fn>(name);
        ASSERT_NE(sized, nullptr);
        // needed + 1 bytes hold the text and its terminator, the smallest area that must succeed.
        std::vector<char> text(needed + 1);
        size_t length = 0;
        ASSERT_EQ(sized(url.c_str(), "", "", text.data(), text.size(), &length), 0);
        EXPECT_EQ(length, needed);
        EXPECT_EQ(std::strlen(text.data()), needed);
        EXPECT_EQ(FromBase64(text.data()), big);

        // One byte short (no room for the terminator): the length needed.
        std::vector<char> shortArea(needed + 64, '\x7f');
        length = 0;
        // On TOO_SMALL the call must still report the length needed, clear the first byte, and
        // write nothing at or past the stated size.
        EXPECT_EQ(sized(url.c_str(), "", "", shortArea.data(), needed, &length),
                  QNT_DIRECTORY_TOO_SMALL);
        EXPECT_EQ(length, needed);
        EXPECT_EQ(shortArea[0], '\0');
        for (size_t i = needed; i < shortArea.size(); ++i) ASSERT_EQ(shortArea[i], '\x7f') << i;
    }

    // The fixed calls take no size; each writes into an area of its own constant size.
    struct Fixed {
        const char *name;
        size_t area;
    };
    // Both names are called through CRLSearchByURL_fn, since the two fixed calls take the same
    // arguments.
    for (const Fixed &f : {Fixed{"CRLSearchByURL", QNT_DIRECTORY_CRL_TEXT_MAX},
                           Fixed{"CRLSearch", QNT_DIRECTORY_CRL_CACHE_TEXT_MAX}}) {
        SCOPED_TRACE(f.name);
        auto fixed = Function<CRLSearchByURL_fn>(f.name);
        ASSERT_NE(fixed, nullptr);
        // The area and a guard band behind it that must stay untouched.
        std::vector<char> text(f.area + 256, '\x7f');
        EXPECT_EQ(fixed(url.c_str(), "", "", text.data()), QNT_DIRECTORY_TOO_SMALL);
        EXPECT_EQ(text[0], '\0');
        for (size_t i = f.area; i < text.size(); ++i) ASSERT_EQ(text[i], '\x7f') << i;
    }
}

TEST_F(DirectoryModuleTest, FixedCrlCallTakesTextsUpToItsAreaAndNoLonger) {
    // A CRL whose text is just short of the cache area passes, one just
    // beyond it does not. The CRL size follows from its entry count, so
    // counts that land on each side are searched for.
    auto search = Function<CRLSearch_fn>("CRLSearch");
    ASSERT_NE(search, nullptr);
    // One byte of the area is kept for the terminator, so the longest text that fits is MAX - 1
    // characters.
    const size_t limit = QNT_DIRECTORY_CRL_CACHE_TEXT_MAX - 1;  // text characters
    Bytes fits, over;
    // Tries entry counts from 250 to 399 and keeps one CRL whose text lies within 40 characters
    // below the limit and one within 40 above it. The loop ends as soon as both are found, and the
    // asserts below fail if the range held neither.
    for (int n = 250; n < 400 && (fits.empty() || over.empty()); ++n) {
        Bytes crl = MakeCrl("inter", n);
        // The text length grows in steps of four characters, one step for each three bytes of CRL.
        size_t text = 4 * ((crl.size() + 2) / 3);
        if (text <= limit && text > limit - 40) fits = crl;
        if (text > limit && text <= limit + 40) over = crl;
    }
    ASSERT_FALSE(fits.empty());
    ASSERT_FALSE(over.empty());
    std::string why;
    ASSERT_TRUE(slapd().Add(
        Slapd::CaEntry("cn=Edge Fits", {}, fits) + "\n" + Slapd::CaEntry("cn=Edge Over", {}, over),
        &why))
        << why;
    // 16 guard bytes follow the cache area; the rejected CRL must not reach them.
    std::vector<char> text(QNT_DIRECTORY_CRL_CACHE_TEXT_MAX + 16, '\x7f');
    EXPECT_EQ(search(slapd().Url(Dn("cn=Edge Fits")).c_str(), nullptr, nullptr, text.data()), 0);
    EXPECT_EQ(FromBase64(text.data()), fits);
    // The fill is renewed so the second check does not see bytes from the first call.
    std::fill(text.begin(), text.end(), '\x7f');
    EXPECT_EQ(search(slapd().Url(Dn("cn=Edge Over")).c_str(), nullptr, nullptr, text.data()),
              QNT_DIRECTORY_TOO_SMALL);
    for (size_t i = QNT_DIRECTORY_CRL_CACHE_TEXT_MAX; i < text.size(); ++i)
        ASSERT_EQ(text[i], '\x7f') << i;
}

// ---- issuer chains ----------------------------------------------------------------

TEST_F(DirectoryModuleTest, ChainSearchBundlesTheIssuerChainRootFirst) {
    // Each case gives a location and the key of the issuer wanted. The expected result is the
    // chain as a PKCS#7 bundle, root first, and the location bounds only the direct issuer: the
    // walk may go on above it.
    const auto &ca = GetTestCa();
    const Bytes root = ca.Der("root"), inter = ca.Der("inter");
    struct Case {
        const char *what;
        std::string location;
        std::string key;
        int rc;
        std::vector<Bytes> chain;
    };
    // A key with a trailing CRLF must still match, and the issuer of the intermediate gives only
    // the root.
    const Case cases[] = {
        {"issuer of a user certificate, under the suffix",
         slapd().Url(Slapd::kSuffix),
         IssuerKey(ca.Der("user-sign")),
         0,
         {root, inter}},
        {"default directory form",
         "LDAP://" + slapd().HostPort(),
         IssuerKey(ca.Der("user-plain")),
         0,
         {root, inter}},
        {"key with a line break",
         slapd().Url(Slapd::kSuffix),
         IssuerKey(ca.Der("user-sign")) + "\r\n",
         0,
         {root, inter}},
        {"issuer is the root", slapd().Url(Slapd::kSuffix), IssuerKey(inter), 0, {root}},
        {"the walk goes on above the location",
         slapd().Url(Dn("cn=Inter CA")),
         IssuerKey(ca.Der("user-sign")),
         0,
         {root, inter}},
        {"the direct issuer must be under the location",
         slapd().Url(Dn("cn=Inter CA")),
         IssuerKey(inter),
         QNT_DIRECTORY_NOT_FOUND,
         {}},
        {"issuer not in the directory",
         slapd().Url(Slapd::kSuffix),
         IssuerKey(ca.Der("ec-user")),
         QNT_DIRECTORY_NOT_FOUND,
         {}},
        {"no such base",
         "ldap://" + slapd().HostPort() + "/dc=elsewhere,dc=test",
         IssuerKey(ca.Der("user-sign")),
         QNT_DIRECTORY_NOT_FOUND,
         {}},
        {"nothing listening",
         "ldap://127.0.0.1:" + std::to_string(ClosedPort()),
         IssuerKey(ca.Der("user-sign")),
         QNT_DIRECTORY_UNREACHABLE,
         {}},
    };
    auto chainSearch = Function<CertChainSearchEx_fn>("CertChainSearchEx");
    ASSERT_NE(chainSearch, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.location);
        std::vector<char> text(QNT_DIRECTORY_BUNDLE_TEXT_MAX, 'x');
        // ASSERT stops the loop at the first case with the wrong code, since the bundle checks
        // after it depend on a success.
        ASSERT_EQ(chainSearch(c.location.c_str(), nullptr, nullptr, c.key.c_str(), text.data()),
                  c.rc);
        if (c.rc != 0) {
            EXPECT_STREQ(text.data(), "");
            continue;
        }
        // The library takes shorter texts as "nothing found".
        EXPECT_GE(std::strlen(text.data()), 256u);
        EXPECT_EQ(BundleCerts(FromBase64(text.data())), c.chain);
    }
}

// The first call measures the bundle's text length; the second passes exactly that length, one
// byte short of room for the terminator.
TEST_F(DirectoryModuleTest, ChainBundleThatDoesNotFitGivesTheLengthNeeded) {
    auto sized = Function<CertChainSearchExSized_fn>("CertChainSearchExSized");
    ASSERT_NE(sized, nullptr);
    const std::string location = slapd().Url(Slapd::kSuffix);
    const std::string key = IssuerKey(GetTestCa().Der("user-sign"));
    std::vector<char> text(QNT_DIRECTORY_BUNDLE_TEXT_MAX);
    size_t length = 0;
    ASSERT_EQ(
        sized(location.c_str(), nullptr, nullptr, key.c_str(), text.data(), text.size(), &length),
        0);
    // On success the reported length is the text's length, without the terminator.
    ASSERT_EQ(std::strlen(text.data()), length);
    size_t needed = 0;
    // The vector reaches 32 bytes past the size passed, filled with 0x7f to catch writes beyond
    // it.
    std::vector<char> small(length + 32, '\x7f');
    EXPECT_EQ(sized(location.c_str(), nullptr, nullptr, key.c_str(), small.data(), length, &needed),
              QNT_DIRECTORY_TOO_SMALL);
    EXPECT_EQ(needed, length);
    EXPECT_EQ(small[0], '\0');
    for (size_t i = length; i < small.size(); ++i) ASSERT_EQ(small[i], '\x7f') << i;
}

// ---- certificates by attribute -------------------------------------------------

struct SearchCase {
    // what describes the case for the trace; attribute and value are passed as they stand.
    const char *what;
    const char *attribute;
    std::string value;
    // flags are QNT_DIRECTORY_SEARCH_* bits; size is the byte size of the output area given to the
    // call.
    unsigned flags;
    uint16_t size;
    // rc is the expected code and count the expected number of matches, which can be larger than
    // the certificates that fit, as in the TOO_SMALL case.
    int rc;
    int count;
    // certs lists the certificates expected in the area, one base64 line each.
    std::vector<std::string> certs;  // test authority names, in order
};

// Turns test authority names into the base64 texts that the area must hold line by line.
std::vector<std::string> Expected(const std::vector<std::string> &names) {
    std::vector<std::string> texts;
    for (const std::string &name : names) texts.push_back(GetTestCa().B64(name));
    return texts;
}

// Values holding filter syntax, a lone star or backslash escapes must be matched as literal text,
// so each finds nothing; an attribute name with filter syntax, an empty one or an unknown flag is
// refused as a bad argument.
const SearchCase kSearchCases[] = {
    {"one entry, one certificate", "mail", "alice@qnt.test", 0, 8192, 0, 1, {"user-sign"}},
    {"attribute compared as the server does (case)",
     "mail",
     "ALICE@QNT.TEST",
     0,
     8192,
     0,
     1,
     {"user-sign"}},
    {"two certificates of one entry",
     "mail",
     "bob@qnt.test",
     0,
     8192,
     0,
     2,
     {"user-enc", "user-plain"}},
    {"first only", "mail", "bob@qnt.test", QNT_DIRECTORY_SEARCH_FIRST, 8192, 0, 1, {"user-enc"}},
    {"entry without a certificate", "mail", "carol@qnt.test", 0, 8192, 0, 0, {}},
    {"authority certificates", "cn", "Root CA", QNT_DIRECTORY_SEARCH_CA, 8192, 0, 1, {"root"}},
    {"no such value", "mail", "nobody@qnt.test", 0, 8192, 0, 0, {}},
    {"filter syntax in the value matches nothing", "mail", "*)(", 0, 8192, 0, 0, {}},
    {"a lone star is no wildcard", "mail", "*", 0, 8192, 0, 0, {}},
    {"an injected alternative is a plain value", "mail", "x)(|(mail=*", 0, 8192, 0, 0, {}},
    // Unescaped, "\\65" would be the "e" of "Alice".
    {"backslash escapes stay literal", "cn", "Alic\\65", 0, 8192, 0, 0, {}},
    {"area too small for the second certificate",
     "mail",
     "bob@qnt.test",
     0,
     2000,
     QNT_DIRECTORY_TOO_SMALL,
     2,
     {"user-enc"}},
    {"attribute name with filter syntax",
     "mail)(cn=*",
     "x",
     0,
     8192,
     QNT_DIRECTORY_BAD_ARGUMENT,
     0,
     {}},
    {"empty attribute name", "", "x", 0, 8192, QNT_DIRECTORY_BAD_ARGUMENT, 0, {}},
    {"unknown flag", "mail", "alice@qnt.test", 0x80, 8192, QNT_DIRECTORY_BAD_ARGUMENT, 0, {}},
};

// Runs each case through CertSearch with empty credentials and through CertSimpleSearch with no
// base. Both must give the same code, text and count.
TEST_F(DirectoryModuleTest, CertSearchFindsCertificatesByAttribute) {
    auto certSearch = Function<CertSearch_fn>("CertSearch");
    auto simple = Function<CertSimpleSearch_fn>("CertSimpleSearch");
    ASSERT_TRUE(certSearch && simple);
    const std::string location = slapd().Url(Slapd::kSuffix);
    for (const SearchCase &c : kSearchCases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.attribute + "=" + c.value);
        // Filled with 'x' and terminated at the end, so the untouched area is a readable string
        // that a refused call must leave as it is.
        std::vector<char> out(c.size, 'x');
        out.back() = '\0';
        const std::vector<char> untouched = out;
        // -1 cannot be a real count, so it shows whether the call wrote the count.
        int count = -1;
        ASSERT_EQ(certSearch(reinterpret_cast<QntDirectoryValue>(location.c_str()),
                             reinterpret_cast<QntDirectoryValue>(""),
                             reinterpret_cast<QntDirectoryValue>(""),
                             reinterpret_cast<QntDirectoryValue>(c.attribute),
                             reinterpret_cast<QntDirectoryValue>(c.value.c_str()),
                             reinterpret_cast<QntDirectoryValue>(out.data()), c.size,
                             reinterpret_cast<QntDirectoryValue>(&count), c.flags),
                  c.rc);
        // A refused argument leaves the area and the count as they were.
        const bool refused = c.rc == QNT_DIRECTORY_BAD_ARGUMENT;
        // Every call that is not refused writes the area, even when nothing matches, in which case
        // it is left empty.
        EXPECT_EQ(Lines(out.data()), refused ? Lines(untouched.data()) : Expected(c.certs));
        EXPECT_EQ(count, refused ? -1 : c.count);

        std::vector<char> simpleOut = untouched;
        int simpleCount = -1;
        // CertSimpleSearch takes a base instead of credentials, and its size comes after the
        // count, so the arguments are in a different order.
        EXPECT_EQ(simple(reinterpret_cast<QntDirectoryValue>(location.c_str()), 0,
                         reinterpret_cast<QntDirectoryValue>(c.attribute),
                         reinterpret_cast<QntDirectoryValue>(c.value.c_str()),
                         reinterpret_cast<QntDirectoryValue>(simpleOut.data()),
                         reinterpret_cast<QntDirectoryValue>(&simpleCount), c.size, c.flags),
                  c.rc);
        // The simple call started from the same untouched copy, so equal text means both calls
        // wrote the same thing.
        EXPECT_STREQ(simpleOut.data(), out.data());
        EXPECT_EQ(simpleCount, count);
    }
}

TEST_F(DirectoryModuleTest, CertSearchBasesAndCredentials) {
    auto certSearch = Function<CertSearch_fn>("CertSearch");
    auto simple = Function<CertSimpleSearch_fn>("CertSimpleSearch");
    ASSERT_TRUE(certSearch && simple);
    // suffix is a location with the suffix as its DN, whole a location with none; alice and bob
    // are the entries' DNs, used as locations or bases.
    const std::string suffix = slapd().Url(Slapd::kSuffix);
    const std::string whole = "LDAP://" + slapd().HostPort();
    const std::string alice = Dn("cn=Alice"), bob = Dn("cn=Bob");
    const std::string wrong = "not-the-password";
    // The pointer refers to a string that lives in the case or in this function, so it stays valid
    // through each call.
    auto V = [](const std::string &s) { return reinterpret_cast<QntDirectoryValue>(s.c_str()); };

    struct Case {
        const char *what;
        bool simpleCall;
        std::string location, user, password, base;
        int rc;
        int count;
    };
    // Only the simple call takes a base of its own; its cases show that the base given replaces
    // the location's DN, so a base elsewhere or one that does not exist finds nothing.
    const Case cases[] = {
        {"whole directory", false, whole, "", "", "", 0, 1},
        {"bound as the root DN", false, suffix, Slapd::kRootDn, Slapd::kRootPassword, "", 0, 1},
        {"wrong password", false, suffix, Slapd::kRootDn, wrong, "", QNT_DIRECTORY_BIND_REFUSED, 0},
        {"location below the entry's branch", false, slapd().Url(bob), "", "", "", 0, 0},
        {"own base holding the entry", true, whole, "", "", alice, 0, 1},
        {"own base elsewhere", true, suffix, "", "", bob, 0, 0},
        {"own base that does not exist", true, suffix, "", "", "dc=elsewhere,dc=test", 0, 0},
    };
    const std::string attribute = "mail", value = "alice@qnt.test";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The area starts without a terminator, so every case, the refused bind included, must
        // write one for the line count to match.
        std::vector<char> out(8192, 'x');
        int count = -1;
        int rc = c.simpleCall
                     ? simple(V(c.location), V(c.base), V(attribute), V(value),
                              reinterpret_cast<QntDirectoryValue>(out.data()),
                              reinterpret_cast<QntDirectoryValue>(&count), 8192, 0)
                     : certSearch(V(c.location), V(c.user), V(c.password), V(attribute), V(value),
                                  reinterpret_cast<QntDirectoryValue>(out.data()), 8192,
                                  reinterpret_cast<QntDirectoryValue>(&count), 0);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(count, c.count);
        // The area must hold exactly count lines, one certificate each.
        EXPECT_EQ(Lines(out.data()).size(), static_cast<size_t>(c.count));
    }
}

// ---- the exports -------------------------------------------------------------

TEST_F(DirectoryModuleTest, ExportsPassArgumentsAndResultsThrough) {
    // Calls the library's exports, which pass their arguments through to the module and return its
    // code.
    const std::string location = slapd().Url(Slapd::kSuffix);
    const std::string attribute = "mail", bob = "bob@qnt.test";
    // The exports take every pointer as an integer, so each one is cast.
    auto V = [](const void *p) { return reinterpret_cast<uintptr_t>(p); };
    struct Case {
        uint16_t size;
        int rc;
    };
    // Three sizes: room for both of Bob's certificates, room for only one, and an area of size 0,
    // which both exports must answer with -1.
    for (const Case &c : {Case{8192, 0}, Case{2000, QNT_DIRECTORY_TOO_SMALL}, Case{0, -1}}) {
        SCOPED_TRACE(c.size);
        std::vector<char> out(8192, 'x'), simpleOut(8192, 'x');
        int count = -1, simpleCount = -1;
        EXPECT_EQ(QNT_CertSearch(V(location.c_str()), V(""), V(""), V(attribute.c_str()),
                                 V(bob.c_str()), V(out.data()), c.size, V(&count), 0),
                  c.rc);
        EXPECT_EQ(QNT_CertSimpleSearch(V(location.c_str()), 0, V(attribute.c_str()), V(bob.c_str()),
                                       V(simpleOut.data()), V(&simpleCount), c.size, 0),
                  c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(Lines(out.data()), Expected({"user-enc", "user-plain"}));
            EXPECT_EQ(count, 2);
        }
        // The whole 8192 bytes are compared, fill included, so both exports must write the same
        // bytes and leave the rest alone.
        EXPECT_EQ(std::string(out.data(), out.size()),
                  std::string(simpleOut.data(), simpleOut.size()));
        EXPECT_EQ(count, simpleCount);
    }
}

// Without the module (or with a library that lacks the functions) both
// exports report QNT_E_LIBRARY_LOAD and touch none of their arguments.
TEST(DirectoryExports, MissingModuleOrFunctionIsLibraryLoadAndTouchesNothing) {
    // A module installed anywhere outside the build tree would be found despite the path set
    // below, so the test is skipped then.
    for (const std::string &dir : qnt::ModuleSearchDirs()) {
        for (const std::string &file : qnt::ModuleFileNames(QNT_DIRECTORY_MODULE)) {
            struct stat st;
            if (dir != QNT_BINARY_DIR "/lib/qnt" && stat((dir + "/" + file).c_str(), &st) == 0)
                GTEST_SKIP() << "a directory module is installed in " << dir;
        }
    }
    // The variable is saved so it can be restored after the cases, or removed again if it was not
    // set.
    const char *saved = getenv("QNT_MODULE_PATH");
    const std::string restore = saved != nullptr ? saved : "";
    qnt::test::ScratchDir empty, wrong;
    // A library that loads under the module's name but has none of its
    // functions.
    int status = 0;
    // A test library copied under the module's file name loads but lacks the module's functions.
    RunCommand("cp " + ShellQuote(QNT_BINARY_DIR "/lib/qnt/testmod.so") + " " +
                   ShellQuote(wrong.path() + "/kardoldap.so"),
               &status);
    ASSERT_EQ(status, 0);
    struct Case {
        const char *what;
        std::string path;
    };
    for (const Case &c : {Case{"no module", empty.path()}, Case{"no functions", wrong.path()}}) {
        SCOPED_TRACE(c.what);
        setenv("QNT_MODULE_PATH", c.path.c_str(), 1);
        std::vector<char> out(64, 'x');
        const std::vector<char> untouched = out;
        // 77 serves as a sentinel that no failed call may overwrite.
        int count = 77;
        auto V = [](const void *p) { return reinterpret_cast<uintptr_t>(p); };
        // Both exports get a valid location and area, so QNT_E_LIBRARY_LOAD can only come from the
        // module or its functions being missing.
        EXPECT_EQ(QNT_CertSearch(V("ldap://127.0.0.1/"), 0, 0, V("mail"), V("a"), V(out.data()), 64,
                                 V(&count), 0),
                  QNT_E_LIBRARY_LOAD);
        EXPECT_EQ(QNT_CertSimpleSearch(V("ldap://127.0.0.1/"), 0, V("mail"), V("a"), V(out.data()),
                                       V(&count), 64, 0),
                  QNT_E_LIBRARY_LOAD);
        EXPECT_EQ(out, untouched);
        EXPECT_EQ(count, 77);
    }
    // Restores the variable as it was found, so later tests load the built module.
    if (saved != nullptr)
        setenv("QNT_MODULE_PATH", restore.c_str(), 1);
    else
        unsetenv("QNT_MODULE_PATH");
}

}  // namespace
