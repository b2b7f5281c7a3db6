// Access information extension: counting, decoding and searching items.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/der.h"
#include "verify/access_info.h"

namespace {

using namespace qnt;
using Bytes = std::vector<std::uint8_t>;

// Copies the encoder's output into an owned vector and frees the buffer, so every helper below
// returns plain bytes.
Bytes Take(DATA_BUFFER *b) {
    Bytes out(b->data, b->data + b->length);
    free_DATA_BUFFER(b);
    return out;
}

// Sequence wraps already encoded elements in a SEQUENCE with our encoder.
Bytes Sequence(const std::vector<Bytes> &elements) {
    // Elements become a linked list of ASN1_SEQUENCE nodes. |tail| always points at the
    // next-pointer still to be filled, so the first node needs no special case and the elements
    // keep their order.
    ASN1_SEQUENCE *first = nullptr;
    ASN1_SEQUENCE **tail = &first;
    for (const Bytes &e : elements) {
        EXPECT_EQ(new_ASN1_SEQUENCE(tail), 0u);
        copy_DATA_BUFFER(&(*tail)->element, static_cast<std::uint32_t>(e.size()), e.data());
        tail = &(*tail)->next;
    }
    DATA_BUFFER out = {0, nullptr};
    EXPECT_EQ(encode_ASN1_SEQUENCE(first, &out), 0u);
    // The encoded bytes are now in |out|, so the node list can be freed before |out| is handed to
    // Take.
    free_ASN1_SEQUENCE(first);
    return Take(&out);
}

Bytes Oid(const unsigned char *value, std::size_t length) {
    DATA_BUFFER out = {0, nullptr};
    EXPECT_EQ(encode_ASN1_OID(0, static_cast<std::uint32_t>(length), value, &out), 0u);
    return Take(&out);
}

Bytes Octets(const std::string &text) {
    DATA_BUFFER out = {0, nullptr};
    EXPECT_EQ(encode_ASN1_OCTET_STRING(static_cast<std::uint32_t>(text.size()),
                                       reinterpret_cast<const unsigned char *>(text.data()),
                                       &out), 0u);
    return Take(&out);
}

// One access item as the tests build it: a SEQUENCE of the method OID followed by the location as
// an OCTET STRING.
Bytes Item(const unsigned char *method, std::size_t methodLength, const std::string &location) {
    return Sequence({Oid(method, methodLength), Octets(location)});
}

// Overload for the fixed 8-byte method constants, so callers need not pass the length.
Bytes Item(const unsigned char (&method)[8], const std::string &location) {
    return Item(method, 8, location);
}

// List runs the callers' sequence: count, make, decode. It owns the list.
struct List {
    AccessItemRec *first = nullptr;
    // The -99 starting values show that a step never ran. |result| keeps the code of the first
    // step that failed, and the later steps are skipped.
    int count = -99;
    int result = -99;
    explicit List(const Bytes &value) {
        const auto len = static_cast<std::uint32_t>(value.size());
        result = AccessItemCount(value.data(), len, &count).code();
        if (result != 0) return;
        result = AccessItemListNew(count, &first).code();
        if (result != 0) return;
        // Decode takes the address of |first| because it may release the list and clear the
        // pointer (see AtMost200Items).
        result = AccessItemListDecode(&first, value.data(), len).code();
    }
    // Runs even after a failed step. |first| may then be nullptr, which the free is expected to
    // accept (see ArgumentChecks).
    ~List() { AccessItemListFree(first); }
    const AccessItemRec *Find(const unsigned char (&method)[8]) const {
        return AccessItemFind(first, method, kAccessMethodSize);
    }
};

TEST(AccessInfo, FindsLocationsByMethod) {
    Bytes value = Sequence({
        Item(kAccessMethodChainDir, "ldap://127.0.0.1/cn=chain"),
        Item(kAccessMethodOcsp, "ocsp://127.0.0.1:8888"),
        Item(kAccessMethodItem21, "first"),
        Item(kAccessMethodItem21, "second"),
    });
    // Four items give four records. The two kAccessMethodItem21 items are counted separately.
    List list(value);
    ASSERT_EQ(list.result, 0);
    EXPECT_EQ(list.count, 4);
    const AccessItemRec *ocsp = list.Find(kAccessMethodOcsp);
    ASSERT_NE(ocsp, nullptr);
    EXPECT_STREQ(ocsp->location, "ocsp://127.0.0.1:8888");
    EXPECT_EQ(ocsp->methodLength, 8);
    ASSERT_NE(list.Find(kAccessMethodChainDir), nullptr);
    EXPECT_STREQ(list.Find(kAccessMethodChainDir)->location, "ldap://127.0.0.1/cn=chain");
    // The first matching record wins.
    ASSERT_NE(list.Find(kAccessMethodItem21), nullptr);
    EXPECT_STREQ(list.Find(kAccessMethodItem21)->location, "first");
    // Methods carried by no item are not found.
    EXPECT_EQ(list.Find(kAccessMethodChainDirAlt), nullptr);
    EXPECT_EQ(list.Find(kAccessMethodItem24), nullptr);
}

TEST(AccessInfo, BadItemsLeaveZeroFilledRecords) {
    const unsigned char ownOid[6] = {0x2A, 0x81, 0x1C, 0x01, 0xC5, 0x38};
    // A six-byte method, which no 8-byte search can match.
    Bytes zeroPrefix = Item(ownOid, 6, "short method");
    Bytes value = Sequence({
        Sequence({Octets("not an oid"), Octets("x")}),            // method not an OID
        Sequence({Oid(kAccessMethodOcsp, 8)}),                    // no location
        Sequence({Oid(kAccessMethodOcsp, 8), Oid(kAccessMethodOcsp, 8)}),  // location not octets
        Octets("not an item"),                                    // item not a SEQUENCE
        // Method OID with a length byte of 0x80: not an accepted OID form.
        Sequence({Bytes{0x06, 0x80}, Octets("x")}),
        zeroPrefix,                                               // 6-byte method
        Item(kAccessMethodItem24, "good"),
    });
    List list(value);
    ASSERT_EQ(list.result, 0);
    // The count covers every element, malformed ones included, so seven records are made.
    ASSERT_EQ(list.count, 7);
    const AccessItemRec *rec = list.first;
    // The first five items are malformed. Each record stays as the list maker left it: zero method
    // length, empty location and all-zero method bytes.
    for (int i = 0; i < 5; ++i, rec = rec->next) {
        SCOPED_TRACE(i);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->methodLength, 0);
        EXPECT_EQ(rec->location[0], '\0');
        const AccessItemRec zero{};
        EXPECT_EQ(std::memcmp(rec->method, zero.method, sizeof zero.method), 0);
    }
    // The sixth record keeps its 6-byte method. Decoding does not insist on 8 bytes.
    EXPECT_EQ(rec->methodLength, 6);
    // No search matches a zero-filled record or the 6-byte method.
    for (const auto *m : {kAccessMethodChainDirAlt, kAccessMethodItem23, kAccessMethodOcsp,
                          kAccessMethodItem21, kAccessMethodChainDir}) {
        // Zero-filled records have length 0 and the sixth has length 6, so no 8-byte search can
        // hit either. Item24 is left out of this loop.
        EXPECT_EQ(AccessItemFind(list.first, m, kAccessMethodSize), nullptr);
    }
    // The good item after six bad ones still decodes, so a bad item does not stop decoding.
    ASSERT_NE(list.Find(kAccessMethodItem24), nullptr);
    EXPECT_STREQ(list.Find(kAccessMethodItem24)->location, "good");
}

