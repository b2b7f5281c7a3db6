// container_kinds_test.cpp - key containers and the browser store with
// every key kind, over the real engine, the browser store module (NSS
// databases checked with certutil) and the certificate database on SQLite
// and PostgreSQL.
//
// Keys and self-signed certificates of each kind are made with the
// openssl command line; the plain keys are PKCS#1 or SEC 1 DER. Sizes that
// decide: the caller's buffers of QNT_CSP_GetQntKeyStore (1024 bytes of
// public key, 2048 of private key) and the registry value of a card-held
// key (1024 bytes with its fields). A key of a kind that fits goes into a
// container and comes back byte for byte; one that does not is refused and
// nothing is written.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "keys/protect.h"
#include "qnt.h"
#include "store/browser_store.h"
#include "store/container_registry.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::SqlValue;
using qnt::test::RunCommand;
using qnt::test::ScratchDir;
using qnt::test::ShellQuote;

const char *const kPassword = qnt::test::kKeyPassword;

// Kind is one key kind and which sizes hold it.
struct Kind {
    const char *name;
    const char *genpkey;  // openssl genpkey options
    bool container;       // fits the key readers' buffers (2048 bytes of private key)
    bool registry;        // fits the registry value of a card-held key with its fields
};

// PKCS#1 / SEC 1 DER: RSA-1024 about 608 bytes, RSA-2048 1190, RSA-3072
// 1770, RSA-4096 2350, EC P-256 121, P-384 167.
const Kind kKinds[] = {
    {"RSA-1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", true, true},
    {"RSA-2048", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", true, false},
    {"RSA-3072", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072", true, false},
    {"RSA-4096", "-algorithm RSA -pkeyopt rsa_keygen_bits:4096", false, false},
    {"EC-P256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", true, true},
    {"EC-P384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384", true, true},
};

// Material is one kind's key and certificate.
struct Material {
    Bytes key;   // PKCS#1 or SEC 1 DER
    Bytes cert;  // DER
    Bytes pub;   // the certificate's public key item, as a container keeps it
};

// Materials makes every kind's key and certificate once for the program.
class Materials {
  public:
    static Materials &Get() {
        static Materials m;
        return m;
    }
    const Material &Of(const std::string &kind) {
        Material &m = made_[kind];
        if (m.pub.empty() && !m.cert.empty()) m.pub = PublicKeyItem(m.cert);
        return m;
    }

  private:
    Materials() {
        for (const Kind &k : kKinds) made_[k.name] = Make(k);
    }
    Material Make(const Kind &k) {
        const std::string base = dir_.path() + "/" + k.name;
        const std::string pem = ShellQuote(base + ".key.pem");
        int status = -1;
        const std::string said = RunCommand(
            "openssl genpkey " + std::string(k.genpkey) + " -out " + pem + " 2>&1" +
                " && openssl pkey -in " + pem + " -traditional -outform DER -out " +
                ShellQuote(base + ".key.der") + " 2>&1 && OPENSSL_CONF=/dev/null openssl req" +
                " -x509 -new -key " + pem + " -subj '/CN=Container " + k.name +
                "' -days 30 -outform DER -out " + ShellQuote(base + ".der") + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << k.name << ": " << said;
        Material m;
        m.key = dir_.Read(std::string(k.name) + ".key.der");
        m.cert = dir_.Read(std::string(k.name) + ".der");
        return m;
    }
    static Bytes PublicKeyItem(const Bytes &cert) {
        Bytes out(QNT_ENGINE_ITEM_MAX + 1);
        std::uint16_t length = 0;
        EXPECT_TRUE(qnt::EngineCertItem(cert.data(), static_cast<std::uint16_t>(cert.size()),
                                        qnt::kCertItemPublicKey, out.data(),
                                        static_cast<std::uint32_t>(out.size()), &length)
                        .ok());
        out.resize(length);
        return out;
    }

    ScratchDir dir_;
    std::map<std::string, Material> made_;
};

// ProtectedKey is |plain| protected under kPassword as the library stores
// keys.
Bytes ProtectedKey(const Bytes &plain) {
    Bytes out(plain.size() + QNT_CIPHER_OVERHEAD);
    std::uint32_t length = 0;
    std::string password = kPassword;
    EXPECT_TRUE(qnt::Protect(plain.data(), static_cast<std::uint32_t>(plain.size()), &password[0],
                             out.data(), static_cast<std::uint32_t>(out.size()), &length)
                    .ok());
    out.resize(length);
    return out;
}

// Keys is one mode 0 read of QNT_CSP_GetQntKeyStore.
struct Keys {
    int rc = -1;
    Bytes pub, priv;
};

Keys ReadKeys(const std::string &uuid) {
    Keys k;
    k.pub.assign(QNT_CSP_PUBKEY_SIZE, 0);
    k.priv.assign(QNT_CSP_PRIVKEY_SIZE, 0);
    unsigned int pubLength = 0;
    unsigned int privLength = 0;
    k.rc = QNT_CSP_GetQntKeyStore(uuid.c_str(), k.pub.data(), &pubLength, k.priv.data(),
                                  &privLength, 0);
    k.pub.resize(pubLength);
    k.priv.resize(privLength);
    return k;
}

class ContainerKinds : public qnt::test::KeyDbTest {
  protected:
    void SetUp() override {
        KeyDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        int status = -1;
        RunCommand("certutil -N -d " + ShellQuote(NssSpec()) + " --empty-password 2>&1",
                   &status);
        ASSERT_EQ(status, 0);
        Configure(true);
    }
    // Configure names the test's NSS database as store 0 and sets whether
    // keys go into it.
    void Configure(bool keys) {
        db().home().WriteFile("SolvantaQNTConfig.ini",
                              "[Solvanta CertMgr]\nBrowserStore0=" + NssSpec() +
                                  "\nBrowserStoreKeys=" + (keys ? "1" : "0") + "\n");
    }
    std::string NssSpec() const { return "sql:" + nss_.path(); }
    int Containers() { return db().QueryInt("select count(*) from cspKeyStore"); }
    int AddCert(const Material &m) {
        qnt_test::CertRow row;
        row.pem = qnt::test::B64(m.cert);
        row.status = "00000000";
        return db().InsertCert(row);
    }
    std::string NameOf(int certId) {
        return db().QueryText("select uuid from cspKeyStore where certID=?",
                              {SqlValue::Int(certId)});
    }
    // Install runs QNT_CSP_AddKardoCertAndKey with the kind's certificate
    // and its key protected under kPassword.
    int Install(int mode, int certId, const Material &m) {
        Bytes key = ProtectedKey(m.key);
        std::string pw = kPassword;
        return QNT_CSP_AddKardoCertAndKey(mode, 0, pw.data(), certId, m.cert.data(),
                                          static_cast<unsigned int>(m.cert.size()), key.data(),
                                          static_cast<unsigned int>(key.size()));
    }
    // CertutilList is what certutil -L lists for the store.
    std::string CertutilList() {
        return RunCommand("certutil -L -d " + ShellQuote(NssSpec()) + " 2>&1");
    }
    // KeyLines are the lines of certutil -K naming |nickname| ("< 0> rsa
    // <identifier> <nickname>"), one a key.
    std::vector<std::string> KeyLines(const std::string &nickname) {
        std::vector<std::string> lines;
        std::string all = RunCommand("certutil -K -d " + ShellQuote(NssSpec()) + " 2>/dev/null");
        std::size_t at = 0;
        while (at < all.size()) {
            std::size_t end = all.find('\n', at);
            if (end == std::string::npos) end = all.size();
            const std::string line = all.substr(at, end - at);
            if (line.rfind("<", 0) == 0 && line.size() >= nickname.size() &&
                line.compare(line.size() - nickname.size(), nickname.size(), nickname) == 0) {
                lines.push_back(line);
            }
            at = end + 1;
        }
        return lines;
    }
    // Trust is the trust column certutil -L shows for |nickname|.
    std::string Trust(const std::string &nickname) {
        return RunCommand("certutil -L -d " + ShellQuote(NssSpec()) +
                          " 2>/dev/null | awk -v n=" + ShellQuote(nickname) +
                          " 'index($0, n) == 1 {print $NF}'");
    }

    ScratchDir nss_;
};

// A container made with the keys of each kind (QNT_CSP_NewKeySet), and
// keys written into an existing one (mode 1), read back whole; a private
// key longer than the reader's 2048 bytes is refused with nothing written.
TEST_P(ContainerKinds, NewKeySetAndKeyWritesHoldEachKindThatFits) {
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const Material &m = Materials::Get().Of(kind.name);
        const std::string made = std::string("made-") + kind.name;
        const int rc = QNT_CSP_NewKeySet(made.c_str(), 0, kPassword, m.pub.data(),
                                         static_cast<unsigned int>(m.pub.size()), m.key.data(),
                                         static_cast<unsigned int>(m.key.size()));
        const std::string written = std::string("written-") + kind.name;
        ASSERT_EQ(QNT_CSP_NewKeySet(written.c_str(), 0, kPassword, nullptr, 0, nullptr, 0), 0);
        unsigned int pubLength = static_cast<unsigned int>(m.pub.size());
        unsigned int privLength = static_cast<unsigned int>(m.key.size());
        Bytes pub = m.pub;
        Bytes key = m.key;
        const int wrote = QNT_CSP_GetQntKeyStore(written.c_str(), pub.data(), &pubLength,
                                                 key.data(), &privLength, 1);
        if (!kind.container) {
            EXPECT_EQ(rc, static_cast<int>(QNT_E_FORMAT));
            EXPECT_EQ(db().QueryInt("select count(*) from cspKeyStore where uuid=?",
                                    {SqlValue::Text(made)}),
                      0);
            EXPECT_EQ(wrote, 0);
            EXPECT_EQ(db().QueryText("select pemPvtkey from cspKeyStore where uuid=?",
                                     {SqlValue::Text(written)}),
                      "");
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(wrote, 1);
        for (const std::string &uuid : {made, written}) {
            SCOPED_TRACE(uuid);
            Keys k = ReadKeys(uuid);
            ASSERT_EQ(QNT_InitEnvironment(), 0);  // a named read ends the session
            EXPECT_EQ(k.rc, 0);
            EXPECT_EQ(k.pub, m.pub);
            EXPECT_EQ(k.priv, m.key);
        }
    }
}

// A certificate's container installed with its protected key: mode 0
// keeps the key in the container and places the certificate into the
// browser store; mode 1 (a card-held key) writes the key into the
// registry value when the value holds it (an EC P-256 key, under the
// 128-byte floor of RSA keys, included), and refuses the kinds it does not
// hold with 2 and nothing written.
TEST_P(ContainerKinds, InstalledContainerHoldsEachKindThatFits) {
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const Material &m = Materials::Get().Of(kind.name);
        const int before = Containers();
        const int soft = AddCert(m);
        const int rc = Install(0, soft, m);
        ASSERT_EQ(QNT_InitEnvironment(), 0);
        if (!kind.container) {
            // The key opens into 2048 bytes of plain key: too long.
            EXPECT_EQ(rc, static_cast<int>(QNT_E_FORMAT));
            EXPECT_EQ(Containers(), before);
            continue;
        }
        ASSERT_EQ(rc, 0);
        Keys k = ReadKeys(NameOf(soft));
        ASSERT_EQ(QNT_InitEnvironment(), 0);
        EXPECT_EQ(k.rc, 0);
        EXPECT_EQ(k.priv, m.key);
        // With BrowserStoreKeys=1 the key goes with the certificate.
        EXPECT_EQ(Trust(NameOf(soft)), "u,u,u\n");
        EXPECT_EQ(KeyLines(NameOf(soft)).size(), 1u);

        const int card = AddCert(m);
        const int cardRc = Install(1, card, m);
        ASSERT_EQ(QNT_InitEnvironment(), 0);
        if (!kind.registry) {
            EXPECT_EQ(cardRc, 2);
            EXPECT_EQ(NameOf(card), "");
            continue;
        }
        ASSERT_EQ(cardRc, 0);
        qnt::ContainerValue value;
        ASSERT_EQ(qnt::ContainerRegistryRead(NameOf(card), &value), qnt::kContainerValueRead);
        EXPECT_EQ(value.key, m.key);
    }
}

// The browser store module takes a certificate with its key of every kind
// (RSA-4096 too: the NSS database has no size of ours to keep), pairs them
// (certutil -L shows the certificate as one the user holds the key of) and
// removes the key with the certificate; with BrowserStoreKeys off the key
// stays out, as it always has.
TEST_P(ContainerKinds, BrowserStoreTakesAndRemovesTheKeyOfEachKind) {
    qnt::BrowserStore browser;
    ASSERT_TRUE(browser.loaded());
    for (const Kind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const Material &m = Materials::Get().Of(kind.name);
        const std::string nickname = std::string("box-") + kind.name;
        for (bool keys : {false, true}) {
            SCOPED_TRACE(keys ? "keys wanted" : "certificates only");
            Configure(keys);
            ASSERT_TRUE(browser.Add(0, m.cert.data(), m.cert.size(), nickname.c_str(),
                                    m.key.data(), m.key.size()));
            EXPECT_EQ(KeyLines(nickname).size(), keys ? 1u : 0u);
            EXPECT_EQ(Trust(nickname), keys ? "u,u,u\n" : ",,\n");
            ASSERT_TRUE(browser.Remove(0, m.cert.data(), m.cert.size()));
            EXPECT_TRUE(KeyLines(nickname).empty());
            EXPECT_EQ(CertutilList().find(nickname), std::string::npos);
        }
    }
    // A key that is not the certificate's is refused and nothing placed.
    const Material &rsa = Materials::Get().Of("RSA-1024");
    const Material &ec = Materials::Get().Of("EC-P256");
    EXPECT_FALSE(browser.Add(0, rsa.cert.data(), rsa.cert.size(), "mismatch", ec.key.data(),
                             ec.key.size()));
    EXPECT_TRUE(KeyLines("mismatch").empty());
    EXPECT_EQ(CertutilList().find("mismatch"), std::string::npos);
}

QNT_INSTANTIATE_DB_TEST(ContainerKinds);

}  // namespace
