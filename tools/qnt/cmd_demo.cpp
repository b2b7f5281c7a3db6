// cmd_demo.cpp - `qnt demo`: a short tour of what the library does.
//
// The first run places a small demonstration chain into the store (a root,
// an issuing CA and a user certificate made on the spot with OpenSSL) and a
// demonstration card type into the configuration; later runs reuse them.
//
// Every run also installs a user's signing and encryption certificates,
// issued by a demonstration authority made on the spot, from the four
// files an authority hands out (keys protected as `qnt key protect` does,
// under a random password), lists them in the stores, signs and verifies
// with the loaded key and deletes them again.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "platform/secure.h"
#include "qnt.h"

namespace cli {
namespace {

const char kDemoUniqueId[] = "qnt-demo-user";

struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509 *x) const { X509_free(x); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct Issued {
    PkeyPtr key;
    X509Ptr cert;
};

// Issue makes a certificate for |cn| with |key| (a new P-256 key when
// null), signed by |issuer| (self-signed when null); |keyUsage| adds a
// keyUsage extension.
Issued Issue(const char *cn, const Issued *issuer, long serial, bool ca, PkeyPtr key = nullptr,
             const char *keyUsage = nullptr) {
    Issued out;
    out.key = key ? std::move(key) : PkeyPtr(EVP_EC_gen("P-256"));
    out.cert.reset(X509_new());
    if (!out.key || !out.cert) return Issued{};
    X509 *x = out.cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600 * (ca ? 10 : 2));
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("CN"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("qnt demo"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_set_pubkey(x, out.key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                              ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ext) {
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (keyUsage != nullptr) {
        ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, keyUsage);
        if (ext == nullptr) return Issued{};
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (!X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256())) return Issued{};
    return out;
}

// OnePem gives the certificate as one line of base64, the store's PEM text.
std::string OnePem(X509 *x) {
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    if (n <= 0) return "";
    std::string text(4 * ((n + 2) / 3) + 1, '\0');
    int m = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), der, n);
    OPENSSL_free(der);
    text.resize(m);
    return text;
}

std::string CommonName(X509 *x) {
    char buf[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    return buf;
}

// DemoUserId is the CertID of the demonstration user certificate, found
// by its unique id in the self store and then by its text; 0 when it is
// not stored.
int DemoUserId() {
    char userName[20], email[50], status[5];  // the self lookup's buffer sizes
    std::vector<char> pem(QNT_STORE_PEM_SIZE, '\0');
    if (QNT_GetSelfCertificate(kDemoUniqueId, userName, email, status, pem.data()) != 0) return 0;
    int id = 0, parent = 0;
    if (QNT_GetCertId(pem.data(), 0, &id, &parent) != 0) return 0;
    return id;
}

// PlaceDemoChain stores root -> issuing CA -> user once: the two authorities
// as rows of the issuer chain, the user's certificate (without a key) under
// the issuing CA's row.
int PlaceDemoChain() {
    if (int existing = DemoUserId()) {
        std::printf("  the demonstration chain is already in the store (CertID %d)\n", existing);
        return 0;
    }
    Issued root = Issue("qnt Demo Root CA", nullptr, 1, true);
    Issued ca = Issue("qnt Demo Issuing CA", &root, 2, true);
    Issued user = Issue("Zhang San", &ca, 1001, false);
    if (!root.cert || !ca.cert || !user.cert) return -2;
    int rootId = 0, caId = 0, userId = 0, skid = -1;
    int rc = QNT_AddChainCert(OnePem(root.cert.get()).c_str(), CommonName(root.cert.get()).c_str(), "01", 0,
                              &rootId);
    if (rc == 0)
        rc = QNT_AddChainCert(OnePem(ca.cert.get()).c_str(), CommonName(ca.cert.get()).c_str(), "02", rootId,
                              &caId);
    if (rc == 0)
        rc = QNT_StoreUserCertAndKey(OnePem(user.cert.get()).c_str(), nullptr, kDemoUniqueId, "Zhang San",
                                     "demo certificate", "zhang.san@example.com", caId, &userId, &skid);
    if (rc != 0) return rc;
    std::printf("  stored: chain rows %d (root) and %d (issuing CA), user certificate CertID %d\n", rootId, caId,
                userId);
    return 0;
}

void Section(const char *title) { std::printf("\n== %s\n", title); }

// ---- a user's certificate pair, installed and removed again ----------------

// The demonstration authority's name fits a root unique id (19 bytes), so
// the root store lists it under its whole name.
const char kPairAuthority[] = "qnt Demo Pair CA";
const char kPairUser[] = "Li Si";
// Digest algorithm of the demonstration signature (SHA-256).
constexpr unsigned short kDemoDigest = 3;

// RandomSerial is a positive 62-bit serial number, so every run installs
// certificates under unique ids of their own.
long RandomSerial() {
    unsigned long long v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v) != 1) return 0;
    return static_cast<long>((v >> 2) | 1);
}