TEST(AccessInfo, LongMethodsAndLocationsAreCutToTheRecord) {
    // 40 method bytes and 100 location characters: the record keeps 32
    // and 64 of them, terminated, and nothing beyond its areas changes.
    unsigned char longMethod[40];
    // Bytes 0x01 to 0x28 are all distinct, so the memcmp would catch a shifted or partial copy.
    for (int i = 0; i < 40; ++i) longMethod[i] = static_cast<unsigned char>(0x01 + i);
    std::string longLocation(100, 'L');
    // The marker sits at 60..67 and straddles the 64-character cut, so the kept location must end
    // in "ABCD".
    longLocation.replace(60, 8, "ABCDEFGH");
    Bytes value = Sequence({Item(longMethod, 40, longLocation),
                            Item(kAccessMethodOcsp, "ocsp://host:1")});
    List list(value);
    ASSERT_EQ(list.result, 0);
    const AccessItemRec *rec = list.first;
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->methodLength, kAccessMethodRoom);
    EXPECT_EQ(std::memcmp(rec->method, longMethod, kAccessMethodRoom), 0);
    EXPECT_EQ(std::strlen(rec->location), kAccessLocationRoom);
    EXPECT_EQ(std::string(rec->location), longLocation.substr(0, kAccessLocationRoom));
    // The link after the areas survived, and the next item decoded.
    ASSERT_NE(rec->next, nullptr);
    EXPECT_STREQ(rec->next->location, "ocsp://host:1");
    // The record holds only 32 method bytes, so a search with those 32 finds it and a search with
    // all 40 does not.
    EXPECT_EQ(AccessItemFind(list.first, longMethod, 32), rec);
    EXPECT_EQ(AccessItemFind(list.first, longMethod, 40), nullptr);
}

