// cert_record_test.cpp - the certificate record the library fills itself
// (CertRecordFromDer), compared byte for byte with the record the engine
// module's decoder (Crypt_Decode_Cert, called directly through the loaded
// module) gives for the same bytes.
//
// The certificates: every root of the system bundle, the test authority's
// certificates, certificates made here with the openssl command line for
// the kinds of keys, names and extensions the others lack, a table of
// hand-made malformed and unusual variants, and every truncation and
// single-byte change of a few small certificates. For each, both must
// accept it with the same 26712 bytes or both refuse it with the same
// result code and an all-zero record.
#include "frame/cert_record.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "qnt.h"
#include "qnt/engine.h"
#include "support/engine_module.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::test::GetTestCa;
using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;

constexpr char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// ---- the engine's record ----

template <typename T>
void Store(T *field, T value) {
    // Store copies bytes with memcpy, so writing into a packed record field never makes a
    // misaligned typed write. T is deduced from both arguments, so each Numbers member must have
    // exactly its record field's type or the StoreInto call will not compile.
    std::memcpy(field, &value, sizeof value);
}

// The numbers the decoder writes, in aligned locals (the record is packed).
struct Numbers {
    // The decoder writes through pointers to these members. Each one is moved into its record
    // field by StoreInto, and only after the decode succeeded.
    uint16_t serialLength = 0, digest = 0, issuerDerLength = 0, publicKeyLength = 0;
    uint16_t skidLength = 0, akidLength = 0, signatureLength = 0, akSerialLength = 0;
    uint32_t keyUsage = 0, extensionTotal = 0, fpLength[4] = {}, pathLength = 0, keyBits = 0;
    uint32_t validityDays = 0, keyType = 0, keyOidLength = 0, criticalMask = 0;

    // StoreInto runs only on success, so a refused certificate keeps the all-zero record that
    // Record built.
    void StoreInto(CertRecord *r) const {
        Store(&r->serialLength, serialLength);
        Store(&r->signatureDigest, digest);
        Store(&r->issuerDerLength, issuerDerLength);
        Store(&r->publicKeyLength, publicKeyLength);
        Store(&r->subjectKeyIdLength, skidLength);
        Store(&r->authorityKeyIdLength, akidLength);
        Store(&r->signatureLength, signatureLength);
        Store(&r->authorityCertSerialLength, akSerialLength);
        Store(&r->keyUsage, keyUsage);
        Store(&r->extensionTotal, extensionTotal);
        // There are four fingerprint slots, each with its own length. Their bytes and text go
        // straight into the record, and only the lengths pass through here.
        for (int i = 0; i < 4; ++i) Store(&r->fingerprintLength[i], fpLength[i]);
        Store(&r->pathLength, pathLength);
        Store(&r->keyBits, keyBits);
        Store(&r->validityDays, validityDays);
        Store(&r->keyType, keyType);
        Store(&r->publicKeyAlgorithmOidLength, keyOidLength);
        Store(&r->criticalMask, criticalMask);
    }
};

// EngineDecoder takes its module handle and the init entry point from EngineModule. Load must
// succeed before Record is called, because decode stays null and ctx stays zero until then.
struct EngineDecoder : qnt::test::EngineModule {
    Crypt_Decode_Cert_fn decode = nullptr;
    CryptCtx ctx = 0;

    // Load returns an empty string on success and a message otherwise. The steps run in order and
    // stop at the first failure: load the module, look up the decode symbol, then open a context.
    // A nonzero init result and a zero context both count as failure.
    std::string Load() {
        std::string error = LoadModule();
        if (!error.empty()) return error;
        decode = module.Symbol<Crypt_Decode_Cert_fn>("Crypt_Decode_Cert");
        if (decode == nullptr || init == nullptr) return "Crypt_Decode_Cert missing";
        if (init(&ctx, 0) != 0 || ctx == 0) return "Crypt_InitEnvironment failed";
        return std::string();
    }

    // Record fills |*r| the way the library's engine seam does: all zero,
    // the 92 outputs, all zero again on failure. QNT_E_FORMAT on failure.
    int Record(const Bytes &der, CertRecord *r) {
        // The record is zeroed first, so bytes the decoder never writes (unused string tails,
        // numbers left to StoreInto) are zero when the two records are compared.
        std::memset(r, 0, sizeof *r);
        Numbers n;
        // The extension table is zeroed so its unwritten entries compare as zero after it is
        // copied into the record.
        auto table = std::make_unique<CryptExtensionTable>();
        std::memset(table.get(), 0, sizeof *table);
        // These are pointers to rows of 256 chars. The call passes sixteen issuer rows
        // (is[0]..is[15]), fifteen subject rows (su[0]..su[14]) and sixteen text rows, one pointer
        // each.
        char(*is)[256] = r->issuer;
        char(*su)[256] = r->subject;
        char(*tx)[256] = r->text;
        // Both this call and the library's CertRecordFromDer take the length as 16 bits, so the
        // same cast size reaches both decoders.
        int rc = decode(
            ctx, der.data(), static_cast<uint16_t>(der.size()), &r->version, r->serial,
            &n.serialLength, &n.digest, r->issuerDer, &n.issuerDerLength, is[0], is[1], is[2],
            is[3], is[4], is[5], is[6], is[7], is[8], is[9], is[10], is[11], is[12], is[13], is[14],
            is[15], r->notBefore, r->notAfter, r->signatureAlgorithm, su[0], su[1], su[2], su[3],
            su[4], su[5], su[6], su[7], su[8], su[9], su[10], su[11], su[12], su[13], su[14],
            r->publicKey, &n.publicKeyLength, r->subjectKeyId, &n.skidLength, r->authorityKeyId,
            &n.akidLength, r->signature, &n.signatureLength, &n.keyUsage, &n.extensionTotal, tx[0],
            tx[1], tx[2], tx[3], tx[4], tx[5], tx[6], tx[7], tx[8], tx[9], tx[10], tx[11], tx[12],
            tx[13], tx[14], tx[15], r->authorityCertSerial, &n.akSerialLength, r->fingerprint[0],
            &n.fpLength[0], r->fingerprintText[0], r->fingerprint[1], &n.fpLength[1],
            r->fingerprintText[1], r->fingerprint[2], &n.fpLength[2], r->fingerprintText[2],
            r->fingerprint[3], &n.fpLength[3], r->fingerprintText[3], r->notBeforeText,
            r->notAfterText, &r->isCa, &n.pathLength, &n.keyBits, &n.validityDays, &n.keyType,
            r->publicKeyAlgorithmOid, &n.keyOidLength, &n.criticalMask, r->signatureAlgorithmOid,
            table.get());
        // Every nonzero decoder result becomes QNT_E_FORMAT, and the record is cleared again
        // because the decoder may have written some outputs before it failed.
        if (rc != 0) {
            std::memset(r, 0, sizeof *r);
            return QNT_E_FORMAT;
        }
        n.StoreInto(r);
        // The table is copied byte for byte into the record from the extensionOid offset on. This
        // makes the record's tail from that field onward take the table's layout, for sizeof the
        // table bytes.
        std::memcpy(reinterpret_cast<unsigned char *>(r) + offsetof(CertRecord, extensionOid),
                    table.get(), sizeof *table);
        return 0;
    }
};

