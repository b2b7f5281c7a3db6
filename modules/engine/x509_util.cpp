// x509_util.cpp - certificate helpers of the engine: strict parsing, the
// last-certificate cache, name, time and hexadecimal texts.
#include "x509_util.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstdio>
#include <ctime>

namespace qnt::engine {

namespace {

// Frees only this one BIO, which is enough here because every BIO it owns is a single memory BIO
// with nothing chained to it.
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The certificate parsed last on this thread and the exact bytes it came
// from. The item reader is called many times in a row for one certificate,
// so one entry is enough.
struct CertCache {
    // The exact bytes the cached certificate was parsed from. A lookup hits only on a
    // byte-for-byte match against these.
    Bytes der;
    SharedX509 cert;
};
// Each thread has its own entry, so no lock is needed. The shared pointer keeps a certificate a
// caller still holds alive after the entry is replaced.
thread_local CertCache g_cache;

// BioText returns everything written into a memory BIO.
std::string BioText(BIO *bio) {
    char *data = nullptr;
    // The pointer refers to the BIO's own buffer, so the text is copied before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    if (n <= 0 || data == nullptr) return std::string();
    return std::string(data, static_cast<size_t>(n));
}

// ObjectText wraps OBJ_obj2txt; |noName| 1 gives the dotted form.
std::string ObjectText(const ASN1_OBJECT *obj, int noName) {
    if (obj == nullptr) return std::string();
    char buf[256];
    // OBJ_obj2txt returns the full length of the text, not the count it wrote. A return of 300
    // with this 256-byte buffer therefore means the text was cut, and the call is repeated with
    // 301 bytes.
    int n = OBJ_obj2txt(buf, sizeof buf, obj, noName);
    if (n <= 0) return std::string();
    if (static_cast<size_t>(n) >= sizeof buf) {
        // Very long identifiers: ask again with a buffer of the full size.
        std::string big(static_cast<size_t>(n) + 1, '\0');
        OBJ_obj2txt(big.data(), n + 1, obj, noName);
        big.resize(static_cast<size_t>(n));
        return big;
    }
    return std::string(buf, static_cast<size_t>(n));
}

Bytes Digest(const EVP_MD *md, const uint8_t *data, size_t len) {
    // Sized for the largest digest, then shrunk to the real length: 20 bytes for SHA-1, 32 for
    // SHA-256. Null data with length 0 digests the empty input through kEmpty. A failure gives
    // empty Bytes.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    static const uint8_t kEmpty = 0;
    if (EVP_Digest(data != nullptr ? data : &kEmpty, len, out.data(), &n, md, nullptr) != 1) {
        return Bytes();
    }
    out.resize(n);
    return out;
}

}  // namespace

X509Ptr ParseCertificateDer(const uint8_t *der, size_t len) {
    // The length must fit the long that d2i_X509 takes. The end check rejects trailing bytes, so a
    // valid certificate followed by 10 extra bytes fails.
    if (der == nullptr || len == 0 || len > 0x7fffffff) return nullptr;
    const unsigned char *p = der;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
    if (!cert || p != der + len) return nullptr;
    return cert;
}

SharedX509 CachedCertificate(const uint8_t *der, size_t len) {
    if (der == nullptr || len == 0) return nullptr;
    CertCache &c = g_cache;
    // A hit hands out another owner of the same X509 without parsing again.
    if (c.cert && c.der.size() == len && std::equal(c.der.begin(), c.der.end(), der)) {
        return c.cert;
    }
    // The entry is parsed before it is replaced, so unparseable input leaves the previous entry in
    // place.
    X509Ptr parsed = ParseCertificateDer(der, len);
    if (!parsed) return nullptr;
    c.cert = SharedX509(parsed.release(), X509Free());
    c.der.assign(der, der + len);
    return c.cert;
}

// Follows the same strict rules as ParseCertificateDer: the length must fit a long and there may
// be no trailing bytes.
X509CrlPtr ParseCrlDer(const uint8_t *der, size_t len) {
    if (der == nullptr || len == 0 || len > 0x7fffffff) return nullptr;
    const unsigned char *p = der;
    X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(len)));
    if (!crl || p != der + len) return nullptr;
    return crl;
}

