// store_csp_test.cpp - the CSP key containers and the browser-store exports
// over the real engine, device modules and certificate database (SQLite
// and PostgreSQL): what the rows hold (sealed password field and private
// key), reading containers back from the table and from a key device,
// installing a certificate's container, and the browser store through the
// NSS module checked with certutil.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "frame/engine.h"
#include "frame/session.h"
#include "qnt/device.h"
#include "keys/devices.h"
#include "keys/protect.h"
#include "platform/module.h"
#include "qnt.h"
#include "store/container_registry.h"
#include "support/db_fixture.h"
#include "support/key_fixture.h"
#include "support/test_ca.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qnt::SqlValue;
using qnt::test::B64;
using qnt::test::GetTestCa;
using qnt::test::Protected;
using qnt::test::RunCommand;
using qnt::test::ShellQuote;
using qnt_test::CertRow;

const char *const kPassword = qnt::test::kKeyPassword;
constexpr int kCardType = 3;

// PublicKey is item 20 of certificate |name|: what a container keeps as
// its public key.
Bytes PublicKey(const std::string &name) {
    Bytes cert = GetTestCa().Der(name);
    Bytes out(QNT_ENGINE_ITEM_MAX + 1);
    std::uint16_t length = 0;
    EXPECT_EQ(qnt::EngineCertItem(cert.data(), static_cast<std::uint16_t>(cert.size()),
                                  qnt::kCertItemPublicKey, out.data(),
                                  static_cast<std::uint32_t>(out.size()), &length)
                  .code(),
              0);
    out.resize(length);
    return out;
}

// Keys is one mode 0 read of QNT_CSP_GetQntKeyStore.
struct Keys {
    int rc = -1;
    Bytes pub, priv;
};

Keys ReadKeys(const char *uuid) {
    Keys k;
    k.pub.assign(QNT_CSP_PUBKEY_SIZE, 0);
    k.priv.assign(QNT_CSP_PRIVKEY_SIZE, 0);
    unsigned int pubLength = 77;
    unsigned int privLength = 77;
    k.rc = QNT_CSP_GetQntKeyStore(uuid, k.pub.data(), &pubLength, k.priv.data(), &privLength, 0);
    k.pub.resize(pubLength);
    k.priv.resize(privLength);
    return k;
}

// Simple is one QNT_CSP_GetKeyStoreSimple call over pre-filled buffers.
struct Simple {
    int rc = -1;
    int devType = -1;
    int onDevice = -1;
    std::string library, password;
};

Simple ReadSimple(const char *uuid) {
    Simple s;
    char library[QNT_CSP_LIBRARY_SIZE];
    char password[QNT_CSP_PASSWORD_SIZE];
    std::memset(library, '#', sizeof library);
    std::memset(password, '#', sizeof password);
    library[sizeof library - 1] = '\0';
    password[sizeof password - 1] = '\0';
    s.rc = QNT_CSP_GetKeyStoreSimple(uuid, &s.devType, library, password, &s.onDevice);
    s.library = library;
    s.password = password;
    return s;
}

// ScopedEnv sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

std::string ModuleDir() {
    const char *dir = std::getenv("QNT_MODULE_PATH");
    return dir != nullptr ? dir : "";
}

bool BrowserModuleBuilt() {
    struct stat st;
    return stat((ModuleDir() + "/qntmisc.so").c_str(), &st) == 0;
}

// ModulesWithoutBrowser is a module folder holding every built module but
// the browser store library, used as QNT_MODULE_PATH for the tests that
// run without it.
class ModulesWithoutBrowser {
  public:
    ModulesWithoutBrowser() {
        DIR *dir = opendir(ModuleDir().c_str());
        if (dir == nullptr) return;
        while (struct dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || name.rfind("qntmisc", 0) == 0) continue;
            EXPECT_EQ(symlink((ModuleDir() + "/" + name).c_str(), (dir_.path() + "/" + name).c_str()),
                      0);
        }
        closedir(dir);
    }
    const std::string &path() const { return dir_.path(); }

  private:
    qnt::test::ScratchDir dir_;
};

