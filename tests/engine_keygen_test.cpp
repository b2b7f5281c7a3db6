// engine_keygen_test.cpp - key pairs of every key kind in the crypto engine
// (Crypt_GenKeyPair): the public key in the form each kind is given in,
// the PKCS#8 private key of the same pair, the public key read back, and a
// request signed with the pair that `openssl req -verify` accepts, for
// software pairs and for pairs made on an on-card device through the
// engine's device binding.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qnt.h"
#include "qnt/device.h"
#include "qnt/engine.h"
#include "support/db_fixture.h"
#include "support/device_module.h"
#include "support/engine_module.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr char kPassword[] = "12345678";
constexpr std::uint16_t kPort = 1;
constexpr std::uint16_t kReader = 1;
constexpr int kOnCardType = 3;

// KindCase is one key kind and what openssl says about its keys.
struct KindCase {
    const char *kind;
    bool ec;
    const char *size;       // in `openssl pkey -text`: "(2048 bit)", "NIST CURVE: P-256"
    const char *signature;  // the request's signature algorithm
};
const KindCase kKinds[] = {
    {"RSA-1024", false, "(1024 bit", "sha256WithRSAEncryption"},
    {"RSA-2048", false, "(2048 bit", "sha256WithRSAEncryption"},
    {"RSA-3072", false, "(3072 bit", "sha256WithRSAEncryption"},
    {"EC-P256", true, "NIST CURVE: P-256", "ecdsa-with-SHA256"},
    {"EC-P384", true, "NIST CURVE: P-384", "ecdsa-with-SHA256"},
};

void WriteFile(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}
Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Openssl runs "openssl <args>" and returns what it printed; |*ok| is
// whether it exited 0.
std::string Openssl(const std::string &args, bool *ok = nullptr) {
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(("openssl " + args + " 2>&1").c_str(), "r"),
                                             pclose);
    std::string out;
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    const int status = p != nullptr ? pclose(p.release()) : -1;
    if (ok != nullptr) *ok = status == 0;
    return out;
}

struct Engine : qnt::test::EngineModule {
    Crypt_InitEnvironmentEx_fn init_ex = nullptr;
    Crypt_GenKeyPair_fn gen = nullptr;
    Crypt_GetRSAPublicKey_fn get_pub = nullptr;
    Crypt_Encode_Pkcs10_fn encode = nullptr;

    std::string Load() {
        std::string why = LoadModule();
        if (!why.empty()) return why;
        init_ex = module.Symbol<Crypt_InitEnvironmentEx_fn>("Crypt_InitEnvironmentEx");
        gen = module.Symbol<Crypt_GenKeyPair_fn>("Crypt_GenKeyPair");
        get_pub = module.Symbol<Crypt_GetRSAPublicKey_fn>("Crypt_GetRSAPublicKey");
        encode = module.Symbol<Crypt_Encode_Pkcs10_fn>("Crypt_Encode_Pkcs10");
        if (init == nullptr || init_ex == nullptr || clear == nullptr || gen == nullptr ||
            get_pub == nullptr || encode == nullptr)
            return "an engine call is missing";
        return "";
    }
};

Engine &E() {
    static Engine *engine = new Engine;  // loaded once, kept like the library keeps it
    return *engine;
}

class EngineKeygenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static const std::string why = E().Load();
        ASSERT_EQ(why, "");
        ASSERT_EQ(E().init(&ctx_, 0), 0);
    }
    void TearDown() override {
        if (ctx_ != 0) E().clear(&ctx_);
    }

    // PublicPem turns a key pair call's public key into a PEM public key:
    // RSAPublicKey DER for RSA, SubjectPublicKeyInfo DER for EC.
    std::string PublicPem(const KindCase &k, const Bytes &pub) {
        const std::string der = home_.Path("pub.der"), pem = home_.Path("pub.pem");
        WriteFile(der, pub);
        bool ok = false;
        Openssl(std::string(k.ec ? "pkey -pubin" : "rsa -RSAPublicKey_in") + " -inform DER -in " +
                    der + " -pubout -out " + pem,
                &ok);
        EXPECT_TRUE(ok) << k.kind;
        const Bytes text = ReadFile(pem);
        return std::string(text.begin(), text.end());
    }

    // Request encodes a request for |container| and checks it with
    // `openssl req -verify`; its public key as PEM.
    std::string VerifiedRequest(const KindCase &k, const Bytes &pub, const char *container,
                                const char *password) {
        Bytes req(4096);
        auto n = static_cast<std::uint32_t>(req.size());
        EXPECT_EQ(E().encode(ctx_, 0x20, 0, nullptr, nullptr, nullptr, nullptr, k.kind, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, pub.data(),
                             static_cast<std::uint32_t>(pub.size()), container, password,
                             req.data(), &n),
                  0);
        req.resize(n);
        const std::string path = home_.Path("req.der");
        WriteFile(path, req);
        bool ok = false;
        const std::string text =
            Openssl("req -inform DER -in " + path + " -verify -noout -text", &ok);
        EXPECT_TRUE(ok) << text;
        EXPECT_NE(text.find(k.signature), std::string::npos) << text;
        return Openssl("req -inform DER -in " + path + " -pubkey -noout");
    }

    qnt_test::TempHome home_;
    CryptCtx ctx_ = 0;
};

