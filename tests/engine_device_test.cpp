// The crypto engine bound to key devices: a device made through the
// device modules in a temporary home, its card type registered in the card
// configuration, then the engine module (loaded as the library loads it)
// binds to it and signs, opens envelopes, generates key pairs and makes
// requests with the device's key pairs, checked with the openssl command
// line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "qnt/engine.h"
#include "frame/session.h"
#include "qnt/device.h"
#include "keys/devices.h"
#include "platform/module.h"
#include "qnt.h"
#include "support/db_fixture.h"
#include "support/device_module.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint16_t kPort = 1;
constexpr std::uint16_t kReader = 1;
constexpr char kPassword[] = "12345678";

// Card types the tests register.
constexpr int kOnCardType = 3;       // computes with its key, CSP lib qntcspex
constexpr int kBaseCspType = 4;      // the same through the base CSP qntcsp
constexpr int kSoftwareType = 5;     // "Algorithm" 0
constexpr int kNoCspLibType = 6;     // "Algorithm" 1, no "CSP lib"
constexpr int kNoKeyCallsType = 7;   // "CSP lib" is a media driver without device-key calls
constexpr int kUnknownType = 9;      // not configured

// ---- files and the openssl command line ----

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteFile(const std::string &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
bool Openssl(const std::string &args) {
    return std::system(("openssl " + args + " >/dev/null 2>&1").c_str()) == 0;
}
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// ---- the modules ----

struct Engine {
    qnt::Module module;
#define QNT_ENGINE_FN(name) name##_fn name = nullptr;
#define QNT_ENGINE_FNS                                  \
    QNT_ENGINE_FN(Crypt_InitEnvironmentEx)              \
    QNT_ENGINE_FN(Crypt_ClearEnvironment)               \
    QNT_ENGINE_FN(Crypt_Gen_Signature)                  \
    QNT_ENGINE_FN(Crypt_Dec_Data)                       \
    QNT_ENGINE_FN(Crypt_Dec_Data_S_Ex)                  \
    QNT_ENGINE_FN(Crypt_GetSessionKeyFromEnv)           \
    QNT_ENGINE_FN(Crypt_GenRSAKeyPair)                  \
    QNT_ENGINE_FN(Crypt_GetRSAPublicKey)                \
    QNT_ENGINE_FN(Crypt_Encode_Pkcs10)
    QNT_ENGINE_FNS
#undef QNT_ENGINE_FN

    bool Load() {
        if (!module.Load("RA_Dedav.dll") && !module.LoadPath(QNT_BINARY_DIR "/lib/qnt/ra_dedav.so"))
            return false;
#define QNT_ENGINE_FN(name) \
    if ((name = module.Symbol<name##_fn>(#name)) == nullptr) return false;
        QNT_ENGINE_FNS
#undef QNT_ENGINE_FN
        return true;
    }
};
#undef QNT_ENGINE_FNS

// The device module calls the tests use to make devices and to read the
// device's own view of its keys.
struct Device : qnt::test::DeviceModule {
    bool Load() {
        if (!DeviceModule::Load("qntcspex.dll") &&
            !LoadPath(QNT_BINARY_DIR "/lib/qnt/qntcspex.so"))
            return false;
        return create && setOption && open && close && generate && publicKey;
    }

    // Generate gives |slot| a new key pair; its RSAPublicKey DER.
    Bytes Generate(std::uint32_t slot) {
        std::uint32_t h = 0;
        Bytes pub(1024);
        std::uint32_t n = static_cast<std::uint32_t>(pub.size());
        EXPECT_EQ(open(kPort, kReader, slot, kPassword, &h), 0);
        EXPECT_EQ(generate(h, 1024, pub.data(), &n), 0);
        close(&h);
        pub.resize(n);
        return pub;
    }
    // PublicKey is the device's own answer for |slot|.
    Bytes PublicKey(std::uint32_t slot) {
        std::uint32_t h = 0;
        Bytes pub(1024);
        std::uint32_t n = static_cast<std::uint32_t>(pub.size());
        EXPECT_EQ(open(kPort, kReader, slot, kPassword, &h), 0);
        EXPECT_EQ(publicKey(h, pub.data(), &n), 0);
        close(&h);
        pub.resize(n);
        return pub;
    }
};

// TheEngine is the engine module, loaded once; null when it cannot be.
Engine *TheEngine() {
    static Engine *engine = [] {
        auto *e = new Engine;  // kept for the whole run, like the library keeps it
        if (!e->Load()) {
            delete e;
            return static_cast<Engine *>(nullptr);
        }
        return e;
    }();
    return engine;
}
Engine &E() { return *TheEngine(); }

// Registers card type |id| with the given "Algorithm" and "CSP lib".
void AddCardType(int id, int algorithm, const char *cspLib) {
    ICCardDescription d;
    std::memset(&d, 0, sizeof d);
    std::strcpy(d.cardLib, "qntcardex.dll");
    d.saveCertEnabled = 1;
    d.algorithm = static_cast<unsigned char>(algorithm);
    std::strcpy(d.cspDescription, "test device");
    std::strcpy(d.cspLib, cspLib);
    const unsigned char readers[1] = {kReader};
    char names[QNT_CARD_NAME_SLOT] = "Reader 1";
    ASSERT_NE(QNT_PKI_AddICCard(id, "Test key", &d, 1, readers, names), 0);
}

// ---- fixture: a home with an on-card device whose slot 1 has a key pair ----

class EngineDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(TheEngine(), nullptr) << "engine module not found";
        ASSERT_TRUE(dev_.Load()) << dev_.module.error();
        ASSERT_EQ(dev_.create(kPort, kReader, kPassword, 1), 0);
        AddCardType(kOnCardType, 1, "qntcspex.dll");
        AddCardType(kBaseCspType, 1, "qntcsp.dll");
        AddCardType(kSoftwareType, 0, "qntcspex.dll");
        AddCardType(kNoCspLibType, 1, "");
        AddCardType(kNoKeyCallsType, 1, "qntcardex.dll");
        pub1_ = dev_.Generate(1);
        ASSERT_FALSE(pub1_.empty());
    }
    void TearDown() override {
        if (ctx_ != 0) E().Crypt_ClearEnvironment(&ctx_);
    }

    int Bind(CryptCtx *ctx, int type, const char *password, std::uint32_t slot = 1,
             std::uint16_t reader = kReader) {
        return E().Crypt_InitEnvironmentEx(ctx, type, password, kPort, reader, slot, 1);
    }

    // PubPem writes an RSAPublicKey DER as a PEM public key file for openssl.
    std::string PubPem(const Bytes &rsaPublicKey, const std::string &name) {
        const std::string der = home_.Path(name + ".der"), pem = home_.Path(name + ".pem");
        WriteFile(der, rsaPublicKey);
        EXPECT_TRUE(Openssl("rsa -RSAPublicKey_in -inform DER -in " + der + " -pubout -out " + pem));
        return pem;
    }

    // Sign signs |data| with |container| through the bound context.
    int Sign(const char *container, const char *password, std::uint16_t alg, const Bytes &data,
             Bytes *sig) {
        sig->assign(1024, 0);
        std::uint32_t n = static_cast<std::uint32_t>(sig->size());
        int rc = E().Crypt_Gen_Signature(ctx_, alg, container, password, data.data(),
                                         static_cast<std::uint32_t>(data.size()), sig->data(), &n);
        sig->resize(rc == 0 ? n : 0);
        return rc;
    }

    // OpensslVerifies checks |sig| over |data| with `openssl dgst -verify`.
    bool OpensslVerifies(const std::string &pubPem, const char *md, const Bytes &data,
                         const Bytes &sig) {
        WriteFile(home_.Path("data"), data);
        WriteFile(home_.Path("sig"), sig);
        return Openssl(std::string("dgst -") + md + " -verify " + pubPem + " -signature " +
                       home_.Path("sig") + " " + home_.Path("data"));
    }

    qnt_test::TempHome home_;
    Device dev_;
    Bytes pub1_;
    CryptCtx ctx_ = 0;
};

// Binding loads the CSP library the card configuration names (found in the
// engine's own folder when no module path is set), and the device signs
// with its slot key: openssl verifies with the public key the device
// itself reports, for each digest.
TEST_F(EngineDeviceTest, BoundContextSignsWithTheDeviceKey) {
    const char *saved = std::getenv("QNT_MODULE_PATH");
    const std::string keep = saved != nullptr ? saved : "";
    unsetenv("QNT_MODULE_PATH");
    int rc = Bind(&ctx_, kOnCardType, kPassword);
    if (saved != nullptr) setenv("QNT_MODULE_PATH", keep.c_str(), 1);
    ASSERT_EQ(rc, 0);
    ASSERT_NE(ctx_, 0u);

    Bytes pub(1024);
    std::uint32_t n = static_cast<std::uint32_t>(pub.size());
    ASSERT_EQ(E().Crypt_GetRSAPublicKey(ctx_, "keypair.db1", kPassword, pub.data(), &n), 0);
    pub.resize(n);
    EXPECT_EQ(pub, pub1_);
    const std::string pem = PubPem(pub1_, "pub1");

    const Bytes data = Text("sign me on the device");
    const struct {
        std::uint16_t alg;
        const char *md;
    } kDigests[] = {{3, "sha256"}, {5, "sha1"}, {7, "sha512"}, {1, "md5"}};
    for (const auto &d : kDigests) {
        SCOPED_TRACE(d.md);
        Bytes sig;
        ASSERT_EQ(Sign("keypair.db1", kPassword, d.alg, data, &sig), 0);
        EXPECT_EQ(sig.size(), 128u);
        EXPECT_TRUE(OpensslVerifies(pem, d.md, data, sig));
    }
    // Each call checks its own password, also on the bound slot; names
    // outside the five containers are refused.
    Bytes sig;
    EXPECT_NE(Sign("keypair.db1", "wrong", 3, data, &sig), 0);
    EXPECT_NE(Sign("keypair.db6", kPassword, 3, data, &sig), 0);
    EXPECT_NE(Sign("keypair.out", kPassword, 3, data, &sig), 0);
    EXPECT_NE(Sign("keypair.db1", kPassword, 8, data, &sig), 0);
    // The base-generation CSP carries the same device-key calls.
    CryptCtx base = 0;
    ASSERT_EQ(Bind(&base, kBaseCspType, kPassword), 0);
    std::swap(base, ctx_);
    ASSERT_EQ(Sign("keypair.db1", kPassword, 3, data, &sig), 0);
    std::swap(base, ctx_);
    EXPECT_TRUE(OpensslVerifies(pem, "sha256", data, sig));
    EXPECT_EQ(E().Crypt_ClearEnvironment(&base), 0);
}

// An envelope openssl makes for a certificate carrying the device's public
// key opens with the device key, whole and through the session key.
TEST_F(EngineDeviceTest, OpensOpensslEnvelopeWithTheDeviceKey) {
    ASSERT_EQ(Bind(&ctx_, kOnCardType, kPassword), 0);
    const std::string pem = PubPem(pub1_, "pub1");
    const std::string signer = home_.Path("signer.key"), cert = home_.Path("dev.pem");
    ASSERT_TRUE(Openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + signer));
    ASSERT_TRUE(Openssl("x509 -new -subj /CN=device -key " + signer + " -force_pubkey " + pem +
                        " -out " + cert));
    const Bytes message = Text(std::string(300, 'm') + " for the device");
    WriteFile(home_.Path("msg"), message);
    ASSERT_TRUE(Openssl("cms -encrypt -aes256 -binary -in " + home_.Path("msg") +
                        " -outform DER -out " + home_.Path("env.der") + " " + cert));
    const Bytes env = ReadFile(home_.Path("env.der"));
    ASSERT_FALSE(env.empty());

    Bytes out(1024);
    std::uint32_t n = static_cast<std::uint32_t>(out.size());
    ASSERT_EQ(E().Crypt_Dec_Data(ctx_, env.data(), static_cast<std::uint32_t>(env.size()), out.data(),
                                 &n, "keypair.db1", kPassword),
              0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), message);

    unsigned char key[64];
    std::uint32_t key_len = 0;
    char cipher[32];
    ASSERT_EQ(E().Crypt_GetSessionKeyFromEnv(ctx_, sizeof key, env.data(),
                                             static_cast<std::uint32_t>(env.size()), key, &key_len,
                                             cipher, sizeof cipher, "keypair.db1", kPassword),
              0);
    EXPECT_EQ(key_len, 32u);
    EXPECT_STREQ(cipher, "AES-256-CBC");
    n = 0;
    ASSERT_EQ(E().Crypt_Dec_Data_S_Ex(ctx_, static_cast<std::uint32_t>(out.size()), key, key_len,
                                      env.data(), static_cast<std::uint32_t>(env.size()), out.data(),
                                      &n),
              0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), message);
    // A wrong password opens nothing.
    n = static_cast<std::uint32_t>(out.size());
    EXPECT_NE(E().Crypt_Dec_Data(ctx_, env.data(), static_cast<std::uint32_t>(env.size()), out.data(),
                                 &n, "keypair.db1", "wrong"),
              0);
}