std::string NameEntryUtf8(const X509_NAME *name, int nid) {
    if (name == nullptr) return std::string();
    // Searching from -1 finds only the first entry with this nid; any later ones are ignored.
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return std::string();
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, index);
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
    if (value == nullptr) return std::string();
    unsigned char *utf8 = nullptr;
    // The call allocates the UTF-8 copy, which is freed once it has been copied into the string.
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return std::string();
    std::string out(reinterpret_cast<const char *>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

std::string NameOneLine(const X509_NAME *name) {
    if (name == nullptr) return std::string();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return std::string();
    // Writes the name in RFC 2253 form. A print failure gives an empty string rather than partial
    // text.
    if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return std::string();
    return BioText(bio.get());
}

Bytes NameDer(const X509_NAME *name) {
    const unsigned char *der = nullptr;
    size_t len = 0;
    // The DER returned here belongs to the name, so it is copied out.
    if (name == nullptr || X509_NAME_get0_der(const_cast<X509_NAME *>(name), &der, &len) != 1) {
        return Bytes();
    }
    return Bytes(der, der + len);
}

namespace {

bool TimeParts(const ASN1_TIME *t, struct tm *out) {
    // ASN1_TIME_to_tm reads the current time for a null |t|; refuse that.
    if (t == nullptr) return false;
    if (ASN1_TIME_to_tm(t, out) != 1) return false;
    // The year range keeps %04d at exactly four digits, so a year of 10000 is refused.
    return out->tm_year + 1900 >= 0 && out->tm_year + 1900 <= 9999;
}

}  // namespace

std::string TimeDigits(const ASN1_TIME *t) {
    struct tm tm = {};
    if (!TimeParts(t, &tm)) return std::string();
    char buf[32];
    // Gives 14 digits in the order year, month, day, hour, minute, second. tm_year counts from
    // 1900 and tm_mon from 0, hence the additions.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string TimeReadable(const ASN1_TIME *t) {
    struct tm tm = {};
    if (!TimeParts(t, &tm)) return std::string();
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

Bytes IntegerContent(const ASN1_INTEGER *value) {
    if (value == nullptr) return Bytes();
    unsigned char *der = nullptr;
    // With a null *der, i2d allocates the encoding: tag, length, then content.
    int n = i2d_ASN1_INTEGER(value, &der);
    if (n <= 0) return Bytes();
    // Skip the tag and length of the encoding just made.
    const unsigned char *p = der;
    long len = 0;
    int tag = 0;
    int cls = 0;
    Bytes out;
    // A result with bit 0x80 set is an error. The content must be an INTEGER and end exactly at
    // the encoding's end. It stays in two's complement, so serial 128 gives 00 80.
    if ((ASN1_get_object(&p, &len, &tag, &cls, n) & 0x80) == 0 && tag == V_ASN1_INTEGER &&
        p + len == der + n) {
        out.assign(p, p + len);
    }
    OPENSSL_free(der);
    return out;
}

std::string ObjectDotted(const ASN1_OBJECT *obj) { return ObjectText(obj, 1); }

// A known nid yields OpenSSL's long name; an unknown one falls back to the dotted form.
std::string ObjectLongName(const ASN1_OBJECT *obj) {
    int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
        const char *ln = OBJ_nid2ln(nid);
        if (ln != nullptr) return ln;
    }
    return ObjectDotted(obj);
}

std::string ObjectShortName(const ASN1_OBJECT *obj) {
    int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
        const char *sn = OBJ_nid2sn(nid);
        if (sn != nullptr) return sn;
    }
    return ObjectDotted(obj);
}

