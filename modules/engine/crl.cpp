// crl.cpp - revocation list decoding: Crypt_Decode_Crl_Init reads a CRL and
// starts a walk over its revoked entries, Crypt_Decode_Crl_Update yields
// one entry per call, Crypt_Decode_Crl_Final ends the walk (and can check
// the CRL's signature against its issuer's certificate).
//
// The walk lives in the context's kCrlWalk slot, so each context has at
// most one: a new Init replaces it, Final and Clear release it. Walk
// handles come from one counter for the whole module and are never 0, so
// a handle from an ended or replaced walk is always refused.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "context.h"
#include "qnt/engine.h"
#include "x509_util.h"

namespace qnt::engine::crl {
namespace {

// Output area sizes (docs/engine-certificates.md).
constexpr size_t kIssuerDerMax = 1024;
// Also the limit ReadEntry applies to an entry's serial: a longer serial makes that entry a format
// error instead of being copied.
constexpr size_t kNumberMax = 128;  // crlNumber, deltaBase, authorityKeyId, entry serial
constexpr size_t kSignatureMax = 1024;
// Text and date capacities are taken from the public header's size macros.
constexpr size_t kText = QNT_ENGINE_TEXT_256;
constexpr size_t kDate = QNT_ENGINE_TEXT_64;

// One walk over a parsed CRL.
struct CrlWalk : ContextSlot {
    // 0 only until Init assigns a handle; CurrentWalk compares it with the caller's handle on
    // every Update and Final.
    uint32_t handle = 0;
    // Kept after parsing so Final hashes and measures the decoded DER, whether the caller sent DER
    // or text.
    Bytes der;          // the CRL as DER, for the digests of Final
    X509CrlPtr crl;
    // |next| counts every entry consumed, |walked| only those that read. Final reports |walked|,
    // so after one bad entry out of ten it reports 9.
    int next = 0;       // index of the next entry Update yields
    uint32_t walked = 0;
};

// Shared by all contexts; it starts at 1, so the first walk gets handle 1.
std::atomic<uint32_t> g_nextHandle{1};

uint32_t NewHandle() {
    // fetch_add returns the value before the increment. When the counter wraps past UINT32_MAX it
    // yields 0 once, and that value is dropped in favour of the next one.
    uint32_t h = g_nextHandle.fetch_add(1);
    if (h == 0) h = g_nextHandle.fetch_add(1);  // after wrap-around: never 0
    return h;
}

// The fields that Init and Final both report.
struct CrlSummary {
    // Zero and empty defaults stand for absent fields. Summarize and SummarizeExtensions only
    // overwrite what the CRL carries, so each read needs a fresh summary.
    uint32_t version = 0;
    Bytes issuerDer;
    std::string issuerText, issuerCommonName;
    std::string thisUpdate, nextUpdate;
    uint32_t signatureAlg = 0;
    std::string signatureAlgName;
    Bytes crlNumber, authorityKeyId;
    uint32_t revokedCount = 0;
    uint32_t extensionCount = 0;
    // deltaIndicator and issuingDistributionPoint are 0/1 flags for whether those extensions are
    // present.
    uint32_t deltaIndicator = 0;
    Bytes deltaBase;
    std::string distributionPoint;
    uint32_t issuingDistributionPoint = 0;
    Bytes signatureValue;
};

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/' || c == '=';
}

// TextToDer decodes PEM or bare base64 text: lines starting with "-----"
// (armour) are dropped, white space is ignored, anything else outside the
// base64 alphabet fails.
bool TextToDer(const uint8_t *text, size_t len, Bytes *der) {
    // Collects the base64 characters of all non-armour lines into one string before decoding, so
    // line breaks inside the data do not matter.
    std::string b64;
    size_t i = 0;
    while (i < len) {
        size_t end = i;
        while (end < len && text[end] != '\n') ++end;
        std::string_view line(reinterpret_cast<const char *>(text + i), end - i);
        // Skips the '\n'. A last line without one ends at |len| and is still read.
        i = end + 1;
        // An armour line is dropped whole, so nothing after the dashes on that line is checked or
        // decoded.
        if (line.substr(0, 5) == "-----") continue;
        for (char c : line) {
            // NUL bytes are skipped like white space, so a text the caller ended with a zero still
            // decodes.
            if (c == ' ' || c == '\t' || c == '\r' || c == '\0') continue;
            if (!IsBase64Char(c)) return false;
            b64.push_back(c);
        }
    }
    // Base64 comes in 4-character groups. The upper bound keeps the length within the int that
    // EVP_DecodeBlock takes.
    if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 0x7ffffff0) return false;
    // At most two trailing '=' are counted, and then any earlier '=' fails. This rejects both
    // inner padding and three or more trailing '=': with three, find returns the first one, which
    // lies before size - 2. With no '=' at all, find returns npos and the check passes.
    size_t pad = 0;
    while (pad < 2 && b64[b64.size() - 1 - pad] == '=') ++pad;
    // '=' may only end the text.
    if (b64.find('=') < b64.size() - pad) return false;
    der->assign(b64.size() / 4 * 3, 0);
    // EVP_DecodeBlock counts padding as zero output bytes. For example, 8 characters ending in
    // '==' fill all 6 bytes of the buffer and return 6, and the resize below trims the 2 pad bytes
    // to leave 4.
    int n = EVP_DecodeBlock(der->data(), reinterpret_cast<const unsigned char *>(b64.data()),
                            static_cast<int>(b64.size()));
    // A negative result means the text did not decode as base64.
    if (n < 0 || static_cast<size_t>(n) < pad) return false;
    der->resize(static_cast<size_t>(n) - pad);
    return true;
}

