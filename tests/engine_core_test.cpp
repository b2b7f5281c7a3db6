// The crypto engine module's core calls, loaded the way the library loads
// it, with the openssl command line as the other side: digests, signatures,
// envelopes, session keys, symmetric protection, contexts, PEM converters,
// key pairs and certificate requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "qnt/engine.h"
#include "platform/module.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Fill value for output buffers; a refused call is shown to have written nothing when the buffer
// still compares equal to an all-kCanary one.
constexpr unsigned char kCanary = 0xA5;

// ---- the module ----

// The engine calls these tests use, listed once.
#define QNT_ENGINE_CORE_CALLS(X) \
    X(Crypt_InitEnvironmentEx) \
    X(Crypt_InitEnvironment) \
    X(Crypt_ClearEnvironment) \
    X(Crypt_Gen_Hash) \
    X(Crypt_Gen_Signature) \
    X(Crypt_Gen_Signature_By_Prikey) \
    X(Crypt_Ver_Signature) \
    X(Crypt_Enc_Data) \
    X(Crypt_Dec_Data) \
    X(Crypt_Dec_Data_By_Prikey) \
    X(Crypt_Enc_Data_S) \
    X(Crypt_Dec_Data_S) \
    X(Crypt_Dec_Data_S_Ex) \
    X(Crypt_GetSessionKeyFromEnv) \
    X(Crypt_GetSessionKeyFromEnv_By_Prikey) \
    X(Crypt_Gen_RandomBytes) \
    X(PEM2DER_data_format) \
    X(DER2PEM_data_format) \
    X(Crypt_GenRSAKeyPair) \
    X(Crypt_GetRSAPublicKey) \
    X(Crypt_Encode_Pkcs10)

// Holds the loaded module and one function pointer per call in QNT_ENGINE_CORE_CALLS; the pointers
// are only usable after Load returns true.
struct Engine {
    qnt::Module module;
// Each expansion declares a member of type name##_fn, named after the call and null until Load
// resolves it.
#define QNT_ENGINE_FN(name) name##_fn name = nullptr;
    QNT_ENGINE_CORE_CALLS(QNT_ENGINE_FN)
#undef QNT_ENGINE_FN