class CspStoreTest : public qnt::test::KeyDbTest {
  protected:
    int AddCert(const std::string &name = "user-sign", const std::string &status = "00000000") {
        CertRow row;
        row.pem = GetTestCa().B64(name);
        row.status = status;
        return db().InsertCert(row);
    }
    std::string Column(const std::string &column, const std::string &where,
                       const SqlValue &value) {
        return db().QueryText("select " + column + " from cspKeyStore where " + where + "=?",
                              {value});
    }
    int Containers() { return db().QueryInt("select count(*) from cspKeyStore"); }

    // Install runs QNT_CSP_AddKardoCertAndKey with certificate |name|, its
    // key protected under kPassword, and |password|.
    int Install(int mode, int certId, const std::string &password, int devType = 0,
                const std::string &name = "user-sign") {
        Bytes cert = GetTestCa().Der(name);
        Bytes key = Protected(name, kPassword);
        std::string pw = password;
        return QNT_CSP_AddKardoCertAndKey(mode, devType, pw.data(), certId, cert.data(),
                                          static_cast<unsigned int>(cert.size()), key.data(),
                                          static_cast<unsigned int>(key.size()));
    }
    std::string NameOf(int certId) { return Column("uuid", "certID", SqlValue::Int(certId)); }

    void RegisterCard(int algorithm) {
        qnt::test::RegisterCard(kCardType, "qntcardex.dll", "qntcspex.dll", algorithm);
    }
};

// ---- new containers and their reads --------------------------------------

TEST_P(CspStoreTest, NewKeySetKeepsPasswordAndPrivateKeySealedAndReadsThemBack) {
    Bytes pub = PublicKey("user-sign");
    Bytes priv = GetTestCa().KeyDer("user-sign");
    ASSERT_EQ(QNT_CSP_NewKeySet("box-1", 0, "pw with ' quote", pub.data(),
                                static_cast<unsigned int>(pub.size()), priv.data(),
                                static_cast<unsigned int>(priv.size())),
              0);
    std::string passwordText = Column("curPasswd", "uuid", SqlValue::Text("box-1"));
    std::string privText = Column("pemPvtkey", "uuid", SqlValue::Text("box-1"));
    EXPECT_EQ(passwordText.rfind("1 0 qs1:", 0), 0u) << passwordText;
    EXPECT_EQ(passwordText.substr(passwordText.size() - 2), " 1");
    EXPECT_EQ(passwordText.find("quote"), std::string::npos);
    EXPECT_EQ(privText.rfind("qs1:", 0), 0u);
    EXPECT_EQ(privText.find(B64(priv).substr(0, 40)), std::string::npos);
    EXPECT_EQ(Column("pemPubkey", "uuid", SqlValue::Text("box-1")), B64(pub));

    Simple s = ReadSimple("box-1");
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.password, "1 0 pw with ' quote 1");
    EXPECT_EQ(s.library, "kardoCSP.dll");
    EXPECT_EQ(s.devType, 0);
    EXPECT_EQ(s.onDevice, 0);

    Keys k = ReadKeys("box-1");
    EXPECT_EQ(k.rc, 0);
    EXPECT_EQ(k.pub, pub);
    EXPECT_EQ(k.priv, priv);
}

TEST_P(CspStoreTest, KeysShorterThanNineBytesAreStoredAsAbsent) {
    Bytes shortKey(8, 0x30);
    Bytes priv = GetTestCa().KeyDer("user-sign");
    ASSERT_EQ(QNT_CSP_NewKeySet("short", 0, kPassword, shortKey.data(), 8, priv.data(),
                                static_cast<unsigned int>(priv.size())),
              0);
    EXPECT_EQ(Column("pemPubkey", "uuid", SqlValue::Text("short")), "");
    ASSERT_EQ(QNT_CSP_NewKeySet("none", 2, kPassword, nullptr, 0, shortKey.data(), 8), 0);
    EXPECT_EQ(Column("pemPvtkey", "uuid", SqlValue::Text("none")), "");
    EXPECT_EQ(db().QueryInt("select devType from cspKeyStore where uuid=?",
                            {SqlValue::Text("none")}),
              2);
    // A container whose public key is absent has no software keys to give.
    Keys k = ReadKeys("short");
    EXPECT_EQ(k.rc, 1);
    EXPECT_TRUE(k.pub.empty() && k.priv.empty());
    EXPECT_EQ(QNT_CSP_NewKeySet(nullptr, 0, kPassword, nullptr, 0, nullptr, 0), QNT_E_PARAM);
}