// Every binding that cannot give a device key fails and leaves the
// caller's context handle as it was.
TEST_F(EngineDeviceTest, BindingFailuresLeaveTheContextUntouched) {
    const struct {
        const char *what;
        int type;
        const char *password;
        std::uint32_t slot;
        std::uint16_t reader;
    } kCases[] = {
        {"wrong password", kOnCardType, "87654321", 1, kReader},
        {"empty password", kOnCardType, "", 1, kReader},
        {"type without Algorithm", kSoftwareType, kPassword, 1, kReader},
        {"type without CSP lib", kNoCspLibType, kPassword, 1, kReader},
        {"CSP lib without device-key calls", kNoKeyCallsType, kPassword, 1, kReader},
        {"unknown type", kUnknownType, kPassword, 1, kReader},
        {"slot outside 1-5", kOnCardType, kPassword, 6, kReader},
        {"slot without a password", kOnCardType, kPassword, 3, kReader},
        {"no device at the reader", kOnCardType, kPassword, 1, 2},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        CryptCtx ctx = 0x5A5A;
        EXPECT_NE(Bind(&ctx, c.type, c.password, c.slot, c.reader), 0);
        EXPECT_EQ(ctx, 0x5A5Au);
    }
    // A device that does not compute with its own keys binds (the password
    // is right) but its key calls fail.
    ASSERT_EQ(dev_.setOption(kPort, kReader, "oncard", "0"), 0);
    ASSERT_EQ(Bind(&ctx_, kOnCardType, kPassword), 0);
    Bytes sig;
    EXPECT_NE(Sign("keypair.db1", kPassword, 3, Text("x"), &sig), 0);
}

