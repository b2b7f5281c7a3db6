// cert_strings.cpp - record texts through OpenSSL's tables and printers
// (contracts in cert_strings.h).
//
// Each piece handed to OpenSSL here is one element the library's own walk
// has already delimited, so a decode that succeeds has taken exactly that
// element.
#include "frame/cert_strings.h"

#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "asn1/hex_text.h"

namespace qnt {

namespace {

// BioFree lets a BioPtr free its memory BIO on every return path, including after a print that
// failed.
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct TypeFree {
    void operator()(ASN1_TYPE *t) const { ASN1_TYPE_free(t); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION *e) const { X509_EXTENSION_free(e); }
};

// BioText returns everything written into a memory BIO.
std::string BioText(BIO *bio) {
    char *data = nullptr;
    // BIO_get_mem_data returns the length and a pointer into the BIO's own buffer, so the string
    // is built here, before the caller's BioPtr frees the BIO.
    long n = BIO_get_mem_data(bio, &data);
    if (n <= 0 || data == nullptr) return std::string();
    return std::string(data, static_cast<std::size_t>(n));
}

// ObjectText wraps OBJ_obj2txt; |noName| 1 gives the dotted form.
std::string ObjectText(const ASN1_OBJECT *obj, int noName) {
    if (obj == nullptr) return std::string();
    char buf[256];
    // OBJ_obj2txt returns the full text length even when it had to cut the text short, so an n of
    // 256 or more means buf holds only part of it.
    int n = OBJ_obj2txt(buf, sizeof buf, obj, noName);
    if (n <= 0) return std::string();
    if (static_cast<std::size_t>(n) < sizeof buf)
        return std::string(buf, static_cast<std::size_t>(n));
    // Very long identifiers: ask again with a buffer of the full size.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    // Worked: an n of 300 gives a 301-byte string, the second call writes 300 characters plus the
    // terminator, and the resize drops the terminator.
    OBJ_obj2txt(big.data(), n + 1, obj, noName);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// EndOf is where the bytes of |view| end, for comparing with the position
// a decoder has reached.
const unsigned char *EndOf(ByteReader view) {
    // |view| is a copy, so skipping all of it moves only this copy; data() then points one past
    // the last byte, where a d2i call's advanced pointer lands when it has taken the whole piece.
    view.Skip(view.size());
    return view.data();
}

bool TimeParts(const ASN1_TIME *t, struct tm *out) {
    // ASN1_TIME_to_tm reads the current time for a null |t|; refuse that.
    if (t == nullptr || ASN1_TIME_to_tm(t, out) != 1) return false;
    // Years from 0 to 9999 print as exactly four digits under %04d in TimeDigits and TimeReadable.
    return out->tm_year + 1900 >= 0 && out->tm_year + 1900 <= 9999;
}

bool PrintableAscii(const unsigned char *data, std::size_t length) {
    ByteReader bytes(data, length);
    std::uint8_t c = 0;
    while (bytes.ReadU8(&c)) {
        // Only bytes 0x20 through 0x7E, space to tilde, pass. An empty piece counts as printable,
        // so PlainText gives an empty string for it.
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// PlainText gives printable ASCII bytes as they are, others as hex.
std::string PlainText(const unsigned char *data, std::size_t length) {
    if (PrintableAscii(data, length))
        return std::string(reinterpret_cast<const char *>(data), length);
    return UpperHex(data, length);
}

// StringText converts a string of any DER string type to UTF-8; false
// when it does not convert.
bool StringText(const ASN1_STRING *s, std::string *out) {
    unsigned char *utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the UTF-8 copy and returns its length, or a negative number on
    // failure; the buffer is freed once |out| holds its bytes.
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0) return false;
    out->assign(reinterpret_cast<char *>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return true;
}

// TypedText reads a value that decoded as one element of type |any|.
bool TypedText(const ASN1_TYPE *any, std::string *out) {
    switch (any->type) {
        case V_ASN1_UTF8STRING:
        case V_ASN1_IA5STRING:
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_VISIBLESTRING:
        case V_ASN1_BMPSTRING:
        case V_ASN1_UNIVERSALSTRING:
        // Every character string type goes through the UTF-8 conversion, so a BMPString of
        // two-byte characters comes out as UTF-8 and not as its raw bytes.
        case V_ASN1_T61STRING: return StringText(any->value.asn1_string, out);
        case V_ASN1_OCTET_STRING: {
            // An OCTET STRING has no character type, so its content is shown as it is when
            // printable and as hex otherwise.
            const ASN1_STRING *s = any->value.octet_string;
            *out = PlainText(ASN1_STRING_get0_data(s),
                             static_cast<std::size_t>(ASN1_STRING_length(s)));
            return true;
        }
        // Any other type, such as INTEGER or SEQUENCE, gives false, and ValueText then shows the
        // whole encoded value instead.
        default: return false;
    }
}

}  // namespace

ObjectPtr ObjectFromDer(ByteReader element) {
    const unsigned char *p = element.data();
    return ObjectPtr(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(element.size())));
}

std::string ObjectDotted(const ASN1_OBJECT *obj) { return ObjectText(obj, 1); }

std::string ObjectLongName(const ASN1_OBJECT *obj) {
    // An identifier missing from OpenSSL's table has NID_undef, and the dotted form is returned in
    // place of a name.
    int nid = OBJ_obj2nid(obj);
    const char *ln = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    return ln != nullptr ? std::string(ln) : ObjectDotted(obj);
}

std::string ObjectShortName(const ASN1_OBJECT *obj) {
    int nid = OBJ_obj2nid(obj);
    const char *sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    return sn != nullptr ? std::string(sn) : ObjectDotted(obj);
}

std::uint16_t DigestNumber(const ASN1_OBJECT *signatureAlgorithm) {
    int mdNid = NID_undef;
    int pkNid = NID_undef;
    // OBJ_find_sigid_algs splits a signature algorithm into its digest and key algorithms. For
    // example, sha256WithRSAEncryption gives NID_sha256 and so 3. An unknown identifier has
    // NID_undef, finds nothing and gives 0.
    if (OBJ_find_sigid_algs(OBJ_obj2nid(signatureAlgorithm), &mdNid, &pkNid) != 1) return 0;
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

NamePtr NameFromDer(ByteReader element) {
    const unsigned char *p = element.data();
    NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(element.size())));
    // A name that decodes but leaves bytes of the element unread is refused. Returning nullptr
    // here frees the decoded name through the NamePtr.
    if (name && p != EndOf(element)) return nullptr;
    return name;
}

std::string NameEntryUtf8(const X509_NAME *name, int nid) {
    // A last position of -1 starts the search at the first entry, so a name with two attributes of
    // type |nid| yields the first one.
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return std::string();
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    std::string text;
    if (value == nullptr || !StringText(value, &text)) return std::string();
    return text;
}

std::string NameOneLine(const X509_NAME *name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // XN_FLAG_RFC2253 prints the attributes in RFC 2253 order, last first, with its escaping. A
    // failed print gives an empty text rather than part of one.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return std::string();
    return BioText(bio.get());
}

TimePtr TimeFromDer(std::uint8_t tag, ByteReader content) {
    TimePtr t(ASN1_STRING_type_new(tag));
    // The characters are stored without being checked here. Malformed content shows up later as an
    // empty TimeDigits or TimeReadable, or as a ValidityDays of 0.
    if (!t || ASN1_STRING_set(t.get(), content.data(), static_cast<int>(content.size())) != 1)
        return nullptr;
    return t;
}

std::string TimeDigits(const ASN1_TIME *t) {
    struct tm tm = {};
    if (!TimeParts(t, &tm)) return std::string();
    char buf[32];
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

std::uint32_t ValidityDays(const ASN1_TIME *from, const ASN1_TIME *to) {
    int days = 0;
    int seconds = 0;
    // Only whole days count. A period of 30 days and 12 hours gives days 30, and the 43200 seconds
    // are dropped. An end less than a day after the start, or before it, gives 0.
    if (ASN1_TIME_diff(&days, &seconds, from, to) != 1 || days <= 0) return 0;
    return static_cast<std::uint32_t>(days);
}

std::string ValueText(ByteReader value) {
    if (value.empty()) return std::string();
    const unsigned char *p = value.data();
    std::unique_ptr<ASN1_TYPE, TypeFree> any(
        d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(value.size())));
    std::string text;
    // Worked: bytes 0C 03 61 62 63 decode as a UTF8String and give "abc". Bytes 02 01 05 decode as
    // an INTEGER, TypedText refuses them, and the hex of all three bytes is returned. Bytes left
    // after one element also take that fallback.
    if (any && p == EndOf(value) && TypedText(any.get(), &text)) return text;
    return PlainText(value.data(), value.size());
}

std::string ExtensionPrint(ByteReader element) {
    const unsigned char *p = element.data();
    std::unique_ptr<X509_EXTENSION, ExtensionFree> ext(
        d2i_X509_EXTENSION(nullptr, &p, static_cast<long>(element.size())));
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With flags 0, X509V3_EXT_print does not succeed for an extension it has no printer for, so
    // such an extension gives an empty text instead of a dump of its bytes.
    if (!ext || !bio || X509V3_EXT_print(bio.get(), ext.get(), 0, 0) != 1) return std::string();
    return BioText(bio.get());
}

}  // namespace qnt