Bytes ObjectContent(const ASN1_OBJECT *obj) {
    if (obj == nullptr) return Bytes();
    // These are the identifier's content octets only, without tag or length.
    const unsigned char *data = OBJ_get0_data(obj);
    size_t len = OBJ_length(obj);
    if (data == nullptr || len == 0) return Bytes();
    return Bytes(data, data + len);
}

// Maps the digest inside a signature algorithm to the engine's digest numbers. For example,
// sha256WithRSAEncryption gives NID_sha256 and returns 3. Number 6 is never returned, and an
// unknown algorithm or one without a separate digest returns 0.
uint32_t DigestNumber(const X509_ALGOR *sigAlg) {
    if (sigAlg == nullptr) return 0;
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, sigAlg);
    int mdNid = NID_undef;
    int pkNid = NID_undef;
    if (OBJ_find_sigid_algs(OBJ_obj2nid(obj), &mdNid, &pkNid) != 1) return 0;
    switch (mdNid) {
        case NID_md5: return 1;
        case NID_sha224: return 2;
        case NID_sha256: return 3;
        case NID_sha384: return 4;
        case NID_sha1: return 5;
        case NID_sha512: return 7;
        default: return 0;
    }
}

// Returns a view into |text| itself. For "héllo" with maxBytes 2, text[2] is 0xA9, a continuation
// byte, so cut steps back to 1 and the result is "h".
std::string_view Utf8Prefix(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t cut = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the
    // character that would be split, and cut before it.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

void CopyText(char *out, size_t size, std::string_view text) {
    if (out == nullptr || size == 0) return;
    // One byte is kept for the terminating zero, and the copy never ends inside a character.
    std::string_view cut = Utf8Prefix(text, size - 1);
    std::copy(cut.begin(), cut.end(), out);
    out[cut.size()] = '\0';
}

int CertVersionNumber(const X509 *cert) {
    // Only 0, 1 and 2 (v1 to v3) are accepted; anything else returns -1.
    long v = X509_get_version(cert);
    return v >= 0 && v <= 2 ? static_cast<int>(v) : -1;
}

Bytes CertSerialContent(const X509 *cert) { return IntegerContent(X509_get0_serialNumber(cert)); }

std::string CertEmail(const X509 *cert) {
    // The subject's emailAddress is preferred. Otherwise the first rfc822Name in subjectAltName is
    // used, and the decoded extension is freed after the copy.
    std::string email = NameEntryUtf8(X509_get_subject_name(cert), NID_pkcs9_emailAddress);
    if (!email.empty()) return email;
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return std::string();
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_EMAIL && gn->d.rfc822Name != nullptr) {
            const ASN1_IA5STRING *s = gn->d.rfc822Name;
            email.assign(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
            break;
        }
    }
    GENERAL_NAMES_free(names);
    return email;
}

Bytes CertPublicKeyBits(const X509 *cert) {
    // These are the subjectPublicKey BIT STRING's bytes, not the whole SubjectPublicKeyInfo.
    const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(cert);
    if (bits == nullptr) return Bytes();
    const unsigned char *data = ASN1_STRING_get0_data(bits);
    int len = ASN1_STRING_length(bits);
    if (data == nullptr || len <= 0) return Bytes();
    return Bytes(data, data + len);
}

Bytes CertSubjectKeyId(const X509 *cert) {
    // Yields the decoded extension's octets, or empty when the extension is absent or cannot be
    // decoded.
    auto *skid = static_cast<ASN1_OCTET_STRING *>(
        X509_get_ext_d2i(cert, NID_subject_key_identifier, nullptr, nullptr));
    if (skid == nullptr) return Bytes();
    const unsigned char *data = ASN1_STRING_get0_data(skid);
    Bytes out(data, data + ASN1_STRING_length(skid));
    ASN1_OCTET_STRING_free(skid);
    return out;
}

// Returns empty Bytes when the digest fails.
Bytes Sha1(const uint8_t *data, size_t len) { return Digest(EVP_sha1(), data, len); }
Bytes Sha256(const uint8_t *data, size_t len) { return Digest(EVP_sha256(), data, len); }

}  // namespace qnt::engine