TEST_F(EngineKeygenTest, SoftwarePairsOfEveryKind) {
    for (const KindCase &k : kKinds) {
        SCOPED_TRACE(k.kind);
        Bytes pub(QNT_ENGINE_PUBLIC_KEY_MAX), priv(QNT_ENGINE_PRIVATE_KEY_MAX);
        auto pubLen = static_cast<std::uint32_t>(pub.size());
        auto privLen = static_cast<std::uint32_t>(priv.size());
        ASSERT_EQ(E().gen(ctx_, "keypair.out", "", k.kind, pub.data(), &pubLen, priv.data(),
                          &privLen),
                  0);
        pub.resize(pubLen);
        priv.resize(privLen);
        // The private key is PKCS#8 of the kind, and of the same pair.
        WriteFile(home_.Path("priv.p8"), priv);
        bool ok = false;
        const std::string text =
            Openssl("pkey -inform DER -in " + home_.Path("priv.p8") + " -text -noout", &ok);
        ASSERT_TRUE(ok) << text;
        EXPECT_NE(text.find(k.size), std::string::npos) << text;
        const std::string pem = PublicPem(k, pub);
        EXPECT_EQ(Openssl("pkey -inform DER -in " + home_.Path("priv.p8") + " -pubout"), pem);
        // Read back in the same form; the request carries the same key.
        Bytes again(QNT_ENGINE_PUBLIC_KEY_MAX);
        auto againLen = static_cast<std::uint32_t>(again.size());
        ASSERT_EQ(E().get_pub(ctx_, "keypair.out", "", again.data(), &againLen), 0);
        again.resize(againLen);
        EXPECT_EQ(again, pub);
        EXPECT_EQ(VerifiedRequest(k, pub, "keypair.out", ""), pem);
        // The same key from a file signs its request too.
        EXPECT_EQ(VerifiedRequest(k, pub, home_.Path("priv.p8").c_str(), ""), pem);
    }
}

TEST_F(EngineKeygenTest, RefusedKindsAndBuffersKeepThePairThereIs) {
    Bytes pub(QNT_ENGINE_PUBLIC_KEY_MAX), priv(QNT_ENGINE_PRIVATE_KEY_MAX);
    auto pubLen = static_cast<std::uint32_t>(pub.size());
    auto privLen = static_cast<std::uint32_t>(priv.size());
    ASSERT_EQ(E().gen(ctx_, "keypair.out", "", "EC-P256", pub.data(), &pubLen, priv.data(),
                      &privLen),
              0);
    pub.resize(pubLen);
    for (const char *bad : {"RSA-512", "EC-P521", "rsa-2048", "", "EC-P256 "}) {
        SCOPED_TRACE(bad);
        Bytes p(QNT_ENGINE_PUBLIC_KEY_MAX), q(QNT_ENGINE_PRIVATE_KEY_MAX);
        auto pl = static_cast<std::uint32_t>(p.size()), ql = static_cast<std::uint32_t>(q.size());
        EXPECT_EQ(E().gen(ctx_, "keypair.out", "", bad, p.data(), &pl, q.data(), &ql),
                  static_cast<int>(QNT_E_ALGORITHM));
    }
    // A private key area too small for RSA-3072: nothing written, the
    // EC pair stays the context's pair.
    Bytes p(QNT_ENGINE_PUBLIC_KEY_MAX), q(1200, 0xA5);
    auto pl = static_cast<std::uint32_t>(p.size()), ql = static_cast<std::uint32_t>(q.size());
    EXPECT_EQ(E().gen(ctx_, "keypair.out", "", "RSA-3072", p.data(), &pl, q.data(), &ql),
              static_cast<int>(QNT_E_NO_MEMORY));
    EXPECT_EQ(q, Bytes(1200, 0xA5));
    Bytes again(QNT_ENGINE_PUBLIC_KEY_MAX);
    auto againLen = static_cast<std::uint32_t>(again.size());
    ASSERT_EQ(E().get_pub(ctx_, "keypair.out", "", again.data(), &againLen), 0);
    again.resize(againLen);
    EXPECT_EQ(again, pub);
    EXPECT_EQ(E().gen(ctx_, "keypair.out", "", nullptr, p.data(), &pl, q.data(), &ql),
              static_cast<int>(QNT_E_PARAM));
    // A device container needs a bound device.
    EXPECT_EQ(E().gen(ctx_, "keypair.db1", kPassword, "EC-P256", p.data(), &pl, q.data(), &ql),
              static_cast<int>(QNT_E_UNSUPPORTED_DEVICE));
}

// ---- pairs made on an on-card device through the binding ----

