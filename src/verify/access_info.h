// access_info.h - reader of the access information extension.
//
// Certificates of the issuing authority carry a private extension
// (1.2.156.1.8888) whose value is a SEQUENCE OF SEQUENCE { method OBJECT
// IDENTIFIER, location OCTET STRING }. It names service locations: the
// OCSP responder, the directories that hold issuer chains and texts that
// the certificate details report. Callers count the items, make a list of
// that many records, decode the value into it, search it for a method,
// copy the location they need and release the list:
//
//   int n = 0;
//   AccessItemRec *list = nullptr;
//   if (AccessItemCount(value, len, &n).ok() &&
//       AccessItemListNew(n, &list).ok() &&
//       AccessItemListDecode(&list, value, len).ok()) {
//       const AccessItemRec *item = AccessItemFind(list, kAccessMethodOcsp,
//                                                  kAccessMethodSize);
//       ...
//   }
//   AccessItemListFree(list);
//
// Results are Status values with small codes of their own: Ok,
// kAccessNotSequence (1) the value is not a usable SEQUENCE,
// kAccessBadCount (-1) a bad count, kAccessNoMemory (-3) out of memory or
// too many items. Callers map them to their own results. No message is
// logged by these functions themselves.
#ifndef QNT_VERIFY_ACCESS_INFO_H
#define QNT_VERIFY_ACCESS_INFO_H

#include <cstddef>
#include <cstdint>

#include "platform/status.h"

namespace qnt {

inline constexpr Status kAccessNotSequence = Status::Code(1);
inline constexpr Status kAccessBadCount = Status::Code(-1);
inline constexpr Status kAccessNoMemory = Status::Code(-3);

// Most items a list holds; counting stops here.
constexpr int kAccessItemMax = 200;
// Room of a record: method content bytes and location characters. Longer
// methods and locations in a value are cut to these sizes.
constexpr std::size_t kAccessMethodRoom = 32;
constexpr std::size_t kAccessLocationRoom = 64;

// DER content bytes of the extension's OID, 1.2.156.1.8888.
constexpr unsigned char kAccessInfoExtensionOid[6] = {0x2A, 0x81, 0x1C,
                                                      0x01, 0xC5, 0x38};

// Access methods (DER content bytes, all under 1.2.156.1.8888), each
// kAccessMethodSize bytes long.
constexpr std::size_t kAccessMethodSize = 8;
// .144: directory location for the chain search, second choice.
constexpr unsigned char kAccessMethodChainDirAlt[8] = {
    0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38, 0x81, 0x10};
// .145: text reported as certificate item 23.
constexpr unsigned char kAccessMethodItem23[8] = {
    0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38, 0x81, 0x11};
// .146: OCSP responder, "ocsp://" followed by host:port.
constexpr unsigned char kAccessMethodOcsp[8] = {
    0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38, 0x81, 0x12};
// .147: text reported as certificate item 21.
constexpr unsigned char kAccessMethodItem21[8] = {
    0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38, 0x81, 0x13};
// .148: text reported as certificate item 24.
constexpr unsigned char kAccessMethodItem24[8] = {
    0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38, 0x81, 0x14};
// .151: directory location for the chain search, first choice.
constexpr unsigned char kAccessMethodChainDir[8] = {
    0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38, 0x81, 0x17};

// AccessItemRec is one access item. Records are zero-filled when made, so
// an item that does not decode leaves method length 0 and an empty
// location.
struct AccessItemRec {
    unsigned char method[kAccessMethodRoom];      // method OID content bytes
    std::uint16_t methodLength;                   // bytes used in |method|
    char location[kAccessLocationRoom + 1];       // zero-terminated text
    AccessItemRec *next;                          // next record or null
};

// AccessItemCount sets |*count| to the number of items in the extension
// value |value| of |length| bytes, at most kAccessItemMax. Returns Ok,
// kAccessNotSequence when the value is not a SEQUENCE (or an argument is
// null), kAccessNoMemory.
Status AccessItemCount(const unsigned char *value, std::uint32_t length,
                       int *count);

// AccessItemListNew makes a list of |count| zero-filled records into
// |*first|. Returns Ok, kAccessBadCount for a count outside 1 to
// kAccessItemMax or a null |first|, kAccessNoMemory (nothing is left
// allocated).
Status AccessItemListNew(int count, AccessItemRec **first);

// AccessItemListDecode fills the records of |*first|, in value order, from
// the extension value. An item whose method is not an OBJECT IDENTIFIER
// or whose location is not an OCTET STRING leaves its record zero-filled;
// the walk goes on. Returns Ok; kAccessNotSequence when the value is not
// a SEQUENCE, holds no item or an argument is null; kAccessNoMemory out of
// memory or more items than records: the list is then released and
// |*first| set to null, so the caller's later AccessItemListFree is
// harmless.
Status AccessItemListDecode(AccessItemRec **first, const unsigned char *value,
                            std::uint32_t length);

// AccessItemListFree releases every record of the list; null is fine.
void AccessItemListFree(AccessItemRec *first);

// AccessItemFind returns the first record whose method is exactly the
// |methodLength| bytes at |method|, or null.
const AccessItemRec *AccessItemFind(const AccessItemRec *first,
                                    const unsigned char *method,
                                    std::size_t methodLength);

}  // namespace qnt

#endif