TEST_P(CspStoreTest, PasswordTooLongToReadBackIsRefused) {
    // Sealed, a 600-byte password still fits what the lookups read back.
    const std::string fits(600, 'p');
    ASSERT_EQ(QNT_CSP_NewKeySet("long-ok", 0, fits.c_str(), nullptr, 0, nullptr, 0), 0);
    Simple ok = ReadSimple("long-ok");
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.password, ("1 0 " + fits).substr(0, QNT_CSP_PASSWORD_SIZE - 1));
    // An 800-byte one would come back cut, and a cut sealed text would be
    // handed out as the password: refused instead.
    const std::string tooLong(800, 'p');
    EXPECT_EQ(QNT_CSP_NewKeySet("long-no", 0, tooLong.c_str(), nullptr, 0, nullptr, 0), 1);
    Simple no = ReadSimple("long-no");
    EXPECT_EQ(no.rc, 1);
    EXPECT_EQ(no.password.find("qs1:"), std::string::npos) << no.password;
}

// A stored password text is read back up to kPasswordTextMax (1024)
// characters. A longer one (written by another program, or by hand) would
// arrive cut; cut, it has no closing field and used to be handed over raw
// with 0. It is refused with QNT_E_FORMAT, texts and lengths empty.
TEST_P(CspStoreTest, StoredPasswordTextLongerThanTheReadLimitIsRefused) {
    const struct {
        const char *uuid;
        std::string text;
        int rc;
    } kTexts[] = {
        {"at-limit", "1 0 " + std::string(1018, 'p') + " 1", 0},  // 1024: read whole
        {"one-over", "1 0 " + std::string(1019, 'p') + " 1", QNT_E_FORMAT},
        {"clear-long", "1 0 " + std::string(4000, 'p') + " 1", QNT_E_FORMAT},
        {"sealed-long", "1 0 qs1:" + std::string(1100, 'A') + " 1", QNT_E_FORMAT},
    };
    for (const auto &t : kTexts) {
        SCOPED_TRACE(t.uuid);
        ASSERT_TRUE(db().Exec("insert into cspKeyStore(uuid,devType,curPasswd) values(?,?,?)",
                              {SqlValue::Text(t.uuid), SqlValue::Int(0), SqlValue::Text(t.text)}));
        Simple s = ReadSimple(t.uuid);
        EXPECT_EQ(s.rc, t.rc);
        if (t.rc == 0) {
            EXPECT_EQ(s.password, t.text.substr(0, QNT_CSP_PASSWORD_SIZE - 1));
            continue;
        }
        EXPECT_EQ(s.password, "");
        EXPECT_EQ(s.library, "");
    }
    // A device container opens its device with the password: not with a
    // cut one.
    ASSERT_TRUE(db().Exec("insert into cspKeyStore(uuid,devType,curPasswd) values(?,?,?)",
                          {SqlValue::Text("card-long"), SqlValue::Int(kCardType),
                           SqlValue::Text(kTexts[2].text)}));
    Keys k = ReadKeys("card-long");
    EXPECT_EQ(k.rc, QNT_E_FORMAT);
    EXPECT_TRUE(k.pub.empty() && k.priv.empty());
}

// Installing a card-held certificate rewrites its container's text with
// one flag changed; an overlong text is refused and left as it is rather
// than stored back cut.
TEST_P(CspStoreTest, CardInstallLeavesAnOverlongPasswordTextAlone) {
    ModulesWithoutBrowser modules;
    ScopedEnv path("QNT_MODULE_PATH", modules.path());
    int id = AddCert();
    const std::string text = "1 0 " + std::string(2000, 'p') + " 1";
    ASSERT_TRUE(db().Exec("insert into cspKeyStore(certID,uuid,devType,curPasswd) values(?,?,?,?)",
                          {SqlValue::Int(id), SqlValue::Text("cert-box"), SqlValue::Int(0),
                           SqlValue::Text(text)}));
    Bytes cert = GetTestCa().Der("user-sign");
    std::string pw = kPassword;
    EXPECT_EQ(QNT_CSP_AddKardoCertAndKey(1, 0, pw.data(), id, cert.data(),
                                         static_cast<unsigned int>(cert.size()), nullptr, 0),
              QNT_E_FORMAT);
    EXPECT_EQ(Column("curPasswd", "certID", SqlValue::Int(id)), text);
    EXPECT_EQ(Containers(), 1);
}

