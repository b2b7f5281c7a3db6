// DER codec: SEQUENCE and SET lists, their error numbers and round trips.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "asn1/der.h"
#include "support/der_bytes.h"
#include "asn1/errlog.h"

namespace {

using namespace qnt;
using qnt_test::Buffer;
using qnt_test::Bytes;
using qnt_test::MakeList;
using qnt_test::Hex;



// Elements walks a decoded list through its next pointers and copies each node's element bytes
// (data up to data+length) into a vector, so SEQUENCE and SET lists can be compared with expected
// byte strings. A null head gives an empty vector.
template <typename Node>
std::vector<Bytes> Elements(const Node *first) {
    std::vector<Bytes> out;
    for (; first != nullptr; first = first->next) {
        out.emplace_back(first->element.data,
                         first->element.data + first->element.length);
    }
    return out;
}


// Line builds the exact text one error log entry must hold. For example, Line(108, 11, "data
// length") gives "func_no = 108 err_no = 11 err_msg = data length\n", the literal checked in
// FailedCallLeavesOnlyItsOwnEntry.
std::string Line(int func, int err, const char *msg) {
    return "func_no = " + std::to_string(func) + " err_no = " +
           std::to_string(err) + " err_msg = " + msg + "\n";
}

TEST(DerSequence, SplitsContentIntoElements) {
    // "30 00" and "30 80" both decode to an empty list. "30 81 02 05 00" uses a long-form length
    // with one length byte (0x02). The nested "30 03 ..." case stays a single element: inner
    // SEQUENCEs are not split further.
    const struct { const char *in; std::vector<const char *> elements; } kCases[] = {
        {"30 00", {}},
        {"30 80", {}},
        {"30 06 02 01 05 04 01 41", {"02 01 05", "04 01 41"}},
        {"30 81 02 05 00", {"05 00"}},
        // Any one-byte tag inside; 0x80 as an inner length means empty.
        {"30 06 FF 00 1F 00 04 80", {"FF 00", "1F 00", "04 80"}},
        {"30 09 04 84 00 00 00 01 41 05 00", {"04 84 00 00 00 01 41", "05 00"}},
        {"30 05 30 03 02 01 07", {"30 03 02 01 07"}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        Bytes in = Hex(c.in);
        std::vector<Bytes> expected;
        for (const char *e : c.elements) expected.push_back(Hex(e));

        // seq starts as a non-null dummy pointer, so the empty cases only pass if the decoder
        // itself stores a null head rather than leaving the old value.
        ASN1_SEQUENCE *seq = reinterpret_cast<ASN1_SEQUENCE *>(1);
        ASSERT_EQ(decode_ASN1_SEQUENCE(static_cast<std::uint32_t>(in.size()),
                                       in.data(), &seq), 0u);
        EXPECT_EQ(Elements(seq), expected);
        free_ASN1_SEQUENCE(seq);

        // The SET decoder splits the same content under tag 0x31.
        in[0] = 0x31;
        // The _BUF form takes length and pointer from this struct, in that order, instead of from
        // two arguments.
        DATA_BUFFER buf = {static_cast<std::uint32_t>(in.size()), in.data()};
        ASN1_SET *set = nullptr;
        ASSERT_EQ(decode_ASN1_SET_BUF(&buf, &set), 0u);
        EXPECT_EQ(Elements(set), expected);
        free_ASN1_SET(set);
    }
}

// Each case must return 1, leave a null list and log exactly one entry, under function 108 for
// SEQUENCE and 110 for SET. "30 01 02 01" fails like "30 03 02 01": the declared length must match
// the bytes present exactly, whether bytes are short or left over. The err 9 cases are inner
// elements whose length runs past the outer content.
TEST(DerSequence, RejectsBadInputWithItsErrorNumber) {
    // Inputs written with tag 0x30; each case also runs as a SET (0x31)
    // where the outer header checks are numbered differently.
    const struct { const char *in; int seqErr, setErr; const char *msg; } kCases[] = {
        {"30", 1, 1, "data length less than 2"},
        {"", 1, 1, "data length less than 2"},
        {"04 00", 2, 2, "tag type error"},
        {"30 85 00 00 00 00 00", 3, 3, "data length"},
        {"30 81 05 05 00 05 00", 3, 4, "data length"},
        {"30 84 FF FF FF FF", 3, 4, "data length"},
        {"30 83 00", 3, 4, "data length"},
        {"30 03 02 01", 4, 5, "data length"},
        {"30 01 02 01", 4, 5, "data length"},
        {"30 08 04 85 00 00 00 00 01 41", 8, 8, "data length"},
        {"30 03 04 05 00", 9, 9, "data length"},
        {"30 05 02 01 05 04 01", 9, 9, "data length"},
        {"30 02 04 82", 9, 9, "data length"},
        {"30 06 04 84 FF FF FF FF", 9, 9, "data length"},
        {"30 06 04 84 00 00 01 00", 9, 9, "data length"},
        {"30 04 02 01 05 04", 11, 11, "data length"},  // lone tag byte at the end
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        Bytes in = Hex(c.in);
        ASN1_SEQUENCE *seq = nullptr;
        EXPECT_EQ(decode_ASN1_SEQUENCE(static_cast<std::uint32_t>(in.size()),
                                       in.data(), &seq), 1u);
        EXPECT_EQ(seq, nullptr);  // no list left behind
        // The log holds only the latest failing call's entry, so a count of one is expected on
        // every loop pass.
        ASSERT_EQ(ErrLogCount(), 1);
        EXPECT_EQ(ErrLogEntry(0), Line(108, c.seqErr, c.msg));

        // The guard skips the empty input, which has no tag byte. "04 00" is left alone so it
        // still fails the tag check as a SET.
        if (!in.empty() && in[0] == 0x30) in[0] = 0x31;
        ASN1_SET *set = nullptr;
        EXPECT_EQ(decode_ASN1_SET(static_cast<std::uint32_t>(in.size()),
                                  in.data(), &set), 1u);
        EXPECT_EQ(set, nullptr);
        ASSERT_EQ(ErrLogCount(), 1);
        EXPECT_EQ(ErrLogEntry(0), Line(110, c.setErr, c.msg));
    }
}

// The buffer-taking decoders log under 205 and 207 instead of 108 and 110, with the same err 11.
// Writing in[0] also changes what buf sees, because buf.data points into in.
TEST(DerSequence, BufferFormsLogUnderTheirOwnNumbers) {
    Bytes in = Hex("30 04 02 01 05 04");
    DATA_BUFFER buf = {static_cast<std::uint32_t>(in.size()), in.data()};
    ASN1_SEQUENCE *seq = nullptr;
    EXPECT_EQ(decode_ASN1_SEQUENCE_BUF(&buf, &seq), 1u);
    ASSERT_EQ(ErrLogCount(), 1);
    EXPECT_EQ(ErrLogEntry(0), Line(205, 11, "data length"));
    in[0] = 0x31;
    ASN1_SET *set = nullptr;
    EXPECT_EQ(decode_ASN1_SET_BUF(&buf, &set), 1u);
    ASSERT_EQ(ErrLogCount(), 1);
    EXPECT_EQ(ErrLogEntry(0), Line(207, 11, "data length"));
}

// Seventeen earlier logged calls still leave a count of one. A later failure replaces that entry
// instead of appending to it.
TEST(DerSequence, FailedCallLeavesOnlyItsOwnEntry) {
    Buffer none;
    const unsigned char byte = 0;
    for (int i = 0; i < 17; ++i) encode_ASN1_INTEGER(0, &byte, &none.b);
    ASSERT_EQ(ErrLogCount(), 1);
    Bytes in = Hex("30 04 02 01 05 04");
    ASN1_SEQUENCE *seq = nullptr;
    EXPECT_EQ(decode_ASN1_SEQUENCE(static_cast<std::uint32_t>(in.size()), in.data(), &seq), 1u);
    ASSERT_EQ(ErrLogCount(), 1);
    EXPECT_STREQ(ErrLogEntry(0), "func_no = 108 err_no = 11 err_msg = data length\n");
}

TEST(DerSequence, EncodeConcatenatesInListOrder) {
    Buffer empty, emptySet;
    // A null list encodes as a bare header with zero length, 30 00 or 31 00.
    ASSERT_EQ(encode_ASN1_SEQUENCE(nullptr, &empty.b), 0u);
    EXPECT_EQ(empty.bytes(), Hex("30 00"));
    ASSERT_EQ(encode_ASN1_SET(nullptr, &emptySet.b), 0u);
    EXPECT_EQ(emptySet.bytes(), Hex("31 00"));

    ASN1_SEQUENCE *seq = MakeList<ASN1_SEQUENCE>({Hex("02 01 05"), Hex("04 01 41")});
    Buffer s;
    ASSERT_EQ(encode_ASN1_SEQUENCE(seq, &s.b), 0u);
    EXPECT_EQ(s.bytes(), Hex("30 06 02 01 05 04 01 41"));
    free_ASN1_SEQUENCE(seq);

    // A SET keeps list order: no DER sorting, elements copied unchecked.
    ASN1_SET *set = MakeList<ASN1_SET>({Hex("04 01 42"), Hex("04 01 41"), Hex("FF")});
    Buffer t;
    ASSERT_EQ(encode_ASN1_SET(set, &t.b), 0u);
    EXPECT_EQ(t.bytes(), Hex("31 07 04 01 42 04 01 41 FF"));
    free_ASN1_SET(set);
}

TEST(DerSequence, EncodeRefusesTotalsBeyond32Bits) {
    // Two elements whose lengths add up past 32 bits: the sum is checked
    // before anything is read from them.
    unsigned char byte = 0;
    // 0x80000000 + 0x80000000 is 2^32, one past the uint32 range. byte is a single byte, so the
    // call can only pass if the sum is refused before any copying.
    ASN1_SEQUENCE second = {nullptr, {0x80000000u, &byte}};
    ASN1_SEQUENCE first = {&second, {0x80000000u, &byte}};
    Buffer out;
    EXPECT_EQ(encode_ASN1_SEQUENCE(&first, &out.b), 1u);
    ASSERT_EQ(ErrLogCount(), 1);
    EXPECT_EQ(ErrLogEntry(0), Line(107, 2, "data too length"));
    // A single element of 0xFFFFFFFE bytes is refused as well, though its length alone fits in 32
    // bits. Both refusals leave no output allocated.
    ASN1_SET one = {nullptr, {0xFFFFFFFEu, &byte}};
    EXPECT_EQ(encode_ASN1_SET(&one, &out.b), 1u);
    EXPECT_EQ(ErrLogEntry(0), Line(109, 2, "data too length"));
    EXPECT_EQ(out.b.data, nullptr);
}

// Each element list is inner, 05 00, inner, so the SEQUENCE content is 2*inner+2 bytes. That moves
// the outer length across the same size steps as the elements. Size 0 uses the empty SEQUENCE "30
// 00" as inner.
TEST(DerSequence, RoundTripsAcrossLengthBoundaries) {
    // Element and total sizes on both sides of each length-field size.
    for (std::size_t size : {0u, 1u, 125u, 126u, 127u, 128u, 253u, 254u, 255u,
                             256u, 65533u, 65535u, 65536u, 70000u}) {
        SCOPED_TRACE(size);
        Buffer inner;
        if (size == 0) {
            ASSERT_EQ(encode_ASN1_SEQUENCE(nullptr, &inner.b), 0u);
        } else {
            Bytes content(size);
            // i*7 is truncated to a byte, so the content varies and is not all zeros.
            for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 7);
            ASSERT_EQ(encode_ASN1_OCTET_STRING(static_cast<std::uint32_t>(size),
                                               content.data(), &inner.b), 0u);
        }
        std::vector<Bytes> elements = {inner.bytes(), Hex("05 00"), inner.bytes()};
        ASN1_SEQUENCE *list = MakeList<ASN1_SEQUENCE>(elements);
        Buffer encoded;
        ASSERT_EQ(encode_ASN1_SEQUENCE(list, &encoded.b), 0u);
        free_ASN1_SEQUENCE(list);

        ASN1_SEQUENCE *back = nullptr;
        // Decoding the encoded bytes must give the three elements back, and encoding them again
        // must reproduce the same bytes.
        ASSERT_EQ(decode_ASN1_SEQUENCE_BUF(&encoded.b, &back), 0u);
        EXPECT_EQ(Elements(back), elements);
        Buffer again;
        ASSERT_EQ(encode_ASN1_SEQUENCE(back, &again.b), 0u);
        EXPECT_EQ(again.bytes(), encoded.bytes());
        free_ASN1_SEQUENCE(back);
    }
}

TEST(DerSequence, LongFlatListNeedsNoRecursion) {
    // 100000 elements: decoded, encoded and freed iteratively.
    const std::size_t count = 100000;
    // 100000 copies of "05 00" make 200000 content bytes, which need a multi-byte length field.
    Bytes content;
    for (std::size_t i = 0; i < count; ++i) {
        content.push_back(0x05);
        content.push_back(0x00);
    }
    Buffer outer;
    ASSERT_EQ(encode_ASN1_OCTET_STRING(static_cast<std::uint32_t>(content.size()),
                                       content.data(), &outer.b), 0u);
    // Only the tag is swapped, so the length header written by the OCTET STRING encoder is reused
    // unchanged for the SEQUENCE.
    outer.b.data[0] = 0x30;  // same content, as a SEQUENCE
    ASN1_SEQUENCE *list = nullptr;
    ASSERT_EQ(decode_ASN1_SEQUENCE_BUF(&outer.b, &list), 0u);
    std::size_t n = 0;
    for (const ASN1_SEQUENCE *p = list; p != nullptr; p = p->next) ++n;
    EXPECT_EQ(n, count);
    Buffer again;
    ASSERT_EQ(encode_ASN1_SEQUENCE(list, &again.b), 0u);
    EXPECT_EQ(again.bytes(), outer.bytes());
    // free_ASN1_SEQUENCE returns 0 on success, checked here after releasing all 100000 nodes.
    EXPECT_EQ(free_ASN1_SEQUENCE(list), 0u);
}

}  // namespace