    bool Load() {
        // A module that cannot be loaded fails at once; SetUpTestSuite then reports
        // module.error().
        if (!module.Load("RA_Dedav.dll")) return false;
#define QNT_ENGINE_FN(name) \
    if ((name = module.Symbol<name##_fn>(#name)) == nullptr) return false;
        QNT_ENGINE_CORE_CALLS(QNT_ENGINE_FN)
#undef QNT_ENGINE_FN
        return true;
    }
};

// ---- files and the openssl command line ----

Bytes ReadFile(const std::string &path) {
    // A file that cannot be opened reads as an empty vector, which MakeKey's final emptiness check
    // catches.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string &path, const Bytes &bytes) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any openssl command reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}
// Same as the byte overload; the string's characters are written with no terminator.
void WriteFile(const std::string &path, const std::string &text) {
    WriteFile(path, Bytes(text.begin(), text.end()));
}

// Openssl runs "openssl <args>" quietly; true when it exits 0.
bool Openssl(const std::string &args) {
    // Output and errors are discarded, so only the exit status matters; any nonzero status counts
    // as failure.
    return std::system(("openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
}
// OpensslOut runs it and returns what it printed.
std::string OpensslOut(const std::string &args) {
    // pclose is the deleter, so the pipe is closed when the function returns. If popen fails, p is
    // null, the loop never reads, and the result is the empty string.
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(("openssl " + args + " 2>&1").c_str(), "r"),
                                             pclose);
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

// Bytes of the string without its terminator, e.g. "abc" gives {0x61, 0x62, 0x63}.
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Two hex digits per byte, e.g. "e3b0" gives {0xe3, 0xb0}; a trailing odd digit is never read
// because the loop needs i + 1 < size.
Bytes Hex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// SealAt builds the symmetric protection format the way docs/engine.md
// describes it, with libcrypto alone and any iteration count, so that
// blobs the engine itself would not write can be offered to it: header
// "QS" 1 1 <count> <salt> <nonce> (the GCM additional data), AES-256-GCM
// under PBKDF2-HMAC-SHA256(key, salt, count, 32 bytes), then the tag.
Bytes SealAt(uint32_t iterations, const Bytes &key, const Bytes &data) {
    // 8-byte header: 'Q' 'S', version 1, KDF 1, then the count big-endian, e.g. 40000 gives 00 00
    // 9c 40.
    Bytes out = {'Q', 'S', 1, 1,
                 static_cast<unsigned char>(iterations >> 24),
                 static_cast<unsigned char>(iterations >> 16),
                 static_cast<unsigned char>(iterations >> 8),
                 static_cast<unsigned char>(iterations)};
    // The fixed bytes make SealAt deterministic: 16 salt bytes sit at offsets 8..23 and 12 nonce
    // bytes at 24..35, giving a 36-byte header.
    for (int i = 0; i < 28; ++i) out.push_back(static_cast<unsigned char>(0x30 + i));  // salt, nonce
    const unsigned char *salt = out.data() + 8;
    const unsigned char *nonce = out.data() + 24;
    unsigned char aes[32];
    // Any libcrypto failure returns an empty vector; callers assert the size len + 52, so an empty
    // result cannot pass silently.
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(key.data()), static_cast<int>(key.size()),
                          salt, 16, static_cast<int>(iterations), EVP_sha256(), 32, aes) != 1)
        return {};
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> c(EVP_CIPHER_CTX_new(),
                                                                  EVP_CIPHER_CTX_free);
    // GCM adds no padding, so the ciphertext is as long as the data; the 16 extra bytes take the
    // tag, written right after it.
    Bytes cipher(data.size() + 16);
    int n = 0;
    // The order is required: choose the cipher, set the 12-byte IV length, set key and nonce, pass
    // the 36-byte header as additional data (null output), then encrypt the data. The data step is
    // skipped when empty, then come the final step and the tag. Total size: 36 + len + 16 = len +
    // 52.
    if (EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.get(), nullptr, nullptr, aes, nonce) != 1 ||
        EVP_EncryptUpdate(c.get(), nullptr, &n, out.data(), 36) != 1 ||
        (!data.empty() &&
         EVP_EncryptUpdate(c.get(), cipher.data(), &n, data.data(), static_cast<int>(data.size())) != 1) ||
        EVP_EncryptFinal_ex(c.get(), cipher.data() + data.size(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, cipher.data() + data.size()) != 1)
        return {};
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
}

// A key made with the openssl command line, in every form the tests use.
struct TestKey {
    std::string name;
    std::string pem;       // private key, PKCS#8 PEM (for openssl)
    std::string cert;      // self-signed certificate, PEM
    std::string pub_pem;   // public key PEM (for openssl dgst -verify)
    Bytes pkcs8, legacy;   // PKCS#8 DER, and PKCS#1 / SEC 1 DER
    Bytes spki, item20;    // SubjectPublicKeyInfo DER, subjectPublicKey contents
};

// ---- fixture: keys and certificates made once per program ----

class EngineTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite: one temporary directory, the module, and three keys shared by
    // every test. mkdtemp rewrites the XXXXXX in place, hence the pointer into tmpl's own buffer.
    static void SetUpTestSuite() {
        std::string tmpl = (fs::temp_directory_path() / "qnt-engine-XXXXXX").string();
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir_ = tmpl;
        engine_ = new Engine;
        ASSERT_TRUE(engine_->Load()) << engine_->module.error();
        // A second RSA key serves the wrong-key cases, where a signature, envelope or session key
        // made for rsa_ must not verify or open.
        rsa_ = MakeKey("rsa", "rsa:1024", "rsa");
        ec_ = MakeKey("ec", "ec -pkeyopt ec_paramgen_curve:P-256", "ec");
        other_rsa_ = MakeKey("other", "rsa:1024", "rsa");
    }
    // The Engine is deleted before the directory is removed; remove_all takes every key,
    // certificate and scratch file the tests wrote there.
    static void TearDownTestSuite() {
        delete engine_;
        engine_ = nullptr;
        fs::remove_all(dir_);
    }

    // Every step uses EXPECT, so a failing openssl command is recorded but MakeKey still returns.
    // The closing check flags any form that came out empty.
    static TestKey MakeKey(const std::string &name, const std::string &newkey,
                           const std::string &legacy_cmd) {
        TestKey k;
        k.name = name;
        const std::string base = dir_ + "/" + name;
        k.pem = base + ".key";
        k.cert = base + ".crt";
        k.pub_pem = base + ".pub";
        // The self-signed certificate, valid two days, is what openssl cms -encrypt takes as the
        // recipient in the envelope tests.
        EXPECT_TRUE(Openssl("req -x509 -newkey " + newkey + " -nodes -keyout " + k.pem + " -out " +
                            k.cert + " -subj /CN=" + name + " -days 2"));
        EXPECT_TRUE(Openssl("pkey -in " + k.pem + " -outform DER -out " + base + ".p8"));
        // legacy_cmd is "rsa" or "ec". For RSA, -traditional asks for PKCS#1 rather than PKCS#8;
        // the ec command is given no extra option and writes the SEC 1 form.
        EXPECT_TRUE(Openssl(legacy_cmd + " -in " + k.pem + " -outform DER -out " + base +
                            ".legacy" + (legacy_cmd == "rsa" ? " -traditional" : "")));
        EXPECT_TRUE(Openssl("pkey -in " + k.pem + " -pubout -out " + k.pub_pem));
        EXPECT_TRUE(Openssl("pkey -in " + k.pem + " -pubout -outform DER -out " + base + ".spki"));
        k.pkcs8 = ReadFile(base + ".p8");
        k.legacy = ReadFile(base + ".legacy");
        k.spki = ReadFile(base + ".spki");
        // RSA keys get RSAPublicKey DER from openssl directly. EC keys take the subjectPublicKey
        // bits from the end of the SPKI instead.
        if (legacy_cmd == "rsa") {
            EXPECT_TRUE(Openssl("rsa -in " + k.pem + " -RSAPublicKey_out -outform DER -out " +
                                base + ".item20"));
            k.item20 = ReadFile(base + ".item20");
        } else if (k.spki.size() > 65) {  // P-256: the point is the last 65 bytes
            // 65 bytes are the 0x04 prefix, 32 bytes of X and 32 of Y;
            // OpensslSignaturesVerifyFromItem20AndSpki relies on this layout to build the
            // compressed point.
            k.item20.assign(k.spki.end() - 65, k.spki.end());
        }
        EXPECT_FALSE(k.pkcs8.empty() || k.legacy.empty() || k.item20.empty());
        return k;
    }

    // Each test gets a fresh context. The iteration variable is set to 1000, so protection stays
    // fast and its header shows 00 00 03 e8; the tests that need other values change it
    // themselves.
    void SetUp() override {
        ASSERT_NE(engine_, nullptr);
        ASSERT_EQ(E().Crypt_InitEnvironment(&ctx_, 0), 0);
        ASSERT_NE(ctx_, 0u);
        setenv("QNT_ENGINE_KDF_ITERATIONS", "1000", 1);
    }
    // The handle is cleared only when nonzero, so a test that has already cleared or zeroed it is
    // not cleared twice; the variable is unset so no count leaks into the next test.
    void TearDown() override {
        if (ctx_ != 0) E().Crypt_ClearEnvironment(&ctx_);
        unsetenv("QNT_ENGINE_KDF_ITERATIONS");
    }

    static Engine &E() { return *engine_; }
    static std::string Path(const std::string &name) { return dir_ + "/" + name; }

    // Sign / Verify / Seal / Open wrap the engine calls with vectors.
    int Sign(uint16_t alg, const Bytes &key, const Bytes &data, Bytes *sig) {
        // 1024 bytes of room covers a 128-byte RSA-1024 signature and a DER ECDSA one. On success
        // sig is cut to the written length, on failure emptied, so callers never see stale bytes.
        sig->assign(1024, 0);
        uint32_t n = static_cast<uint32_t>(sig->size());
        int rc = E().Crypt_Gen_Signature_By_Prikey(ctx_, alg, key.data(), key.size(), data.data(),
                                                   data.size(), sig->data(), &n);
        sig->resize(rc == 0 ? n : 0);
        return rc;
    }
    int Verify(uint16_t alg, const Bytes &pub, const Bytes &data, const Bytes &sig) {
        return E().Crypt_Ver_Signature(ctx_, alg, pub.data(), pub.size(), data.data(), data.size(),
                                       sig.data(), sig.size());
    }
    int Seal(const Bytes &pub, const Bytes &data, Bytes *env) {
        // Capacity is the data plus the engine's envelope overhead, so a well-formed Seal should
        // never fail for lack of room.
        env->assign(data.size() + QNT_ENGINE_ENVELOPE_OVERHEAD, 0);
        uint32_t n = static_cast<uint32_t>(env->size());
        int rc = E().Crypt_Enc_Data(ctx_, data.data(), data.size(), env->data(), &n, pub.data(),
                                    pub.size());
        env->resize(rc == 0 ? n : 0);
        return rc;
    }
    int Open(const Bytes &env, const Bytes &key, Bytes *plain) {
        // The envelope's length bounds the content it carries, so env.size() is enough room for
        // the plaintext.
        plain->assign(env.size(), 0);
        uint32_t n = static_cast<uint32_t>(plain->size());
        int rc = E().Crypt_Dec_Data_By_Prikey(ctx_, env.data(), env.size(), plain->data(), &n,
                                              key.data(), key.size());
        plain->resize(rc == 0 ? n : 0);
        return rc;
    }
    int Protect(const Bytes &data, const Bytes &key, Bytes *out) {
        // Capacity is the data plus the cipher overhead. SymmetricRefusesWrongKeyChangesAndCuts
        // shows data + 51 is refused, so the engine needs len + 52 bytes here.
        out->assign(data.size() + QNT_ENGINE_CIPHER_OVERHEAD, 0);
        uint32_t n = static_cast<uint32_t>(out->size());
        int rc = E().Crypt_Enc_Data_S(data.data(), data.size(), out->data(), &n, key.data());
        out->resize(rc == 0 ? n : 0);
        return rc;
    }
    int Unprotect(const Bytes &in, const Bytes &key, Bytes *out) {
        // The sealed input is longer than its plaintext, so in.size() is enough room for the
        // output.
        out->assign(in.size(), 0);
        uint32_t n = static_cast<uint32_t>(out->size());
        int rc = E().Crypt_Dec_Data_S(in.data(), in.size(), out->data(), &n, key.data());
        out->resize(rc == 0 ? n : 0);
        return rc;
    }

    // The module, directory and keys are static and shared by all tests; ctx_ is per test, made in
    // SetUp and cleared in TearDown.
    static std::string dir_;
    static Engine *engine_;
    static TestKey rsa_, ec_, other_rsa_;
    CryptCtx ctx_ = 0;
};

std::string EngineTest::dir_;
Engine *EngineTest::engine_ = nullptr;
TestKey EngineTest::rsa_, EngineTest::ec_, EngineTest::other_rsa_;

// ---- digests ----

TEST_F(EngineTest, DigestsOfAbcForEveryAlgorithmNumber) {
    // Algorithm numbers 1 to 7 with the digest each must give for "abc". Numbers 5 and 6 expect
    // the same value; 3 is the SHA-256 vector.
    const struct {
        uint16_t alg;
        const char *hex;
    } kCases[] = {
        {1, "900150983cd24fb0d6963f7d28e17f72"},
        {2, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {4, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358"
            "baeca134c825a7"},
        {5, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {6, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {7, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836"
            "ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    const Bytes abc = Text("abc");
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.alg);
        const Bytes want = Hex(c.hex);
        // One byte more than DIGEST_MAX is allocated but only DIGEST_MAX is offered, so the digest
        // must fit within the stated capacity.
        Bytes out(QNT_ENGINE_DIGEST_MAX + 1, kCanary);
        uint32_t n = QNT_ENGINE_DIGEST_MAX;
        ASSERT_EQ(E().Crypt_Gen_Hash(c.alg, abc.data(), abc.size(), out.data(), &n), 0);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want);
        // One byte short of the digest: refused, nothing written.
        Bytes small(want.size(), kCanary);
        // With capacity size - 1, e.g. 31 for the 32-byte number 3 digest, the call must fail and
        // leave all 32 canary bytes as they were.
        n = static_cast<uint32_t>(want.size() - 1);
        EXPECT_NE(E().Crypt_Gen_Hash(c.alg, abc.data(), abc.size(), small.data(), &n), 0);
        EXPECT_EQ(small, Bytes(want.size(), kCanary));
    }
    // Numbers outside 1..7 (zero, the next one, the largest uint16_t) are refused.
    for (uint16_t bad : {0, 8, 0xFFFF}) {
        Bytes out(64);
        uint32_t n = 64;
        EXPECT_NE(E().Crypt_Gen_Hash(bad, abc.data(), abc.size(), out.data(), &n), 0) << bad;
    }
    // The empty input has a digest too.
    Bytes out(64);
    uint32_t n = 64;
    // A null pointer with length 0 is accepted and hashes as the empty message under number 3.
    ASSERT_EQ(E().Crypt_Gen_Hash(3, nullptr, 0, out.data(), &n), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n),
              Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// ---- signatures ----

TEST_F(EngineTest, SignaturesVerifyWithOpensslDgst) {
    // The trailing newline is part of the signed data; the same bytes are written to the file
    // openssl verifies against.
    const Bytes data = Text("data to be signed\n");
    WriteFile(Path("data"), data);
    const struct {
        uint16_t alg;
        const char *md;
    } kAlgs[] = {{1, "md5"}, {3, "sha256"}, {5, "sha1"}, {7, "sha512"}};
    // Two keys, two private key forms and four digests: 16 signatures, each checked by openssl
    // against the PEM public key.
    for (const TestKey *key : {&rsa_, &ec_}) {
        for (const Bytes *der : {&key->pkcs8, &key->legacy}) {
            for (const auto &a : kAlgs) {
                SCOPED_TRACE(key->name + " " + a.md + (der == &key->pkcs8 ? " pkcs8" : " legacy"));
                Bytes sig;
                ASSERT_EQ(Sign(a.alg, *der, data, &sig), 0);
                WriteFile(Path("sig"), sig);
                EXPECT_TRUE(Openssl("dgst -" + std::string(a.md) + " -verify " + key->pub_pem +
                                    " -signature " + Path("sig") + " " + Path("data")));
            }
        }
    }
}

TEST_F(EngineTest, OpensslSignaturesVerifyFromItem20AndSpki) {
    const Bytes data = Text("signed by openssl");
    WriteFile(Path("data2"), data);
    for (const TestKey *key : {&rsa_, &ec_}) {
        SCOPED_TRACE(key->name);
        // openssl signs with SHA-384, which the engine must accept as digest number 4 in both
        // item20 and SPKI form.
        ASSERT_TRUE(Openssl("dgst -sha384 -sign " + key->pem + " -out " + Path("sig2") + " " +
                            Path("data2")));
        const Bytes sig = ReadFile(Path("sig2"));
        EXPECT_EQ(Verify(4, key->item20, data, sig), 0);
        EXPECT_EQ(Verify(4, key->spki, data, sig), 0);
        // Wrong data, wrong digest number, wrong key, changed signature.
        EXPECT_NE(Verify(4, key->item20, Text("signed by openssL"), sig), 0);
        // The same signature under digest number 3 must fail, because the hash the engine computes
        // no longer matches.
        EXPECT_NE(Verify(3, key->item20, data, sig), 0);
        // The other RSA key's item20 stands in as the wrong public key, whichever key signed.
        EXPECT_NE(Verify(4, (key == &rsa_ ? other_rsa_ : rsa_).item20, data, sig), 0);
        Bytes bent = sig;
        // Flipping one bit in the middle of the signature must break verification.
        bent[bent.size() / 2] ^= 0x01;
        EXPECT_NE(Verify(4, key->item20, data, bent), 0);
    }
    // A compressed EC point names the same key.
    Bytes compressed(ec_.item20.begin(), ec_.item20.begin() + 33);
    compressed[0] = static_cast<unsigned char>(0x02 | (ec_.item20.back() & 1));
    ASSERT_TRUE(Openssl("dgst -sha256 -sign " + ec_.pem + " -out " + Path("sig3") + " " +
                        Path("data2")));
    // A SHA-256 signature made by openssl over the same data must verify from the 33-byte
    // compressed form.
    EXPECT_EQ(Verify(3, compressed, data, ReadFile(Path("sig3"))), 0);
}

TEST_F(EngineTest, SignatureInputsRefused) {
    const Bytes data = Text("x");
    Bytes sig;
    // Digest numbers 0 and 8 are refused when signing, as when hashing.
    EXPECT_NE(Sign(0, rsa_.pkcs8, data, &sig), 0);
    EXPECT_NE(Sign(8, rsa_.pkcs8, data, &sig), 0);
    // The private key DER is refused when cut by one byte, when followed by one extra zero byte,
    // and when it is plain text.
    Bytes cut(rsa_.pkcs8.begin(), rsa_.pkcs8.end() - 1);
    EXPECT_NE(Sign(3, cut, data, &sig), 0);
    Bytes trailing = rsa_.pkcs8;
    trailing.push_back(0);
    EXPECT_NE(Sign(3, trailing, data, &sig), 0);
    EXPECT_NE(Sign(3, Text("not a key at all"), data, &sig), 0);
    // A point of no known curve length, and garbage where a point should be.
    EXPECT_NE(Verify(3, Bytes(64, 4), data, Bytes(64, 1)), 0);
    Bytes off_curve = ec_.item20;
    // Byte 40 lies inside the Y coordinate (bytes 33..64), so one bit of the point changes.
    off_curve[40] ^= 0x01;
    EXPECT_NE(Verify(3, off_curve, data, Bytes(70, 1)), 0);

    // A signature that does not fit the capacity: refused, nothing written.
    Bytes out(200, kCanary);
    // One byte under the 128 bytes RSA-1024 signs. The call must fail, leave n at 127 and leave
    // all 200 bytes as canary.
    uint32_t n = 127;  // RSA 1024 signs 128 bytes
    EXPECT_NE(E().Crypt_Gen_Signature_By_Prikey(ctx_, 3, rsa_.pkcs8.data(), rsa_.pkcs8.size(),
                                                data.data(), data.size(), out.data(), &n),
              0);
    EXPECT_EQ(n, 127u);
    EXPECT_EQ(out, Bytes(200, kCanary));
    // An ECDSA signature may be shorter than the key's maximum: it fits.
    n = 72;
    ASSERT_EQ(E().Crypt_Gen_Signature_By_Prikey(ctx_, 3, ec_.pkcs8.data(), ec_.pkcs8.size(),
                                                data.data(), data.size(), out.data(), &n),
              0);
    EXPECT_TRUE(std::all_of(out.begin() + n, out.end(), [](unsigned char b) { return b == kCanary; }));
}

// ---- envelopes ----

TEST_F(EngineTest, OurEnvelopesOpenWithOpensslCms) {
    // The content is longer than one cipher block, so at least two blocks are encrypted.
    const Bytes data = Text("envelope content, more than one block long........");
    for (const TestKey *key : {&rsa_, &ec_}) {
        SCOPED_TRACE(key->name);
        // Both public key forms are accepted as recipient, and openssl's cms -decrypt must recover
        // the content.
        for (const Bytes *pub : {&key->item20, &key->spki}) {
            Bytes env;
            ASSERT_EQ(Seal(*pub, data, &env), 0);
            WriteFile(Path("env.der"), env);
            ASSERT_TRUE(Openssl("cms -decrypt -inform DER -in " + Path("env.der") + " -inkey " +
                                key->pem + " -out " + Path("env.out")));
            EXPECT_EQ(ReadFile(Path("env.out")), data);
            // And we open our own, with either private key form.
            Bytes plain;
            // The engine opens its own envelope with the PKCS#8 and the legacy private key form
            // alike.
            EXPECT_EQ(Open(env, key->pkcs8, &plain), 0);
            EXPECT_EQ(plain, data);
            EXPECT_EQ(Open(env, key->legacy, &plain), 0);
            EXPECT_EQ(plain, data);
        }
    }
    // The recipient is named by subjectKeyIdentifier = SHA-1 of the key bits.
    Bytes env;
    ASSERT_EQ(Seal(rsa_.item20, data, &env), 0);
    WriteFile(Path("env.der"), env);
    unsigned char skid[20];
    uint32_t n = sizeof skid;
    // Digest number 5 over the RSAPublicKey bits gives the 20-byte identifier the envelope must
    // carry.
    ASSERT_EQ(E().Crypt_Gen_Hash(5, rsa_.item20.data(), rsa_.item20.size(), skid, &n), 0);
    // rid [0] IMPLICIT OCTET STRING of 20 bytes, as openssl reads it.
    Bytes rid = {0x80, 0x14};
    rid.insert(rid.end(), skid, skid + 20);
    EXPECT_NE(std::search(env.begin(), env.end(), rid.begin(), rid.end()), env.end());
    // The printed structure must name the recipient by subjectKeyIdentifier and show AES-256-CBC
    // as the content cipher.
    std::string dump = OpensslOut("cms -cmsout -print -inform DER -in " + Path("env.der"));
    EXPECT_NE(dump.find("subjectKeyIdentifier"), std::string::npos) << dump;
    EXPECT_NE(dump.find("aes-256-cbc"), std::string::npos) << dump;
}

TEST_F(EngineTest, OpensslEnvelopesOpenWithOurCall) {
    const Bytes data = Text("made by openssl cms\nsecond line");
    WriteFile(Path("cms.in"), data);
    // Envelopes from openssl with several content ciphers, an OAEP-padded RSA recipient, and an EC
    // recipient.
    const struct {
        const TestKey *key;
        const char *cipher;
        const char *extra;
    } kCases[] = {
        {&rsa_, "-aes256", ""},
        {&rsa_, "-aes128", ""},
        {&rsa_, "-des3", ""},
        {&rsa_, "-aes256", "-keyopt rsa_padding_mode:oaep"},
        {&ec_, "-aes256", ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.key->name) + c.cipher + c.extra);
        // -binary keeps the newline in the content from being rewritten, so the opened bytes
        // compare equal to data.
        ASSERT_TRUE(Openssl("cms -encrypt -binary -outform DER " + std::string(c.cipher) +
                            " -in " + Path("cms.in") + " -out " + Path("cms.der") + " -recip " +
                            c.key->cert + " " + c.extra));
        const Bytes env = ReadFile(Path("cms.der"));
        Bytes plain;
        EXPECT_EQ(Open(env, c.key->pkcs8, &plain), 0);
        EXPECT_EQ(plain, data);
        // Another key of the same kind does not open it.
        if (c.key == &rsa_) {
            EXPECT_NE(Open(env, other_rsa_.pkcs8, &plain), 0);
        }
        // Every cut of the envelope fails cleanly.
        for (size_t cut : {env.size() - 1, env.size() / 2, size_t{10}}) {
            EXPECT_NE(Open(Bytes(env.begin(), env.begin() + cut), c.key->pkcs8, &plain), 0);
        }
    }
}

TEST_F(EngineTest, EnvelopeCapacitiesRespected) {
    const Bytes data(100, 'z');
    Bytes env;
    // A first Seal measures the real envelope size for this data, so the next call can offer one
    // byte less.
    ASSERT_EQ(Seal(rsa_.item20, data, &env), 0);
    Bytes out(env.size() + 8, kCanary);
    // Sealing with capacity one short must fail without writing into out.
    uint32_t n = static_cast<uint32_t>(env.size() - 1);
    EXPECT_NE(E().Crypt_Enc_Data(ctx_, data.data(), data.size(), out.data(), &n,
                                 rsa_.item20.data(), rsa_.item20.size()),
              0);
    EXPECT_EQ(out, Bytes(env.size() + 8, kCanary));
    // The envelope holds 100 bytes, so a capacity of 99 must be refused and out left as canary.
    n = 99;
    EXPECT_NE(E().Crypt_Dec_Data_By_Prikey(ctx_, env.data(), env.size(), out.data(), &n,
                                           rsa_.pkcs8.data(), rsa_.pkcs8.size()),
              0);
    EXPECT_EQ(out, Bytes(env.size() + 8, kCanary));
}

// ---- session keys ----

TEST_F(EngineTest, SessionKeyOpensTheContent) {
    const Bytes data = Text("content opened with the session key");
    WriteFile(Path("sk.in"), data);
    const struct {
        const char *option;
        const char *name;
        uint32_t key_len;
    } kCases[] = {{"-aes256", "AES-256-CBC", 32}, {"-aes128", "AES-128-CBC", 16},
                  {"-des3", "DES-EDE3-CBC", 24}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Openssl("cms -encrypt -binary -outform DER " + std::string(c.option) +
                            " -in " + Path("sk.in") + " -out " + Path("sk.der") + " " + rsa_.cert));
        const Bytes env = ReadFile(Path("sk.der"));
        Bytes key(64, kCanary);
        uint32_t key_len = 0;
        char name[32];
        // Reads the content key from openssl's envelope with the legacy private key form, into a
        // 64-byte capacity, together with the cipher's name.
        ASSERT_EQ(E().Crypt_GetSessionKeyFromEnv_By_Prikey(ctx_, 64, env.data(), env.size(),
                                                           key.data(), &key_len, name, sizeof name,
                                                           rsa_.legacy.data(), rsa_.legacy.size()),
                  0);
        EXPECT_EQ(key_len, c.key_len);
        EXPECT_STREQ(name, c.name);
        Bytes out(data.size() + 16, kCanary);
        uint32_t out_len = 0;
        // Decrypts the envelope's content with the recovered key; the output capacity is passed as
        // the second argument.
        ASSERT_EQ(E().Crypt_Dec_Data_S_Ex(ctx_, out.size(), key.data(), key_len, env.data(),
                                          env.size(), out.data(), &out_len),
                  0);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + out_len), data);
        // A key of the wrong length and a too-small output are refused.
        EXPECT_NE(E().Crypt_Dec_Data_S_Ex(ctx_, out.size(), key.data(), key_len - 1, env.data(),
                                          env.size(), out.data(), &out_len),
                  0);
        Bytes small(8, kCanary);
        // Capacity data.size() - 1 cannot hold the content, so the call must fail.
        EXPECT_NE(E().Crypt_Dec_Data_S_Ex(ctx_, static_cast<uint32_t>(data.size() - 1), key.data(),
                                          key_len, env.data(), env.size(), small.data(), &out_len),
                  0);
        // Key capacity and name size too small: nothing written.
        Bytes tiny(c.key_len, kCanary);
        char short_name[4] = {'x', 'x', 'x', 'x'};
        // key_len is preset to 7 so that a refused call can be shown not to have written it.
        key_len = 7;
        // Key capacity one short of the cipher's key length is refused.
        EXPECT_NE(E().Crypt_GetSessionKeyFromEnv_By_Prikey(
                      ctx_, c.key_len - 1, env.data(), env.size(), tiny.data(), &key_len, name,
                      sizeof name, rsa_.pkcs8.data(), rsa_.pkcs8.size()),
                  0);
        // Four bytes cannot hold any of the cipher names plus terminator, e.g. 11 characters and a
        // zero for AES-256-CBC, so this call fails too.
        EXPECT_NE(E().Crypt_GetSessionKeyFromEnv_By_Prikey(
                      ctx_, 64, env.data(), env.size(), tiny.data(), &key_len, short_name,
                      sizeof short_name, rsa_.pkcs8.data(), rsa_.pkcs8.size()),
                  0);
        // Neither refused call touched the key buffer, the name buffer or key_len.
        EXPECT_EQ(tiny, Bytes(c.key_len, kCanary));
        EXPECT_EQ(std::string(short_name, 4), "xxxx");
        EXPECT_EQ(key_len, 7u);
        // Another key does not yield a session key.
        EXPECT_NE(E().Crypt_GetSessionKeyFromEnv_By_Prikey(
                      ctx_, 64, env.data(), env.size(), key.data(), &key_len, name, sizeof name,
                      other_rsa_.pkcs8.data(), other_rsa_.pkcs8.size()),
                  0);
    }
}

TEST_F(EngineTest, AnotherKeyNeverYieldsASessionKeyOrOpensAnotherRecipientsBlock) {
    // Bad PKCS#1 v1.5 padding must be an error, not random bytes that may
    // have the content key's length (about one envelope in 118 here).
    const Bytes data = Text("for one recipient only");
    // Each of 1000 envelopes sealed to rsa_ must yield no key with other_rsa_. key must still hold
    // 64 canary bytes, so no unpadded bytes were copied out.
    for (int i = 0; i < 1000; ++i) {
        SCOPED_TRACE(i);
        Bytes env;
        ASSERT_EQ(Seal(rsa_.item20, data, &env), 0);
        Bytes key(64, kCanary);
        uint32_t key_len = 0;
        char name[32];
        ASSERT_NE(E().Crypt_GetSessionKeyFromEnv_By_Prikey(
                      ctx_, 64, env.data(), env.size(), key.data(), &key_len, name, sizeof name,
                      other_rsa_.pkcs8.data(), other_rsa_.pkcs8.size()),
                  0);
        ASSERT_EQ(key, Bytes(64, kCanary));
    }
}

// ---- symmetric protection ----

TEST_F(EngineTest, SymmetricRoundTripAndFormat) {
    const Bytes key(20, 0x42);
    // Lengths cover empty input, one byte and the 16-byte block boundary with its neighbours; each
    // sealed blob must be exactly len + 52 bytes.
    for (size_t len : {0, 1, 15, 16, 17, 1000}) {
        SCOPED_TRACE(len);
        Bytes data(len);
        for (size_t i = 0; i < len; ++i) data[i] = static_cast<unsigned char>(i * 7);
        Bytes sealed, plain;
        ASSERT_EQ(Protect(data, key, &sealed), 0);
        ASSERT_EQ(sealed.size(), len + 52);
        // 51 53 are 'Q' 'S', then version 1, KDF 1 and the count 00 00 03 e8 set by SetUp.
        EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 8), Hex("5153010100000" "3e8"));  // 1000
        ASSERT_EQ(Unprotect(sealed, key, &plain), 0);
        EXPECT_EQ(plain, data);
    }
    // Without the variable the default count is written; a tiny one is raised.
    Bytes sealed, plain;
    // Unsetting the variable between calls changes the next blob, so the engine reads it on each
    // protection; with no variable the count written is 40000.
    unsetenv("QNT_ENGINE_KDF_ITERATIONS");
    ASSERT_EQ(Protect(Text("x"), key, &sealed), 0);
    EXPECT_EQ(Bytes(sealed.begin() + 4, sealed.begin() + 8), Hex("00009c40"));  // 40000
    // 2,000,000 is above the ceiling and is written as 1,000,000; the 10 below it is raised to
    // 1000.
    setenv("QNT_ENGINE_KDF_ITERATIONS", "2000000", 1);
    ASSERT_EQ(Protect(Text("x"), key, &sealed), 0);
    EXPECT_EQ(Bytes(sealed.begin() + 4, sealed.begin() + 8), Hex("000f4240"));  // 1,000,000
    setenv("QNT_ENGINE_KDF_ITERATIONS", "10", 1);
    ASSERT_EQ(Protect(Text("x"), key, &sealed), 0);
    EXPECT_EQ(Bytes(sealed.begin() + 4, sealed.begin() + 8), Hex("000003e8"));
    // Two protections of the same input differ (fresh salt and nonce).
    Bytes again;
    // again and sealed share key, data and count, so only a fresh salt and nonce can make them
    // differ.
    ASSERT_EQ(Protect(Text("x"), key, &again), 0);
    EXPECT_NE(again, sealed);
}

