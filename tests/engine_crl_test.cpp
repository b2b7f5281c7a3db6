// engine_crl_test.cpp - the engine module's revocation list walk
// (Crypt_Decode_Crl_Init / Update / Final) on CRLs made by `openssl ca`,
// loaded at run time like the library loads it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qnt/engine.h"
#include "platform/module.h"
#include "support/engine_module.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::GetTestCa;
using qnt::test::RunCommand;
using qnt::test::ShellQuote;

struct Engine : qnt::test::EngineModule {
    Crypt_Decode_Crl_Init_fn crlInit = nullptr;
    Crypt_Decode_Crl_Update_fn crlUpdate = nullptr;
    Crypt_Decode_Crl_Final_fn crlFinal = nullptr;

    // Load returns why the engine is not usable, or an empty text.
    std::string Load() {
        // A failure from LoadModule is returned unchanged, and none of the revocation list symbols
        // are looked up.
        std::string error = LoadModule();
        if (!error.empty()) return error;
        crlInit = module.Symbol<Crypt_Decode_Crl_Init_fn>("Crypt_Decode_Crl_Init");
        crlUpdate = module.Symbol<Crypt_Decode_Crl_Update_fn>("Crypt_Decode_Crl_Update");
        crlFinal = module.Symbol<Crypt_Decode_Crl_Final_fn>("Crypt_Decode_Crl_Final");
        // Every call the fixture uses must resolve: the base module's init, clear and int2char
        // plus the three walk calls. One missing symbol makes every test fail in SetUp with this
        // text.
        if (!(init && clear && crlInit && crlUpdate && crlFinal && int2char)) {
            return "a revocation list call is missing from " + module.path();
        }
        return std::string();
    }
};

// Everything Init reports.
struct InitOut {
    // The Init call passes no buffer sizes, so these arrays must be large enough for whatever the
    // engine writes into them.
    uint32_t handle = 0, version = 0, issuerDerLen = 0, signatureAlg = 0, crlNumberLen = 0,
             akidLen = 0, revokedCount = 0, extensionCount = 0, delta = 0, deltaBaseLen = 0,
             idp = 0, signatureLen = 0;
    unsigned char issuerDer[1024], crlNumber[128], akid[128], deltaBase[128], signature[1024];
    char issuerText[256], thisUpdate[64], nextUpdate[64], sigName[256], dp[256], issuerCn[256];
};

// One revoked entry.
struct Entry {
    std::string serial;  // Crypt_Int2Char text
    std::string date, invalidity;
    // Entries with no reason come back as -1, as WalksEntriesInOrder expects.
    int32_t reason = 0;
    uint32_t index = 0;
};

// Everything Final reports.
struct FinalOut {
    // Starts at 7, which no test expects, so a Final that never writes the flag is caught.
    int32_t valid = 7;
    uint32_t walked = 0, revoked = 0, current = 0, version = 0, crlNumberLen = 0, akidLen = 0,
             sigAlg = 0, sha1Len = 0, sha256Len = 0, derLength = 0;
    char thisUpdate[64], nextUpdate[64], issuerText[256], issuerCn[256];
    unsigned char crlNumber[128], akid[128], sha1[20], sha256[32];
};