// A null string gives empty bytes, so optional fields such as a missing key identifier can be
// passed straight in.
Bytes StringBytes(const ASN1_STRING *s) {
    if (s == nullptr) return Bytes();
    const unsigned char *p = ASN1_STRING_get0_data(s);
    return Bytes(p, p + ASN1_STRING_length(s));
}

// Frees an object returned by an OpenSSL *_get_ext_d2i call when the scope ends, on every return
// path. A null pointer, which means the extension is absent, is left alone.
template <typename T>
struct Owned {
    T *p;
    void (*free)(T *);
    ~Owned() {
        if (p != nullptr) free(p);
    }
};

void SummarizeExtensions(const X509_CRL *crl, CrlSummary *s) {
    // A negative count is reported as 0.
    int count = X509_CRL_get_ext_count(crl);
    s->extensionCount = count > 0 ? static_cast<uint32_t>(count) : 0;
    // Each X509_CRL_get_ext_d2i call returns a newly allocated decoded extension, or null, and
    // each result is handed to an Owned guard at once.
    auto *number = static_cast<ASN1_INTEGER *>(
        X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr));
    Owned<ASN1_INTEGER> numberOwner{number, ASN1_INTEGER_free};
    s->crlNumber = IntegerContent(number);
    auto *akid = static_cast<AUTHORITY_KEYID *>(
        X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr));
    Owned<AUTHORITY_KEYID> akidOwner{akid, AUTHORITY_KEYID_free};
    // keyid is optional inside the extension; StringBytes turns a missing one into an empty value.
    if (akid != nullptr) s->authorityKeyId = StringBytes(akid->keyid);
    auto *delta = static_cast<ASN1_INTEGER *>(
        X509_CRL_get_ext_d2i(crl, NID_delta_crl, nullptr, nullptr));
    Owned<ASN1_INTEGER> deltaOwner{delta, ASN1_INTEGER_free};
    if (delta != nullptr) {
        // The delta indicator's integer is the base CRL number, which is copied to deltaBase.
        s->deltaIndicator = 1;
        s->deltaBase = IntegerContent(delta);
    }
    auto *idp = static_cast<ISSUING_DIST_POINT *>(
        X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, nullptr, nullptr));
    Owned<ISSUING_DIST_POINT> idpOwner{idp, ISSUING_DIST_POINT_free};
    if (idp != nullptr) {
        s->issuingDistributionPoint = 1;
        // Type 0 is the fullName form. A relative name leaves distributionPoint empty while the
        // presence flag stays 1.
        if (idp->distpoint != nullptr && idp->distpoint->type == 0) {
            const GENERAL_NAMES *names = idp->distpoint->name.fullname;
            for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
                const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
                // Only the first URI among the names is taken; other kinds of name are skipped.
                if (gn->type == GEN_URI) {
                    Bytes uri = StringBytes(gn->d.uniformResourceIdentifier);
                    s->distributionPoint.assign(uri.begin(), uri.end());
                    break;
                }
            }
        }
    }
}