TEST_F(EngineTest, SymmetricRefusesWrongKeyChangesAndCuts) {
    const Bytes key(20, 0x42);
    const Bytes data = Text("protected private key bytes");
    Bytes sealed, plain;
    ASSERT_EQ(Protect(data, key, &sealed), 0);
    Bytes wrong = key;
    // Flipping one bit of the last key byte must fail authentication.
    wrong[19] ^= 1;
    EXPECT_NE(Unprotect(sealed, wrong, &plain), 0);
    // Every single-bit flip is refused, header included, since the 36-byte header is the GCM
    // additional data.
    for (size_t i = 0; i < sealed.size(); ++i) {
        Bytes bent = sealed;
        bent[i] ^= 0x01;
        EXPECT_NE(Unprotect(bent, key, &plain), 0) << "byte " << i;
    }
    // Every prefix, down to the empty blob, is refused.
    for (size_t cut = 0; cut < sealed.size(); ++cut)
        EXPECT_NE(Unprotect(Bytes(sealed.begin(), sealed.begin() + cut), key, &plain), 0) << cut;
    // Header values refused before any work: iterations 0 and 10^7,
    // another version, another KDF.
    const struct {
        size_t at;
        std::vector<unsigned char> bytes;
    } kHeaders[] = {{4, {0, 0, 0, 0}}, {4, {0x00, 0x98, 0x96, 0x80}}, {2, {2}}, {3, {2}}};
    for (const auto &h : kHeaders) {
        Bytes bent = sealed;
        std::copy(h.bytes.begin(), h.bytes.end(), bent.begin() + h.at);
        EXPECT_NE(Unprotect(bent, key, &plain), 0);
    }
    // Output capacity one short: refused, nothing written.
    Bytes out(data.size(), kCanary);
    // One byte under the plaintext length: refused, nothing written.
    uint32_t n = static_cast<uint32_t>(data.size() - 1);
    EXPECT_NE(E().Crypt_Dec_Data_S(sealed.data(), sealed.size(), out.data(), &n, key.data()), 0);
    EXPECT_EQ(out, Bytes(data.size(), kCanary));
    // len + 51 is one short of the sealed size, so sealing must fail with the buffer untouched.
    n = static_cast<uint32_t>(data.size() + 51);
    Bytes enc(data.size() + 60, kCanary);
    EXPECT_NE(E().Crypt_Enc_Data_S(data.data(), data.size(), enc.data(), &n, key.data()), 0);
    EXPECT_EQ(enc, Bytes(data.size() + 60, kCanary));
}

