// crl_authority.cpp - OpenSSL-made authorities, certificates and CRLs.
#include "support/crl_authority.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <stdexcept>

namespace qnt::test {
namespace {

// Asks for the encoded size first by passing a null output, then encodes into a buffer of exactly
// that size. i2d_X509 moves the pointer it is given past the bytes it writes, so it gets the copy
// p, and out keeps its own start. A size of zero or below gives an empty vector.
Bytes ToDer(X509 *cert) {
    int n = i2d_X509(cert, nullptr);
    Bytes out(n > 0 ? n : 0);
    unsigned char *p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// Same two-call encoding as the certificate overload: measure with a null output, then write
// through a copied pointer.
Bytes ToDer(X509_CRL *crl) {
    int n = i2d_X509_CRL(crl, nullptr);
    Bytes out(n > 0 ? n : 0);
    unsigned char *p = out.data();
    i2d_X509_CRL(crl, &p);
    return out;
}

// BN_hex2bn returns how many hex digits it read, so input with no leading hex digit, such as "zz",
// throws. Input such as "1G" reads only "1". For example, "0A" becomes the integer 10. The caller
// owns the returned ASN1_INTEGER and must free it.
ASN1_INTEGER *SerialOf(const std::string &hex) {
    BIGNUM *bn = nullptr;
    if (BN_hex2bn(&bn, hex.c_str()) == 0) throw std::runtime_error("bad serial " + hex);
    ASN1_INTEGER *serial = BN_to_ASN1_INTEGER(bn, nullptr);
    BN_free(bn);
    return serial;
}

// OBJ_txt2obj with no_name set to 1 accepts only dotted numeric OIDs. The value bytes become the
// extnValue contents unchecked, so a test can embed malformed DER. The extension is added as
// non-critical. X509_add_ext stores its own copy, which is why all three temporaries are freed
// here.
void AddExtension(X509 *cert, const RawExtension &ext) {
    ASN1_OBJECT *obj = OBJ_txt2obj(ext.oid.c_str(), 1);
    ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, ext.value.data(), static_cast<int>(ext.value.size()));
    X509_EXTENSION *x = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, value);
    X509_add_ext(cert, x, -1);
    X509_EXTENSION_free(x);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(obj);
}

}  // namespace

// Holds the OpenSSL objects so the header needs no OpenSSL includes. Both free calls accept null,
// so a partly built authority is still torn down.
struct CrlAuthority::Impl {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    ~Impl() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

CrlAuthority::CrlAuthority(const std::string &commonName) : impl_(new Impl) {
    // A fresh key is made for each authority, so two authorities never verify each other's
    // signatures.
    impl_->key = EVP_RSA_gen(2048);
    X509 *cert = X509_new();
    impl_->cert = cert;
    // Version numbers are zero-based: 2 means an X.509 v3 certificate, which is needed to carry
    // extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(commonName.c_str()), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("qnt"), -1, -1, 0);
    // The issuer is set to the subject name just built, which makes the certificate self-issued.
    // It is signed below with its own key.
    X509_set_issuer_name(cert, name);
    // Validity starts one day back, so clock skew cannot make the certificate not yet valid. It
    // ends 10 * 365 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 86400);
    X509_set_pubkey(cert, impl_->key);
    X509V3_CTX ctx;
    // Passing the certificate as both issuer and subject lets the config-string extension resolve
    // against itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert, bc, -1);
    X509_EXTENSION_free(bc);
    // Signing must come after every field and extension, since the signature covers them all.
    X509_sign(cert, impl_->key, EVP_sha256());
    // The DER is cached once, so Cert() returns a reference without re-encoding.
    cert_ = ToDer(cert);
}

CrlAuthority::~CrlAuthority() = default;

Bytes CrlAuthority::Issue(const std::string &serialHex,
                          const std::vector<RawExtension> &extensions) const {
    // Built and freed within each call; nothing of it is kept in the authority.
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER *serial = SerialOf(serialHex);
    X509_set_serialNumber(cert, serial);
    ASN1_INTEGER_free(serial);
    X509_NAME *name = X509_get_subject_name(cert);
    std::string cn = "user " + serialHex;
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    // The issuer is copied from the authority's subject, so the result chains to Cert().
    X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 86400);
    // Each issued certificate gets its own throwaway key. X509_set_pubkey keeps its own reference,
    // so the local one is released at once.
    EVP_PKEY *key = EVP_RSA_gen(1024);
    X509_set_pubkey(cert, key);
    EVP_PKEY_free(key);
    // Extensions are appended in the order given.
    for (const RawExtension &ext : extensions) AddExtension(cert, ext);
    X509_sign(cert, impl_->key, EVP_sha256());
    Bytes der = ToDer(cert);
    X509_free(cert);
    return der;
}