// "keypair.db2" is slot 2 whatever slot the context was bound with; a
// context bound with slot 2 finds the same key pair as "keypair.db1".
// Key pairs generated through the engine stay in the device.
TEST_F(EngineDeviceTest, SlotTwoKeyPairGeneratedOnTheDevice) {
    ASSERT_EQ(Bind(&ctx_, kOnCardType, kPassword), 0);
    Bytes pub(1024), priv(2048, 0xA5);
    std::uint32_t pub_len = static_cast<std::uint32_t>(pub.size());
    std::uint32_t priv_len = static_cast<std::uint32_t>(priv.size());
    ASSERT_EQ(E().Crypt_GenRSAKeyPair(ctx_, "keypair.db2", kPassword, 1024, pub.data(), &pub_len,
                                      priv.data(), &priv_len),
              0);
    pub.resize(pub_len);
    EXPECT_EQ(priv_len, 0u);
    EXPECT_EQ(priv, Bytes(2048, 0xA5));  // nothing written
    EXPECT_EQ(pub, dev_.PublicKey(2));
    EXPECT_NE(pub, pub1_);
    EXPECT_EQ(dev_.PublicKey(1), pub1_);  // slot 1 untouched

    const Bytes data = Text("slot two");
    const std::string pem2 = PubPem(pub, "pub2");
    Bytes sig;
    ASSERT_EQ(Sign("keypair.db2", kPassword, 3, data, &sig), 0);
    EXPECT_TRUE(OpensslVerifies(pem2, "sha256", data, sig));

    CryptCtx slot2 = 0;
    ASSERT_EQ(Bind(&slot2, kOnCardType, kPassword, 2), 0);
    std::swap(slot2, ctx_);
    ASSERT_EQ(Sign("keypair.db1", kPassword, 3, data, &sig), 0);
    std::swap(slot2, ctx_);
    EXPECT_TRUE(OpensslVerifies(pem2, "sha256", data, sig));
    EXPECT_EQ(E().Crypt_ClearEnvironment(&slot2), 0);
    // Sizes the device does not make fail.
    pub_len = 1024;
    EXPECT_NE(E().Crypt_GenRSAKeyPair(ctx_, "keypair.db2", kPassword, 8192, pub.data(), &pub_len,
                                      priv.data(), &priv_len),
              0);
}

