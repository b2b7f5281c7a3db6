// ocsp_location.cpp - where a certificate's OCSP responder is, and the
// default responder.
#include <cstring>
#include <memory>
#include <string>

#include "asn1/der.h"
#include "platform/home.h"
#include "platform/ini.h"
#include "verify/access_info.h"
#include "verify/ocsp.h"

namespace qnt {
namespace {

// The two accepted schemes; both are exactly 7 characters long, which is the kPrefixSize that
// OcspParseLocation uses for comparing and stripping either one.
constexpr char kRawPrefix[] = "ocsp://";
constexpr char kHttpPrefix[] = "http://";
constexpr std::size_t kPrefixSize = 7;

// Lets a SequencePtr free a decoded DER sequence list when it goes out of scope, on every return
// path.
struct SequenceDeleter {
    void operator()(ASN1_SEQUENCE *list) const { free_ASN1_SEQUENCE(list); }
};
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE, SequenceDeleter>;

// Frees the whole access item list that AccessItemListNew allocated.
struct AccessListDeleter {
    void operator()(AccessItemRec *list) const { AccessItemListFree(list); }
};

// PortOf reads a decimal port from 1 to 65535; false for anything else.
bool PortOf(const std::string &text, std::uint16_t *port) {
    // At most 5 digits, so the value stays below 100000 and cannot overflow. For example, "65536"
    // and "0" fail the range test below, and "80" gives 80.
    if (text.empty() || text.size() > 5) return false;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

// ExtensionIndex gives the index of the first extension of |record| whose
// OID is exactly the |size| bytes at |oid|, or -1.
int ExtensionIndex(const CertRecord &record, const unsigned char *oid, std::size_t size) {
    // Looks at no more than the first 8 extensions, however large extensionCount is.
    std::uint32_t count = record.extensionCount < 8 ? record.extensionCount : 8;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (record.extensionOidLength[i] == size &&
            std::memcmp(record.extensionOid[i], oid, size) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Gives the extension value as raw text, with the stored length cut to the size of the value
// array.
std::string ExtensionText(const CertRecord &record, int index) {
    std::uint32_t length = record.extensionValueLength[index];
    if (length > sizeof record.extensionValue[index]) length = sizeof record.extensionValue[index];
    return std::string(reinterpret_cast<const char *>(record.extensionValue[index]), length);
}

// FromAccessInfo takes the .146 item's location of the access information
// extension value at |index|.
bool FromAccessInfo(const CertRecord &record, int index, OcspResponder *out) {
    // The list is built in three steps: count the items, allocate that many, then decode into
    // them.
    const unsigned char *value = record.extensionValue[index];
    std::uint32_t length = record.extensionValueLength[index];
    int count = 0;
    AccessItemRec *first = nullptr;
    if (!AccessItemCount(value, length, &count).ok() || !AccessItemListNew(count, &first).ok())
        return false;
    Status decoded = AccessItemListDecode(&first, value, length);
    // The list is owned only from here on, so it is freed after both a failed decode and a
    // successful one.
    std::unique_ptr<AccessItemRec, AccessListDeleter> list(first);
    if (!decoded.ok()) return false;
    const AccessItemRec *item = AccessItemFind(list.get(), kAccessMethodOcsp, kAccessMethodSize);
    return item != nullptr && OcspParseLocation(item->location, out);
}

// Content gives the content bytes of the DER element |element|.
std::string Content(const DATA_BUFFER &element) {
    // The length byte decides the header size. A short form (high bit clear) means 2 header bytes.
    // For 0x82 the 2 length octets that follow give 2 + 2 = 4.
    if (element.length < 2) return std::string();
    std::size_t header = 2;
    if (element.data[1] & 0x80) header += element.data[1] & 0x7F;
    if (header > element.length) return std::string();
    return std::string(reinterpret_cast<const char *>(element.data) + header,
                       element.length - header);
}

SequencePtr Split(const unsigned char *data, std::uint32_t length) {
    ASN1_SEQUENCE *list = nullptr;
    if (decode_ASN1_SEQUENCE(length, data, &list) != QNT_DER_OK) return nullptr;
    return SequencePtr(list);
}

// OcspUriOf reads one AccessDescription: the URI of an id-ad-ocsp method,
// else "".
std::string OcspUriOf(const DATA_BUFFER &description) {
    SequencePtr fields = Split(description.data, description.length);
    // An AccessDescription needs two fields: accessMethod, then accessLocation.
    if (fields == nullptr || fields->next == nullptr) return std::string();
    const DATA_BUFFER &method = fields->element;
    const DATA_BUFFER &location = fields->next->element;
    // The method must be a whole OID element (tag, one length byte, content) that matches
    // kAccessMethodIdAdOcsp. The location must be a GeneralName with tag 0x86, which is the
    // uniformResourceIdentifier choice.
    if (method.length != 2 + sizeof kAccessMethodIdAdOcsp || method.data[0] != QNT_DER_TAG_OID ||
        std::memcmp(method.data + 2, kAccessMethodIdAdOcsp, sizeof kAccessMethodIdAdOcsp) != 0 ||
        location.length == 0 || location.data[0] != 0x86) {
        return std::string();
    }
    return Content(location);
}

// FromAuthorityInfoAccess takes the first id-ad-ocsp location that reads
// as a responder.
bool FromAuthorityInfoAccess(const CertRecord &record, int index, OcspResponder *out) {
    // A value that fails to decode gives a null list, so the loop does not run and the result is
    // false.
    SequencePtr list = Split(record.extensionValue[index], record.extensionValueLength[index]);
    for (const ASN1_SEQUENCE *node = list.get(); node != nullptr; node = node->next) {
        std::string uri = OcspUriOf(node->element);
        // An empty URI or one that does not parse moves on to the next description instead of
        // failing.
        if (!uri.empty() && OcspParseLocation(uri, out)) return true;
    }
    return false;
}

}  // namespace

bool OcspParseLocation(const std::string &text, OcspResponder *out) {
    // compare on a text shorter than 7 characters sees a mismatch, so short texts fall through. An
    // http location keeps the whole text, with an empty host and port 0.
    if (text.compare(0, kPrefixSize, kHttpPrefix) == 0) {
        if (text.size() == kPrefixSize) return false;
        *out = OcspResponder{OcspResponder::Kind::kHttp, {}, 0, text};
        return true;
    }
    if (text.compare(0, kPrefixSize, kRawPrefix) != 0) return false;
    std::string hostPort = text.substr(kPrefixSize);
    std::size_t colon = hostPort.find(':');
    // The split is at the first colon, so "host:80" gives host "host" and port text "80".
    // "host:1:2" fails in PortOf, and ":80" (empty host) fails here.
    if (colon == std::string::npos || colon == 0) return false;
    OcspResponder responder;
    responder.host = hostPort.substr(0, colon);
    if (!PortOf(hostPort.substr(colon + 1), &responder.port)) return false;
    *out = responder;
    return true;
}

bool OcspDefaultResponderOf(OcspResponder *out) {
    IniDocument doc;
    // With no file or no setting, kOcspDefaultResponder is used.
    IniLoad(HomePath(kConfigIniName), &doc);  // unreadable reads as empty: the default
    std::string value =
        doc.Find(kCertMgrSection, kOcspDefaultSetting).value_or(kOcspDefaultResponder);
    if (value.find("://") != std::string::npos) return OcspParseLocation(value, out);
    if (value.find(':') == std::string::npos) value += ":" + std::to_string(kOcspDefaultPort);
    return OcspParseLocation(kRawPrefix + value, out);
}

bool OcspResponderOf(const CertRecord &record, OcspResponder *out) {
    // Extensions are tried in a fixed order of preference. The first kind that is present decides
    // alone: if it fails to yield a responder, the later kinds are not tried.
    int index = ExtensionIndex(record, kAccessInfoExtensionOid, sizeof kAccessInfoExtensionOid);
    if (index >= 0) return FromAccessInfo(record, index, out);
    index = ExtensionIndex(record, kOcspPrivateLocationOid, sizeof kOcspPrivateLocationOid);
    if (index >= 0) return OcspParseLocation(ExtensionText(record, index), out);
    index = ExtensionIndex(record, kAuthorityInfoAccessOid, sizeof kAuthorityInfoAccessOid);
    return index >= 0 && FromAuthorityInfoAccess(record, index, out);
}

std::string OcspSerialText(const unsigned char *serial, std::size_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        // Writes each byte as two uppercase hex digits, high nibble first.
        text += kHex[serial[i] >> 4];
        text += kHex[serial[i] & 0x0F];
    }
    // Strips leading zeros, so {0x00, 0x1A} gives "001A" and then "1A". An all-zero serial gives
    // an empty text, because erase(0, npos) clears it.
    text.erase(0, text.find_first_not_of('0'));
    return text;
}

}  // namespace qnt