// The engine is created once, by the first SetUpTestSuite, and never deleted, so the module stays
// loaded for every later suite. An empty g_loadError means the module, its context and the library
// session are all ready.
EngineDecoder *g_engine = nullptr;
std::string g_loadError;
// The library's result for a good certificate before its engine was loaded.
int g_resultWithoutEngine = 0;

// ---- certificates ----

// RawPemBlocks gives the DER of every PEM block of |path|, exactly as
// stored (not re-encoded by a parser).
std::vector<Bytes> RawPemBlocks(const std::string &path) {
    // A file that cannot be opened leaves bio null. The loop then never runs and an empty list
    // comes back, which SystemBundleRecordsMatchTheEngine reports as "no usable" bundle.
    std::vector<Bytes> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    // PEM_read_bio returns 1 for each block it reads. It stops the loop at the end of the file or
    // at the first block it cannot read.
    while (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
        // Only blocks named CERTIFICATE are kept, and their decoded bytes are copied as they are,
        // so the original encodings reach both decoders.
        if (std::strcmp(name, "CERTIFICATE") == 0) out.emplace_back(data, data + len);
        // PEM_read_bio allocates the name, header and data again for each block, so all three are
        // freed on every pass.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return out;
}

// These are names looked up with GetTestCa().Der. The list is used by the test authority test and
// added to the random-edit corpus.
const char *const kTestCaCerts[] = {"root",        "inter",         "user-sign", "user-enc",
                                    "user-plain",  "user-fallback", "user-many", "user-revoked",
                                    "serial-zero", "ec-root",       "ec-user",   "ec384-root"};

// ---- a small DER tree for making variants ----

struct Node {
    // Only single-byte tags are stored here. The constructed bit 0x20 of this byte decides whether
    // Encode writes the children or the content.
    uint8_t tag = 0;
    // ParseNode fills content for constructed nodes too, with their raw inner bytes. Edits such as
    // Pieces read it there, but Encode ignores it whenever constructed() is true.
    Bytes content;               // primitive content
    std::vector<Node> children;  // constructed content
    // rawTag only changes the bytes written. constructed() still reads |tag|, so a node with
    // rawTag 1F 81 00 and tag 0x1F is written from its content.
    Bytes rawTag;                // tag bytes written instead of |tag|
    // With padding 3 and 500 content bytes, Encode writes 85 00 00 00 01 F4: the length byte
    // counts the padding plus two length bytes.
    size_t lengthPadding = 0;    // zero bytes put before a long-form length
    // An indefinite node is written as tag, 80, content, 00 00. This takes precedence over
    // lengthPadding, and it applies to primitive nodes as well.
    bool indefinite = false;     // indefinite length, end-of-contents bytes
    bool constructed() const { return (tag & 0x20) != 0; }
};

// This is a forward declaration, because ParseNode and ParseNodes call each other.
bool ParseNodes(const unsigned char *p, size_t len, std::vector<Node> *out);

// ParseNode reads one element with a one-byte tag and a definite length, stores it in |*node| and
// sets |*used| to its whole size. For 30 82 01 F4 …, count is 2, n is 500, at is 4 and used is
// 504.
bool ParseNode(const unsigned char *p, size_t len, Node *node, size_t *used) {
    if (len < 2) return false;
    size_t at = 2, n = p[1];
    if (n & 0x80) {
        size_t count = n & 0x7F;
        // A count of zero (the indefinite form) is refused, as is a count above four bytes or a
        // count that runs past the input. The parser handles definite lengths only, so the base
        // certificates must be plain definite encodings.
        if (count == 0 || count > 4 || len < 2 + count) return false;
        n = 0;
        for (size_t i = 0; i < count; ++i) n = (n << 8) | p[2 + i];
        at += count;
    }
    // at never exceeds len once the earlier checks have passed, so the subtraction cannot wrap.
    // The check refuses content that claims more bytes than remain.
    if (len - at < n) return false;
    node->tag = p[0];
    node->content.assign(p + at, p + at + n);
    // The content of a constructed node is parsed as a list of children. Any child that fails
    // makes the whole node fail.
    if (node->constructed() && !ParseNodes(p + at, n, &node->children)) return false;
    *used = at + n;
    return true;
}

// ParseNodes appends one node per element until exactly |len| bytes are used, and it does not
// clear |out| first. One bad element makes it return false, leaving the nodes parsed so far in
// |out|.
bool ParseNodes(const unsigned char *p, size_t len, std::vector<Node> *out) {
    size_t at = 0;
    while (at < len) {
        Node child;
        size_t used = 0;
        if (!ParseNode(p + at, len - at, &child, &used)) return false;
        out->push_back(std::move(child));
        at += used;
    }
    return true;
}

// Encode rebuilds bytes from the tree. Constructed nodes are rebuilt from their children, so
// editing a constructed node's content changes nothing, and editing a child changes every
// enclosing length.
Bytes Encode(const Node &node) {
    Bytes content;
    if (node.constructed()) {
        for (const Node &c : node.children) {
            Bytes e = Encode(c);
            content.insert(content.end(), e.begin(), e.end());
        }
    } else {
        content = node.content;
    }
    Bytes out = node.rawTag.empty() ? Bytes{node.tag} : node.rawTag;
    size_t n = content.size();
    if (node.indefinite) {
        out.push_back(0x80);
        out.insert(out.end(), content.begin(), content.end());
        out.insert(out.end(), {0x00, 0x00});
        return out;
    }
    // After the padding the length is always written as two bytes, so content of 65536 bytes or
    // more would lose its high bits. The variants here stay far below that.
    if (node.lengthPadding > 0) {
        out.push_back(static_cast<unsigned char>(0x80 + node.lengthPadding + 2));
        out.insert(out.end(), node.lengthPadding, 0);
        out.insert(out.end(), {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    } else if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Prim leaves children empty. A constructed tag such as 0x30 therefore encodes as an empty element
// (30 00), whatever content it was given.
Node Prim(uint8_t tag, Bytes content) {
    Node n;
    n.tag = tag;
    n.content = std::move(content);
    return n;
}

// Pieces sends |content| as a string of constructed tag |tag| in two
// OCTET STRING pieces (the second empty when there is one byte or none).
Node Pieces(uint8_t tag, const Bytes &content) {
    // The content is split at half its size, rounded down, so five bytes become pieces of two and
    // three. Both pieces always carry the OCTET STRING tag, whatever outer tag is given.
    size_t half = content.size() / 2;
    Node n;
    n.tag = tag;
    n.children = {Prim(0x04, Bytes(content.begin(), content.begin() + static_cast<long>(half))),
                  Prim(0x04, Bytes(content.begin() + static_cast<long>(half), content.end()))};
    return n;
}

// ---- the comparison ----

class CertRecordTest : public ::testing::Test {
  protected:
    // The suite setup runs once. Its order matters: the library is asked to decode before
    // EngineSessionOpen, which records the result it gives with no session, and only then is the
    // session opened. That first decode runs even when the module failed to load.
    static void SetUpTestSuite() {
        if (g_engine != nullptr) return;
        g_engine = new EngineDecoder;
        g_loadError = g_engine->Load();
        Bytes der = GetTestCa().Der("root");
        CertRecord record;
        g_resultWithoutEngine =
            qnt::CertRecordFromDer(der.data(), static_cast<uint16_t>(der.size()), &record).code();
        // The library's own engine session, as QNT_InitEnvironment opens it.
        if (g_loadError.empty() && !qnt::EngineSessionOpen().ok())
            g_loadError = "no library session";
    }
    // Every test in the fixture stops at once when the module, its context or the library session
    // failed to come up.
    void SetUp() override { ASSERT_TRUE(g_loadError.empty()) << "engine module: " << g_loadError; }

    // ExpectSameRecord decodes |der| both ways and compares result and
    // record. Returns the library's result.
    int ExpectSameRecord(const Bytes &der, const std::string &label) {
        auto engine = std::make_unique<CertRecord>();
        auto own = std::make_unique<CertRecord>();
        // The library's record starts filled with 0xEE, so any byte it forgets to write shows up
        // against the engine's record, which is zero wherever the decoder wrote nothing.
        std::memset(own.get(), 0xEE, sizeof *own);
        int engineRc = g_engine->Record(der, engine.get());
        int ownRc =
            qnt::CertRecordFromDer(der.data(), static_cast<uint16_t>(der.size()), own.get()).code();
        // The records are compared even when the result codes differ. On a refusal both must be
        // all zero.
        EXPECT_EQ(ownRc, engineRc) << label;
        const auto *a = reinterpret_cast<const unsigned char *>(engine.get());
        const auto *b = reinterpret_cast<const unsigned char *>(own.get());
        // Only the first differing offset is reported for each certificate, so one mismatch yields
        // a single message instead of one per byte.
        for (size_t i = 0; i < sizeof(CertRecord); ++i) {
            if (a[i] == b[i]) continue;
            ADD_FAILURE() << label << ": records differ first at offset " << i << " (engine "
                          << int(a[i]) << ", library " << int(b[i]) << ")";
            break;
        }
        return ownRc;
    }
};

// The engine is not called, but the results without it stay the engine
// decoder's: no engine loaded, or its context closed.
TEST_F(CertRecordTest, EngineStateGivesTheEngineResults) {
    // This is the result captured in SetUpTestSuite, before any library session existed.
    EXPECT_EQ(g_resultWithoutEngine, QNT_E_LIBRARY_LOAD);
    Bytes der = GetTestCa().Der("root");
    auto record = std::make_unique<CertRecord>();
    // Closing the session must make the library refuse a good certificate and overwrite the 0xEE
    // fill with zeros.
    ASSERT_TRUE(qnt::EngineSessionClose().ok());
    std::memset(record.get(), 0xEE, sizeof *record);
    EXPECT_EQ(
        qnt::CertRecordFromDer(der.data(), static_cast<uint16_t>(der.size()), record.get()).code(),
        QNT_E_FORMAT);
    const CertRecord zero{};
    EXPECT_EQ(std::memcmp(record.get(), &zero, sizeof zero), 0);
    // The session is reopened so that later tests find it open, and the same certificate must then
    // decode as the engine decodes it.
    ASSERT_TRUE(qnt::EngineSessionOpen().ok());
    EXPECT_EQ(ExpectSameRecord(der, "root"), 0);
}

TEST_F(CertRecordTest, SystemBundleRecordsMatchTheEngine) {
    std::vector<Bytes> certs = RawPemBlocks(kBundle);
    // More than 50 certificate blocks are required, so a missing or nearly empty bundle fails here
    // rather than passing with few comparisons.
    ASSERT_GT(certs.size(), 50u) << "no usable " << kBundle;
    size_t accepted = 0;
    for (size_t i = 0; i < certs.size(); ++i)
        accepted += ExpectSameRecord(certs[i], "bundle #" + std::to_string(i)) == 0;
    EXPECT_EQ(accepted, certs.size());
}

TEST_F(CertRecordTest, TestAuthorityRecordsMatchTheEngine) {
    // A test authority that failed to build stops the test before any names are looked up.
    ASSERT_TRUE(GetTestCa().ok());
    for (const char *name : kTestCaCerts)
        EXPECT_EQ(ExpectSameRecord(GetTestCa().Der(name), name), 0) << name;
}

// Certificates with the keys, names and extensions the bundle and the test
// authority lack, made by the openssl command line.
TEST_F(CertRecordTest, UnusualCertificatesMatchTheEngine) {
    struct Case {
        const char *label;
        const char *key;    // -newkey argument and options
        const char *extra;  // further req options
    };
    // Each case makes a self-signed certificate with openssl req -x509. The key text follows
    // -newkey, and the extra text adds subject, extensions, lifetime or serial options.
    const Case kCases[] = {
        {"ed25519", "ed25519", "-subj /CN=ed"},
        {"ed448", "ed448", "-subj /CN=ed448"},
        {"rsa-pss", "rsa-pss -pkeyopt rsa_keygen_bits:1024", "-subj /CN=pss"},
        {"p521", "ec -pkeyopt ec_paramgen_curve:P-521", "-subj /CN=p521"},
        {"secp256k1", "ec -pkeyopt ec_paramgen_curve:secp256k1", "-subj /CN=k1"},
        {"brainpool", "ec -pkeyopt ec_paramgen_curve:brainpoolP256r1", "-subj /CN=bp"},
        {"explicit curve", "ec -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:explicit",
         "-subj /CN=explicit"},
        {"rsa 1023 bits", "rsa:1023", "-subj /CN=odd"},
        {"utf8 names", "ec -pkeyopt ec_paramgen_curve:P-256",
         "-utf8 -subj '/C=DE/O=Gr\xC3\xB6\xC3\x9F\x65 & S\xC3\xB6hne, \"AG\"/OU=a+b;c<d>e\\\\f/"
         "CN=J\xC3\xBCrgen M\xC3\xBCller #1 /emailAddress=j@example.org'"},
        {"every attribute", "ec -pkeyopt ec_paramgen_curve:P-256",
         "-subj '/C=CN/ST=State/L=City/street=Main St 1/title=Dr/serialNumber=42/DC=example/"
         "DC=org/UID=u1/GN=Given/SN=Sur/O=Org/OU=Unit/CN=cn+UID=multi/emailAddress=e@x.org'"},
        {"long names", "ec -pkeyopt ec_paramgen_curve:P-256",
         "-utf8 -subj '/O=\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87"
         "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD/"
         "OU=0123456789012345678901234567890123456789012345678901234567890123/"
         "OU=0123456789012345678901234567890123456789012345678901234567890123/"
         "OU=0123456789012345678901234567890123456789012345678901234567890123/"
         "OU=0123456789012345678901234567890123456789012345678901234567890123/CN=long'"},
        {"alternative names", "ec -pkeyopt ec_paramgen_curve:P-256",
         "-subj /CN=alt -addext 'subjectAltName=DNS:a.example,IP:10.0.0.1,IP:::1,"
         "email:first@example.org,URI:http://u.example/x,RID:1.2.3.4,"
         "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:upn@example.org'"},
        {"authority extensions", "ec -pkeyopt ec_paramgen_curve:P-256",
         "-subj /CN=ext -addext 'basicConstraints=critical,CA:TRUE,pathlen:3' "
         "-addext 'keyUsage=critical,digitalSignature,keyCertSign,cRLSign,decipherOnly' "
         "-addext 'extendedKeyUsage=serverAuth,clientAuth,1.2.3.4.5' "
         "-addext 'certificatePolicies=1.2.3.4,2.5.29.32.0' "
         "-addext 'crlDistributionPoints=URI:http://crl.example/a.crl' "
         "-addext "
         "'authorityInfoAccess=OCSP;URI:http://ocsp.example,caIssuers;URI:http://ca.example/c' "
         "-addext 'nsComment=a comment' "
         "-addext '2.16.840.1.113732.3=ASN1:UTF8String:private three' "
         "-addext '2.16.840.1.113732.4=DER:01FF0203' "
         "-addext '2.16.840.1.113708.2=ASN1:OCTETSTRING:fallback' "
         "-addext '1.2.156.1.8888=DER:3000'"},
        {"basic constraints false", "ec -pkeyopt ec_paramgen_curve:P-256",
         "-subj /CN=leaf -addext basicConstraints=CA:FALSE"},
        {"generalized time", "ec -pkeyopt ec_paramgen_curve:P-256", "-subj /CN=far -days 20000"},
        {"long serial", "ec -pkeyopt ec_paramgen_curve:P-256",
         "-subj /CN=serial -set_serial 0x00FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99"},
    };
    // One scratch directory serves all cases. Each case overwrites k.pem and c.der.
    ScratchDir dir;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        std::string out = dir.path() + "/c.der";
        // The key and extra options go into the command unquoted, so their single quotes are
        // parsed by the shell. Standard error is merged into the output, so a failure message
        // shows what openssl printed.
        std::string cmd = "openssl req -x509 -new -nodes -keyout " + dir.path() +
                          "/k.pem -newkey " + c.key + " " + c.extra + " -outform DER -out " +
                          ShellQuote(out) + " 2>&1";
        int status = 0;
        std::string log = RunCommand(cmd, &status);
        // A failed openssl run stops the whole test, because the certificates after it would be
        // read from a stale c.der.
        ASSERT_EQ(status, 0) << log;
        EXPECT_EQ(ExpectSameRecord(dir.Read("c.der"), c.label), 0);
    }
}

// Hand-made variants of a test certificate: malformed ones both refuse
// with the same code, unusual but readable ones both read the same.
TEST_F(CertRecordTest, VariantsGetTheEngineResult) {
    // This must be a plain definite-length encoding with one top element, or ParseNodes refuses it
    // and the assertions below stop the test.
    Bytes base = GetTestCa().Der("user-sign");
    std::vector<Node> top;
    ASSERT_TRUE(ParseNodes(base.data(), base.size(), &top));
    ASSERT_EQ(top.size(), 1u);
    // Paths into the tree: cert = top[0]; tbs = cert.children[0].
    using Edit = std::function<void(Node & cert)>;
    // The indices follow the X.509 signed-part order for a certificate with an explicit version:
    // [0] version wrapper, [1] serial, [2] signature algorithm, [3] issuer, [4] validity, [5]
    // subject, [6] key info, and the last element holds the extensions wrapper.
    auto tbs = [](Node &cert) -> std::vector<Node> & { return cert.children[0].children; };
    struct Case {
        const char *label;
        Edit edit;
        // result is the code both decoders must give. ExpectSameRecord separately checks that they
        // agree byte for byte.
        int result;
    };
    const Case kCases[] = {
        {"unchanged", [](Node &) {}, 0},
        {"outer tag SET", [](Node &c) { c.tag = 0x31; }, QNT_E_FORMAT},
        {"signed part tag SET", [](Node &c) { c.children[0].tag = 0x31; }, QNT_E_FORMAT},
        {"no signature", [](Node &c) { c.children.pop_back(); }, QNT_E_FORMAT},
        {"extra element at the end", [](Node &c) { c.children.push_back(Prim(0x05, {})); },
         QNT_E_FORMAT},
        {"signature as OCTET STRING", [](Node &c) { c.children[2].tag = 0x04; }, QNT_E_FORMAT},
        {"signature unused bits 8", [](Node &c) { c.children[2].content[0] = 8; }, QNT_E_FORMAT},
        {"signature unused bits 3", [](Node &c) { c.children[2].content[0] = 3; }, 0},
        {"version 3", [&](Node &c) { tbs(c)[0].children[0].content = {3}; }, QNT_E_FORMAT},
        {"version -1", [&](Node &c) { tbs(c)[0].children[0].content = {0xFF}; }, QNT_E_FORMAT},
        {"version 0 written out", [&](Node &c) { tbs(c)[0].children[0].content = {0}; }, 0},
        {"version 1", [&](Node &c) { tbs(c)[0].children[0].content = {1}; }, 0},
        {"version padded",
         [&](Node &c) {
             // The version INTEGER 00 02 has a needless leading zero, which DER forbids, and both
             // must refuse it.
             tbs(c)[0].children[0].content = {0, 2};
         },
         QNT_E_FORMAT},
        {"version left out", [&](Node &c) { tbs(c).erase(tbs(c).begin()); }, 0},
        {"version as [1]", [&](Node &c) { tbs(c)[0].tag = 0xA1; }, QNT_E_FORMAT},
        {"serial empty", [&](Node &c) { tbs(c)[1].content.clear(); }, QNT_E_FORMAT},
        {"serial padded",
         [&](Node &c) {
             // 00 01 is a padded positive serial, and FF 80 in the next case is a padded negative
             // one. Both break the minimal INTEGER rule, while FF 00 (-256) and 80 01 below are
             // minimal.
             tbs(c)[1].content = {0x00, 0x01};
         },
         QNT_E_FORMAT},
        {"serial FF padded",
         [&](Node &c) {
             tbs(c)[1].content = {0xFF, 0x80};
         },
         QNT_E_FORMAT},
        {"serial -256",
         [&](Node &c) {
             tbs(c)[1].content = {0xFF, 0x00};
         },
         0},
        {"serial negative",
         [&](Node &c) {
             tbs(c)[1].content = {0x80, 0x01};
         },
         0},
        {"serial zero", [&](Node &c) { tbs(c)[1].content = {0x00}; }, 0},
        {"serial 128 bytes", [&](Node &c) { tbs(c)[1].content.assign(128, 0x11); }, 0},
        {"serial 129 bytes", [&](Node &c) { tbs(c)[1].content.assign(129, 0x11); }, QNT_E_FORMAT},
        {"serial as OCTET STRING", [&](Node &c) { tbs(c)[1].tag = 0x04; }, QNT_E_FORMAT},
        {"algorithm OID padded",
         [&](Node &c) {
             // The inserted 0x80 starts the second subidentifier of the OID with an empty base-128
             // digit, which makes the encoding longer than needed.
             tbs(c)[2].children[0].content.insert(tbs(c)[2].children[0].content.begin() + 1, 0x80);
         },
         QNT_E_FORMAT},
        {"algorithm OID unfinished", [&](Node &c) { tbs(c)[2].children[0].content.back() |= 0x80; },
         QNT_E_FORMAT},
        {"algorithm NULL with content", [&](Node &c) { tbs(c)[2].children[1].content = {0}; },
         QNT_E_FORMAT},
        {"algorithm without parameters", [&](Node &c) { tbs(c)[2].children.pop_back(); }, 0},
        {"outer algorithm unknown",
         [](Node &c) {
             // Only the outer signature algorithm is replaced, so it no longer equals the one in
             // the signed part. The expected result is still 0.
             c.children[1].children[0].content = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37};
         },
         0},
        {"issuer tag SET", [&](Node &c) { tbs(c)[3].tag = 0x31; }, QNT_E_FORMAT},
        {"issuer without constructed bit", [&](Node &c) { tbs(c)[3].tag = 0x10; }, 0},
        {"issuer empty", [&](Node &c) { tbs(c)[3].children.clear(); }, 0},
        {"issuer value BOOLEAN",
         [&](Node &c) { tbs(c)[3].children[0].children[0].children[1] = Prim(0x01, {0xFF}); },
         QNT_E_FORMAT},
        {"issuer value odd BMPString",
         [&](Node &c) {
             // A BMPString uses two bytes per character, so three bytes leave half a character.
             // The four-byte value in the next case is whole.
             tbs(c)[3].children[0].children[0].children[1] = Prim(0x1E, {0, 'a', 0});
         },
         QNT_E_FORMAT},
        {"issuer value BMPString",
         [&](Node &c) {
             tbs(c)[3].children[0].children[0].children[1] = Prim(0x1E, {0, 'a', 0x4E, 0x2D});
         },
         0},
        {"issuer bad UTF8String",
         [&](Node &c) {
             // C3 starts a two-byte UTF-8 sequence, but 28 is not a continuation byte.
             tbs(c)[3].children[0].children[0].children[1] = Prim(0x0C, {0xC3, 0x28});
         },
         QNT_E_FORMAT},
        {"notBefore month 13",
         [&](Node &c) {
             // This is a UTCTime whose month field is 13.
             tbs(c)[4].children[0] =
                 Prim(0x17, Bytes{'2', '5', '1', '3', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'});
         },
         QNT_E_FORMAT},
        {"notBefore without seconds",
         [&](Node &c) {
             // This UTCTime has no seconds: YYMMDDhhmmZ in 11 characters.
             tbs(c)[4].children[0] =
                 Prim(0x17, Bytes{'2', '5', '0', '1', '0', '1', '0', '0', '0', '0', 'Z'});
         },
         0},
        {"notBefore with offset",
         [&](Node &c) {
             // The time carries a +0130 offset instead of Z.
             tbs(c)[4].children[0] = Prim(0x17, Bytes{'2', '5', '0', '1', '0', '1', '0', '0', '0',
                                                      '0', '0', '0', '+', '0', '1', '3', '0'});
         },
         0},
        {"notAfter fractional",
         [&](Node &c) {
             // The tag switches to GeneralizedTime, with a fraction of a second before the Z.
             tbs(c)[4].children[1] = Prim(0x18, Bytes{'2', '0', '5', '0', '0', '1', '0', '1', '0',
                                                      '0', '0', '0', '0', '0', '.', '5', 'Z'});
         },
         0},
        {"notAfter before notBefore",
         [&](Node &c) { std::swap(tbs(c)[4].children[0], tbs(c)[4].children[1]); }, 0},
        {"time as IA5String", [&](Node &c) { tbs(c)[4].children[0].tag = 0x16; }, QNT_E_FORMAT},
        {"key BIT STRING unused bits 9", [&](Node &c) { tbs(c)[6].children[1].content[0] = 9; },
         QNT_E_FORMAT},
        {"key not a key",
         [&](Node &c) {
             // The key bits become an unused-bits byte of 0 and an empty SEQUENCE. The certificate
             // is still read, so a key that cannot be decoded is not a refusal.
             tbs(c)[6].children[1].content = {0, 0x30, 0x00};
         },
         0},
        {"key modulus zero",
         [&](Node &c) {
             // The key is a SEQUENCE of the INTEGERs 0 and 3. In the next case the first INTEGER
             // is padded as 00 01, and the key is still read, so DER rules are not applied inside
             // the key bits.
             tbs(c)[6].children[1].content = {0, 0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x03};
         },
         0},
        {"key modulus padded",
         [&](Node &c) {
             tbs(c)[6].children[1].content = {0,    0x30, 0x07, 0x02, 0x02,
                                              0x00, 0x01, 0x02, 0x01, 0x03};
         },
         0},
        {"key with bytes after it", [&](Node &c) { tbs(c)[6].children[1].content.push_back(0); },
         0},
        {"key algorithm unknown",
         [&](Node &c) {
             tbs(c)[6].children[0].children[0].content = {0x2B, 0x06, 0x01, 0x04, 0x01};
         },
         0},
        {"issuer unique id",
         [&](Node &c) {
             // Index 7 is right after the key info. The element is an implicit [1] with an
             // unused-bits byte of 0 and one data byte.
             tbs(c).insert(tbs(c).begin() + 7, Prim(0x81, {0, 0xAA}));
         },
         0},
        {"unique id bad unused bits",
         [&](Node &c) {
             // This is [2] with an unused-bits count of 8. A count above 7 cannot describe one
             // final byte.
             tbs(c).insert(tbs(c).begin() + 7, Prim(0x82, {8, 0xAA}));
         },
         QNT_E_FORMAT},
        {"extensions empty", [&](Node &c) { tbs(c).back().children[0].children.clear(); }, 0},
        {"extensions left out", [&](Node &c) { tbs(c).pop_back(); }, 0},
        {"extension critical FALSE written out",
         [&](Node &c) {
             // Inserting at position 1 puts a BOOLEAN between the extension's OID and its value,
             // where the critical flag goes.
             Node &ext = tbs(c).back().children[0].children[0];
             ext.children.insert(ext.children.begin() + 1, Prim(0x01, {0x00}));
         },
         0},
        {"extension critical odd value",
         [&](Node &c) {
             Node &ext = tbs(c).back().children[0].children[0];
             // 42 is nonzero but not the DER form of TRUE, and the certificate is still read. The
             // two-byte BOOLEAN in the next case is refused.
             ext.children.insert(ext.children.begin() + 1, Prim(0x01, {0x42}));
         },
         0},
        {"extension critical two bytes",
         [&](Node &c) {
             Node &ext = tbs(c).back().children[0].children[0];
             ext.children.insert(ext.children.begin() + 1, Prim(0x01, {0xFF, 0xFF}));
         },
         QNT_E_FORMAT},
        {"every extension twice",
         [&](Node &c) {
             // The list is copied first, because inserting a range of a vector into that same
             // vector is not allowed: growth would invalidate the source iterators.
             std::vector<Node> &list = tbs(c).back().children[0].children;
             std::vector<Node> copy = list;
             list.insert(list.end(), copy.begin(), copy.end());
         },
         0},
        {"extension values garbled",
         [&](Node &c) {
             // Each value becomes 30 03 01, a SEQUENCE header that claims three bytes but holds
             // one. The certificate is still read.
             for (Node &ext : tbs(c).back().children[0].children)
                 ext.children.back().content = {0x30, 0x03, 0x01};
         },
         0},
        {"extension values with bytes after them",
         [&](Node &c) {
             for (Node &ext : tbs(c).back().children[0].children)
                 ext.children.back().content.push_back(0);
         },
         0},
        {"extension value BIT STRING",
         [&](Node &c) { tbs(c).back().children[0].children[0].children.back().tag = 0x03; },
         QNT_E_FORMAT},
        {"field after the extensions", [&](Node &c) { tbs(c).push_back(Prim(0x05, {})); },
         QNT_E_FORMAT},
        // Departures from DER the engine tolerates, and their limits.
        {"extension list without constructed bit",
         [&](Node &c) { tbs(c).back().children[0].tag = 0x10; }, 0},
        {"extension value in pieces",
         [&](Node &c) {
             // Each value becomes a constructed OCTET STRING holding two primitive pieces.
             for (Node &ext : tbs(c).back().children[0].children)
                 ext.children.back() = Pieces(0x24, ext.children.back().content);
         },
         0},
        {"extension value in nested pieces",
         [&](Node &c) {
             // The first value becomes two levels of constructed OCTET STRING, with an empty
             // SEQUENCE (30 00) as a second child beside the inner pieces.
             Node &value = tbs(c).back().children[0].children[0].children.back();
             Node inner = Pieces(0x24, value.content);
             value = Node();
             value.tag = 0x24;
             value.children = {inner, Prim(0x30, {})};
         },
         0},
        {"extension value pieces too deep",
         [&](Node &c) {
             // Six wrappers around Pieces give seven levels of constructed OCTET STRING above the
             // primitive pieces. These are refused, while the two levels in the nested case are
             // read.
             Node &value = tbs(c).back().children[0].children[0].children.back();
             Node piece = Pieces(0x24, value.content);
             for (int i = 0; i < 6; ++i) {
                 Node outer;
                 outer.tag = 0x24;
                 outer.children = {piece};
                 piece = outer;
             }
             value = piece;
         },
         QNT_E_FORMAT},
        {"extension value with end-of-contents piece",
         [&](Node &c) {
             // An end-of-contents element (00 00) is added inside a definite-length constructed
             // string.
             Node &value = tbs(c).back().children[0].children[0].children.back();
             value = Pieces(0x24, value.content);
             value.children.push_back(Prim(0x00, {}));
         },
         QNT_E_FORMAT},
        {"key in pieces",
         [&](Node &c) { tbs(c)[6].children[1] = Pieces(0x23, tbs(c)[6].children[1].content); }, 0},
        {"signature in pieces",
         [](Node &c) { c.children[2] = Pieces(0x23, c.children[2].content); }, 0},
        {"time in pieces",
         [&](Node &c) { tbs(c)[4].children[0] = Pieces(0x37, tbs(c)[4].children[0].content); }, 0},
        {"serial in pieces", [&](Node &c) { tbs(c)[1] = Pieces(0x22, tbs(c)[1].content); },
         QNT_E_FORMAT},
        {"validity without constructed bit", [&](Node &c) { tbs(c)[4].tag = 0x10; }, QNT_E_FORMAT},
        {"parameters NULL in pieces", [&](Node &c) { tbs(c)[2].children[1] = Pieces(0x25, {}); },
         QNT_E_FORMAT},
        {"parameters context tagged",
         [&](Node &c) {
             // The parameters become a context-specific primitive [0] with two bytes of content.
             // This is accepted.
             tbs(c)[2].children[1] = Prim(0x80, {1, 2});
         },
         0},
        {"parameters primitive SEQUENCE", [&](Node &c) { tbs(c)[2].children[1] = Prim(0x10, {}); },
         QNT_E_FORMAT},
        {"parameters odd BMPString in pieces",
         [&](Node &c) {
             // The constructed BMPString holds pieces of one and two bytes. Together they make
             // three bytes, half a character short.
             tbs(c)[2].children[1] = Pieces(0x3E, {0, 'a', 0});
         },
         QNT_E_FORMAT},
        {"parameters BIT STRING bad unused bits",
         [&](Node &c) { tbs(c)[2].children[1] = Prim(0x03, {9}); }, QNT_E_FORMAT},
        {"parameters INTEGER padded",
         [&](Node &c) {
             tbs(c)[2].children[1] = Prim(0x02, {0, 1});
         },
         QNT_E_FORMAT},
        {"parameters OID",
         [&](Node &c) {
             tbs(c)[2].children[1] = Prim(0x06, {0x2A, 0x03});
         },
         0},
        {"extension value tag in multi-byte form",
         [&](Node &c) {
             // The tag number 4 is written in the multi-byte form 1F 04 instead of the single byte
             // 04. The value is accepted.
             tbs(c).back().children[0].children[0].children.back().rawTag = {0x1F, 0x04};
         },
         0},
        {"parameters tag number 31 and above",
         [&](Node &c) {
             // 1F means the number follows in base 128: 81 gives 1 with more to come, and 00 gives
             // 0, so the number is 1×128+0 = 128. The node's tag 0x1F is primitive, so content {1}
             // is written.
             Node p = Prim(0x1F, {1});
             p.rawTag = {0x1F, 0x81, 0x00};
             tbs(c)[2].children[1] = p;
         },
         0},
        {"serial tag in multi-byte form",
         [&](Node &c) {
             // The same form gives 2×128+0 = 256 for the serial's tag, which is then no INTEGER,
             // and it is refused.
             tbs(c)[1].rawTag = {0x1F, 0x82, 0x00};
         },
         QNT_E_FORMAT},
        {"indefinite lengths",
         [&](Node &c) {
             // The indefinite form is used for the whole certificate, the signed part, the issuer,
             // the extensions wrapper and the first extension, each closed by 00 00.
             c.indefinite = true;
             c.children[0].indefinite = true;
             tbs(c)[3].indefinite = true;
             tbs(c).back().indefinite = true;
             tbs(c).back().children[0].children[0].indefinite = true;
         },
         0},
        {"extension value in pieces of indefinite length",
         [&](Node &c) {
             // The constructed value string, not its pieces, uses the indefinite form.
             Node &value = tbs(c).back().children[0].children[0].children.back();
             value = Pieces(0x24, value.content);
             value.indefinite = true;
         },
         0},
        {"indefinite length of a primitive", [&](Node &c) { tbs(c)[1].indefinite = true; },
         QNT_E_FORMAT},
        {"indefinite lengths nested in parameters",
         [&](Node &c) {
             // The parameters become 41 nested indefinite SEQUENCEs: one start value and 40
             // wrappers. Unlike the deep OCTET STRING pieces, this depth is read.
             Node &value = tbs(c)[2].children[1];
             value = Node();
             value.tag = 0x30;
             value.indefinite = true;
             for (int i = 0; i < 40; ++i) {
                 Node outer;
                 outer.tag = 0x30;
                 outer.indefinite = true;
                 outer.children = {value};
                 value = outer;
             }
         },
         0},
        {"lengths with leading zero bytes",
         [&](Node &c) {
             // The certificate length becomes 85 00 00 00 hh ll and the issuer length 83 00 hh ll,
             // with the same values and needless leading zeros.
             c.lengthPadding = 3;
             tbs(c)[3].lengthPadding = 1;
         },
         0},
    };
    // Each case edits a fresh copy of the parsed certificate, so edits never build on each other.
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        Node cert = top[0];
        c.edit(cert);
        EXPECT_EQ(ExpectSameRecord(Encode(cert), c.label), c.result);
    }
}

// Elliptic curve keys that are not plain points on their named curve: the
// key size is what OpenSSL reports once it has decoded (or refused) them.
TEST_F(CertRecordTest, CurveKeyVariantsGetTheEngineResult) {
    Bytes base = GetTestCa().Der("ec-user");
    std::vector<Node> top;
    ASSERT_TRUE(ParseNodes(base.data(), base.size(), &top));
    // The key info is element 6 of the signed part. Its child [0] is the algorithm with the curve
    // as child [1], and its child [1] is the BIT STRING holding the point.
    auto key = [](Node &cert) -> Node & { return cert.children[0].children[6]; };
    Bytes point = key(top[0]).children[1].content;  // 00 04 x y
    // 66 bytes is 1 unused-bits byte, 1 form byte (04) and 32 bytes each for x and y.
    ASSERT_EQ(point.size(), 66u);
    // The compressed form is 02 for an even y or 03 for an odd y, read from y's last byte, then
    // the 32 bytes of x. With the unused-bits byte this makes 34 bytes.
    Bytes compressed = {0x00, static_cast<unsigned char>(0x02 | (point.back() & 1))};
    compressed.insert(compressed.end(), point.begin() + 2, point.begin() + 34);
    Bytes offCurve = point;
    // Flipping the last bit of y leaves x unchanged with a different y, so the point is expected
    // off the curve, and the key size is 0.
    offCurve.back() ^= 0x01;
    const Bytes kSecp256k1 = {0x2B, 0x81, 0x04, 0x00, 0x0A};
    const Bytes kUnknownCurve = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x01};
    struct Case {
        const char *label;
        std::function<void(Node &)> edit;
        // keyBits is the key size the library's record must hold after decoding. It is checked on
        // top of the byte comparison.
        uint32_t keyBits;
    };
    const Case kCases[] = {
        {"compressed point", [&](Node &k) { k.children[1].content = compressed; }, 256},
        {"point off the curve", [&](Node &k) { k.children[1].content = offCurve; }, 0},
        {"point at infinity",
         [&](Node &k) {
             // The point becomes one 00 octet after the unused-bits byte.
             k.children[1].content = {0x00, 0x00};
         },
         256},
        {"point cut short", [&](Node &k) { k.children[1].content.resize(40); }, 0},
        // One unused bit: readers clear the point's last bit, which leaves
        // it on the curve only when that bit was already clear.
        {"point with unused bits", [&](Node &k) { k.children[1].content[0] = 1; },
         (point.back() & 1) != 0 ? 0u : 256u},
        {"point on another curve", [&](Node &k) { k.children[0].children[1].content = kSecp256k1; },
         0},
        {"unknown curve", [&](Node &k) { k.children[0].children[1].content = kUnknownCurve; }, 0},
        {"no curve", [&](Node &k) { k.children[0].children.pop_back(); }, 0},
        {"NULL curve", [&](Node &k) { k.children[0].children[1] = Prim(0x05, {}); }, 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        Node cert = top[0];
        c.edit(key(cert));
        Bytes der = Encode(cert);
        // Every case is read by both decoders, including keys that fail. A bad key only changes
        // the key size, never the result.
        EXPECT_EQ(ExpectSameRecord(der, c.label), 0);
        auto record = std::make_unique<CertRecord>();
        ASSERT_TRUE(
            qnt::CertRecordFromDer(der.data(), static_cast<uint16_t>(der.size()), record.get())
                .ok());
        uint32_t bits = 0;
        // The field is packed, so it is copied into an aligned local before it is compared.
        std::memcpy(&bits, &record->keyBits, sizeof bits);
        EXPECT_EQ(bits, c.keyBits);
    }
}

// Names: every ASCII character at the start, inside and at the end of a
// value of each plain string type, and the names printed the other way
// (other string types, bytes above 0x7F, several attributes in one set,
// unknown attribute types).
TEST_F(CertRecordTest, NameTextsMatchTheEngine) {
    Bytes base = GetTestCa().Der("ec-user");
    std::vector<Node> top;
    ASSERT_TRUE(ParseNodes(base.data(), base.size(), &top));
    const Bytes kCn = {0x55, 0x04, 0x03}, kO = {0x55, 0x04, 0x0A};
    const Bytes kUnknown = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x3C, 0x02, 0x01, 0x01};
    // attribute builds a SEQUENCE of the type OID and one value with the given string tag.
    auto attribute = [](const Bytes &type, uint8_t tag, const Bytes &value) {
        Node pair;
        pair.tag = 0x30;
        pair.children = {Prim(0x06, type), Prim(tag, value)};
        return pair;
    };
    // rdn wraps attribute pairs in a SET, one relative name.
    auto rdn = [](std::vector<Node> pairs) {
        Node set;
        set.tag = 0x31;
        set.children = std::move(pairs);
        return set;
    };
    // WithNames puts |rdns| as issuer and subject of the base certificate.
    auto withNames = [&](const std::vector<Node> &rdns) {
        Node cert = top[0];
        std::vector<Node> &tbs = cert.children[0].children;
        // Index 3 is the issuer and index 5 the subject, so both printed name sets get the same
        // names.
        for (size_t at : {size_t{3}, size_t{5}}) tbs[at].children = rdns;
        return Encode(cert);
    };
    size_t checked = 0;
    // Each of the 128 characters is tried in five positions under three tags: UTF8String,
    // PrintableString and IA5String. Only agreement is checked, so a character one string type
    // forbids must be refused by both decoders alike.
    for (int c = 0; c < 128; ++c) {
        unsigned char ch = static_cast<unsigned char>(c);
        const Bytes kValues[] = {{ch}, {'a', ch}, {ch, 'a'}, {'a', ch, 'a'}, {ch, ch}};
        for (uint8_t tag : {0x0C, 0x13, 0x16}) {
            for (const Bytes &value : kValues) {
                std::string label =
                    "character " + std::to_string(c) + " tag " + std::to_string(tag);
                ExpectSameRecord(withNames({rdn({attribute(kCn, tag, value)})}), label);
                ++checked;
            }
        }
    }
    // 128 characters × 3 tags × 5 forms gives 1920 names.
    EXPECT_EQ(checked, 128u * 15u);
    const Bytes kAscii = {'A', 'b', ' ', '1'};
    struct Case {
        const char *label;
        std::vector<Node> rdns;
    };
    const Case kCases[] = {
        {"empty value", {rdn({attribute(kCn, 0x0C, {})})}},
        {"no attributes", {}},
        {"two common names",
         {rdn({attribute(kCn, 0x0C, {'x'})}), rdn({attribute(kCn, 0x0C, {'y'})})}},
        {"several in one set", {rdn({attribute(kCn, 0x0C, {'x'}), attribute(kO, 0x13, {'y'})})}},
        {"empty set", {rdn({}), rdn({attribute(kCn, 0x0C, {'x'})})}},
        {"unknown type", {rdn({attribute(kUnknown, 0x0C, kAscii)})}},
        {"T61String", {rdn({attribute(kCn, 0x14, {'T', 0xE9})})}},
        {"NumericString", {rdn({attribute(kCn, 0x12, {'1', '2'})})}},
        {"VisibleString", {rdn({attribute(kCn, 0x1A, kAscii)})}},
        {"UniversalString", {rdn({attribute(kCn, 0x1C, {0, 0, 0, 'U', 0, 0, 0x4E, 0x2D})})}},
        {"BMPString", {rdn({attribute(kCn, 0x1E, {0, 'B', 0x4E, 0x2D})})}},
        {"UTF-8 above ASCII", {rdn({attribute(kCn, 0x0C, {'J', 0xC3, 0xBC, 'r', 'g', 'e', 'n'})})}},
        {"PrintableString above ASCII", {rdn({attribute(kCn, 0x13, {'J', 0xFC})})}},
        {"IA5String above ASCII", {rdn({attribute(kCn, 0x16, {'J', 0xFC})})}},
        {"OCTET STRING value", {rdn({attribute(kCn, 0x04, kAscii)})}},
        {"type OID padded", {rdn({attribute({0x55, 0x80, 0x04, 0x03}, 0x0C, kAscii)})}},
        {"mixed",
         {rdn({attribute(kO, 0x13, kAscii)}), rdn({attribute(kCn, 0x1E, {0, 'B'})}),
          rdn({attribute(kCn, 0x0C, {'#', ' ', 'x', ' '})})}},
    };
    // As in the loop above, only agreement is checked here, not whether the name was accepted.
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        ExpectSameRecord(withNames(c.rdns), c.label);
    }
}

// Raw byte-level damage: every truncation, bytes after the end, a long
// form length that is longer than needed, the indefinite form.
TEST_F(CertRecordTest, DamagedBytesGetTheEngineResult) {
    // The base must exceed 300 bytes so that its outer length uses the 82 hh ll form, which the
    // padded case below rewrites.
    Bytes base = GetTestCa().Der("ec-user");
    ASSERT_GT(base.size(), 300u);
    struct Case {
        const char *label;
        Bytes der;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {0x30}},
        {"bytes after the end", base},
        {"indefinite length", base},
    };
    cases[2].der.push_back(0);
    // Only the length byte changes to 80, so the two old length bytes become the start of the
    // content and no end-of-contents follows.
    cases[3].der[1] = 0x80;
    // The outer length (82 xx xx) as 83 00 xx xx.
    Bytes padded = base;
    // 82 hh ll becomes 83 00 hh ll: one more length byte with the same value.
    ASSERT_EQ(padded[1], 0x82);
    padded[1] = 0x83;
    padded.insert(padded.begin() + 2, 0x00);
    cases.push_back({"long form longer than needed", padded});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The results of these cases are not fixed here. Only agreement between the two decoders
        // is required.
        ExpectSameRecord(c.der, c.label);
    }
    // Every proper prefix, from empty to one byte short, must be refused with QNT_E_FORMAT by
    // both.
    for (size_t n = 0; n < base.size(); ++n)
        EXPECT_EQ(ExpectSameRecord(Bytes(base.begin(), base.begin() + n),
                                   "first " + std::to_string(n) + " bytes"),
                  QNT_E_FORMAT);
}