// A request for a device key pair is signed by the device: openssl accepts
// it and finds the device's public key in it; a public key of another key
// pair is refused.
TEST_F(EngineDeviceTest, DeviceRequestVerifiesWithOpenssl) {
    ASSERT_EQ(Bind(&ctx_, kOnCardType, kPassword), 0);
    const std::string pem = PubPem(pub1_, "pub1");
    const std::string want = [&] {
        Bytes b = ReadFile(pem);
        return std::string(b.begin(), b.end());
    }();
    for (std::uint32_t options : {0x20u, 0x10u}) {
        SCOPED_TRACE(options);
        Bytes req(4096);
        std::uint32_t n = static_cast<std::uint32_t>(req.size());
        ASSERT_EQ(E().Crypt_Encode_Pkcs10(ctx_, options, 0, "DE", nullptr, nullptr, "Org",
                                          "Device user", nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          "user@example.org", pub1_.data(),
                                          static_cast<std::uint32_t>(pub1_.size()), "keypair.db1",
                                          kPassword, req.data(), &n),
                  0);
        req.resize(n);
        WriteFile(home_.Path("req.der"), req);
        EXPECT_TRUE(Openssl("req -inform DER -in " + home_.Path("req.der") + " -verify -noout"));
        ASSERT_TRUE(Openssl("req -inform DER -in " + home_.Path("req.der") + " -noout -pubkey -out " +
                            home_.Path("req.pub")));
        Bytes got = ReadFile(home_.Path("req.pub"));
        EXPECT_EQ(std::string(got.begin(), got.end()), want);
    }
    const Bytes other = dev_.Generate(2);
    Bytes req(4096);
    std::uint32_t n = static_cast<std::uint32_t>(req.size());
    EXPECT_EQ(E().Crypt_Encode_Pkcs10(ctx_, 0x20, 0, nullptr, nullptr, nullptr, nullptr, "x", nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, other.data(),
                                      static_cast<std::uint32_t>(other.size()), "keypair.db1",
                                      kPassword, req.data(), &n),
              QNT_E_KEY_MISMATCH);
    EXPECT_EQ(n, 4096u);
}

