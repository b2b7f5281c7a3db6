// access_info.cpp - reads the access information extension value into a
// list of access items (method OID bytes and location text).
//
// The value is split with the DER codec's SEQUENCE decoder, one level at a
// time: the outer SEQUENCE OF into items, each item into its fields. The
// method is checked as an OBJECT IDENTIFIER element by hand (tag 0x06,
// short length or 1 to 4 long-form length bytes, exact size); the location
// is decoded as an OCTET STRING. Records have fixed areas: a method longer
// than kAccessMethodRoom bytes or a location longer than
// kAccessLocationRoom characters is cut to the area, so a hostile value
// cannot write past a record. A method cut this way no longer equals the
// OID it came from, but every method the library looks for is 8 bytes
// long, so a cut method never matches a search.
#include "verify/access_info.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "asn1/byte_reader.h"
#include "asn1/der.h"
#include "asn1/errlog.h"

namespace qnt {
namespace {

struct SequenceDeleter {
    void operator()(ASN1_SEQUENCE *list) const { free_ASN1_SEQUENCE(list); }
};
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE, SequenceDeleter>;

struct BufferOwner {
    DATA_BUFFER buf = {0, nullptr};
    ~BufferOwner() { free_DATA_BUFFER(&buf); }
};

// CodecRanOutOfMemory tells whether the codec call that just failed logged
// an allocation failure rather than a format error.
bool CodecRanOutOfMemory() {
    static const char *const kMemoryMessages[] = {
        "err_msg = memory\n", "err_msg = malloc\n",
        "err_msg = new ASN1_SEQUENCE\n"};
    for (int i = 0; i < ErrLogCount(); ++i) {
        const char *line = ErrLogEntry(i);
        for (const char *msg : kMemoryMessages) {
            if (std::strstr(line, msg) != nullptr) return true;
        }
    }
    return false;
}

// Split decodes one SEQUENCE element into its list of elements. Returns
// Ok, kAccessNotSequence or kAccessNoMemory.
Status Split(const unsigned char *data, std::uint32_t length, SequencePtr *out) {
    ASN1_SEQUENCE *list = nullptr;
    if (decode_ASN1_SEQUENCE(length, data, &list) != QNT_DER_OK) {
        return CodecRanOutOfMemory() ? kAccessNoMemory : kAccessNotSequence;
    }
    out->reset(list);
    return Status::Ok();
}

// ReadMethod checks that |field| is one OBJECT IDENTIFIER element with a
// short length or a long one of 1 to 4 length bytes and the exact size,
// and views its content.
bool ReadMethod(const DATA_BUFFER &field, ByteReader *content) {
    ByteReader in(field.data, field.length);
    std::uint8_t tag = 0;
    std::uint8_t first = 0;
    if (!in.ReadU8(&tag) || tag != 0x06 || !in.ReadU8(&first)) return false;
    std::uint32_t length = first;
    if (first >= 0x80) {
        std::size_t n = first & 0x7F;
        if (n < 1 || n > 4 || !in.ReadBigEndian(n, &length)) return false;
    }
    if (in.size() != length) return false;
    *content = in;
    return true;
}

// DecodeItem fills |rec| from one item element. An item that does not
// decode leaves |rec| untouched and still gives Ok; only an allocation
// failure is reported (kAccessNoMemory).
Status DecodeItem(const DATA_BUFFER &item, AccessItemRec *rec) {
    SequencePtr fields;
    Status split = Split(item.data, item.length, &fields);
    if (!split.ok()) return split == kAccessNoMemory ? split : Status::Ok();
    const ASN1_SEQUENCE *methodField = fields.get();
    if (methodField == nullptr || methodField->next == nullptr) return Status::Ok();
    const ASN1_SEQUENCE *locationField = methodField->next;

    ByteReader method;
    if (!ReadMethod(methodField->element, &method)) return Status::Ok();
    BufferOwner location;
    if (decode_ASN1_OCTET_STRING(locationField->element.length,
                                 locationField->element.data,
                                 &location.buf) != QNT_DER_OK) {
        return CodecRanOutOfMemory() ? kAccessNoMemory : Status::Ok();
    }

    // Both fields decoded: write them, cut to the record's areas.
    std::size_t methodLength = std::min(method.size(), kAccessMethodRoom);
    std::memset(rec->method, 0, sizeof rec->method);
    if (methodLength != 0) std::memcpy(rec->method, method.data(), methodLength);
    rec->methodLength = static_cast<std::uint16_t>(methodLength);

    std::size_t locationLength =
        std::min<std::size_t>(location.buf.length, kAccessLocationRoom);
    std::memset(rec->location, 0, sizeof rec->location);
    if (locationLength != 0) {
        std::memcpy(rec->location, location.buf.data, locationLength);
    }
    return Status::Ok();
}

// ReleaseList frees the caller's list and clears the caller's pointer.
Status ReleaseList(AccessItemRec **first, Status result) {
    AccessItemListFree(*first);
    *first = nullptr;
    return result;
}

}  // namespace

Status AccessItemCount(const unsigned char *value, std::uint32_t length,
                       int *count) {
    if (count == nullptr || (value == nullptr && length != 0)) {
        return kAccessNotSequence;
    }
    SequencePtr items;
    QNT_RETURN_IF_ERROR(Split(value, length, &items));
    int n = 0;
    for (const ASN1_SEQUENCE *node = items.get();
         node != nullptr && n < kAccessItemMax; node = node->next) {
        ++n;
    }
    *count = n;
    return Status::Ok();
}

Status AccessItemListNew(int count, AccessItemRec **first) {
    if (first == nullptr || count <= 0 || count > kAccessItemMax) {
        return kAccessBadCount;
    }
    AccessItemRec *list = nullptr;
    for (int i = 0; i < count; ++i) {
        // Value-initialised: every byte of the record is zero.
        AccessItemRec *rec = new (std::nothrow) AccessItemRec();
        if (rec == nullptr) {
            AccessItemListFree(list);
            return kAccessNoMemory;
        }
        rec->next = list;
        list = rec;
    }
    *first = list;
    return Status::Ok();
}

Status AccessItemListDecode(AccessItemRec **first, const unsigned char *value,
                            std::uint32_t length) {
    if (first == nullptr || (value == nullptr && length != 0)) {
        return kAccessNotSequence;
    }
    SequencePtr items;
    Status split = Split(value, length, &items);
    if (split == kAccessNoMemory) return ReleaseList(first, split);
    if (!split.ok() || !items) return kAccessNotSequence;

    AccessItemRec *rec = *first;
    for (const ASN1_SEQUENCE *node = items.get(); node != nullptr;
         node = node->next) {
        if (rec == nullptr) return ReleaseList(first, kAccessNoMemory);
        Status decoded = DecodeItem(node->element, rec);
        if (!decoded.ok()) return ReleaseList(first, decoded);
        rec = rec->next;
    }
    return Status::Ok();
}

void AccessItemListFree(AccessItemRec *first) {
    while (first != nullptr) {
        AccessItemRec *next = first->next;
        delete first;
        first = next;
    }
}

const AccessItemRec *AccessItemFind(const AccessItemRec *first,
                                    const unsigned char *method,
                                    std::size_t methodLength) {
    if (method == nullptr || methodLength == 0 ||
        methodLength > kAccessMethodRoom) {
        return nullptr;
    }
    for (const AccessItemRec *rec = first; rec != nullptr; rec = rec->next) {
        if (rec->methodLength == methodLength &&
            std::memcmp(rec->method, method, methodLength) == 0) {
            return rec;
        }
    }
    return nullptr;
}

}  // namespace qnt