// Every single-byte change of two small certificates: whatever the change
// does, the library reads it as the engine does.
TEST_F(CertRecordTest, EverySingleByteChangeGetsTheEngineResult) {
    for (const char *name : {"ec-user", "serial-zero"}) {
        Bytes base = GetTestCa().Der(name);
        for (size_t i = 0; i < base.size(); ++i) {
            // Each byte is XORed with 01, 80 and FF, giving three certificates per byte. Only
            // agreement is required.
            for (unsigned char flip : {0x01, 0x80, 0xFF}) {
                Bytes der = base;
                der[i] ^= flip;
                ExpectSameRecord(der, std::string(name) + " byte " + std::to_string(i) + " ^ " +
                                          std::to_string(flip));
            }
        }
    }
}

// Random edits (one to three bytes changed, inserted or removed) of every
// bundle and test authority certificate, from a fixed seed: the edits
// that made the walk differ from the engine were strings sent in pieces,
// lists without their constructed bit and multi-byte tags.
TEST_F(CertRecordTest, RandomEditsGetTheEngineResult) {
    // The corpus is every bundle root followed by every test authority certificate.
    std::vector<Bytes> certs = RawPemBlocks(kBundle);
    for (const char *name : kTestCaCerts) certs.push_back(GetTestCa().Der(name));
    ASSERT_FALSE(certs.empty());
    // The fixed seed makes every run draw the same edits, so a failing iteration number can be
    // repeated.
    uint32_t seed = 12345;
    auto next = [&seed] {
        // This is a linear congruential step. Dropping the low eight bits, which cycle quickly,
        // leaves the top 24 bits as the draw.
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    size_t accepted = 0;
    // The loop stops after the first failure, so one mismatch does not produce thousands of
    // messages.
    for (int iteration = 0; iteration < 20000 && !HasFailure(); ++iteration) {
        Bytes der = certs[next() % certs.size()];
        // There are one to three edits per certificate. Removals can empty it, and then the edits
        // stop, because no position can be drawn from zero bytes.
        for (uint32_t edits = 1 + next() % 3; edits > 0 && !der.empty(); --edits) {
            // at lies in [0, size), so an insert always lands before an existing byte and never at
            // the end.
            auto at = static_cast<long>(next() % der.size());
            // The four kinds of edit are a random byte written, one bit flipped, a random byte
            // inserted, or one byte removed.
            switch (next() % 4) {
                case 0: der[static_cast<size_t>(at)] = static_cast<unsigned char>(next()); break;
                case 1:
                    der[static_cast<size_t>(at)] ^= static_cast<unsigned char>(1u << (next() % 8));
                    break;
                case 2: der.insert(der.begin() + at, static_cast<unsigned char>(next())); break;
                default: der.erase(der.begin() + at); break;
            }
        }
        accepted += ExpectSameRecord(der, "edit " + std::to_string(iteration)) == 0;
    }
    // Both outcomes were exercised.
    EXPECT_GT(accepted, 1000u);
    EXPECT_LT(accepted, 19000u);
}

// ---- the validity window ----

// UtcText is the UTC time |offset| seconds from now as YYYYMMDDHHMMSS.
std::string UtcText(std::time_t offset) {
    // gmtime_r converts to UTC. For a four-digit year the text is 14 digits plus the terminator,
    // which fits in 16 bytes.
    const std::time_t at = std::time(nullptr) + offset;
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    return text;
}

// A record's validity holds now only between two well-formed times: 14
// decimal digits each, the present inside them.
TEST(CertRecordValidNowTest, WindowAndTimeForm) {
    // 86400 seconds is one day. The windows below sit one or two days away from now, so the checks
    // do not depend on the seconds that pass while the test runs.
    constexpr std::time_t kDay = 24 * 60 * 60;
    const std::string yesterday = UtcText(-kDay), tomorrow = UtcText(kDay);
    struct Case {
        const char *label;
        std::string notBefore, notAfter;
        bool valid;
    };
    const Case cases[] = {
        {"window open", yesterday, tomorrow, true},
        {"not yet valid", tomorrow, UtcText(2 * kDay), false},
        {"expired", UtcText(-2 * kDay), yesterday, false},
        {"notBefore of 13 digits", yesterday.substr(0, 13), tomorrow, false},
        {"notAfter of 13 digits", yesterday, tomorrow.substr(0, 13), false},
        // Each of these would pass a plain string comparison with now.
        {"notBefore with a dash", "-" + yesterday.substr(1), tomorrow, false},
        {"notAfter with a letter", yesterday, "2O" + tomorrow.substr(2), false},
        {"notAfter with a 'Z'", yesterday, tomorrow.substr(0, 13) + "Z", false},
        {"both empty", "", "", false},
    };
    for (const Case &c : cases) {
        auto record = std::make_unique<CertRecord>();
        // The record is zeroed and at most size - 1 characters are copied, so both time strings
        // stay terminated.
        std::memset(record.get(), 0, sizeof *record);
        std::strncpy(record->notBefore, c.notBefore.c_str(), sizeof record->notBefore - 1);
        std::strncpy(record->notAfter, c.notAfter.c_str(), sizeof record->notAfter - 1);
        // Only the two time fields are filled, and each case must give the expected validity for
        // now.
        EXPECT_EQ(qnt::CertRecordValidNow(*record), c.valid) << c.label;
    }
}

}  // namespace
