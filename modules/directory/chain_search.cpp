// chain_search.cpp - CertChainSearchEx and its sized form: the issuer
// chain of a certificate, found in the directory by the digest of the
// issuer's name, as a certs-only PKCS#7 bundle (root first).
#include <ldap.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ldap_session.h"
#include "location.h"
#include "qnt/directory.h"
#include "text_out.h"

namespace qnt::directory {
namespace {

// How many CA entries a search reads, and how long a chain may grow: the
// walk must end even in a directory whose certificates issue each other.
constexpr int kCaEntryLimit = 1000;
constexpr size_t kChainLimit = 16;

struct X509Free {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

struct Pkcs7Free {
    void operator()(PKCS7 *p7) const { PKCS7_free(p7); }
};

// SubjectKey is the search key of |cert| as an issuer: base64 of the
// SHA-1 digest of its DER subject name.
std::string SubjectKey(X509 *cert) {
    const unsigned char *der = nullptr;
    size_t length = 0;
    if (X509_NAME_get0_der(X509_get_subject_name(cert), &der, &length) != 1) return "";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(der, length, digest);
    return Base64(std::string(reinterpret_cast<char *>(digest), sizeof digest));
}

// CaCertificates are the authority certificates read from the directory,
// each once, in the order read.
class CaCertificates {
  public:
    // Read adds every cACertificate value under |dn| (subtree; the whole
    // directory when empty), passing over values that are not
    // certificates and values already read.
    int Read(Session *session, const std::string &dn) {
        std::vector<std::string> bases;
        int rc = session->BasesOf(dn, &bases);
        if (rc != 0) return rc;
        std::vector<Entry> entries;
        rc = session->Search(bases, LDAP_SCOPE_SUBTREE, "(cACertificate=*)",
                             {"cACertificate", "cACertificate;binary"}, kCaEntryLimit, &entries);
        if (rc != 0) return rc;
        for (const Entry &entry : entries)
            if (const std::vector<std::string> *values = entry.Values("cACertificate"))
                for (const std::string &der : *values) Add(der);
        return 0;
    }

    const std::vector<Cert> &certs() const { return certs_; }

  private:
    void Add(const std::string &der) {
        if (std::find(seen_.begin(), seen_.end(), der) != seen_.end()) return;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
        Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!cert) return;
        seen_.push_back(der);
        certs_.push_back(std::move(cert));
    }