// Summarize reads the CRL's fields; false when a required one (thisUpdate,
// a present nextUpdate) does not read.
bool Summarize(const X509_CRL *crl, CrlSummary *s) {
    // OpenSSL reports v1 as 0 and v2 as 1, so any other value is refused.
    long version = X509_CRL_get_version(crl);
    if (version < 0 || version > 1) return false;
    s->version = static_cast<uint32_t>(version);
    const X509_NAME *issuer = X509_CRL_get_issuer(crl);
    s->issuerDer = NameDer(issuer);
    s->issuerText = NameOneLine(issuer);
    s->issuerCommonName = NameEntryUtf8(issuer, NID_commonName);
    // thisUpdate must read. nextUpdate is optional in a CRL, but if it is present it must also
    // read.
    s->thisUpdate = TimeDigits(X509_CRL_get0_lastUpdate(crl));
    if (s->thisUpdate.empty()) return false;
    const ASN1_TIME *next = X509_CRL_get0_nextUpdate(crl);
    if (next != nullptr) {
        s->nextUpdate = TimeDigits(next);
        if (s->nextUpdate.empty()) return false;
    }
    const ASN1_BIT_STRING *sig = nullptr;
    const X509_ALGOR *alg = nullptr;
    // These are pointers into the CRL, not copies; their contents are copied into |s| below.
    X509_CRL_get0_signature(crl, &sig, &alg);
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    s->signatureAlg = DigestNumber(alg);
    s->signatureAlgName = ObjectLongName(obj);
    s->signatureValue = StringBytes(sig);
    // The OpenSSL accessor takes a non-const CRL, although it only reads here. A CRL without
    // revoked entries gives null and a count of 0.
    STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(const_cast<X509_CRL *>(crl));
    s->revokedCount = revoked != nullptr ? static_cast<uint32_t>(sk_X509_REVOKED_num(revoked)) : 0;
    SummarizeExtensions(crl, s);
    return true;
}

// ReadCrl turns the caller's bytes (DER when the first byte is 0x30, else
// PEM or base64 text) into a parsed CRL and its DER.
bool ReadCrl(const uint8_t *data, size_t len, Bytes *der, X509CrlPtr *crl) {
    if (data == nullptr || len == 0) return false;
    // 0x30 is the DER tag of a SEQUENCE, which every CRL starts with; any other first byte is
    // taken as text.
    if (data[0] == 0x30) {
        der->assign(data, data + len);
    } else if (!TextToDer(data, len, der)) {
        return false;
    }
    *crl = ParseCrlDer(der->data(), der->size());
    return *crl != nullptr;
}

CrlWalk *CurrentWalk(Context *ctx, uint32_t handle) {
    // The slot holds at most one walk per context. A handle from an ended or replaced walk, or
    // from a walk in another context, finds no match, and the caller gets kCertErrStale.
    auto *walk = static_cast<CrlWalk *>(GetContextSlot(ctx, SlotKind::kCrlWalk));
    return walk != nullptr && walk->handle == handle ? walk : nullptr;
}

struct EntryFields {
    Bytes serial;
    std::string revocationDate;
    // -1 means the entry has no reason code, or one outside 0..255.
    int32_t reason = -1;
    std::string invalidityDate;
};