// The device module's own calls, to make the device and read its view.
struct DeviceCalls : qnt::test::DeviceModule {
    bool Load() {
        return DeviceModule::Load("qntcspex.dll") && create && open && close && publicKey &&
               describe && decrypt;
    }
    Bytes PublicKey(std::uint32_t slot) {
        std::uint32_t h = 0;
        Bytes pub(1024);
        auto n = static_cast<std::uint32_t>(pub.size());
        EXPECT_EQ(open(kPort, kReader, slot, kPassword, &h), 0);
        EXPECT_EQ(publicKey(h, pub.data(), &n), 0);
        close(&h);
        pub.resize(n);
        return pub;
    }
    // Decrypt runs the device's decryption on a block of |len| bytes.
    int Decrypt(std::uint32_t slot, std::size_t len) {
        std::uint32_t h = 0;
        EXPECT_EQ(open(kPort, kReader, slot, kPassword, &h), 0);
        const Bytes in(len, 0x42);
        Bytes out(1024);
        auto n = static_cast<std::uint32_t>(out.size());
        const int rc = decrypt(h, in.data(), static_cast<std::uint32_t>(in.size()), out.data(), &n);
        close(&h);
        return rc;
    }
    std::string Describe() {
        char text[2048] = {};
        EXPECT_EQ(describe(kPort, kReader, text, sizeof text), 0);
        return text;
    }
};

void AddOnCardType(int id, const char *cspLib) {
    ICCardDescription d;
    std::memset(&d, 0, sizeof d);
    std::strcpy(d.cardLib, "qntcardex.dll");
    d.saveCertEnabled = 1;
    d.algorithm = 1;
    std::strcpy(d.cspDescription, "test device");
    std::strcpy(d.cspLib, cspLib);
    const unsigned char readers[1] = {kReader};
    char names[QNT_CARD_NAME_SLOT] = "Reader 1";
    ASSERT_NE(QNT_PKI_AddICCard(id, "Test key", &d, 1, readers, names), 0);
}

class EngineDeviceKeygenTest : public EngineKeygenTest {
  protected:
    void SetUp() override {
        EngineKeygenTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(dev_.Load()) << dev_.module.error();
        ASSERT_EQ(dev_.create(kPort, kReader, kPassword, 1), 0);
        AddOnCardType(kOnCardType, "qntcspex.dll");
        E().clear(&ctx_);
        ASSERT_EQ(E().init_ex(&ctx_, kOnCardType, kPassword, kPort, kReader, 1, 1), 0);
    }
    DeviceCalls dev_;
};

TEST_F(EngineDeviceKeygenTest, DevicePairsOfEveryKindSignTheirRequests) {
    const char *const kDescribed[] = {"keypair:rsa1024", "keypair:rsa2048", "keypair:rsa3072",
                                      "keypair:ec-p256", "keypair:ec-p384"};
    for (std::size_t i = 0; i < std::size(kKinds); ++i) {
        const KindCase &k = kKinds[i];
        SCOPED_TRACE(k.kind);
        Bytes pub(QNT_ENGINE_PUBLIC_KEY_MAX);
        auto pubLen = static_cast<std::uint32_t>(pub.size());
        unsigned char unused[1];
        std::uint32_t privLen = sizeof unused;
        ASSERT_EQ(E().gen(ctx_, "keypair.db1", kPassword, k.kind, pub.data(), &pubLen, unused,
                          &privLen),
                  0);
        pub.resize(pubLen);
        EXPECT_EQ(privLen, 0u);
        // The device's own answer and the engine's read-back are the
        // generated key, in the same form.
        EXPECT_EQ(dev_.PublicKey(1), pub);
        Bytes again(QNT_ENGINE_PUBLIC_KEY_MAX);
        auto againLen = static_cast<std::uint32_t>(again.size());
        ASSERT_EQ(E().get_pub(ctx_, "keypair.db1", kPassword, again.data(), &againLen), 0);
        again.resize(againLen);
        EXPECT_EQ(again, pub);
        EXPECT_NE(dev_.Describe().find(kDescribed[i]), std::string::npos) << dev_.Describe();
        EXPECT_EQ(VerifiedRequest(k, pub, "keypair.db1", kPassword), PublicPem(k, pub));
        // An EC key decrypts nothing: the device says so.
        if (k.ec) {
            EXPECT_EQ(dev_.Decrypt(1, 64), QNT_DEVICE_E_CRYPTO);
        }
    }
}

TEST_F(EngineDeviceKeygenTest, DeviceRefusesUnknownKindsAndWrongPasswords) {
    Bytes pub(QNT_ENGINE_PUBLIC_KEY_MAX);
    auto pubLen = static_cast<std::uint32_t>(pub.size());
    unsigned char unused[1];
    std::uint32_t privLen = sizeof unused;
    EXPECT_EQ(E().gen(ctx_, "keypair.db1", kPassword, "EC-P521", pub.data(), &pubLen, unused,
                      &privLen),
              static_cast<int>(QNT_E_ALGORITHM));
    EXPECT_EQ(E().gen(ctx_, "keypair.db1", "wrong", "EC-P256", pub.data(), &pubLen, unused,
                      &privLen),
              static_cast<int>(QNT_E_BAD_KEY));
}

}  // namespace
