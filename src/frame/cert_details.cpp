// cert_details.cpp - the certificate record (decode certificate operation,
// QNT_GetCertInfo) and QNT_GetCertDetails, which answers the serial number
// text, the key size and the authority's access information items itself
// and passes every other item to the engine's item reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "frame/engine.h"
#include "frame/session.h"
#include "qnt.h"
#include "verify/access_info.h"

namespace qnt {
namespace {

// The record ends with the engine's extension table, copied whole.
static_assert(sizeof(CertRecord) == 26712, "CertRecord layout");
static_assert(sizeof(CryptExtensionTable) == 8524, "extension table layout");
static_assert(sizeof(CertRecord) - offsetof(CertRecord, extensionOid) ==
                  sizeof(CryptExtensionTable),
              "the extension table closes the record");

// Stores a naturally aligned local into a (possibly unaligned) packed field.
template <typename T>
void Put(T *field, T value) {
    std::memcpy(field, &value, sizeof value);
}

// The 16- and 32-bit outputs of Crypt_Decode_Cert, in aligned locals;
// the packed record's own fields may sit at odd addresses.
struct DecodeNumbers {
    std::uint16_t serialLength = 0, signatureDigest = 0, issuerDerLength = 0;
    std::uint16_t publicKeyLength = 0, subjectKeyIdLength = 0, authorityKeyIdLength = 0;
    std::uint16_t signatureLength = 0, authorityCertSerialLength = 0;
    std::uint32_t keyUsage = 0, extensionTotal = 0;
    std::uint32_t fingerprintLength[4] = {};
    std::uint32_t pathLength = 0, keyBits = 0, validityDays = 0, keyType = 0;
    std::uint32_t publicKeyAlgorithmOidLength = 0, criticalMask = 0;