// RandomPassword is 8 random letters and digits: the demonstration keys are
// protected under it and it is forgotten with them.
qnt::SecretString RandomPassword() {
    static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
    unsigned char bytes[8];
    qnt::WipeOnExit<unsigned char[8]> wipe(&bytes);
    qnt::SecretString out;
    if (RAND_bytes(bytes, sizeof bytes) != 1) return out;
    for (unsigned char b : bytes) out += kChars[b % (sizeof kChars - 1)];
    return out;
}

// ProtectKey gives the library's protected form of |key|, as `qnt key
// protect` makes it: the PKCS#8 DER protected (QNT_EncryptData) under the
// digest (algorithm 5) of the password's first 8 characters.
bool ProtectKey(EVP_PKEY *key, std::string_view password, std::vector<unsigned char> *out) {
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(key);
    if (p8 == nullptr) return false;
    unsigned char *der = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (n <= 0) return false;
    unsigned char digest[QNT_DIGEST_MAX];
    qnt::WipeOnExit<unsigned char[QNT_DIGEST_MAX]> wipeDigest(&digest);
    unsigned int digestLength = 0;
    const std::string_view cut = password.substr(0, 8);
    bool ok = QNT_Digest(reinterpret_cast<const unsigned char *>(cut.data()),
                         static_cast<unsigned int>(cut.size()), 5, digest, &digestLength) == 0 &&
              digestLength >= QNT_SYMMETRIC_KEY_SIZE;
    out->assign(static_cast<std::size_t>(n) + QNT_CIPHER_OVERHEAD, 0);
    unsigned int length = 0;
    ok = ok && QNT_EncryptData(der, static_cast<unsigned int>(n), out->data(), &length, digest) == 0;
    out->resize(ok ? length : 0);
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    return ok;
}