Bytes CrlAuthority::Crl(const std::vector<std::string> &revokedHex, long thisOffset,
                        long nextOffset, bool withNext) const {
    X509_CRL *crl = X509_CRL_new();
    // Version 1 is zero-based and marks a v2 CRL.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(impl_->cert));
    std::time_t now = std::time(nullptr);
    // ASN1_TIME_adj adds the offset in seconds to now. With the default of -3600, this-update lies
    // one hour in the past.
    ASN1_TIME *t = ASN1_TIME_adj(nullptr, now, 0, thisOffset);
    X509_CRL_set1_lastUpdate(crl, t);
    ASN1_TIME_free(t);
    if (withNext) {
        t = ASN1_TIME_adj(nullptr, now, 0, nextOffset);
        X509_CRL_set1_nextUpdate(crl, t);
        ASN1_TIME_free(t);
    }
    // Every entry is revoked one minute before this-update; with the defaults that is now - 3660
    // seconds. Each entry keeps its own copy of the time, so one shared value is freed after the
    // loop.
    ASN1_TIME *revokedAt = ASN1_TIME_adj(nullptr, now, 0, thisOffset - 60);
    for (const std::string &hex : revokedHex) {
        X509_REVOKED *entry = X509_REVOKED_new();
        ASN1_INTEGER *serial = SerialOf(hex);
        X509_REVOKED_set_serialNumber(entry, serial);
        ASN1_INTEGER_free(serial);
        X509_REVOKED_set_revocationDate(entry, revokedAt);
        // add0 hands ownership of the entry to the CRL, so it is not freed here. Repeated serials
        // become separate entries.
        X509_CRL_add0_revoked(crl, entry);
    }
    ASN1_TIME_free(revokedAt);
    X509_CRL_sign(crl, impl_->key, EVP_sha256());
    Bytes der = ToDer(crl);
    X509_CRL_free(crl);
    return der;
}

// Lengths under 128 use the one-byte short form. Longer lengths use the long form: 0x80 ORed with
// the byte count, then the length in big-endian order. For example, 300 = 0x012C gives tag, 0x82,
// 0x01, 0x2C. Empty content gives tag, 0x00.
Bytes DerElement(unsigned char tag, const Bytes &content) {
    Bytes out{tag};
    std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else {
        Bytes len;
        for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<unsigned char>(v));
        out.push_back(static_cast<unsigned char>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Concat(const std::vector<Bytes> &parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies the characters byte for byte, with no encoding step.
Bytes TextBytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// Each URI becomes a GeneralName uniformResourceIdentifier (implicit tag [6], 0x86). It sits in
// fullName [0] inside distributionPoint [0] inside a DistributionPoint SEQUENCE, and the outer
// SEQUENCE lists the points. An empty list gives 30 00.
Bytes DistributionPointsDer(const std::vector<std::string> &uris) {
    std::vector<Bytes> points;
    for (const std::string &uri : uris) {
        Bytes name = DerElement(0x86, TextBytes(uri));
        points.push_back(DerElement(0x30, DerElement(0xA0, DerElement(0xA0, name))));
    }
    return DerElement(0x30, Concat(points));
}

std::string Base64Of(const Bytes &der) {
    // Four output characters for each started group of three bytes, plus one for the terminating
    // NUL that EVP_EncodeBlock writes. For example, 5 bytes give 4 * 2 + 1 = 9.
    std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), der.data(),
                            static_cast<int>(der.size()));
    // Trims to the count returned, which leaves out the NUL. No line breaks are inserted.
    out.resize(n > 0 ? n : 0);
    return out;
}

}  // namespace qnt::test