    void StoreInto(CertRecord *r) const {
        Put(&r->serialLength, serialLength);
        Put(&r->signatureDigest, signatureDigest);
        Put(&r->issuerDerLength, issuerDerLength);
        Put(&r->publicKeyLength, publicKeyLength);
        Put(&r->subjectKeyIdLength, subjectKeyIdLength);
        Put(&r->authorityKeyIdLength, authorityKeyIdLength);
        Put(&r->signatureLength, signatureLength);
        Put(&r->authorityCertSerialLength, authorityCertSerialLength);
        Put(&r->keyUsage, keyUsage);
        Put(&r->extensionTotal, extensionTotal);
        for (int i = 0; i < 4; ++i) Put(&r->fingerprintLength[i], fingerprintLength[i]);
        Put(&r->pathLength, pathLength);
        Put(&r->keyBits, keyBits);
        Put(&r->validityDays, validityDays);
        Put(&r->keyType, keyType);
        Put(&r->publicKeyAlgorithmOidLength, publicKeyAlgorithmOidLength);
        Put(&r->criticalMask, criticalMask);
    }
};

// Calls the decoder with its 92 outputs: byte and text fields straight
// into the record, numbers into |n|, the extension table into |table|.
int CallDecoder(Crypt_Decode_Cert_fn decode, const unsigned char *cert, std::uint16_t certLength,
                CertRecord *r, DecodeNumbers *n, CryptExtensionTable *table) {
    char(*is)[256] = r->issuer;
    char(*su)[256] = r->subject;
    char(*tx)[256] = r->text;
    return decode(
        EngineContext(), cert, certLength,
        &r->version, r->serial, &n->serialLength, &n->signatureDigest, r->issuerDer,
        &n->issuerDerLength,
        is[0], is[1], is[2], is[3], is[4], is[5], is[6], is[7], is[8], is[9], is[10], is[11],
        is[12], is[13], is[14], is[15],                                  // outputs 7-22
        r->notBefore, r->notAfter, r->signatureAlgorithm,                // 23-25
        su[0], su[1], su[2], su[3], su[4], su[5], su[6], su[7], su[8], su[9], su[10], su[11],
        su[12], su[13], su[14],                                          // 26-40
        r->publicKey, &n->publicKeyLength, r->subjectKeyId, &n->subjectKeyIdLength,
        r->authorityKeyId, &n->authorityKeyIdLength, r->signature, &n->signatureLength,
        &n->keyUsage, &n->extensionTotal,                                // 41-50
        tx[0], tx[1], tx[2], tx[3], tx[4], tx[5], tx[6], tx[7], tx[8], tx[9], tx[10], tx[11],
        tx[12], tx[13], tx[14], tx[15],                                  // 51-66
        r->authorityCertSerial, &n->authorityCertSerialLength,           // 67-68
        r->fingerprint[0], &n->fingerprintLength[0], r->fingerprintText[0],
        r->fingerprint[1], &n->fingerprintLength[1], r->fingerprintText[1],
        r->fingerprint[2], &n->fingerprintLength[2], r->fingerprintText[2],
        r->fingerprint[3], &n->fingerprintLength[3], r->fingerprintText[3],  // 69-80
        r->notBeforeText, r->notAfterText, &r->isCa, &n->pathLength, &n->keyBits,
        &n->validityDays, &n->keyType, r->publicKeyAlgorithmOid,
        &n->publicKeyAlgorithmOidLength, &n->criticalMask, r->signatureAlgorithmOid,  // 81-91
        table);                                                          // 92
}

// ---- QNT_GetCertDetails ----

// Extension identifiers that the item answers look for (DER content bytes).
constexpr unsigned char kFallbackItem24Oid[8] = {0x60, 0x86, 0x48, 0x01,
                                                 0x86, 0xF8, 0x2C, 0x02};  // 2.16.840.1.113708.2

// Result of a lookup that must give up the whole call.
constexpr int kDetailsNotFound = -1;

std::uint32_t Read32(const std::uint32_t *field) {
    std::uint32_t v;
    std::memcpy(&v, field, sizeof v);
    return v;
}

// Number of table entries the record holds, never above the table size.
std::uint32_t ExtensionCount(const CertRecord &r) {
    std::uint32_t count = Read32(&r.extensionCount);
    return count > QNT_EXT_TABLE_MAX ? QNT_EXT_TABLE_MAX : count;
}

std::uint32_t OidLength(const CertRecord &r, std::uint32_t i) {
    std::uint32_t len = Read32(&r.extensionOidLength[i]);
    return len > QNT_EXT_OID_SIZE ? QNT_EXT_OID_SIZE : len;
}

std::uint32_t ValueLength(const CertRecord &r, std::uint32_t i) {
    std::uint32_t len = Read32(&r.extensionValueLength[i]);
    return len > QNT_EXT_VALUE_SIZE ? QNT_EXT_VALUE_SIZE : len;
}

// Index of the first extension whose identifier is exactly |oid|, or -1.
int FindExtension(const CertRecord &r, const unsigned char *oid, std::size_t oidLength) {
    for (std::uint32_t i = 0; i < ExtensionCount(r); ++i) {
        if (OidLength(r, i) == oidLength && std::memcmp(r.extensionOid[i], oid, oidLength) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// Index of the first extension whose first 8 identifier bytes are the
// fallback identifier of item 24, or -1.
int FindFallbackExtension(const CertRecord &r) {
    for (std::uint32_t i = 0; i < ExtensionCount(r); ++i) {
        if (OidLength(r, i) >= sizeof kFallbackItem24Oid &&
            std::memcmp(r.extensionOid[i], kFallbackItem24Oid, sizeof kFallbackItem24Oid) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// Copies |length| bytes of text and a terminator into |value|, cut to the
// item buffer.
void SetValue(char *value, const void *text, std::size_t length) {
    if (length > QNT_CERT_ITEM_SIZE - 1) length = QNT_CERT_ITEM_SIZE - 1;
    std::memcpy(value, text, length);
    value[length] = '\0';
}

// Access information entry for items 21, 23, 24.
const unsigned char *AccessMethodFor(unsigned short item) {
    switch (item) {
        case 21: return kAccessMethodItem21;
        case 23: return kAccessMethodItem23;
        default: return kAccessMethodItem24;
    }
}

// Owner of an access item list.
struct AccessList {
    AccessItemRec *first = nullptr;
    ~AccessList() { AccessItemListFree(first); }
};

// Looks |method| up in the access information extension value at |data|.
// 0 with |value| set when found, 0 leaving |value| alone when absent,
// kDetailsNotFound when the value does not read as a list.
int ReadAccessItem(const unsigned char *data, std::uint32_t length, const unsigned char *method,
                   char *value) {
    int count = 0;
    AccessList list;
    if (AccessItemCount(data, length, &count) != 0 ||
        AccessItemListNew(count, &list.first) != 0 ||
        AccessItemListDecode(&list.first, data, length) != 0)
        return kDetailsNotFound;
    const AccessItemRec *item = AccessItemFind(list.first, method, kAccessMethodSize);
    if (item != nullptr) SetValue(value, item->location, std::strlen(item->location));
    return 0;
}

// Items 21, 23, 24 from the authority's extensions.
int AccessDetail(const CertRecord &r, unsigned short item, char *value) {
    SetValue(value, "0", 1);
    int at = FindExtension(r, kAccessInfoExtensionOid, sizeof kAccessInfoExtensionOid);
    if (at >= 0) {
        auto i = static_cast<std::uint32_t>(at);
        return ReadAccessItem(r.extensionValue[i], ValueLength(r, i), AccessMethodFor(item),
                              value);
    }
    if (item != 24) return 0;
    int fallback = FindFallbackExtension(r);
    if (fallback < 0) return kDetailsNotFound;
    auto i = static_cast<std::uint32_t>(fallback);
    SetValue(value, r.extensionValue[i], ValueLength(r, i));
    return 0;
}

// The serial number text: "%02X" per byte, leading '0' characters removed.
void SerialText(const CertRecord &r, char *value) {
    std::uint16_t length;
    std::memcpy(&length, &r.serialLength, sizeof length);
    if (length > sizeof r.serial) length = sizeof r.serial;
    static const char kHex[] = "0123456789ABCDEF";
    char text[2 * sizeof r.serial + 1];
    std::size_t n = 0;
    for (std::uint16_t i = 0; i < length; ++i) {
        text[n++] = kHex[r.serial[i] >> 4];
        text[n++] = kHex[r.serial[i] & 0x0F];
    }
    std::size_t skip = 0;
    while (skip < n && text[skip] == '0') ++skip;
    SetValue(value, text + skip, n - skip);
}

bool AnsweredFromRecord(unsigned short item) { return item == 2 || (item >= 21 && item <= 24); }

int CertDetails(const char *certPem, unsigned short pemLength, unsigned short item, char *value,
                unsigned short *valueLength) {
    Device().onCardDevice = 0;
    unsigned char der[QNT_CERT_DER_MAX];
    std::uint32_t derLength = 0;
    if (int rc = PemToDer(certPem, pemLength, der, sizeof der, &derLength); rc != 0) return rc;
    auto derLength16 = static_cast<std::uint16_t>(derLength);

    if (!AnsweredFromRecord(item)) {
        std::uint16_t length = 0;
        int rc = EngineCertItem(der, derLength16, item, reinterpret_cast<unsigned char *>(value),
                                QNT_CERT_ITEM_SIZE, &length);
        if (rc == 0) *valueLength = length;
        Device().onCardDevice = 0;
        return rc;
    }

    std::unique_ptr<CertRecord> record(new (std::nothrow) CertRecord);
    if (!record) {
        SetValue(value, "0", 1);
        *valueLength = 0;
        return 0;
    }
    if (int rc = EngineDecodeCert(der, derLength16, record.get()); rc != 0) {
        SetValue(value, "0", 1);
        *valueLength = 0;
        return rc;
    }
    if (item == 2) {
        SerialText(*record, value);
    } else if (item == 22) {
        std::snprintf(value, QNT_CERT_ITEM_SIZE, "%i",
                      static_cast<int>(Read32(&record->keyBits)));
    } else if (AccessDetail(*record, item, value) != 0) {
        return kDetailsNotFound;
    }
    *valueLength = static_cast<unsigned short>(std::strlen(value));
    Device().onCardDevice = 0;
    return 0;
}

}  // namespace

int EngineDecodeCert(const unsigned char *cert, std::uint16_t certLength, CertRecord *record) {
    if ((cert == nullptr && certLength != 0) || record == nullptr) return QNT_E_PARAM;
    std::memset(record, 0, sizeof *record);
    // Re-bind with device 0 does nothing. A missing function or a failed
    // decode returns at once, without the release.
    auto decode = EngineFunction<Crypt_Decode_Cert_fn>("Crypt_Decode_Cert");
    if (decode == nullptr) return QNT_E_LIBRARY_LOAD;
    DecodeNumbers numbers;
    auto table = std::make_unique<CryptExtensionTable>();
    std::memset(table.get(), 0, sizeof *table);
    if (CallDecoder(decode, cert, certLength, record, &numbers, table.get()) != 0) {
        std::memset(record, 0, sizeof *record);
        return QNT_E_FORMAT;
    }
    numbers.StoreInto(record);
    std::memcpy(reinterpret_cast<unsigned char *>(record) + offsetof(CertRecord, extensionOid),
                table.get(), sizeof *table);
    EngineRelease();
    return 0;
}

}  // namespace qnt

extern "C" {

QNT_EXPORT int QNT_GetCertInfo(const char *certPem, unsigned short certPemLength,
                               CertRecord *record) {
    if ((certPem == nullptr && certPemLength != 0) || record == nullptr) return QNT_E_PARAM;
    std::memset(record, 0, sizeof *record);
    auto der = std::make_unique<unsigned char[]>(QNT_CERT_DER_MAX);
    std::uint32_t derLength = 0;
    if (qnt::PemDecode(certPem, certPemLength, der.get(), QNT_CERT_DER_MAX, &derLength) != 0)
        return QNT_E_FORMAT;
    return qnt::EngineDecodeCert(der.get(), static_cast<std::uint16_t>(derLength), record);
}

QNT_EXPORT int QNT_GetCertDetails(const char *certPem, unsigned short certPemLength,
                                  unsigned short item, char *value,
                                  unsigned short *valueLength) {
    if ((certPem == nullptr && certPemLength != 0) || value == nullptr || valueLength == nullptr)
        return QNT_E_PARAM;
    return qnt::CertDetails(certPem, certPemLength, item, value, valueLength);
}

}  // extern "C"
