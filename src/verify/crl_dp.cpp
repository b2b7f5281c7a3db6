// crl_dp.cpp - reads the CRL locations of a certificate.
//
// The distribution points are split with the DER codec one level at a time.
// The context-specific fields are read by rewriting their tag in a copy of
// the element (0xA0 to 0x30, the URI's 0x86 to 0x04) so the codec's
// SEQUENCE and OCTET STRING decoders take them.
#include "verify/crl_dp.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "asn1/der.h"

namespace qnt {
namespace {

struct SequenceDeleter {
    void operator()(ASN1_SEQUENCE *list) const { free_ASN1_SEQUENCE(list); }
};
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE, SequenceDeleter>;

constexpr unsigned char kTagContext0 = 0xA0;
constexpr unsigned char kTagUri = 0x86;

// SplitAs decodes |element| as a SEQUENCE after giving its copy the tag
// 0x30. Returns 0 with a non-empty list, -1 otherwise.
int SplitAs(const DATA_BUFFER &element, SequencePtr *out) {
    if (element.length == 0) return -1;
    std::vector<unsigned char> copy(element.data, element.data + element.length);
    copy[0] = QNT_DER_TAG_SEQUENCE;
    ASN1_SEQUENCE *list = nullptr;
    if (decode_ASN1_SEQUENCE(static_cast<std::uint32_t>(copy.size()), copy.data(), &list) !=
        QNT_DER_OK) {
        return -1;
    }
    out->reset(list);
    return list == nullptr ? -1 : 0;
}

// FirstWithTag gives the first element of |list| when it carries |tag|:
// 0, or -2 for another tag.
int FirstWithTag(const ASN1_SEQUENCE *list, unsigned char tag, const DATA_BUFFER **out) {
    if (list->element.length == 0 || list->element.data[0] != tag) return -2;
    *out = &list->element;
    return 0;
}

// PointUrl reads the first name of one DistributionPoint as a URI into
// |url|. Returns 0, -1 or -2 as CrlDistributionUrls.
int PointUrl(const DATA_BUFFER &point, std::vector<unsigned char> *url) {
    SequencePtr fields;
    if (SplitAs(point, &fields) != 0) return -1;
    const DATA_BUFFER *name = nullptr;
    if (int rc = FirstWithTag(fields.get(), kTagContext0, &name); rc != 0) return rc;
    SequencePtr names;
    if (SplitAs(*name, &names) != 0) return -1;
    const DATA_BUFFER *full = nullptr;
    if (int rc = FirstWithTag(names.get(), kTagContext0, &full); rc != 0) return rc;
    SequencePtr general;
    if (SplitAs(*full, &general) != 0) return -1;
    const DATA_BUFFER *uri = nullptr;
    if (int rc = FirstWithTag(general.get(), kTagUri, &uri); rc != 0) return rc;
    std::vector<unsigned char> copy(uri->data, uri->data + uri->length);
    copy[0] = QNT_DER_TAG_OCTET_STRING;
    DATA_BUFFER text = {0, nullptr};
    if (decode_ASN1_OCTET_STRING(static_cast<std::uint32_t>(copy.size()), copy.data(), &text) !=
        QNT_DER_OK) {
        return -1;
    }
    url->assign(text.data, text.data + text.length);
    free_DATA_BUFFER(&text);
    return 0;
}

// AddUrl puts |length| bytes of |text| into the next free slot of |list|.
// A text that is empty, holds a zero byte or is longer than a slot is left
// out; so is any text once the list is full.
void AddUrl(const unsigned char *text, std::size_t length, CrlUrlList *list) {
    int next = list->count();
    if (next >= kCrlUrlMax || length == 0 || length > kCrlUrlLengthMax) return;
    if (std::memchr(text, 0, length) != nullptr) return;
    std::memcpy(list->slot[next], text, length);
    list->slot[next][length] = '\0';
}

// OidIs compares a table entry's OID with |oid| the way the table is laid
// out: over the longer of the two lengths, the entry's zero-filled room and
// |oid| padded with zeros.
bool OidIs(const unsigned char (&entry)[32], std::uint32_t entryLength, const unsigned char *oid,
           std::size_t oidLength) {
    unsigned char padded[32] = {};
    std::memcpy(padded, oid, oidLength);
    std::size_t n = std::min<std::size_t>(std::max<std::size_t>(entryLength, oidLength), 32);
    return std::memcmp(entry, padded, n) == 0;
}

// FindExtension returns the table index of the first extension with
// |oid|, or -1.
int FindExtension(const CertRecord &record, const unsigned char *oid, std::size_t oidLength) {
    std::uint32_t count = std::min<std::uint32_t>(record.extensionCount, 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (OidIs(record.extensionOid[i], record.extensionOidLength[i], oid, oidLength)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

int CrlUrlList::count() const {
    int n = 0;
    while (n < kCrlUrlMax && slot[n][0] != '\0') ++n;
    return n;
}

int CrlSchemeOf(const char *url) {
    if (url == nullptr) return -1;
    if (std::strncmp(url, "http://", 7) == 0) return kCrlSchemeHttp;
    if (std::strncmp(url, "ldap://", 7) == 0) return kCrlSchemeLdap;
    return -1;
}

int CrlDistributionUrls(const unsigned char *value, std::uint32_t length, CrlUrlList *list) {
    *list = CrlUrlList{};
    if (value == nullptr || length == 0) return -1;
    ASN1_SEQUENCE *raw = nullptr;
    if (decode_ASN1_SEQUENCE(length, value, &raw) != QNT_DER_OK || raw == nullptr) return -1;
    SequencePtr points(raw);
    int seen = 0;
    for (const ASN1_SEQUENCE *p = points.get(); p != nullptr && seen < kCrlUrlMax;
         p = p->next, ++seen) {
        std::vector<unsigned char> url;
        if (int rc = PointUrl(p->element, &url); rc != 0) return rc;
        AddUrl(url.data(), url.size(), list);
    }
    return 0;
}

int CrlLocationsOf(const CertRecord &record, CrlUrlList *list) {
    *list = CrlUrlList{};
    int dp = FindExtension(record, kCrlDistributionPointsOid, sizeof kCrlDistributionPointsOid);
    if (dp >= 0) {
        std::uint32_t length = std::min<std::uint32_t>(record.extensionValueLength[dp], 1024);
        if (CrlDistributionUrls(record.extensionValue[dp], length, list) != 0) return -1;
    } else {
        int own = FindExtension(record, kCrlPrivateLocationOid, sizeof kCrlPrivateLocationOid);
        if (own < 0) return -1;
        std::uint32_t length = std::min<std::uint32_t>(record.extensionValueLength[own], 1024);
        const unsigned char *text = record.extensionValue[own];
        // The value is the location as bare text, ending at its length or at
        // the first zero byte.
        const auto *zero = static_cast<const unsigned char *>(std::memchr(text, 0, length));
        if (zero != nullptr) length = static_cast<std::uint32_t>(zero - text);
        AddUrl(text, length, list);
    }
    return list->count() > 0 ? 0 : -1;
}

}  // namespace qnt