bool ReadEntry(const X509_REVOKED *r, EntryFields *e) {
    e->serial = IntegerContent(X509_REVOKED_get0_serialNumber(r));
    // An empty serial, or one longer than the output area, fails the entry.
    if (e->serial.empty() || e->serial.size() > kNumberMax) return false;
    e->revocationDate = TimeDigits(X509_REVOKED_get0_revocationDate(r));
    if (e->revocationDate.empty()) return false;
    auto *reason = static_cast<ASN1_ENUMERATED *>(
        X509_REVOKED_get_ext_d2i(r, NID_crl_reason, nullptr, nullptr));
    Owned<ASN1_ENUMERATED> reasonOwner{reason, ASN1_ENUMERATED_free};
    if (reason != nullptr) {
        long v = ASN1_ENUMERATED_get(reason);
        // ASN1_ENUMERATED_get returns -1 on error, which the range check leaves as -1.
        if (v >= 0 && v <= 255) e->reason = static_cast<int32_t>(v);
    }
    auto *invalid = static_cast<ASN1_GENERALIZEDTIME *>(
        X509_REVOKED_get_ext_d2i(r, NID_invalidity_date, nullptr, nullptr));
    Owned<ASN1_GENERALIZEDTIME> invalidOwner{invalid, ASN1_GENERALIZEDTIME_free};
    // invalidityDate stays empty when the extension is absent or its time does not read; neither
    // fails the entry.
    if (invalid != nullptr) e->invalidityDate = TimeDigits(invalid);
    return true;
}

// IsCurrent: thisUpdate <= now, and now < nextUpdate when there is one.
uint32_t IsCurrent(const X509_CRL *crl) {
    // ASN1_TIME_cmp_time_t returns -1, 0 or 1 as the time is before, equal to or after |now|, and
    // -2 on error. Example: a thisUpdate of yesterday gives -1 and passes, and a nextUpdate of
    // tomorrow gives 1, so the CRL is current. A nextUpdate equal to now gives 0 and the result is
    // 0, as it is after an error on either time.
    time_t now = time(nullptr);
    int since = ASN1_TIME_cmp_time_t(X509_CRL_get0_lastUpdate(crl), now);
    if (since != -1 && since != 0) return 0;
    const ASN1_TIME *next = X509_CRL_get0_nextUpdate(crl);
    if (next == nullptr) return 1;
    return ASN1_TIME_cmp_time_t(next, now) == 1 ? 1 : 0;
}

}  // namespace

CertRc Init(CryptCtx ctx, const unsigned char *data, uint32_t len, uint32_t *handle,
            CrlSummary *summary) {
    Context *context = LookupContext(ctx);
    if (context == nullptr || data == nullptr) return kCertErrArgument;
    // The walk is built off to the side, and the context's slot changes only after parsing and
    // summarizing succeed. A failed Init therefore leaves any existing walk and its handle usable,
    // and writes no handle.
    auto walk = std::make_unique<CrlWalk>();
    if (!ReadCrl(data, len, &walk->der, &walk->crl)) return kCertErrFormat;
    if (!Summarize(walk->crl.get(), summary)) return kCertErrFormat;
    // The handle is taken only on success, so a failed Init uses up no handle.
    walk->handle = NewHandle();
    Put(handle, walk->handle);
    // Replacing the slot destroys the previous walk, whose handle from then on gives
    // kCertErrStale.
    SetContextSlot(context, SlotKind::kCrlWalk, std::move(walk));
    return kCertOk;
}

CertRc Update(CryptCtx ctx, uint32_t handle, EntryFields *entry, uint32_t *index) {
    Context *context = LookupContext(ctx);
    if (context == nullptr) return kCertErrArgument;
    CrlWalk *walk = CurrentWalk(context, handle);
    if (walk == nullptr) return kCertErrStale;
    STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(walk->crl.get());
    int count = revoked != nullptr ? sk_X509_REVOKED_num(revoked) : 0;
    // Once every entry is consumed, each further call returns kCertEnd and changes nothing.
    if (walk->next >= count) return kCertEnd;
    // The entry is consumed even when it does not read, so a caller that
    // goes on after an error still reaches the end.
    int at = walk->next++;
    if (!ReadEntry(sk_X509_REVOKED_value(revoked, at), entry)) return kCertErrFormat;
    // Counted only once the entry reads. The index below is the entry's zero-based position in the
    // CRL, so entries that failed leave gaps in the indexes a caller sees.
    walk->walked++;
    *index = static_cast<uint32_t>(at);
    return kCertOk;
}

