// How the engine names an envelope's recipient, with the openssl command
// line as the reader: an envelope made for a certificate is found by a
// reader that matches recipients against that certificate
// (`openssl cms -decrypt -recip`), whether the certificate carries a
// subjectKeyIdentifier extension or not; an envelope made for a bare
// public key keeps the key identifier computed from the key. The engine
// opens every form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qnt.h"
#include "qnt/engine.h"
#include "support/engine_module.h"
#include "support/test_ca.h"

namespace {

using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;
using Bytes = std::vector<unsigned char>;

struct Engine : qnt::test::EngineModule {
    Crypt_Enc_Data_fn encrypt = nullptr;
    Crypt_Dec_Data_By_Prikey_fn decrypt = nullptr;

    std::string Load() {
        std::string error = LoadModule();
        if (!error.empty()) return error;
        encrypt = module.Symbol<Crypt_Enc_Data_fn>("Crypt_Enc_Data");
        decrypt = module.Symbol<Crypt_Dec_Data_By_Prikey_fn>("Crypt_Dec_Data_By_Prikey");
        if (init == nullptr || clear == nullptr || encrypt == nullptr || decrypt == nullptr)
            return "engine functions missing";
        return std::string();
    }
};

Bytes SampleData(size_t size) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 13 + 5);
    return data;
}

// A long issuer name: twenty organisational units of sixty characters.
std::string LongSubject() {
    std::string subject = "/CN=long-issuer";
    for (int i = 0; i < 20; ++i) subject += "/OU=" + std::string(57, 'a') + std::to_string(10 + i);
    return subject;
}

// How each recipient certificate is made and how its envelope names it.
struct RecipientCase {
    const char *name;
    const char *newkey;      // openssl req -newkey argument
    std::string subject;
    const char *extensions;  // -addext options
    const char *rid;         // the rid form `openssl cms -cmsout -print` shows
                             // (rKeyId: the key identifier of key agreement)
    bool foundByCert;        // openssl cms -decrypt -recip finds it
};

const RecipientCase kCases[] = {
    {"rsa-no-ski", "rsa:2048", "/CN=rsa-no-ski",
     "-addext subjectKeyIdentifier=none -addext authorityKeyIdentifier=none",
     "issuerAndSerialNumber", true},
    {"rsa-ski-hash", "rsa:2048", "/CN=rsa-ski-hash", "-addext subjectKeyIdentifier=hash",
     "subjectKeyIdentifier", true},
    // An identifier that is not the key's hash: only the extension's own
    // bytes name the recipient.
    {"rsa-ski-own", "rsa:2048", "/CN=rsa-ski-own", "-addext subjectKeyIdentifier=0102030405",
     "subjectKeyIdentifier", true},
    {"ec-no-ski", "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=ec-no-ski",
     "-addext subjectKeyIdentifier=none -addext authorityKeyIdentifier=none",
     "issuerAndSerialNumber", true},
    {"ec-ski-own", "ec -pkeyopt ec_paramgen_curve:P-256", "/CN=ec-ski-own",
     "-addext subjectKeyIdentifier=0a0b0c", "rKeyId", true},
    // Issuer and serial number would outgrow inLen + the envelope overhead:
    // the computed key identifier is used instead.
    {"rsa-long-issuer", "rsa:2048", LongSubject(),
     "-addext subjectKeyIdentifier=none -addext authorityKeyIdentifier=none",
     "subjectKeyIdentifier", false},
};

class EngineEnvelope : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        engine_ = new Engine;
        std::string error = engine_->Load();
        ASSERT_TRUE(error.empty()) << error;
        dir_ = new ScratchDir;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        delete engine_;
        engine_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(engine_, nullptr);
        ASSERT_EQ(engine_->init(&ctx_, 0), 0);
    }
    void TearDown() override {
        if (ctx_ != 0) engine_->clear(&ctx_);
    }

    // Runs openssl in the scratch folder; true on exit status 0.
    static bool Openssl(const std::string &args, std::string *out = nullptr) {
        int status = -1;
        std::string text = RunCommand("cd " + ShellQuote(dir_->path()) +
                                          " && OPENSSL_CONF=/dev/null openssl " + args + " 2>&1",
                                      &status);
        if (out != nullptr) *out = text;
        return status == 0;
    }

    // Makes |c|'s self-signed certificate: NAME.crt (DER), NAME.key (PEM),
    // NAME.p8 (PKCS#8 DER), NAME.spki (SubjectPublicKeyInfo DER).
    static void MakeRecipient(const RecipientCase &c) {
        const std::string n = c.name;
        std::string out;
        ASSERT_TRUE(Openssl(std::string("req -x509 -newkey ") + c.newkey + " -nodes -keyout " +
                                n + ".key -outform DER -out " + n + ".crt -days 2 -subj " +
                                ShellQuote(c.subject) + " " + c.extensions,
                            &out))
            << out;
        ASSERT_TRUE(Openssl("pkey -in " + n + ".key -outform DER -out " + n + ".p8", &out)) << out;
        ASSERT_TRUE(Openssl("pkey -in " + n + ".key -pubout -outform DER -out " + n + ".spki",
                            &out))
            << out;
    }

    Bytes Encrypt(const Bytes &data, const Bytes &recipient) {
        Bytes env(data.size() + QNT_ENGINE_ENVELOPE_OVERHEAD);
        uint32_t len = static_cast<uint32_t>(env.size());
        int rc = engine_->encrypt(ctx_, data.data(), static_cast<uint32_t>(data.size()),
                                  env.data(), &len, recipient.data(),
                                  static_cast<uint32_t>(recipient.size()));
        EXPECT_EQ(rc, 0);
        env.resize(rc == 0 ? len : 0);
        return env;
    }

    Bytes Decrypt(const Bytes &env, const Bytes &key) {
        Bytes plain(env.size());
        uint32_t len = static_cast<uint32_t>(plain.size());
        int rc = engine_->decrypt(ctx_, env.data(), static_cast<uint32_t>(env.size()),
                                  plain.data(), &len, key.data(), static_cast<uint32_t>(key.size()));
        EXPECT_EQ(rc, 0);
        plain.resize(rc == 0 ? len : 0);
        return plain;
    }

    // The rid form of the envelope in file |file|.
    static std::string RidForm(const std::string &file) {
        std::string out;
        EXPECT_TRUE(Openssl("cms -cmsout -print -inform DER -in " + file, &out)) << out;
        for (const char *form : {"issuerAndSerialNumber", "subjectKeyIdentifier", "rKeyId"})
            if (out.find(std::string("d.") + form) != std::string::npos) return form;
        return out;
    }

    static Engine *engine_;
    static ScratchDir *dir_;
    CryptCtx ctx_ = 0;
};