TEST(AccessInfo, AtMost200Items) {
    std::vector<Bytes> items(250, Item(kAccessMethodOcsp, "ocsp://h:1"));
    Bytes value = Sequence(items);
    int count = 0;
    ASSERT_EQ(AccessItemCount(value.data(), static_cast<std::uint32_t>(value.size()), &count).code(), 0);
    // 250 items are counted as 200, the cap.
    EXPECT_EQ(count, 200);
    AccessItemRec *first = nullptr;
    ASSERT_EQ(AccessItemListNew(count, &first).code(), 0);
    // More items than records: the list is released and the pointer
    // cleared, so the caller's own free afterwards is harmless.
    EXPECT_EQ(AccessItemListDecode(&first, value.data(), static_cast<std::uint32_t>(value.size())).code(), -3);
    EXPECT_EQ(first, nullptr);
    AccessItemListFree(first);

    // Exactly 200 decode.
    items.resize(200);
    // 200 items is still allowed: both the count and the decode accept exactly the cap.
    List exact(Sequence(items));
    EXPECT_EQ(exact.result, 0);
    EXPECT_EQ(exact.count, 200);
}

TEST(AccessInfo, ValuesThatAreNotItemLists) {
    // Each case gives the expected count result, the count (checked only when counting succeeds)
    // and the expected decode result. {0x30, 0x05, 0x02} claims five content bytes but has one.
    // {0x30, 0x00} counts as zero items, yet the decode rejects it. A NULL element counts as one
    // item and decodes to a zero-filled record with result 0.
    const struct { Bytes value; int countResult, count, decodeResult; } kCases[] = {
        {{}, 1, 0, 1},
        {{0x04, 0x00}, 1, 0, 1},
        {{0x30}, 1, 0, 1},
        {{0x30, 0x05, 0x02}, 1, 0, 1},
        {{0x30, 0x00}, 0, 0, 1},              // empty: no items
        {{0x30, 0x02, 0x05, 0x00}, 0, 1, 0},  // one item that is no item
    };
    for (const auto &c : kCases) {
        const auto len = static_cast<std::uint32_t>(c.value.size());
        int count = -1;
        EXPECT_EQ(AccessItemCount(c.value.data(), len, &count).code(), c.countResult);
        if (c.countResult == 0) {
            EXPECT_EQ(count, c.count);
        }
        AccessItemRec *first = nullptr;
        // A one-record list is made whatever the count, so the decode is always tried.
        ASSERT_EQ(AccessItemListNew(1, &first).code(), 0);
        EXPECT_EQ(AccessItemListDecode(&first, c.value.data(), len).code(), c.decodeResult);
        AccessItemListFree(first);
    }
}

TEST(AccessInfo, ArgumentChecks) {
    AccessItemRec *first = nullptr;
    // The list maker accepts 1 to 200 records and a non-null out pointer. Each refusal returns -1
    // and leaves |first| null.
    EXPECT_EQ(AccessItemListNew(0, &first).code(), -1);
    EXPECT_EQ(AccessItemListNew(-5, &first).code(), -1);
    EXPECT_EQ(AccessItemListNew(201, &first).code(), -1);
    EXPECT_EQ(AccessItemListNew(1, nullptr).code(), -1);
    EXPECT_EQ(first, nullptr);
    ASSERT_EQ(AccessItemListNew(3, &first).code(), 0);
    int n = 0;
    // A new list is three linked records, each zero-filled.
    for (const AccessItemRec *r = first; r != nullptr; r = r->next) {
        EXPECT_EQ(r->methodLength, 0);
        EXPECT_EQ(r->location[0], '\0');
        ++n;
    }
    EXPECT_EQ(n, 3);
    // Null arguments: count and decode return 1, and find returns nullptr.
    EXPECT_EQ(AccessItemCount(nullptr, 4, &n).code(), 1);
    EXPECT_EQ(AccessItemCount(nullptr, 0, nullptr).code(), 1);
    EXPECT_EQ(AccessItemListDecode(nullptr, nullptr, 0).code(), 1);
    EXPECT_EQ(AccessItemFind(first, nullptr, 8), nullptr);
    EXPECT_EQ(AccessItemFind(nullptr, kAccessMethodOcsp, 8), nullptr);
    AccessItemListFree(first);
    AccessItemListFree(nullptr);
}

}  // namespace
