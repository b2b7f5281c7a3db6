// cert_details.cpp - the certificate detail reader (contract in
// cert_details.h).
//
// The record answers item 2 (serial number text), 22 (key size) and the
// access information items 21, 23 and 24, which come from the authority's
// extension 1.2.156.1.8888 (or, for item 24 only, from the fallback
// extension 2.16.840.1.113708.2). All other items pass to the engine's
// item reader unchanged.
#include "verify/cert_details.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "asn1/hex_text.h"
#include "frame/cert_record.h"
#include "frame/engine.h"
#include "frame/session.h"
#include "qnt.h"
#include "verify/access_info.h"

namespace qnt {
namespace {

// Extension identifier of the item 24 fallback (DER content bytes),
// 2.16.840.1.113708.2.
constexpr unsigned char kFallbackItem24Oid[8] = {0x60, 0x86, 0x48, 0x01,
                                                 0x86, 0xF8, 0x2C, 0x02};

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
const unsigned char *AccessMethodFor(std::uint16_t item) {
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
// Ok with |value| set when found, Ok leaving |value| alone when absent,
// kDetailsNotFound when the value does not read as a list.
Status ReadAccessItem(const unsigned char *data, std::uint32_t length,
                      const unsigned char *method, char *value) {
    int count = 0;
    AccessList list;
    if (!AccessItemCount(data, length, &count).ok() ||
        !AccessItemListNew(count, &list.first).ok() ||
        !AccessItemListDecode(&list.first, data, length).ok())
        return kDetailsNotFound;
    const AccessItemRec *item = AccessItemFind(list.first, method, kAccessMethodSize);
    if (item != nullptr) SetValue(value, item->location, std::strlen(item->location));
    return Status::Ok();
}

// Items 21, 23, 24 from the authority's extensions.
Status AccessDetail(const CertRecord &r, std::uint16_t item, char *value) {
    SetValue(value, "0", 1);
    int at = FindExtension(r, kAccessInfoExtensionOid, sizeof kAccessInfoExtensionOid);
    if (at >= 0) {
        auto i = static_cast<std::uint32_t>(at);
        return ReadAccessItem(r.extensionValue[i], ValueLength(r, i), AccessMethodFor(item),
                              value);
    }
    if (item != 24) return Status::Ok();
    int fallback = FindFallbackExtension(r);
    if (fallback < 0) return kDetailsNotFound;
    auto i = static_cast<std::uint32_t>(fallback);
    SetValue(value, r.extensionValue[i], ValueLength(r, i));
    return Status::Ok();
}

// SerialDetail writes the serial number text of the record into |value|.
void SerialDetail(const CertRecord &r, char *value) {
    std::uint16_t length;
    std::memcpy(&length, &r.serialLength, sizeof length);
    if (length > sizeof r.serial) length = sizeof r.serial;
    std::string text = SerialText(r.serial, length);
    SetValue(value, text.data(), text.size());
}

// The answer of an item taken from the record.
Status RecordDetail(const CertRecord &r, std::uint16_t item, char *value) {
    if (item == 2) {
        SerialDetail(r, value);
        return Status::Ok();
    }
    if (item == 22) {
        std::snprintf(value, QNT_CERT_ITEM_SIZE, "%i", static_cast<int>(Read32(&r.keyBits)));
        return Status::Ok();
    }
    return AccessDetail(r, item, value);
}

bool AnsweredFromRecord(std::uint16_t item) { return item == 2 || (item >= 21 && item <= 24); }

// TextToDer converts the certificate text with the engine; its failures
// become the detail reader's own results.
Status TextToDer(const char *certPem, std::uint16_t pemLength, unsigned char *der,
                 std::uint32_t capacity, std::uint32_t *derLength) {
    Status converted = PemToDer(certPem, pemLength, der, capacity, derLength);
    if (converted.ok()) return converted;
    return converted == kStatusLibrary ? kDetailsNoConverter : kDetailsTextFailed;
}

// ItemFromEngine passes |item| to the engine's item reader.
Status ItemFromEngine(const unsigned char *der, std::uint16_t derLength, std::uint16_t item,
                      char *value, std::uint16_t *valueLength) {
    Status read = EngineCertItem(der, derLength, item, reinterpret_cast<unsigned char *>(value),
                                 QNT_CERT_ITEM_SIZE, valueLength);
    Device().onCardDevice = 0;
    return read;
}

// ItemFromRecord decodes the certificate and answers |item| from it.
Status ItemFromRecord(const unsigned char *der, std::uint16_t derLength, std::uint16_t item,
                      char *value, std::uint16_t *valueLength) {
    std::unique_ptr<CertRecord> record(new (std::nothrow) CertRecord);
    Status decoded = record ? CertRecordFromDer(der, derLength, record.get()) : Status::Ok();
    if (!record || !decoded.ok()) {
        SetValue(value, "0", 1);
        *valueLength = 0;
        return decoded;
    }
    QNT_RETURN_IF_ERROR(RecordDetail(*record, item, value));
    *valueLength = static_cast<std::uint16_t>(std::strlen(value));
    Device().onCardDevice = 0;
    return Status::Ok();
}

}  // namespace

Status CertDetails(const char *certPem, std::uint16_t pemLength, std::uint16_t item, char *value,
                   std::uint16_t *valueLength) {
    Device().onCardDevice = 0;
    unsigned char der[QNT_CERT_DER_MAX];
    std::uint32_t derLength = 0;
    QNT_RETURN_IF_ERROR(TextToDer(certPem, pemLength, der, sizeof der, &derLength));
    auto derLength16 = static_cast<std::uint16_t>(derLength);
    if (!AnsweredFromRecord(item)) return ItemFromEngine(der, derLength16, item, value, valueLength);
    return ItemFromRecord(der, derLength16, item, value, valueLength);
}

}  // namespace qnt