    std::vector<std::string> seen_;
    std::vector<Cert> certs_;
};

// Issued tells whether |issuer| issued |subject|: names and key
// identifiers agree and |issuer|'s key verifies the signature.
bool Issued(X509 *issuer, X509 *subject) {
    if (X509_check_issued(issuer, subject) != X509_V_OK) return false;
    EVP_PKEY *key = X509_get0_pubkey(issuer);
    return key != nullptr && X509_verify(subject, key) == 1;
}

bool SelfIssued(X509 *cert) { return X509_check_issued(cert, cert) == X509_V_OK; }

bool Contains(const std::vector<X509 *> &chain, X509 *cert) {
    return std::find(chain.begin(), chain.end(), cert) != chain.end();
}

// WalkUp is the chain from |start| upwards (|start| first) through
// |certs|, ending at a self-issued certificate, at one whose issuer is not
// there, or at the length limit.
std::vector<X509 *> WalkUp(X509 *start, const std::vector<Cert> &certs) {
    std::vector<X509 *> chain{start};
    while (chain.size() < kChainLimit && !SelfIssued(chain.back())) {
        X509 *next = nullptr;
        for (const Cert &c : certs)
            if (!Contains(chain, c.get()) && Issued(c.get(), chain.back())) {
                next = c.get();
                break;
            }
        if (next == nullptr) break;
        chain.push_back(next);
    }
    return chain;
}

// FindChain picks, among the certificates whose subject has |key|, the
// first whose chain ends self-issued, else the first; empty when none has.
std::vector<X509 *> FindChain(const std::string &key, const std::vector<Cert> &certs) {
    std::vector<X509 *> fallback;
    for (const Cert &c : certs) {
        if (SubjectKey(c.get()) != key) continue;
        std::vector<X509 *> chain = WalkUp(c.get(), certs);
        if (SelfIssued(chain.back())) return chain;
        if (fallback.empty()) fallback = std::move(chain);
    }
    return fallback;
}

// Bundle is the DER ContentInfo of a SignedData that carries |chain|
// (direct issuer first) root first, with no content, digests or signers.
int Bundle(const std::vector<X509 *> &chain, std::string *der) {
    std::unique_ptr<PKCS7, Pkcs7Free> p7(PKCS7_new());
    if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1) return QNT_DIRECTORY_NO_MEMORY;
    // An absent data content, as a certificate bundle has.
    ASN1_OBJECT_free(p7->d.sign->contents->type);
    p7->d.sign->contents->type = OBJ_nid2obj(NID_pkcs7_data);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (PKCS7_add_certificate(p7.get(), *it) != 1) return QNT_DIRECTORY_NO_MEMORY;
    unsigned char *out = nullptr;
    int length = i2d_PKCS7(p7.get(), &out);
    if (length <= 0) return QNT_DIRECTORY_NO_MEMORY;
    der->assign(reinterpret_cast<char *>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    return 0;
}

// TrimmedKey is the search key without trailing blanks: a key read from a
// file may end in a line break.
std::string TrimmedKey(const char *searchKey) {
    std::string key(searchKey);
    while (!key.empty() && isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    return key;
}

// SearchChain finds the chain of the issuer with |key| under |text| (direct
// issuer first). The direct issuer must be under the location; when its
// chain stops short of a self-issued certificate there, the walk goes on
// through the whole directory. |certs| owns what |chain| points to.
int SearchChain(const char *text, const char *user, const char *password, const std::string &key,
                CaCertificates *certs, std::vector<X509 *> *chain) {
    Location location;
    if (!ParseLocation(text, &location)) return QNT_DIRECTORY_BAD_ARGUMENT;
    Session session;
    int rc = session.Open(location.server, user, password);
    if (rc == 0) rc = certs->Read(&session, location.dn);
    if (rc != 0) return rc;
    *chain = FindChain(key, certs->certs());
    if (chain->empty()) return QNT_DIRECTORY_NOT_FOUND;
    if (SelfIssued(chain->back()) || location.dn.empty()) return 0;
    if ((rc = certs->Read(&session, "")) != 0) return rc;
    *chain = WalkUp(chain->front(), certs->certs());
    return 0;
}

int ChainSized(const char *location, const char *user, const char *password, const char *searchKey,
               char *bundleText, size_t capacity, size_t *length) {
    if (bundleText == nullptr || length == nullptr || searchKey == nullptr)
        return QNT_DIRECTORY_BAD_ARGUMENT;
    *length = 0;
    Clear(bundleText, capacity);
    return Guard([&] {
        CaCertificates certs;
        std::vector<X509 *> chain;
        int rc = SearchChain(location, user, password, TrimmedKey(searchKey), &certs, &chain);
        if (rc != 0) return rc;
        std::string der;
        if ((rc = Bundle(chain, &der)) != 0) return rc;
        return PutBase64(der, bundleText, capacity, length);
    });
}

}  // namespace
}  // namespace qnt::directory

using qnt::directory::ChainSized;

extern "C" {

QNT_DIRECTORY_EXPORT int CertChainSearchExSized(const char *location, const char *user,
                                                const char *password, const char *searchKey,
                                                char *bundleText, size_t capacity, size_t *length) {
    return ChainSized(location, user, password, searchKey, bundleText, capacity, length);
}

QNT_DIRECTORY_EXPORT int CertChainSearchEx(const char *location, const char *user,
                                           const char *password, const char *searchKey,
                                           char *bundleText) {
    size_t length = 0;
    return ChainSized(location, user, password, searchKey, bundleText,
                      QNT_DIRECTORY_BUNDLE_TEXT_MAX, &length);
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&CertChainSearchEx), CertChainSearchEx_fn>);
static_assert(std::is_same_v<decltype(&CertChainSearchExSized), CertChainSearchExSized_fn>);