// A blob names its own iteration count, and opening pays for it: counts
// outside 1,000 - 1,000,000 are refused as damaged however well the rest
// of the blob authenticates, so a planted blob cannot make an open slow.
TEST_F(EngineTest, SymmetricOpensOnlyIterationCountsInTheAcceptedRange) {
    const Bytes key(20, 0x42);
    const Bytes data = Text("protected private key bytes");
    const struct {
        uint32_t iterations;
        // opens says whether the engine must accept the blob; 1000 and 1,000,000 are the accepted
        // edges.
        bool opens;
    } kCounts[] = {
        {1, false},  {999, false},  {1000, true},  {40000, true},
        {1000000, true}, {1000001, false},
    };
    for (const auto &c : kCounts) {
        SCOPED_TRACE(c.iterations);
        const Bytes sealed = SealAt(c.iterations, key, data);
        // Also shows SealAt succeeded, since its failures return an empty vector.
        ASSERT_EQ(sealed.size(), data.size() + 52);
        Bytes plain;
        if (c.opens) {
            ASSERT_EQ(Unprotect(sealed, key, &plain), 0);
            EXPECT_EQ(plain, data);
            continue;
        }
        // Refused counts must leave the output all canary even though the blob carries a valid
        // tag.
        Bytes out(data.size(), kCanary);
        uint32_t n = static_cast<uint32_t>(out.size());
        EXPECT_NE(E().Crypt_Dec_Data_S(sealed.data(), sealed.size(), out.data(), &n, key.data()),
                  0);
        EXPECT_EQ(out, Bytes(data.size(), kCanary));
    }
    // Counts far beyond the ceiling (a genuine blob would take seconds to
    // make here) are refused from the header alone, before any derivation.
    Bytes sealed = SealAt(1000, key, data);
    for (uint32_t count : {0u, 10000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        // Writes the count big-endian into bytes 4..7, e.g. 10000000 as 00 98 96 80. Because the
        // header is authenticated data, the count is the only change made to the blob.
        for (int i = 0; i < 4; ++i) sealed[4 + i] = static_cast<unsigned char>(count >> (24 - 8 * i));
        Bytes plain;
        EXPECT_NE(Unprotect(sealed, key, &plain), 0);
    }
}

// ---- contexts ----

TEST_F(EngineTest, ContextHandlesFailCleanlyOnceGone) {
    unsigned char buf[8];
    ASSERT_EQ(E().Crypt_Gen_RandomBytes(ctx_, buf, sizeof buf), 0);
    // A zero-length request with a null buffer succeeds.
    EXPECT_EQ(E().Crypt_Gen_RandomBytes(ctx_, nullptr, 0), 0);

    CryptCtx second = 0;
    // InitEnvironmentEx with these arguments yields a software context whose handle differs from
    // ctx_.
    ASSERT_EQ(E().Crypt_InitEnvironmentEx(&second, 0, "", 0, 0, 0, 1), 0);
    EXPECT_NE(second, ctx_);
    CryptCtx old = second;
    ASSERT_EQ(E().Crypt_ClearEnvironment(&second), 0);
    // Clearing writes 0 back into the handle.
    EXPECT_EQ(second, 0u);
    // Stale: every call that takes it fails; clearing again fails.
    Bytes sig;
    CryptCtx saved = ctx_;
    // The wrappers use ctx_, so it is swapped for the stale handle and restored before TearDown
    // clears the real context.
    ctx_ = old;
    EXPECT_NE(E().Crypt_Gen_RandomBytes(old, buf, sizeof buf), 0);
    EXPECT_NE(Sign(3, rsa_.pkcs8, Text("x"), &sig), 0);
    EXPECT_NE(Verify(3, rsa_.item20, Text("x"), Bytes(128, 1)), 0);
    ctx_ = saved;
    const CryptCtx stale = old;
    // A second clear of a stale handle fails and must not rewrite the caller's variable.
    EXPECT_NE(E().Crypt_ClearEnvironment(&old), 0);
    EXPECT_EQ(old, stale);  // left as it was
    // A new context never gets the old number back.
    CryptCtx third = 0;
    ASSERT_EQ(E().Crypt_InitEnvironment(&third, 0), 0);
    // The next context gets a new handle, not the cleared one.
    EXPECT_NE(third, old);
    EXPECT_EQ(E().Crypt_ClearEnvironment(&third), 0);
    // Never opened, zero, null.
    EXPECT_NE(E().Crypt_Gen_RandomBytes(0, buf, sizeof buf), 0);
    EXPECT_NE(E().Crypt_Gen_RandomBytes(0x7FFFFFF0u, buf, sizeof buf), 0);
    EXPECT_NE(E().Crypt_ClearEnvironment(nullptr), 0);
    EXPECT_NE(E().Crypt_InitEnvironment(nullptr, 0), 0);
    // Handle 0 means no context: clearing it (a second clear) succeeds.
    CryptCtx none = 0;
    // Unlike a stale handle, a zero handle counts as already cleared and succeeds.
    EXPECT_EQ(E().Crypt_ClearEnvironment(&none), 0);
    EXPECT_EQ(none, 0u);
}

// Binding to a device type the home does not configure fails and leaves
// the handle alone; on-card calls on a software context fail cleanly.
TEST_F(EngineTest, DeviceCallsFailOnSoftwareContextsAndUnconfiguredDevices) {
    const char *old = std::getenv("QNT_HOME");
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    const std::string saved = old != nullptr ? old : "";
    setenv("QNT_HOME", "/nonexistent/qnt-home", 1);
    // Preset to a nonzero value so a failed bind can be shown to leave it unchanged.
    CryptCtx dev = 0x1234;
    EXPECT_NE(E().Crypt_InitEnvironmentEx(&dev, 1, "1234", 1, 0, 1, 1), 0);
    EXPECT_EQ(dev, 0x1234u);  // untouched
    // QNT_HOME is restored as it was, set or unset, so later tests see the original environment.
    if (old != nullptr) {
        setenv("QNT_HOME", saved.c_str(), 1);
    } else {
        unsetenv("QNT_HOME");
    }
    unsigned char out[1024];
    uint32_t n = sizeof out;
    const Bytes data = Text("x");
    // Container-based calls (signing, opening, session key, key pair and public key) all fail on
    // the software context ctx_.
    EXPECT_NE(E().Crypt_Gen_Signature(ctx_, 3, "keypair.db1", "", data.data(), data.size(), out, &n), 0);
    Bytes env;
    ASSERT_EQ(Seal(rsa_.item20, data, &env), 0);
    EXPECT_NE(E().Crypt_Dec_Data(ctx_, env.data(), env.size(), out, &n, "keypair.db1", ""), 0);
    char name[32];
    uint32_t key_len = 0;
    EXPECT_NE(E().Crypt_GetSessionKeyFromEnv(ctx_, 64, env.data(), env.size(), out, &key_len,
                                             name, sizeof name, "keypair.db1", ""),
              0);
    uint32_t priv_len = sizeof out;
    unsigned char pub[600];
    uint32_t pub_len = sizeof pub;
    EXPECT_NE(E().Crypt_GenRSAKeyPair(ctx_, "keypair.db1", "", 1024, pub, &pub_len, out, &priv_len), 0);
    EXPECT_NE(E().Crypt_GetRSAPublicKey(ctx_, "keypair.db2", "", pub, &pub_len), 0);
}

// ---- PEM converters ----

TEST_F(EngineTest, PemConvertersRoundTripIn64CharacterLines) {
    for (size_t len : {1, 2, 3, 47, 48, 49, 96, 1000}) {
        SCOPED_TRACE(len);
        Bytes der(len);
        for (size_t i = 0; i < len; ++i) der[i] = static_cast<unsigned char>(i * 31 + 7);
        // Room for the base64 text, the CR LF pairs and spare, e.g. len 1000 gives 1333 + 41 + 16
        // = 1390 against 1336 characters, 40 line-end bytes and a terminator.
        std::string pem(4 * len / 3 + len / 24 + 16, '\0');
        uint32_t pem_len = static_cast<uint32_t>(pem.size());
        ASSERT_EQ(E().DER2PEM_data_format(der.data(), der.size(), &pem[0], &pem_len), 0);
        pem.resize(pem_len);
        // Lines of 64 joined by CR LF, the last one shorter or equal, none empty.
        size_t start = 0, pos;
        // Every line before a CR LF is exactly 64 characters; 48 input bytes fill one line, so
        // lengths 47, 48, 49 and 96 test the break points.
        while ((pos = pem.find("\r\n", start)) != std::string::npos) {
            EXPECT_EQ(pos - start, 64u);
            start = pos + 2;
        }
        // The last line has 1 to 64 characters and no line end, so the text never ends in CR LF.
        EXPECT_LE(pem.size() - start, 64u);
        EXPECT_GT(pem.size() - start, 0u);
        EXPECT_EQ(pem.find('\n', start), std::string::npos);
        Bytes back(pem.size());
        uint32_t back_len = static_cast<uint32_t>(back.size());
        ASSERT_EQ(E().PEM2DER_data_format(pem.data(), pem.size(), back.data(), &back_len), 0);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + back_len), der);
        // Capacity one short of text + zero: refused, nothing written.
        std::string small(pem_len + 4, 'q');
        // pem_len excludes the terminator, so capacity pem_len is one short and must be refused
        // untouched.
        uint32_t cap = pem_len;
        EXPECT_NE(E().DER2PEM_data_format(der.data(), der.size(), &small[0], &cap), 0);
        EXPECT_EQ(small, std::string(pem_len + 4, 'q'));
    }
}