// A second key set under a name in use is refused, whether or not it
// carries keys: a second row of one name would leave which keys the name
// stands for to the order the database returns rows in.
TEST_P(CspStoreTest, SecondKeySetOfOneNameIsRefusedAndTheFirstKept) {
    Bytes pub = PublicKey("user-sign");
    Bytes priv = GetTestCa().KeyDer("user-sign");
    Bytes otherPub = PublicKey("user-enc");
    Bytes otherPriv = GetTestCa().KeyDer("user-enc");
    ASSERT_EQ(QNT_CSP_NewKeySet("taken", 0, kPassword, pub.data(),
                                static_cast<unsigned int>(pub.size()), priv.data(),
                                static_cast<unsigned int>(priv.size())),
              0);
    const struct {
        const char *what;
        const Bytes *pub;
        const Bytes *priv;
    } kSecond[] = {{"with keys", &otherPub, &otherPriv}, {"without keys", nullptr, nullptr}};
    for (const auto &c : kSecond) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QNT_CSP_NewKeySet(
                      "taken", 2, "other-pw", c.pub ? c.pub->data() : nullptr,
                      c.pub ? static_cast<unsigned int>(c.pub->size()) : 0,
                      c.priv ? c.priv->data() : nullptr,
                      c.priv ? static_cast<unsigned int>(c.priv->size()) : 0),
                  QNT_E_PARAM);
        EXPECT_EQ(db().QueryInt("select count(*) from cspKeyStore where uuid=?",
                                {SqlValue::Text("taken")}),
                  1);
        Simple s = ReadSimple("taken");
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.devType, 0);
        EXPECT_EQ(s.password, std::string("1 0 ") + kPassword + " 1");
        Keys k = ReadKeys("taken");
        EXPECT_EQ(k.rc, 0);
        EXPECT_EQ(k.pub, pub);
        EXPECT_EQ(k.priv, priv);
        ASSERT_EQ(QNT_InitEnvironment(), 0);  // reading a named container closed it
    }
    // Another name is still free.
    EXPECT_EQ(QNT_CSP_NewKeySet("taken-2", 0, kPassword, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(Containers(), 2);
}

TEST_P(CspStoreTest, UnknownContainerGivesOneWithEmptyTexts) {
    Simple s = ReadSimple("no-such-container");
    EXPECT_EQ(s.rc, 1);
    EXPECT_EQ(s.password, "");
    EXPECT_EQ(s.library, "");
    EXPECT_EQ(s.onDevice, 0);
    Keys k = ReadKeys("no-such-container");
    EXPECT_EQ(k.rc, 1);
    EXPECT_TRUE(k.pub.empty() && k.priv.empty());
}

TEST_P(CspStoreTest, DefaultKeyPairIsReadWithoutNameAndWrittenByModeOne) {
    // Texts of 8 characters or fewer are no keys.
    ASSERT_TRUE(db().Exec(
        "insert into cspKeyStore(uuid,curPasswd,pemPubkey,pemPvtkey) values(?,?,?,?)",
        {SqlValue::Text("default_csp_keypair"), SqlValue::Text("1 0 x 1"),
         SqlValue::Text("MIIBCgKC"), SqlValue::Text("MIIBCgKC")}));
    Keys none = ReadKeys(nullptr);
    EXPECT_EQ(none.rc, 1);
    EXPECT_TRUE(none.pub.empty() && none.priv.empty());

    // A 2048-bit pair: its texts are longer than the 240 and 1024
    // characters older readers stopped at.
    Bytes pub = PublicKey("user-many");
    Bytes priv = GetTestCa().KeyDer("user-many");
    unsigned int pubLength = static_cast<unsigned int>(pub.size());
    unsigned int privLength = static_cast<unsigned int>(priv.size());
    EXPECT_EQ(QNT_CSP_GetQntKeyStore(nullptr, pub.data(), &pubLength, priv.data(), &privLength, 1),
              1);
    EXPECT_EQ(Column("pemPvtkey", "uuid", SqlValue::Text("default_csp_keypair")).rfind("qs1:", 0),
              0u);
    Keys k = ReadKeys(nullptr);
    EXPECT_EQ(k.rc, 0);
    EXPECT_EQ(k.pub, pub);
    EXPECT_EQ(k.priv, priv);
}

// ---- device containers -------------------------------------------------------

TEST_P(CspStoreTest, DeviceContainerReadsCertificateKeyAndDecryptsFileOne) {
    RegisterCard(/*algorithm=*/0);
    qnt::Module admin;
    ASSERT_TRUE(admin.Load("qntcardex.dll"));
    auto create = admin.Symbol<QntDevice_Create_fn>("QntDevice_Create");
    auto write = admin.Symbol<MediaWriteEx_fn>("MediaWriteEx");
    ASSERT_TRUE(create != nullptr && write != nullptr);
    ASSERT_EQ(create(1, 0, kPassword, 0), 0);
    Bytes cert = GetTestCa().Der("user-sign");
    Bytes key = Protected("user-sign", kPassword);
    ASSERT_EQ(write(1, 1, kPassword, qnt::kDeviceFileCertificate,
                    static_cast<std::uint32_t>(cert.size()), cert.data(), 0),
              0);
    ASSERT_EQ(write(1, 1, kPassword, qnt::kDeviceFileKey, static_cast<std::uint32_t>(key.size()),
                    key.data(), 0),
              0);
    Bytes pub = PublicKey("user-sign");
    ASSERT_EQ(QNT_CSP_NewKeySet("card-box", kCardType, kPassword, nullptr, 0, nullptr, 0), 0);

    Keys k = ReadKeys("card-box");
    EXPECT_EQ(k.rc, 0);
    EXPECT_EQ(k.pub, pub);
    EXPECT_EQ(k.priv, GetTestCa().KeyDer("user-sign"));

    // A container password that does not open file 1 gives no keys.
    ASSERT_EQ(QNT_InitEnvironment(), 0);
    ASSERT_EQ(QNT_CSP_NewKeySet("card-wrong", kCardType, "87654321", nullptr, 0, nullptr, 0), 0);
    Keys wrong = ReadKeys("card-wrong");
    EXPECT_EQ(wrong.rc, 1);
    EXPECT_TRUE(wrong.pub.empty() && wrong.priv.empty());
}

TEST_P(CspStoreTest, SimpleReadNamesTheCardLibraryOnlyForOnCardDevices) {
    ASSERT_EQ(QNT_CSP_NewKeySet("card-box", kCardType, kPassword, nullptr, 0, nullptr, 0), 0);
    RegisterCard(/*algorithm=*/0);
    Simple plain = ReadSimple("card-box");
    EXPECT_EQ(plain.rc, 0);
    EXPECT_EQ(plain.devType, kCardType);
    EXPECT_EQ(plain.onDevice, 0);
    EXPECT_EQ(plain.library, "kardoCSP.dll");

    RegisterCard(/*algorithm=*/1);
    Simple oncard = ReadSimple("card-box");
    EXPECT_EQ(oncard.rc, 0);
    EXPECT_EQ(oncard.onDevice, 1);
    EXPECT_EQ(oncard.library, "qntcspex.dll");
    EXPECT_EQ(oncard.password, std::string("1 0 ") + kPassword + " 1");
    EXPECT_EQ(qnt::Device().onCardDevice, static_cast<std::uint32_t>(kCardType));
}

// ---- installing a certificate's container ----------------------------------

TEST_P(CspStoreTest, InstallWithoutBrowserStoresSealedContainerAndReportsOne) {
    ModulesWithoutBrowser modules;
    ScopedEnv path("QNT_MODULE_PATH", modules.path());
    int id = AddCert();
    std::string pw = "1234567890";
    Bytes cert = GetTestCa().Der("user-sign");
    Bytes key = Protected("user-sign", kPassword);
    EXPECT_EQ(QNT_CSP_AddKardoCertAndKey(0, 0, pw.data(), id, cert.data(),
                                         static_cast<unsigned int>(cert.size()), key.data(),
                                         static_cast<unsigned int>(key.size())),
              1);
    EXPECT_STREQ(pw.c_str(), kPassword);  // cut in place

    std::string name = NameOf(id);
    ASSERT_EQ(name.size(), 32u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(Column("curPasswd", "certID", SqlValue::Int(id)).rfind("1 0 qs1:", 0), 0u);
    EXPECT_EQ(ReadSimple(name.c_str()).password, std::string("1 0 ") + kPassword + " 1");
    Bytes pub = PublicKey("user-sign");
    Keys k = ReadKeys(name.c_str());
    EXPECT_EQ(k.rc, 0);
    EXPECT_EQ(k.pub, pub);
    EXPECT_EQ(k.priv, GetTestCa().KeyDer("user-sign"));
    ASSERT_EQ(QNT_InitEnvironment(), 0);  // reading a named container closed it

    // Names are not repeated across certificates.
    int other = AddCert("user-enc");
    EXPECT_EQ(Install(0, other, kPassword, 0, "user-enc"), 1);
    EXPECT_NE(NameOf(other), name);

    // The other browser exports fall back to 1 and change nothing.
    EXPECT_EQ(QNT_AddCertificate2IE(id), 1);
    char status[QNT_CERT_STATUS_SIZE] = {};
    EXPECT_EQ(QNT_IsCertExistInIE(id, status), 1);
    EXPECT_EQ(db().QueryText("select Status from CertTbl where CertID=?", {SqlValue::Int(id)}),
              "00000000");
}

TEST_P(CspStoreTest, WrongPasswordChangesNothing) {
    ModulesWithoutBrowser modules;
    ScopedEnv path("QNT_MODULE_PATH", modules.path());
    int id = AddCert();
    EXPECT_EQ(Install(0, id, "87654321"), QNT_E_BAD_KEY);
    EXPECT_EQ(Containers(), 0);

    ASSERT_EQ(Install(0, id, kPassword), 1);  // stored; no browser
    std::string text = Column("curPasswd", "certID", SqlValue::Int(id));
    std::string priv = Column("pemPvtkey", "certID", SqlValue::Int(id));
    EXPECT_EQ(Install(0, id, "87654321"), QNT_E_BAD_KEY);
    EXPECT_EQ(Install(1, id, "87654321"), QNT_E_BAD_KEY);
    // A key whose header asks for more derivation work than the engine
    // takes (10,000,000 iterations) is a key that does not open.
    Bytes cert = GetTestCa().Der("user-sign");
    Bytes costly = Protected("user-sign", kPassword);
    ASSERT_GT(costly.size(), 8u);
    const unsigned char kTenMillion[4] = {0x00, 0x98, 0x96, 0x80};
    std::copy(kTenMillion, kTenMillion + 4, costly.begin() + 4);
    std::string pw = kPassword;
    EXPECT_EQ(QNT_CSP_AddKardoCertAndKey(0, 0, pw.data(), id, cert.data(),
                                         static_cast<unsigned int>(cert.size()), costly.data(),
                                         static_cast<unsigned int>(costly.size())),
              QNT_E_BAD_KEY);
    EXPECT_EQ(Column("curPasswd", "certID", SqlValue::Int(id)), text);
    EXPECT_EQ(Column("pemPvtkey", "certID", SqlValue::Int(id)), priv);
    EXPECT_EQ(Containers(), 1);
}

TEST_P(CspStoreTest, SecondInstallKeepsTheNameAndTheStoreFlag) {
    ModulesWithoutBrowser modules;
    ScopedEnv path("QNT_MODULE_PATH", modules.path());
    int id = AddCert();
    ASSERT_EQ(Install(0, id, kPassword), 1);
    std::string name = NameOf(id);

    // The card-held form sets the third character and writes the
    // registry value with the password and the key sealed.
    ASSERT_EQ(Install(1, id, kPassword, /*devType=*/0), 1);
    EXPECT_EQ(NameOf(id), name);
    EXPECT_EQ(ReadSimple(name.c_str()).password, std::string("1 1 ") + kPassword + " 1");
    qnt::ContainerValue value;
    ASSERT_EQ(qnt::ContainerRegistryRead(name, &value), 0);
    EXPECT_EQ(value.field1, 1);
    EXPECT_EQ(value.field2, 0);
    EXPECT_EQ(value.field3, 1);
    EXPECT_EQ(value.password, kPassword);
    EXPECT_EQ(value.library, "kardocsp.dll");
    EXPECT_EQ(value.key, GetTestCa().KeyDer("user-sign"));

    // Installing the keys again keeps the flag and takes the new password.
    Bytes cert = GetTestCa().Der("user-sign");
    Bytes key = Protected("user-sign", "abcdefgh");
    std::string pw = "abcdefgh";
    ASSERT_EQ(QNT_CSP_AddKardoCertAndKey(0, 0, pw.data(), id, cert.data(),
                                         static_cast<unsigned int>(cert.size()), key.data(),
                                         static_cast<unsigned int>(key.size())),
              1);
    EXPECT_EQ(NameOf(id), name);
    EXPECT_EQ(Containers(), 1);
    EXPECT_EQ(ReadSimple(name.c_str()).password, "1 1 abcdefgh 1");
}

TEST_P(CspStoreTest, CardHeldCertificateWithoutContainerGetsAKeylessOne) {
    ModulesWithoutBrowser modules;
    ScopedEnv path("QNT_MODULE_PATH", modules.path());
    int id = AddCert();
    Bytes cert = GetTestCa().Der("user-sign");
    std::string pw = kPassword;
    EXPECT_EQ(QNT_CSP_AddKardoCertAndKey(1, 0, pw.data(), id, cert.data(),
                                         static_cast<unsigned int>(cert.size()), nullptr, 0),
              1);
    EXPECT_EQ(Column("curPasswd", "certID", SqlValue::Int(id)), "2 1 NULL 1");
    qnt::ContainerValue value;
    ASSERT_EQ(qnt::ContainerRegistryRead(NameOf(id), &value), 0);
    EXPECT_TRUE(value.key.empty());
    EXPECT_EQ(value.password, kPassword);

    // A certificate of fewer than 9 bytes is refused before anything.
    EXPECT_EQ(QNT_CSP_AddKardoCertAndKey(0, 0, pw.data(), id + 1, cert.data(), 8, nullptr, 0), 1);
    EXPECT_EQ(Containers(), 1);
}

// Without a protected key nothing is opened with the password, so it is
// kept whole: in the caller's buffer, the password text and the registry
// value the card's CSP reads it from.
TEST_P(CspStoreTest, PasswordWithoutProtectedKeyIsKeptWhole) {
    ModulesWithoutBrowser modules;
    ScopedEnv path("QNT_MODULE_PATH", modules.path());
    const std::string whole = "12345678901";
    Bytes cert = GetTestCa().Der("user-sign");
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        int id = AddCert();
        std::string pw = whole;
        EXPECT_EQ(QNT_CSP_AddKardoCertAndKey(mode, 0, pw.data(), id, cert.data(),
                                             static_cast<unsigned int>(cert.size()), nullptr, 0),
                  1);
        EXPECT_STREQ(pw.c_str(), whole.c_str());
        std::string name = NameOf(id);
        if (mode == 0) {
            EXPECT_EQ(ReadSimple(name.c_str()).password, "1 0 " + whole + " 1");
        } else {
            qnt::ContainerValue value;
            ASSERT_EQ(qnt::ContainerRegistryRead(name, &value), 0);
            EXPECT_EQ(value.password, whole);
        }
    }
}

// ---- the browser store through the NSS module --------------------------------

// NssDb is a fresh NSS database in a scratch folder.
class NssDb {
  public:
    NssDb() {
        int status = -1;
        RunCommand("certutil -N -d " + ShellQuote("sql:" + dir_.path()) +
                       " --empty-password 2>&1",
                   &status);
        EXPECT_EQ(status, 0);
    }
    std::string spec() const { return "sql:" + dir_.path(); }

    // Nicknames lists the nicknames certutil -L shows.
    std::vector<std::string> Nicknames() const {
        std::istringstream out(RunCommand("certutil -L -d " + ShellQuote(spec()) + " 2>&1"));
        std::vector<std::string> names;
        std::string line;
        int row = 0;
        while (std::getline(out, line)) {
            if (++row <= 4 || line.find_first_not_of(' ') == std::string::npos) continue;
            line.erase(line.find_last_not_of(' ') + 1);
            std::size_t gap = line.find_last_of(' ');  // before the trust attributes
            if (gap == std::string::npos) continue;
            line.erase(gap);
            line.erase(line.find_last_not_of(' ') + 1);
            names.push_back(line);
        }
        return names;
    }
    // Base64 of the certificate |nickname|, joined into one line.
    std::string Certificate(const std::string &nickname) const {
        std::string pem = RunCommand("certutil -L -d " + ShellQuote(spec()) + " -a -n " +
                                     ShellQuote(nickname) + " 2>/dev/null");
        std::istringstream in(pem);
        std::string line, b64;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("-----", 0) != 0) b64 += line;
        }
        return b64;
    }
    void Remove(const std::string &nickname) const {
        int status = -1;
        RunCommand("certutil -D -d " + ShellQuote(spec()) + " -n " + ShellQuote(nickname) +
                       " 2>&1",
                   &status);
        EXPECT_EQ(status, 0);
    }

  private:
    qnt::test::ScratchDir dir_;
};