// Writes two uppercase hex digits per byte, high nibble first, to match openssl's uppercase
// output. For example {0x0A, 0x20} gives "0A20", and n == 0 gives "".
std::string Hex(const unsigned char *p, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

class EngineCrlTest : public ::testing::Test {
  protected:
    // The module stays loaded for the whole run (as in the library), so
    // the leak checker still sees the engine's own process-wide tables.
    static void SetUpTestSuite() {
        // The engine is created once and never deleted. The load error is cached so every test
        // reports the same reason.
        if (engine_ == nullptr) {
            engine_ = new Engine;
            loadError_ = engine_->Load();
        }
    }
    void SetUp() override {
        // Checks run in order: module, test authority, then a fresh context for this test. If an
        // earlier assert stops SetUp, ctx_ stays 0 and TearDown skips clear.
        ASSERT_TRUE(loadError_.empty()) << loadError_;
        ASSERT_TRUE(GetTestCa().ok());
        ASSERT_EQ(E().init(&ctx_, 0), 0);
    }
    void TearDown() override {
        if (ctx_ != 0) E().clear(&ctx_);
    }
    Engine &E() { return *engine_; }

    // A ctx of 0 means the fixture's own context, so this helper cannot pass an explicit zero
    // context to the engine.
    int Init(const Bytes &crl, InitOut *o, CryptCtx ctx = 0) {
        return E().crlInit(ctx != 0 ? ctx : ctx_, crl.data(), static_cast<uint32_t>(crl.size()),
                           &o->handle, &o->version, o->issuerDer, &o->issuerDerLen,
                           o->issuerText, o->thisUpdate, o->nextUpdate, &o->signatureAlg,
                           o->sigName, o->crlNumber, &o->crlNumberLen, o->akid, &o->akidLen,
                           &o->revokedCount, &o->extensionCount, &o->delta, o->deltaBase,
                           &o->deltaBaseLen, o->dp, &o->idp, o->issuerCn, o->signature,
                           &o->signatureLen);
    }
    // On a nonzero return, |e| is left as it was; only a delivered entry is converted and stored.
    int Next(uint32_t handle, Entry *e) {
        unsigned char serial[128];
        uint16_t serialLen = 0;
        char date[64], invalidity[64];
        int rc = E().crlUpdate(ctx_, handle, serial, &serialLen, date, &e->reason, invalidity,
                               &e->index);
        if (rc == 0) {
            char text[300];
            // The raw serial bytes are turned into text by the engine's own int2char, so tests
            // compare text such as "A20".
            EXPECT_EQ(E().int2char(serial, serialLen, text), 0);
            e->serial = text;
            e->date = date;
            e->invalidity = invalidity;
        }
        return rc;
    }
    // With no issuer, a null pointer and length 0 are passed, and the signature is left unchecked
    // (valid becomes -1).
    int Final(uint32_t handle, const Bytes *issuer, FinalOut *o) {
        return E().crlFinal(ctx_, handle, issuer ? issuer->data() : nullptr,
                            issuer ? static_cast<uint32_t>(issuer->size()) : 0, &o->valid,
                            &o->walked, &o->revoked, o->thisUpdate, o->nextUpdate, &o->current,
                            &o->version, o->issuerText, o->issuerCn, o->crlNumber,
                            &o->crlNumberLen, o->akid, &o->akidLen, &o->sigAlg, o->sha1,
                            &o->sha1Len, o->sha256, &o->sha256Len, &o->derLength);
    }

    // MakeCrl signs a CRL of the test authority's intermediate with
    // `openssl ca` over the index lines |index| (tab-separated, as openssl
    // keeps them); |extra| adds options to the -gencrl call. Returns its DER.
    Bytes MakeCrl(const std::string &index, const std::string &extra) {
        const auto &ca = GetTestCa();
        // The CRL is signed with the intermediate's key using sha256 and lasts 30 days. The
        // database and crlnumber files live in the scratch directory, and every CRL carries an
        // authority key id.
        std::string cnf =
            "[ca]\ndefault_ca=x\n[x]\ndatabase=" + dir_.path() + "/index.txt\n"
            "crlnumber=" + dir_.path() + "/crlnumber\ncertificate=" + ca.Path("inter.pem") +
            "\nprivate_key=" + ca.Path("inter.key.pem") +
            "\ndefault_md=sha256\ndefault_crl_days=30\ncrl_extensions=ext\n"
            "[ext]\nauthorityKeyIdentifier=keyid:always\n";
        dir_.Write("ca.cnf", cnf);
        dir_.Write("index.txt", index);
        // Seeds the CRL number so the generated list has number 0x1F, which
        // FinalChecksTheSignatureAndTheDates checks as "1F".
        dir_.Write("crlnumber", std::string("1F\n"));
        int status = 0;
        // stderr is discarded, so a failure in either step shows only through |status|.
        RunCommand("cd " + ShellQuote(dir_.path()) +
                       " && openssl ca -config ca.cnf -gencrl " + extra +
                       " -out crl.pem 2>/dev/null && openssl crl -in crl.pem -outform DER"
                       " -out crl.der",
                   &status);
        EXPECT_EQ(status, 0);
        return dir_.Read("crl.der");
    }

    static Engine *engine_;
    static std::string loadError_;
    CryptCtx ctx_ = 0;
    qnt::test::ScratchDir dir_;
};
Engine *EngineCrlTest::engine_ = nullptr;
std::string EngineCrlTest::loadError_;

// Three revocations: one with a key-compromise time (reason 1 and an
// invalidity date), one without a reason, one superseded; the last line is
// a valid certificate that is not listed.
const char kIndex[] =
    "R\t361201000000Z\t261101080000Z,keyTime,20261020123000Z\t0A20\tunknown\t/CN=a\n"
    "R\t361201000000Z\t261102090000Z\t1234\tunknown\t/CN=b\n"
    "R\t361201000000Z\t261103100000Z,superseded\tFF\tunknown\t/CN=c\n"
    "V\t361201000000Z\t\t0A21\tunknown\t/CN=d\n";

TEST_F(EngineCrlTest, HeaderMatchesOpenssl) {
    const auto &ca = GetTestCa();
    Bytes crl = ca.File("inter.crl.der");
    InitOut o;
    ASSERT_EQ(Init(crl, &o), 0);
    EXPECT_NE(o.handle, 0u);
    // OPENSSL_CONF=/dev/null keeps local settings out. RFC2253 names and ISO dates give fields
    // that can be compared as text.
    std::string view = RunCommand(
        "OPENSSL_CONF=/dev/null openssl crl -inform DER -in " +
        ShellQuote(ca.Path("inter.crl.der")) +
        " -noout -issuer -lastupdate -nextupdate -crlnumber -nameopt RFC2253 -dateopt iso_8601");
    // Returns the text after "key=" up to the newline, or to the end if there is none. A missing
    // key yields "<missing>", so the comparison fails visibly.
    auto field = [&](const std::string &key) {
        size_t at = view.find(key + "=");
        if (at == std::string::npos) return std::string("<missing>");
        size_t end = view.find('\n', at);
        return view.substr(at + key.size() + 1, end - at - key.size() - 1);
    };
    // Keeps only digits, so "2026-11-01 08:00:00Z" becomes "20261101080000", the engine's date
    // form.
    auto digits = [](const std::string &iso) {
        std::string d;
        for (char c : iso) {
            if (c >= '0' && c <= '9') d += c;
        }
        return d;
    };
    EXPECT_EQ(o.issuerText, field("issuer"));
    EXPECT_EQ(o.thisUpdate, digits(field("lastUpdate")));
    EXPECT_EQ(o.nextUpdate, digits(field("nextUpdate")));
    EXPECT_EQ(Hex(o.crlNumber, o.crlNumberLen), field("crlNumber").substr(2));  // "0x01"
    EXPECT_STREQ(o.issuerCn, "QNT Test Intermediate");
    EXPECT_STREQ(o.sigName, "sha256WithRSAEncryption");
    EXPECT_EQ(o.signatureAlg, 3u);
    EXPECT_EQ(o.version, 1u);
    EXPECT_EQ(o.revokedCount, 1u);
    EXPECT_EQ(o.extensionCount, 2u);
    EXPECT_EQ(o.delta, 0u);
    EXPECT_EQ(o.idp, 0u);
    EXPECT_EQ(o.signatureLen, 256u);
    // The issuer Name is the intermediate's subject; the key id its SKID.
    Bytes interDer = ca.Der("inter");
    // More than two bytes rules out an empty Name before it is searched for inside the
    // intermediate's DER.
    ASSERT_GT(o.issuerDerLen, 2u);
    EXPECT_NE(std::search(interDer.begin(), interDer.end(), o.issuerDer,
                          o.issuerDer + o.issuerDerLen),
              interDer.end());
    // openssl prints the key id as colon-separated hex on its last line; removing spaces, colons
    // and the newline leaves the same uppercase hex that Hex produces.
    std::string skid = RunCommand("openssl x509 -in " + ShellQuote(ca.Path("inter.pem")) +
                                  " -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' :\\n'");
    EXPECT_EQ(Hex(o.akid, o.akidLen), skid);

    Entry e;
    ASSERT_EQ(Next(o.handle, &e), 0);
    // int2char drops the leading zero, so the serial is "A20", not "0A20".
    EXPECT_EQ(e.serial, "A20");
    EXPECT_EQ(e.reason, 1);  // keyCompromise
    EXPECT_EQ(e.index, 0u);
    EXPECT_EQ(e.invalidity, "");
    // After the single entry, Next returns 1 to mark the end of the list.
    EXPECT_EQ(Next(o.handle, &e), 1);

    FinalOut f;
    Bytes inter = ca.Der("inter");
    ASSERT_EQ(Final(o.handle, &inter, &f), 0);
    EXPECT_EQ(f.valid, 1);
    EXPECT_EQ(f.walked, 1u);
    EXPECT_EQ(f.revoked, 1u);
    EXPECT_EQ(f.current, 1u);
    EXPECT_STREQ(f.thisUpdate, o.thisUpdate);
    EXPECT_EQ(f.derLength, crl.size());
    unsigned char md[32];
    unsigned n = 0;
    // OpenSSL's SHA-256 and SHA-1 of the same DER bytes are the reference for Final's digests; md
    // and n are reused for the second digest.
    EVP_Digest(crl.data(), crl.size(), md, &n, EVP_sha256(), nullptr);
    EXPECT_EQ(Hex(f.sha256, f.sha256Len), Hex(md, n));
    EVP_Digest(crl.data(), crl.size(), md, &n, EVP_sha1(), nullptr);
    EXPECT_EQ(Hex(f.sha1, f.sha1Len), Hex(md, n));
}

TEST_F(EngineCrlTest, WalksEntriesInOrder) {
    // kIndex is given in the order a, b, c, but the signed list holds the entries in a different
    // order.
    Bytes crl = MakeCrl(kIndex, "");
    InitOut o;
    ASSERT_EQ(Init(crl, &o), 0);
    EXPECT_EQ(o.revokedCount, 3u);
    // The walk follows the CRL's own order, which `openssl crl -text` shows.
    std::string order = RunCommand("openssl crl -inform DER -in " +
                                   ShellQuote(dir_.path() + "/crl.der") +
                                   " -noout -text | sed -n 's/.*Serial Number: 0*//p'");
    // Checking the CRL's actual order first shows that the expected table below follows the list,
    // not kIndex.
    EXPECT_EQ(order, "FF\nA20\n1234\n");
    // Dates are kIndex's two-digit-year times widened to four digits. For example, 261103100000Z
    // becomes "20261103100000".
    const struct {
        const char *serial, *date;
        int32_t reason;
        const char *invalidity;
    } expected[] = {
        {"FF", "20261103100000", 4, ""},  // superseded
        {"A20", "20261101080000", 1, "20261020123000"},  // keyCompromise with its time
        {"1234", "20261102090000", -1, ""},
    };
    for (uint32_t i = 0; i < 3; ++i) {
        Entry e;
        ASSERT_EQ(Next(o.handle, &e), 0) << i;
        EXPECT_EQ(e.serial, expected[i].serial);
        EXPECT_EQ(e.date, expected[i].date);
        EXPECT_EQ(e.reason, expected[i].reason);
        EXPECT_EQ(e.invalidity, expected[i].invalidity);
        // index counts delivered entries from 0 in walk order.
        EXPECT_EQ(e.index, i);
    }
    Entry e;
    EXPECT_EQ(Next(o.handle, &e), 1);
    EXPECT_EQ(Next(o.handle, &e), 1);  // the end stays the end
    // Outputs may be null.
    FinalOut f;
    // Only the valid pointer is non-null here.
    ASSERT_EQ(E().crlFinal(ctx_, o.handle, nullptr, 0, &f.valid, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr),
              0);
    EXPECT_EQ(f.valid, -1);  // not checked without an issuer
}

TEST_F(EngineCrlTest, AcceptsPemAndBase64Text) {
    const auto &ca = GetTestCa();
    Bytes der = ca.File("inter.crl.der");
    InitOut ref;
    ASSERT_EQ(Init(der, &ref), 0);
    // PEM and bare base64 text must decode to the same CRL as the DER reference, shown by equal
    // dates, signature and DER length.
    for (const char *file : {"inter.crl.pem", "inter.crl.b64"}) {
        SCOPED_TRACE(file);
        Bytes text = ca.File(file);
        InitOut o;
        ASSERT_EQ(Init(text, &o), 0);
        EXPECT_STREQ(o.thisUpdate, ref.thisUpdate);
        EXPECT_EQ(Hex(o.signature, o.signatureLen), Hex(ref.signature, ref.signatureLen));
        FinalOut f;
        ASSERT_EQ(Final(o.handle, nullptr, &f), 0);
        EXPECT_EQ(f.derLength, der.size());
    }
    // Text with a character outside base64 is refused.
    Bytes bad = ca.File("inter.crl.b64");
    // This relies on the base64 file being longer than ten bytes.
    bad[10] = '*';
    InitOut o;
    EXPECT_NE(Init(bad, &o), 0);
}

TEST_F(EngineCrlTest, HandlesAreCheckedAndReplaced) {
    Bytes crl = GetTestCa().File("inter.crl.der");
    InitOut first, second;
    ASSERT_EQ(Init(crl, &first), 0);
    ASSERT_EQ(Init(crl, &second), 0);
    EXPECT_NE(first.handle, second.handle);
    Entry e;
    // A second Init in the same context replaces the first walk, so the old handle is refused by
    // both Next and Final.
    EXPECT_LT(Next(first.handle, &e), 0);   // replaced by the second Init
    FinalOut f;
    EXPECT_LT(Final(first.handle, nullptr, &f), 0);
    EXPECT_EQ(Next(second.handle, &e), 0);  // the second walk is untouched
    ASSERT_EQ(Final(second.handle, nullptr, &f), 0);
    // One Next call has consumed the single entry, so walked is 1.
    EXPECT_EQ(f.walked, 1u);
    EXPECT_LT(Next(second.handle, &e), 0);  // ended by Final
    EXPECT_LT(Final(second.handle, nullptr, &f), 0);
    // Handle 0 is refused.
    EXPECT_LT(Next(0, &e), 0);

    // A failed Init leaves the current walk alone and the outputs untouched.
    InitOut third;
    ASSERT_EQ(Init(crl, &third), 0);
    // Each bad input is a copy: the list truncated by one byte, a full copy that gets a trailing
    // byte, and 40 bytes of 0x30.
    for (Bytes bad : {Bytes(crl.begin(), crl.end() - 1), Bytes(crl), Bytes(40, 0x30)}) {
        // Only the full copy has the original size, so only it is extended.
        if (bad.size() == crl.size()) bad.push_back(0);  // trailing byte
        InitOut o;
        // Both structs are filled with 0x5A, so any byte a failed Init writes shows up in the
        // memcmp.
        std::memset(static_cast<void *>(&o), 0x5A, sizeof o);
        EXPECT_NE(Init(bad, &o), 0);
        InitOut untouched;
        std::memset(static_cast<void *>(&untouched), 0x5A, sizeof untouched);
        EXPECT_EQ(std::memcmp(&o, &untouched, sizeof o), 0);
    }
    // The failed Inits did not replace the walk started by |third|.
    EXPECT_EQ(Next(third.handle, &e), 0);

    // Walks belong to their context; a cleared context fails.
    CryptCtx other = 0;
    ASSERT_EQ(E().init(&other, 0), 0);
    InitOut theirs;
    ASSERT_EQ(Init(crl, &theirs, other), 0);
    EXPECT_LT(Next(theirs.handle, &e), 0);  // not this context's walk
    // The handle value is copied before clear, so the cleared context can still be passed in
    // below.
    CryptCtx stale = other;
    ASSERT_EQ(E().clear(&other), 0);
    InitOut o;
    EXPECT_NE(Init(crl, &o, stale), 0);
    // The cleared context is refused, even with every output pointer null.
    EXPECT_LT(E().crlUpdate(stale, theirs.handle, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr),
              0);
}

TEST_F(EngineCrlTest, FinalChecksTheSignatureAndTheDates) {
    const auto &ca = GetTestCa();
    Bytes crl = ca.File("inter.crl.der");
    const struct {
        const char *issuer;
        int32_t valid;
    } cases[] = {{"inter", 1}, {"root", 0}, {"ec-root", 0}, {"user-sign", 0}};
    for (const auto &c : cases) {
        InitOut o;
        // Each case needs a fresh Init, because Final ends the walk.
        ASSERT_EQ(Init(crl, &o), 0);
        Bytes issuer = ca.Der(c.issuer);
        FinalOut f;
        ASSERT_EQ(Final(o.handle, &issuer, &f), 0) << c.issuer;
        EXPECT_EQ(f.valid, c.valid) << c.issuer;
    }
    // An issuer that is not a certificate fails and keeps the walk open.
    InitOut o;
    ASSERT_EQ(Init(crl, &o), 0);
    Bytes junk(50, 0x30);
    FinalOut f;
    // A non-certificate issuer makes Final fail without ending the walk, so the issuer-less Final
    // below still succeeds on the same handle.
    EXPECT_NE(Final(o.handle, &junk, &f), 0);
    EXPECT_EQ(Final(o.handle, nullptr, &f), 0);

    // A CRL whose next update has passed is not current.
    Bytes old = MakeCrl(kIndex, "-crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z");
    ASSERT_EQ(Init(old, &o), 0);
    EXPECT_STREQ(o.thisUpdate, "20200101000000");
    EXPECT_STREQ(o.nextUpdate, "20200201000000");
    Bytes inter = ca.Der("inter");
    ASSERT_EQ(Final(o.handle, &inter, &f), 0);
    // Being out of date does not affect the signature check: current is 0 while valid stays 1.
    EXPECT_EQ(f.current, 0u);
    EXPECT_EQ(f.valid, 1);
    // walked counts only entries fetched by Next, here none, while revoked is the list's full
    // count of 3.
    EXPECT_EQ(f.walked, 0u);
    EXPECT_EQ(f.revoked, 3u);
    EXPECT_EQ(Hex(f.crlNumber, f.crlNumberLen), "1F");
}

}  // namespace