TEST_F(EngineTest, PemToDerReadsOpensslPemAndRefusesBadText) {
    // The certificate file as openssl writes it: armour lines, LF line ends.
    ASSERT_TRUE(Openssl("x509 -in " + rsa_.cert + " -outform DER -out " + Path("rsa.crt.der")));
    const Bytes der = ReadFile(Path("rsa.crt.der"));
    const Bytes pem = ReadFile(rsa_.cert);
    Bytes out(pem.size());
    uint32_t n = static_cast<uint32_t>(out.size());
    // openssl's PEM carries BEGIN/END armour lines and LF line ends, which the converter must
    // accept.
    ASSERT_EQ(E().PEM2DER_data_format(reinterpret_cast<const char *>(pem.data()), pem.size(),
                                      out.data(), &n),
              0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), der);
    // Each malformed text, from empty input to armour with no body, is refused without writing.
    for (const char *bad : {"", "QUJD*", "QUJ", "QU=D", "QQ==QUJD", "QUJD\r\nQU\x01J", "Q===",
                            "-----BEGIN X-----\r\n-----END X-----"}) {
        SCOPED_TRACE(bad);
        Bytes o(64, kCanary);
        uint32_t cap = 64;
        EXPECT_NE(E().PEM2DER_data_format(bad, std::strlen(bad), o.data(), &cap), 0);
        EXPECT_EQ(o, Bytes(64, kCanary));
    }
    // CR LF lines, padding, an armour-free text.
    Bytes o(16);
    uint32_t cap = 16;
    // A body with CR LF between lines and '=' padding, with no armour, converts too.
    ASSERT_EQ(E().PEM2DER_data_format("QUJD\r\nRA==", 10, o.data(), &cap), 0);
    EXPECT_EQ(Bytes(o.begin(), o.begin() + cap), Text("ABCD"));
}