struct FinalFields {
    CrlSummary summary;
    // -1 when no issuer certificate was given, else 1 or 0 from the signature check.
    int32_t signatureValid = -1;
    uint32_t walked = 0;
    uint32_t currentNow = 0;
    Bytes sha1, sha256;
    uint32_t derLength = 0;
};

CertRc Final(CryptCtx ctx, uint32_t handle, const unsigned char *issuerCert, uint32_t issuerLen,
             FinalFields *f) {
    Context *context = LookupContext(ctx);
    if (context == nullptr) return kCertErrArgument;
    CrlWalk *walk = CurrentWalk(context, handle);
    if (walk == nullptr) return kCertErrStale;
    // The signature check is optional; a null issuer or a zero length skips it.
    if (issuerCert != nullptr && issuerLen > 0) {
        X509Ptr issuer = ParseCertificateDer(issuerCert, issuerLen);
        EVP_PKEY *key = issuer ? X509_get0_pubkey(issuer.get()) : nullptr;
        if (key == nullptr) return kCertErrFormat;  // the walk stays open
        // X509_CRL_verify gives 1 for a good signature; 0 and negative error results both become
        // 0.
        f->signatureValid = X509_CRL_verify(walk->crl.get(), key) == 1 ? 1 : 0;
    }
    // The summary is read again from the parsed CRL because Init's summary went only to the caller
    // and was not kept in the walk. A failure here also leaves the walk open.
    if (!Summarize(walk->crl.get(), &f->summary)) return kCertErrFormat;
    f->walked = walk->walked;
    f->currentNow = IsCurrent(walk->crl.get());
    f->sha1 = Sha1(walk->der.data(), walk->der.size());
    f->sha256 = Sha256(walk->der.data(), walk->der.size());
    f->derLength = static_cast<uint32_t>(walk->der.size());
    // Clearing the slot ends the walk and frees the CRL. Its handle is refused from then on, so
    // Final succeeds once per walk.
    SetContextSlot(context, SlotKind::kCrlWalk, nullptr);
    return kCertOk;
}

}  // namespace qnt::engine::crl

using qnt::engine::CopyBytes;
using qnt::engine::CopyText;
using qnt::engine::Put;
namespace crl = qnt::engine::crl;

extern "C" QNT_ENGINE_EXPORT int Crypt_Decode_Crl_Init(
    CryptCtx ctx, const unsigned char *data, uint32_t len, uint32_t *handle, uint32_t *version,
    unsigned char *issuerDer, uint32_t *issuerDerLen, char *issuerText, char *thisUpdate,
    char *nextUpdate, uint32_t *signatureAlg, char *signatureAlgName, unsigned char *crlNumber,
    uint32_t *crlNumberLen, unsigned char *authorityKeyId, uint32_t *authorityKeyIdLen,
    uint32_t *revokedCount, uint32_t *extensionCount, uint32_t *deltaIndicator,
    unsigned char *deltaBase, uint32_t *deltaBaseLen, char *distributionPoint,
    uint32_t *issuingDistributionPoint, char *issuerCommonName, unsigned char *signatureValue,
    uint32_t *signatureValueLen) {
    crl::CrlSummary s;
    qnt::engine::CertRc rc = crl::Init(ctx, data, len, handle, &s);
    // Cleared before the early return, so a failed call leaves no OpenSSL errors queued either.
    ERR_clear_error();
    // Outputs are written only after success; on failure every output area stays as the caller
    // passed it, and |handle| was not written by Init either.
    if (rc != 0) return rc;
    Put(version, s.version);
    CopyBytes(issuerDer, issuerDerLen, crl::kIssuerDerMax, s.issuerDer);
    CopyText(issuerText, crl::kText, s.issuerText);
    CopyText(thisUpdate, crl::kDate, s.thisUpdate);
    CopyText(nextUpdate, crl::kDate, s.nextUpdate);
    Put(signatureAlg, s.signatureAlg);
    CopyText(signatureAlgName, crl::kText, s.signatureAlgName);
    CopyBytes(crlNumber, crlNumberLen, crl::kNumberMax, s.crlNumber);
    CopyBytes(authorityKeyId, authorityKeyIdLen, crl::kNumberMax, s.authorityKeyId);
    Put(revokedCount, s.revokedCount);
    Put(extensionCount, s.extensionCount);
    Put(deltaIndicator, s.deltaIndicator);
    CopyBytes(deltaBase, deltaBaseLen, crl::kNumberMax, s.deltaBase);
    CopyText(distributionPoint, crl::kText, s.distributionPoint);
    Put(issuingDistributionPoint, s.issuingDistributionPoint);
    CopyText(issuerCommonName, crl::kText, s.issuerCommonName);
    CopyBytes(signatureValue, signatureValueLen, crl::kSignatureMax, s.signatureValue);
    return 0;
}
static_assert(std::is_same_v<decltype(&Crypt_Decode_Crl_Init), Crypt_Decode_Crl_Init_fn>);