std::vector<unsigned char> CertDer(X509 *x) {
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    if (n <= 0) return {};
    std::vector<unsigned char> out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// HandOutFolder is a private folder in the home holding the four files an
// authority hands out; it is removed with them when it goes away.
class HandOutFolder {
  public:
    explicit HandOutFolder(const std::string &home) {
        std::string tmpl = home + "/demo-pair-XXXXXX";
        if (mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
    }
    ~HandOutFolder() {
        if (path_.empty()) return;
        for (const std::string &f : files_) unlink(f.c_str());
        rmdir(path_.c_str());
    }
    HandOutFolder(const HandOutFolder &) = delete;
    HandOutFolder &operator=(const HandOutFolder &) = delete;

    bool ok() const { return !path_.empty(); }
    std::string Path(const char *name) const { return path_ + "/" + name; }

    // Write stores |bytes| as |name|, readable by the owner only.
    bool Write(const char *name, const std::vector<unsigned char> &bytes) {
        std::string file = Path(name);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return false;
        files_.push_back(file);
        bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        return close(fd) == 0 && ok;
    }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// DemoPair is the authority and the user's two certificates with keys.
struct DemoPair {
    Issued authority, signing, encryption;
    bool ok() const { return authority.cert && signing.cert && encryption.cert; }
};

// MakePair issues the pair: RSA 1024 keys, the size the library's key
// checks take.
DemoPair MakePair() {
    DemoPair p;
    p.authority = Issue(kPairAuthority, nullptr, RandomSerial(), true);
    if (!p.authority.cert) return p;
    p.signing = Issue(kPairUser, &p.authority, RandomSerial(), false, PkeyPtr(EVP_RSA_gen(1024)),
                      "critical,digitalSignature,nonRepudiation");
    p.encryption = Issue(kPairUser, &p.authority, RandomSerial(), false,
                         PkeyPtr(EVP_RSA_gen(1024)), "critical,keyEncipherment,dataEncipherment");
    return p;
}

// InstallPair writes the hand-out files and installs them with
// QNT_AddUserCertAndKey; |certId| gets the signing certificate's
// identifier (CertID + 10000).
int InstallPair(const std::string &home, const DemoPair &pair, qnt::SecretString *password,
                int *certId) {
    HandOutFolder folder(home);
    std::vector<unsigned char> signKey, encKey;
    if (!folder.ok() || !ProtectKey(pair.signing.key.get(), *password, &signKey) ||
        !ProtectKey(pair.encryption.key.get(), *password, &encKey) ||
        !folder.Write("Usercryp.der", CertDer(pair.encryption.cert.get())) ||
        !folder.Write("Usercert.der", CertDer(pair.signing.cert.get())) ||
        !folder.Write("Usercryp.key", encKey) || !folder.Write("Userkey.key", signKey)) {
        std::printf("  could not write the hand-out files\n");
        return -1;
    }
    std::printf("  hand-out files: Usercryp.der, Usercert.der, Usercryp.key, Userkey.key (keys protected)\n");
    char userName[QNT_NAME_SIZE] = {};
    const std::string certPath = folder.Path("Usercryp.der");
    const std::string keyPath = folder.Path("Usercryp.key");
    int rc = QNT_AddUserCertAndKey(0, certPath.c_str(), 0, 0, keyPath.c_str(), password->data(), 0,
                                   certId, userName);
    std::printf("  QNT_AddUserCertAndKey(folder) -> %d: signing certificate %d for \"%s\", its\n"
                "  encryption certificate installed with it\n",
                rc, *certId, userName);
    return rc;
}

// SignAndVerify loads the installed signing key and checks a signature
// made with it against the signing certificate; changed data must fail.
bool SignAndVerify(int certId, qnt::SecretString *password, const std::string &signingPem) {
    const std::string id = std::to_string(certId - 10000);
    int rc = QNT_LoadUserPrivateKey(id.c_str(), password->data());
    std::printf("  QNT_LoadUserPrivateKey(%s) -> %d\n", id.c_str(), rc);
    if (rc != 0) return false;
    std::string data = "qnt demo: signed with the installed key";
    unsigned char signature[QNT_SIGNATURE_MAX];
    unsigned int signatureLength = 0;
    rc = QNT_SignData(reinterpret_cast<const unsigned char *>(data.data()),
                      static_cast<unsigned int>(data.size()), kDemoDigest, signature,
                      &signatureLength);
    std::printf("  QNT_SignData(SHA-256) -> %d: %u bytes of signature\n", rc, signatureLength);
    QNT_ClearUserPrivateKey();
    if (rc != 0) return false;
    auto verify = [&](const std::string &text) {
        return QNT_VerifySignData(reinterpret_cast<const unsigned char *>(text.data()),
                                  static_cast<unsigned int>(text.size()), kDemoDigest, signature,
                                  signatureLength, signingPem.c_str(),
                                  static_cast<unsigned short>(signingPem.size()));
    };
    int good = verify(data);
    data[0] = 'Q';
    int changed = verify(data);
    std::printf("  QNT_VerifySignData with the signing certificate -> %d; of changed data -> 0x%08X\n",
                good, static_cast<unsigned>(changed));
    return good == 0 && changed == QNT_E_BAD_SIGNATURE;
}

// PairTour installs the pair, lists the stores, signs and verifies, and
// removes everything it added. Returns 0 when every step did what it should.
int PairTour(const std::string &home) {
    int rc = QNT_InitEnvironment();
    if (rc != 0) return Fail("cannot start the crypto engine", rc);
    DemoPair pair = MakePair();
    qnt::SecretString password = RandomPassword();
    if (!pair.ok() || password.size() != 8) {
        std::printf("  could not issue the demonstration pair\n");
        return 1;
    }
    std::printf("  issued by \"%s\": a signing and an encryption certificate for \"%s\" (RSA 1024)\n",
                kPairAuthority, kPairUser);
    int certId = 0;
    bool ok = InstallPair(home, pair, &password, &certId) == 0;
    rc = QNT_AddRootCert(OnePem(pair.authority.cert.get()).c_str());
    std::printf("  QNT_AddRootCert(\"%s\") -> %d\n", kPairAuthority, rc);
    ok = ok && rc == 0;

    if (certId > 10000) {
        Section("The stores with the pair installed");
        ok = PrintUserCertificates(false, false) == 0 && ok;
        ok = PrintStoreByKind("self", false) == 0 && ok;
        ok = PrintStoreByKind("root", false) == 0 && ok;

        Section("Signing with the installed key");
        ok = SignAndVerify(certId, &password, OnePem(pair.signing.cert.get())) && ok;

        Section("Removing the pair and the demonstration authority");
        const std::string id = std::to_string(certId - 10000);
        rc = QNT_DeleteCertificate(id.c_str(), 1);
        std::printf("  QNT_DeleteCertificate(%s, mode 1: with key, encryption certificate, container) -> %d\n",
                    id.c_str(), rc);
        ok = ok && rc == 0;
    }
    rc = QNT_DeleteRootCertificate(kPairAuthority);
    std::printf("  QNT_DeleteRootCertificate(\"%s\") -> %d\n", kPairAuthority, rc);
    ok = ok && rc == 0;
    std::printf("  left in the store: %d self and %d root certificates\n", QNT_GetSelfTotalNumber(),
                QNT_GetRootTotalNumber());
    QNT_ClearEnvironment();
    return ok ? 0 : 1;
}

}  // namespace

int CmdDemo(Args &args) {
    std::string home, bad;
    args.Option("--home", &home);
    if (args.HasUnknownOption(&bad) || !args.Positional().empty()) {
        std::fprintf(stderr, "usage: qnt demo [--home DIR]\n");
        return 2;
    }
    home = ResolveHome(home);
    ApplyHome(home);
    char v1[QNT_VERSION_SIZE], v2[QNT_VERSION_SIZE];
    QNT_GetVersion(v1, v2);
    std::printf("qnt certificate manager, interface %s, build %s\nhome: %s\n", v1, v2, home.c_str());

    Section("Certificate store (ODBC data source \"CertDB\")");
    DbHandle h{};
    int rc = QNT_InitialDataBase(&h);
    QNT_CloseDataBase(&h);
    if (rc != 0) {
        Fail("cannot open the store; run `qnt init` first", rc);
        return 1;
    }
    std::printf("  the store opens and its user certificate query runs\n");
    if (PlaceDemoChain() != 0) std::printf("  (could not add the demonstration chain)\n");

    Section("User certificates with their issuer chains (identifier = CertID + 10000)");
    if (PrintUserCertificates(false, true) != 0) return 1;

    Section("Installing a user's signing and encryption certificates");
    const int pairResult = PairTour(home);

    Section("Looking a certificate up");
    int id = 0, parent = 0;
    if (int certId = DemoUserId()) {
        std::vector<char> pem(QNT_CERT_PEM_SIZE, '\0');
        std::string idText = std::to_string(certId);
        rc = QNT_GetCertById(idText.c_str(), 0, pem.data());
        std::printf("  QNT_GetCertById(%s) -> %d, %zu characters of PEM text\n", idText.c_str(), rc,
                    std::strlen(pem.data()));
        rc = QNT_GetCertId(pem.data(), 0, &id, &parent);
        std::printf("  QNT_GetCertId(that PEM text) -> %d: CertID %d, issuer chain row %d\n", rc, id, parent);
        int checkClass = 0;
        char status[9] = {};
        rc = QNT_GetCertStatus(certId, 0, &checkClass, status);
        std::printf("  QNT_GetCertStatus -> %d: verification mode %d, status \"%s\"\n", rc, checkClass, status);
    }
    {
        char pem[QNT_CERT_PEM_SIZE];
        rc = QNT_GetCertById("999999", 0, pem);
        std::printf("  QNT_GetCertById(999999) -> %d (no such row)\n", rc);
    }

    Section("Result codes and their messages");
    for (int code : {QNT_OK, QNT_E_DATABASE, QNT_E_CERT_NOT_FOUND, QNT_E_BAD_KEY, QNT_E_END_OF_LIST, QNT_E_PARAM,
                     QNT_E_ENV_INIT})
        std::printf("  0x%08X  %s\n", static_cast<unsigned>(code), Message(code).c_str());

    Section("IC card and reader configuration (SolvantaQNTConfig.ini)");
    std::vector<unsigned char> ids(1000);
    std::vector<char> names(1000 * QNT_CARD_NAME_SLOT);
    int count = 0;
    QNT_PKI_GetICCardList(0, &count, ids.data(), names.data());
    if (count == 0) {
        ICCardDescription d;
        std::memset(&d, 0, sizeof d);
        // Our own media driver and CSP library, so the card type the demo
        // leaves behind loads (qnt doctor checks every configured one).
        std::memcpy(d.cardLib, "qntcard.dll", 11);
        std::memcpy(d.cspLib, "qntcsp.dll", 10);
        std::memcpy(d.cspDescription, "Demo USB key CSP", 16);
        d.saveCertEnabled = 1;
        d.readerCount = 1;
        d.readerIds[0] = 1;
        unsigned char readerIds[1] = {1};
        char readerNames[QNT_CARD_NAME_SLOT] = "USB port";
        QNT_PKI_AddICCard(1, "Demo USB key", &d, 1, readerIds, readerNames);
        std::printf("  added the demonstration card type 1 with reader 1\n");
    }
    PrintCards(0, false);
    PrintReaders(false);
    std::printf("  StoreMedium code of card 1 in reader 3: %d\n", QNT_PKI_GetDeviceParam(1, 3));
    std::printf("\nNext: `qnt list --json`, `qnt show ID`, `qnt roots`, `qnt error 0x82030014`, `qnt cards`,\n"
                "`qnt --help`.\n");
    if (pairResult != 0) std::fprintf(stderr, "qnt: demo: the certificate pair tour failed\n");
    return pairResult;
}

}  // namespace cli