class CspBrowserTest : public CspStoreTest {
  protected:
    void SetUp() override {
        CspStoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!BrowserModuleBuilt()) GTEST_SKIP() << "browser store module not built";
        db().home().WriteFile("SolvantaQNTConfig.ini", "[Solvanta CertMgr]\nBrowserStore0=" +
                                                            store0_.spec() + "\nBrowserStore1=" +
                                                            store1_.spec() + "\n");
    }
    std::string Status(int id) {
        return db().QueryText("select Status from CertTbl where CertID=?", {SqlValue::Int(id)});
    }

    NssDb store0_, store1_;
};

TEST_P(CspBrowserTest, CertificateRemovedByHandIsNoticedOncePerStore) {
    int id = AddCert();
    ASSERT_EQ(QNT_AddCertificate2IE(id), 0);
    const std::string b64 = GetTestCa().B64("user-sign");
    std::vector<std::string> names0 = store0_.Nicknames();
    std::vector<std::string> names1 = store1_.Nicknames();
    ASSERT_EQ(names0.size(), 1u);
    ASSERT_EQ(names1.size(), 1u);
    EXPECT_EQ(store0_.Certificate(names0[0]), b64);
    EXPECT_EQ(store1_.Certificate(names1[0]), b64);

    char status[QNT_CERT_STATUS_SIZE] = {};
    EXPECT_EQ(QNT_IsCertExistInIE(id, status), 0);
    EXPECT_STREQ(status, "00000000");

    store0_.Remove(names0[0]);
    EXPECT_EQ(QNT_IsCertExistInIE(id, status), 1);
    EXPECT_STREQ(status, "00000010");
    EXPECT_EQ(Status(id), "00000010");

    store1_.Remove(names1[0]);
    EXPECT_EQ(QNT_IsCertExistInIE(id, status), 1);
    EXPECT_STREQ(status, "00000011");
    EXPECT_EQ(Status(id), "00000011");

    // Both stores marked: nothing is asked, nothing changes.
    EXPECT_EQ(QNT_IsCertExistInIE(id, status), 0);
    EXPECT_STREQ(status, "00000011");
}

TEST_P(CspBrowserTest, InstalledContainerIsListedAndItsKeysWithdrawnWhenRemovedByHand) {
    int id = AddCert();
    ASSERT_EQ(Install(0, id, kPassword), 0);
    std::string name = NameOf(id);
    std::vector<std::string> names = store0_.Nicknames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find(name), std::string::npos) << names[0];
    EXPECT_EQ(store0_.Certificate(names[0]), GetTestCa().B64("user-sign"));
    ASSERT_EQ(ReadKeys(name.c_str()).rc, 0);
    ASSERT_EQ(QNT_InitEnvironment(), 0);

    store0_.Remove(names[0]);
    char status[QNT_CERT_STATUS_SIZE] = {};
    EXPECT_EQ(QNT_IsCertExistInIE(id, status), 1);
    EXPECT_EQ(status[6], '1');
    EXPECT_EQ(Column("curPasswd", "certID", SqlValue::Int(id)), "2 1 NULL 1");
    EXPECT_EQ(ReadKeys(name.c_str()).rc, 1);
}

QNT_INSTANTIATE_DB_TEST(CspStoreTest);
QNT_INSTANTIATE_DB_TEST(CspBrowserTest);

}  // namespace