Engine *EngineEnvelope::engine_ = nullptr;
ScratchDir *EngineEnvelope::dir_ = nullptr;

TEST_F(EngineEnvelope, CertificateRecipientIsFoundByItsCertificate) {
    const Bytes data = SampleData(3000);
    for (const RecipientCase &c : kCases) {
        SCOPED_TRACE(c.name);
        MakeRecipient(c);
        const std::string n = c.name;
        Bytes env = Encrypt(data, dir_->Read(n + ".crt"));
        ASSERT_FALSE(env.empty());
        EXPECT_LE(env.size(), data.size() + QNT_ENGINE_ENVELOPE_OVERHEAD);
        dir_->Write(n + ".env", env);
        EXPECT_EQ(RidForm(n + ".env"), c.rid);

        std::string out;
        const std::string recip = "cms -decrypt -inform DER -in " + n + ".env -recip " + n +
                                  ".crt -inkey " + n + ".key -out " + n +
                                  ".plain";
        EXPECT_EQ(Openssl(recip, &out), c.foundByCert) << out;
        if (c.foundByCert) {
            EXPECT_EQ(dir_->Read(n + ".plain"), data);
        }

        // The engine opens it whatever the rid form.
        EXPECT_EQ(Decrypt(env, dir_->Read(n + ".p8")), data);
    }
}

// An envelope for a bare public key (as envelopes were made before
// certificates were handed to the engine) names the recipient by the
// computed key identifier and still opens, with the engine and with
// openssl trying its key.
TEST_F(EngineEnvelope, PublicKeyRecipientKeepsTheComputedKeyIdentifier) {
    const Bytes data = SampleData(100);
    const struct {
        const RecipientCase &c;
        const char *rid;
    } keyCases[] = {{kCases[0], "subjectKeyIdentifier"}, {kCases[3], "rKeyId"}};
    for (const auto &k : keyCases) {
        const RecipientCase &c = k.c;
        SCOPED_TRACE(c.name);
        MakeRecipient(c);
        const std::string n = c.name;
        Bytes env = Encrypt(data, dir_->Read(n + ".spki"));
        ASSERT_FALSE(env.empty());
        dir_->Write(n + ".keyenv", env);
        EXPECT_EQ(RidForm(n + ".keyenv"), k.rid);
        std::string out;
        EXPECT_TRUE(Openssl("cms -decrypt -inform DER -in " + n + ".keyenv -inkey " + n +
                                ".key -out " + n + ".keyplain",
                            &out))
            << out;
        EXPECT_EQ(dir_->Read(n + ".keyplain"), data);
        EXPECT_EQ(Decrypt(env, dir_->Read(n + ".p8")), data);
    }
}

}  // namespace

// Through the library: QNT_Envelope mode 1 hands the engine the whole
// certificate, so a reader that matches recipients by certificate finds
// the recipient also when the certificate has no key identifier extension.
TEST_F(EngineEnvelope, LibraryEnvelopeIsFoundByTheRecipientCertificate) {
    ASSERT_EQ(QNT_InitEnvironment(), 0);
    const Bytes data = SampleData(500);
    for (const RecipientCase &c : {kCases[0], kCases[1], kCases[3]}) {
        SCOPED_TRACE(c.name);
        MakeRecipient(c);
        const std::string n = c.name;
        const Bytes der = dir_->Read(n + ".crt");
        std::string pem(4 * ((der.size() + 2) / 3) + 1, '\0');
        unsigned int pemLength = 0;
        ASSERT_EQ(QNT_PEMEncode(der.data(), static_cast<unsigned int>(der.size()), &pem[0],
                                &pemLength),
                  0);
        pem.resize(pemLength);
        Bytes env(data.size() + QNT_ENVELOPE_OVERHEAD);
        unsigned int envLength = 0;
        ASSERT_EQ(QNT_Envelope(1, data.data(), static_cast<unsigned int>(data.size()), env.data(),
                               &envLength, pem.c_str(), static_cast<unsigned short>(pem.size())),
                  0);
        env.resize(envLength);
        dir_->Write(n + ".lib.env", env);
        EXPECT_EQ(RidForm(n + ".lib.env"), c.rid);
        std::string out;
        EXPECT_TRUE(Openssl("cms -decrypt -inform DER -in " + n + ".lib.env -recip " + n +
                                ".crt -inkey " + n + ".key -out " + n + ".lib.plain",
                            &out))
            << out;
        EXPECT_EQ(dir_->Read(n + ".lib.plain"), data);
    }
    EXPECT_EQ(QNT_ClearEnvironment(), 0);
}