// Through the library: a device selection with an on-card card type
// makes a signature re-bind the engine to the device with the card
// password, sign with the device key and return to software. A wrong card
// password fails the re-bind and leaves the session's context as it was.
TEST_F(EngineDeviceTest, LibrarySignsThroughTheBoundDevice) {
    ASSERT_EQ(QNT_InitEnvironment(), 0);
    const std::uint32_t storeMedium = kReader * 256u + kOnCardType + 1;
    const unsigned char data[] = "library data";
    unsigned char sig[QNT_SIGNATURE_MAX];
    unsigned int sig_len = 0;

    qnt::SelectKeyDevice(storeMedium, kPort, nullptr, nullptr, nullptr);
    ASSERT_EQ(qnt::Device().onCardDevice, static_cast<std::uint32_t>(kOnCardType));
    qnt::SetCardPassword("wrong");
    const CryptCtx before = qnt::EngineContext();
    EXPECT_EQ(QNT_SignData(data, sizeof data, 3, sig, &sig_len), QNT_E_LIBRARY_LOAD);
    EXPECT_EQ(qnt::EngineContext(), before);

    qnt::SetCardPassword(kPassword);
    ASSERT_EQ(QNT_SignData(data, sizeof data, 3, sig, &sig_len), 0);
    EXPECT_EQ(qnt::Device().onCardDevice, 0u);  // back to software
    EXPECT_TRUE(OpensslVerifies(PubPem(pub1_, "pub1"), "sha256", Bytes(data, data + sizeof data),
                                Bytes(sig, sig + sig_len)));
    qnt::WipeKeyState();
    EXPECT_EQ(QNT_ClearEnvironment(), 0);
}

}  // namespace