// ---- key pairs and requests ----

TEST_F(EngineTest, KeyPairAndRequestAcceptedByOpenssl) {
    unsigned char pub[600], priv[2048];
    uint32_t pub_len = sizeof pub, priv_len = sizeof priv;
    // Makes a 1024-bit pair held under "keypair.out" in this context, returning the public key and
    // the private key.
    ASSERT_EQ(E().Crypt_GenRSAKeyPair(ctx_, "keypair.out", "", 1024, pub, &pub_len, priv, &priv_len), 0);
    const Bytes pub_der(pub, pub + pub_len), priv_der(priv, priv + priv_len);
    // The public key is RSAPublicKey DER; the private key PKCS#8 of the same pair.
    WriteFile(Path("gen.p8"), priv_der);
    // openssl turns the PKCS#8 into PEM, then writes its RSAPublicKey DER, which must equal the
    // engine's public key.
    ASSERT_TRUE(Openssl("pkey -inform DER -in " + Path("gen.p8") + " -out " + Path("gen.pem")));
    ASSERT_TRUE(Openssl("rsa -in " + Path("gen.pem") + " -RSAPublicKey_out -outform DER -out " +
                        Path("gen.item20")));
    EXPECT_EQ(ReadFile(Path("gen.item20")), pub_der);
    EXPECT_NE(OpensslOut("pkey -inform DER -in " + Path("gen.p8") + " -text -noout").find("1024 bit"),
              std::string::npos);
    unsigned char again[600];
    uint32_t again_len = sizeof again;
    // The engine returns the same public key for the container from the same context.
    ASSERT_EQ(E().Crypt_GetRSAPublicKey(ctx_, "keypair.out", "", again, &again_len), 0);
    EXPECT_EQ(Bytes(again, again + again_len), pub_der);

    // The 16 strings fill the subject, attributes and alternative name in order; the checks below
    // find each in openssl's text.
    const char *t[16] = {"CN",     "Beijing",  "Haidian", "Example Org", "Zhang San 张三", "IT",
                         "z@example.com", "Engineer", "SN123", "San",  "Zhang", "example",
                         "uid42",  "secret",   "unstructured", "alt@example.com"};
    Bytes req(4096);
    uint32_t req_len = static_cast<uint32_t>(req.size());
    // Options 0x20 give a DER request signed with sha256WithRSAEncryption; the private key comes
    // from the "keypair.out" container.
    ASSERT_EQ(E().Crypt_Encode_Pkcs10(ctx_, 0x20, 0, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7],
                                      t[8], t[9], t[10], t[11], t[12], t[13], t[14], t[15],
                                      pub_der.data(), pub_der.size(), "keypair.out", "",
                                      req.data(), &req_len),
              0);
    req.resize(req_len);
    WriteFile(Path("req.der"), req);
    ASSERT_TRUE(Openssl("req -inform DER -in " + Path("req.der") + " -verify -noout"));
    const std::string text = OpensslOut("req -inform DER -in " + Path("req.der") +
                                        " -noout -text -nameopt RFC2253,-esc_msb");
    for (const char *want :
         {"C=CN", "ST=Beijing", "L=Haidian", "O=Example Org", "CN=Zhang San 张三", "OU=IT",
          "emailAddress=z@example.com", "title=Engineer", "serialNumber=SN123",
          "GN=San", "SN=Zhang", "DC=example", "UID=uid42", "challengePassword",
          "secret", "unstructuredName", "unstructured", "email:alt@example.com",
          "sha256WithRSAEncryption"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

    // SHA-1 with one-line base64 output; a key file as container (PEM and DER).
    Bytes b64(4096, kCanary);
    uint32_t b64_len = static_cast<uint32_t>(b64.size());
    // Options 0x11 give a SHA-1 signature and base64 output on one line, terminated by a zero byte
    // that b64_len does not count.
    ASSERT_EQ(E().Crypt_Encode_Pkcs10(ctx_, 0x11, 0, nullptr, nullptr, nullptr, nullptr, "only cn",
                                      "", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, pub_der.data(),
                                      pub_der.size(), Path("gen.pem").c_str(), "", b64.data(),
                                      &b64_len),
              0);
    EXPECT_EQ(b64[b64_len], 0);
    EXPECT_EQ(std::string(b64.begin(), b64.begin() + b64_len).find_first_of("\r\n"), std::string::npos);
    // A newline is added for openssl base64 -d -A, which then decodes the single line to DER.
    WriteFile(Path("req.b64"), std::string(b64.begin(), b64.begin() + b64_len) + "\n");
    ASSERT_TRUE(Openssl("base64 -d -A -in " + Path("req.b64") + " -out " + Path("req2.der")));
    ASSERT_TRUE(Openssl("req -inform DER -in " + Path("req2.der") + " -verify -noout"));
    const std::string text2 = OpensslOut("req -inform DER -in " + Path("req2.der") +
                                         " -noout -subject -text -nameopt RFC2253");
    EXPECT_NE(text2.find("subject=CN=only cn"), std::string::npos) << text2;
    EXPECT_NE(text2.find("sha1WithRSAEncryption"), std::string::npos) << text2;

    req_len = 4096;
    ASSERT_EQ(E().Crypt_Encode_Pkcs10(ctx_, 0x20, 0, nullptr, nullptr, nullptr, nullptr, "der file",
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, pub_der.data(),
                                      pub_der.size(), Path("gen.p8").c_str(), "", req.data(),
                                      &req_len),
              0);

    // Refused: another public key, reserved != 0, unknown options, a missing
    // key file, and a request that does not fit (nothing written).
    auto encode = [&](uint32_t options, uint32_t reserved, const Bytes &pubkey, const char *container,
                      unsigned char *out, uint32_t *out_len) {
        return E().Crypt_Encode_Pkcs10(ctx_, options, reserved, nullptr, nullptr, nullptr, nullptr,
                                       "x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, pubkey.data(),
                                       pubkey.size(), container, "", out, out_len);
    };
    Bytes small(100, kCanary);
    uint32_t small_len = 4096;
    // rsa_'s public key does not belong to the container's pair, so the request is refused.
    EXPECT_NE(encode(0x20, 0, rsa_.item20, "keypair.out", req.data(), &small_len), 0);
    EXPECT_NE(encode(0x20, 1, pub_der, "keypair.out", req.data(), &small_len), 0);
    EXPECT_NE(encode(0x40, 0, pub_der, "keypair.out", req.data(), &small_len), 0);
    EXPECT_NE(encode(0x20, 0, pub_der, Path("no-such-file").c_str(), req.data(), &small_len), 0);
    // 99 bytes cannot hold the request, so the call fails and the 100 canary bytes stay unchanged.
    small_len = 99;
    EXPECT_NE(encode(0x20, 0, pub_der, "keypair.out", small.data(), &small_len), 0);
    EXPECT_EQ(small, Bytes(100, kCanary));

    // Key sizes outside 1024-8192 and a too-small private key buffer.
    pub_len = sizeof pub;
    priv_len = sizeof priv;
    // 512 is below the accepted key sizes; 100 bytes cannot hold a 1024-bit private key.
    EXPECT_NE(E().Crypt_GenRSAKeyPair(ctx_, "keypair.out", "", 512, pub, &pub_len, priv, &priv_len), 0);
    priv_len = 100;
    EXPECT_NE(E().Crypt_GenRSAKeyPair(ctx_, "keypair.out", "", 1024, pub, &pub_len, priv, &priv_len), 0);
    // A fresh context has no software pair.
    CryptCtx fresh = 0;
    // A new context does not see the pair made under ctx_, so the container's public key is not
    // found there.
    ASSERT_EQ(E().Crypt_InitEnvironment(&fresh, 0), 0);
    again_len = sizeof again;
    EXPECT_NE(E().Crypt_GetRSAPublicKey(fresh, "keypair.out", "", again, &again_len), 0);
    E().Crypt_ClearEnvironment(&fresh);
}

}  // namespace