extern "C" QNT_ENGINE_EXPORT int Crypt_Decode_Crl_Update(CryptCtx ctx, uint32_t handle,
                                                         unsigned char *serial,
                                                         uint16_t *serialLen,
                                                         char *revocationDate, int32_t *reason,
                                                         char *invalidityDate,
                                                         uint32_t *entryIndex) {
    crl::EntryFields e;
    uint32_t index = 0;
    qnt::engine::CertRc rc = crl::Update(ctx, handle, &e, &index);
    ERR_clear_error();
    // As in Init, a failed or ended walk writes no entry field, so the caller's areas keep their
    // previous contents.
    if (rc != 0) return rc;
    CopyBytes(serial, serialLen, crl::kNumberMax, e.serial);
    CopyText(revocationDate, crl::kDate, e.revocationDate);
    Put(reason, e.reason);
    CopyText(invalidityDate, crl::kDate, e.invalidityDate);
    Put(entryIndex, index);
    return 0;
}
static_assert(std::is_same_v<decltype(&Crypt_Decode_Crl_Update), Crypt_Decode_Crl_Update_fn>);

extern "C" QNT_ENGINE_EXPORT int Crypt_Decode_Crl_Final(
    CryptCtx ctx, uint32_t handle, const unsigned char *issuerCert, uint32_t issuerCertLen,
    int32_t *signatureValid, uint32_t *entriesWalked, uint32_t *revokedCount, char *thisUpdate,
    char *nextUpdate, uint32_t *currentNow, uint32_t *version, char *issuerText,
    char *issuerCommonName, unsigned char *crlNumber, uint32_t *crlNumberLen,
    unsigned char *authorityKeyId, uint32_t *authorityKeyIdLen, uint32_t *signatureAlg,
    unsigned char *digestSha1, uint32_t *digestSha1Len, unsigned char *digestSha256,
    uint32_t *digestSha256Len, uint32_t *derLength) {
    crl::FinalFields f;
    qnt::engine::CertRc rc = crl::Final(ctx, handle, issuerCert, issuerCertLen, &f);
    ERR_clear_error();
    if (rc != 0) return rc;
    const crl::CrlSummary &s = f.summary;
    Put(signatureValid, f.signatureValid);
    Put(entriesWalked, f.walked);
    Put(revokedCount, s.revokedCount);
    CopyText(thisUpdate, crl::kDate, s.thisUpdate);
    CopyText(nextUpdate, crl::kDate, s.nextUpdate);
    Put(currentNow, f.currentNow);
    Put(version, s.version);
    CopyText(issuerText, crl::kText, s.issuerText);
    CopyText(issuerCommonName, crl::kText, s.issuerCommonName);
    CopyBytes(crlNumber, crlNumberLen, crl::kNumberMax, s.crlNumber);
    CopyBytes(authorityKeyId, authorityKeyIdLen, crl::kNumberMax, s.authorityKeyId);
    Put(signatureAlg, s.signatureAlg);
    // 20 and 32 are the SHA-1 and SHA-256 digest sizes in bytes.
    CopyBytes(digestSha1, digestSha1Len, 20, f.sha1);
    CopyBytes(digestSha256, digestSha256Len, 32, f.sha256);
    Put(derLength, f.derLength);
    return 0;
}
static_assert(std::is_same_v<decltype(&Crypt_Decode_Crl_Final), Crypt_Decode_Crl_Final_fn>);
