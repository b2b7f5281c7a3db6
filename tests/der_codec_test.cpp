// DER codec: buffers and records, length fields, the OID table and the
// primitive type codecs, with the error-log entries of each failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/der.h"
#include "support/der_bytes.h"
#include "asn1/errlog.h"

namespace {

using namespace qnt;
using qnt_test::Buffer;
using qnt_test::Bytes;
using qnt_test::Hex;



// Builds the exact text of one log entry; for example, Line(120, 1, "data length less than 2")
// gives "func_no = 120 err_no = 1 err_msg = data length less than 2\n".
std::string Line(int func, int err, const char *msg) {
    return "func_no = " + std::to_string(func) + " err_no = " +
           std::to_string(err) + " err_msg = " + msg + "\n";
}

// ExpectOnlyLog checks that the log holds exactly the one given entry.
void ExpectOnlyLog(int func, int err, const char *msg) {
    // ASSERT keeps ErrLogEntry(0) from being read on an empty log; in a void helper it returns
    // only from the helper, so the calling test goes on.
    ASSERT_EQ(ErrLogCount(), 1);
    EXPECT_EQ(ErrLogEntry(0), Line(func, err, msg));
}

// Short form takes one byte up to 127; above that comes one byte 0x8n followed by n length bytes.
// So 128 takes 2, 256 takes 3 and 0xFFFFFFFF takes 5.
TEST(DerLength, SizeOfLengthField) {
    const struct { std::uint32_t length, size; } kCases[] = {
        {0, 1}, {127, 1}, {128, 2}, {255, 2}, {256, 3}, {65535, 3},
        {65536, 4}, {16777215, 4}, {16777216, 5}, {0xFFFFFFFFu, 5},
    };
    for (const auto &c : kCases) {
        EXPECT_EQ(asn1_length_size(c.length), c.size) << c.length;
    }
}

// Each content is c.length bytes ending in A5, so the last output byte shows the whole content was
// copied behind the header; the largest case allocates 16 MiB.
TEST(DerLength, EncodersWriteShortestHeader) {
    const struct { std::uint32_t length; Bytes header; } kCases[] = {
        {1, Hex("04 01")},
        {127, Hex("04 7F")},
        {128, Hex("04 81 80")},
        {255, Hex("04 81 FF")},
        {256, Hex("04 82 01 00")},
        {65535, Hex("04 82 FF FF")},
        {65536, Hex("04 83 01 00 00")},
        {16777216, Hex("04 84 01 00 00 00")},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.length);
        Bytes content(c.length, 0x5A);
        content.back() = 0xA5;
        Buffer out;
        ASSERT_EQ(encode_ASN1_OCTET_STRING(c.length, content.data(), &out.b), 0u);
        ASSERT_EQ(out.b.length, c.header.size() + c.length);
        EXPECT_EQ(Bytes(out.b.data, out.b.data + c.header.size()), c.header);
        EXPECT_EQ(out.b.data[out.b.length - 1], 0xA5);
        // And the decoder reads the same header back.
        Buffer back;
        ASSERT_EQ(decode_ASN1_OCTET_STRING(out.b.length, out.b.data, &back.b), 0u);
        EXPECT_EQ(back.bytes(), content);
    }
}

// Non-shortest long forms are accepted. 04 80 (n = 0 length bytes) reads as length 0, so 04 80 00
// fails with error 4 for the byte left over.
TEST(DerLength, DecoderHeaderChecks) {
    // decode_ASN1_OCTET_STRING (120): 1 short input, 2 tag, 3 more than
    // four length bytes, 4 long-form size mismatch, 5 short-form mismatch.
    const struct { const char *in; int err; const char *content; } kCases[] = {
        {"04 81 05 01 02 03 04 05", 0, "01 02 03 04 05"},
        {"04 82 00 03 01 02 03", 0, "01 02 03"},    // long form, not shortest
        {"04 84 00 00 00 01 09", 0, "09"},
        {"04 80", 0, ""},                           // n = 0 gives length 0
        {"04 00", 0, ""},
        {"04", 1, nullptr},
        {"", 1, nullptr},
        {"02 01 05", 2, nullptr},
        {"04 85", 3, nullptr},
        {"04 85 00 00 00 00 01 09", 3, nullptr},
        {"04 81 05 01 02 03 04", 4, nullptr},       // one byte missing
        {"04 81 05 01 02 03 04 05 06", 4, nullptr}, // one byte over
        {"04 82 01", 4, nullptr},                   // length bytes cut off
        {"04 84 FF FF FF FF 00", 4, nullptr},       // huge length, no content
        {"04 80 00", 4, nullptr},
        {"04 02 01", 5, nullptr},
        {"04 02 01 02 03", 5, nullptr},
    };
    // A success must leave the log empty; a failure must return 1, leave the output null and log
    // exactly one entry under function 120.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        Bytes in = Hex(c.in);
        Buffer out;
        std::uint32_t r = decode_ASN1_OCTET_STRING(
            static_cast<std::uint32_t>(in.size()), in.data(), &out.b);
        if (c.err == 0) {
            ASSERT_EQ(r, 0u);
            EXPECT_EQ(out.bytes(), Hex(c.content));
            EXPECT_EQ(ErrLogCount(), 0);
        } else {
            EXPECT_EQ(r, 1u);
            EXPECT_EQ(out.b.data, nullptr);
            // Errors map to messages this way: 1 gives "data length less than 2", 2 gives "tag
            // type", and 3 to 5 all give "data length".
            const char *msg = c.err == 1 ? "data length less than 2"
                              : c.err == 2 ? "tag type" : "data length";
            ExpectOnlyLog(120, c.err, msg);
        }
    }
}

// Only the pointer to one byte is passed, so any read of the content would show up. 0xFFFFFFFA
// still fails because a 1-byte tag plus a 5-byte length field makes 0xFFFFFFFA + 6 = 2^32, past 32
// bits.
TEST(DerLength, EncodersRefuseElementsBeyond32Bits) {
    // The content is never read: the size check comes first.
    const unsigned char one = 0x01;
    Buffer out;
    EXPECT_EQ(encode_ASN1_OCTET_STRING(0xFFFFFFFFu, &one, &out.b), 1u);
    ExpectOnlyLog(119, 2, "data too length");
    EXPECT_EQ(encode_ASN1_OCTET_STRING(0xFFFFFFFAu, &one, &out.b), 1u);
    ExpectOnlyLog(119, 2, "data too length");
    EXPECT_EQ(encode_ASN1_BIT_STRING(0xFFFFFFFFu, 0, &one, &out.b), 1u);
    ExpectOnlyLog(105, 2, "data too length");
    // A first byte of 0x80 makes the INTEGER encoder add a leading zero (see UnsignedMagnitude),
    // so the element would be even longer.
    const unsigned char high = 0x80;
    EXPECT_EQ(encode_ASN1_INTEGER(0xFFFFFFFFu, &high, &out.b), 1u);
    ExpectOnlyLog(111, 2, "data too length");
    // After all four refusals the output buffer was never allocated.
    EXPECT_EQ(out.b.data, nullptr);
}

TEST(DerBuffers, CopyFreeAndInitialise) {
    // The junk values (pointer 1) show that ini_DATA_BUFFER only overwrites the fields; it must
    // not free what they held.
    DATA_BUFFER b = {7, reinterpret_cast<unsigned char *>(1)};
    ini_DATA_BUFFER(&b);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.data, nullptr);

    const unsigned char src[] = {1, 2, 3};
    // Copying 0 bytes leaves the buffer empty with a null pointer rather than allocating.
    ASSERT_EQ(copy_DATA_BUFFER(&b, 0, src), 0u);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.data, nullptr);
    ASSERT_EQ(copy_DATA_BUFFER(&b, 3, src), 0u);
    ASSERT_EQ(b.length, 3u);
    // The copy gets its own block instead of aliasing the source.
    EXPECT_NE(b.data, src);
    EXPECT_EQ(std::memcmp(b.data, src, 3), 0);
    EXPECT_EQ(free_DATA_BUFFER(&b), 0u);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.data, nullptr);
    // free resets the buffer to length 0 and a null pointer, so freeing again does nothing; a null
    // buffer is accepted too.
    EXPECT_EQ(free_DATA_BUFFER(&b), 0u);  // twice is harmless
    EXPECT_EQ(free_DATA_BUFFER(nullptr), 0u);

    ASN1_BIT_STRING bits;
    ini_ASN1_BIT_STRING(&bits);
    // The arguments are length 3, unused bits 5, source.
    ASSERT_EQ(copy_ASN1_BIT_STRING(&bits, 3, 5, src), 0u);
    EXPECT_EQ(bits.length, 3u);
    EXPECT_EQ(bits.unusedBits, 5u);
    free_ASN1_BIT_STRING(&bits);
    EXPECT_EQ(bits.length, 0u);
    EXPECT_EQ(bits.unusedBits, 0u);
    EXPECT_EQ(bits.data, nullptr);

    ASN1_OID oid;
    ini_ASN1_OID(&oid);
    // The number 61 and the value are stored as given; no table check ties the two together.
    ASSERT_EQ(copy_ASN1_OID(&oid, 61, 3, src), 0u);
    EXPECT_EQ(oid.number, 61u);
    EXPECT_EQ(oid.oidValue.length, 3u);
    free_ASN1_OID(&oid);
    EXPECT_EQ(oid.oidValue.data, nullptr);
}

TEST(DerBuffers, ListsFreeEveryNode) {
    EXPECT_EQ(free_ASN1_SEQUENCE(nullptr), 0u);
    EXPECT_EQ(free_ASN1_SET(nullptr), 0u);
    // Three nodes, each with an element block; run under ASan/LSan this
    // shows that every block and node is released.
    ASN1_SEQUENCE *first = nullptr;
    // tail always points at the next pointer of the last node, so nodes are appended in order;
    // each new node starts with a null next and an empty element.
    ASN1_SEQUENCE **tail = &first;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(new_ASN1_SEQUENCE(tail), 0u);
        EXPECT_EQ((*tail)->next, nullptr);
        EXPECT_EQ((*tail)->element.data, nullptr);
        const unsigned char e[] = {0x05, 0x00};
        ASSERT_EQ(copy_DATA_BUFFER(&(*tail)->element, 2, e), 0u);
        tail = &(*tail)->next;
    }
    EXPECT_EQ(free_ASN1_SEQUENCE(first), 0u);

    ASN1_SET *set = nullptr;
    ASSERT_EQ(new_ASN1_SET(&set), 0u);
    // Chains a second node on the first, so the set free walks more than one node.
    ASSERT_EQ(new_ASN1_SET(&set->next), 0u);
    EXPECT_EQ(free_ASN1_SET(set), 0u);
}

// get_oidValue fills oidValue from the table row whose number is set. Rows 1 and 9 hold the same
// value, and row 5 holds a single byte.
TEST(DerOidTable, LookupByNumber) {
    const struct { std::uint32_t number; const char *value; } kCases[] = {
        {1, "2A 86 48 86 F7 0D 01 01 02"},
        {4, "2A CE 38 04 03"},  // 1.2.10040.4.3, as the table lists it
        {5, "00"},
        {9, "2A 86 48 86 F7 0D 01 01 02"},
        {23, "2A 86 48 86 F7 0D 01 07 06"},
        {33, "2A 86 48 86 F7 0D 01 09 09"},
        {36, "2A 86 48 86 F7 0D 02 05"},
        {47, "2B 0E 03 02 1A"},
        {61, "55 04 03"},
        {96, "2B 06 01 05 05 07 30 01"},
        {105, "2B 06 01 05 05 07 08"},
        {114, "60 86 48 01 86 F8 42 02 05"},
        {115, "67 2A 07 00"},
        {135, "60 86 48 01 86 F8 43 13"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.number);
        ASN1_OID oid;
        ini_ASN1_OID(&oid);
        oid.number = c.number;
        ASSERT_EQ(get_oidValue(&oid), 0u);
        EXPECT_EQ(Bytes(oid.oidValue.data, oid.oidValue.data + oid.oidValue.length),
                  Hex(c.value));
        free_ASN1_OID(&oid);
    }
    // Numbers with no row return 2, log 101/1 and leave the value null; 0 and 136 sit next to rows
    // that exist.
    for (std::uint32_t missing : {0u, 136u, 0xFFFFFFFFu}) {
        ASN1_OID oid;
        ini_ASN1_OID(&oid);
        oid.number = missing;
        EXPECT_EQ(get_oidValue(&oid), 2u);
        ExpectOnlyLog(101, 1, "ASN1 oidValue not found");
        EXPECT_EQ(oid.oidValue.data, nullptr);
    }
}

// find_oidNumber takes the first row whose value equals oidValue, so a value stored in several
// rows maps to the lowest row number.
TEST(DerOidTable, LookupByValueTakesFirstMatch) {
    // Every row maps back to itself, except the repeated values of rows 9
    // and 11 (rows 1 and 2) and the placeholder of row 6 (row 5).
    for (std::uint32_t n = 1; n <= QNT_OID_TABLE_ROWS; ++n) {
        SCOPED_TRACE(n);
        ASN1_OID oid;
        ini_ASN1_OID(&oid);
        oid.number = n;
        ASSERT_EQ(get_oidValue(&oid), 0u);
        oid.number = 0;
        ASSERT_EQ(find_oidNumber(&oid), 0u);
        std::uint32_t expected = n == 9 ? 1 : n == 11 ? 2 : n == 6 ? 5 : n;
        EXPECT_EQ(oid.number, expected);
        free_ASN1_OID(&oid);
    }
    ASN1_OID oid;
    ini_ASN1_OID(&oid);
    oid.number = 77;
    // An unknown value returns 2, logs 102/1 and leaves the number (77) as it was.
    Bytes unknown = Hex("2A 81 1C 01 C5 38");
    copy_DATA_BUFFER(&oid.oidValue, static_cast<std::uint32_t>(unknown.size()),
                     unknown.data());
    EXPECT_EQ(find_oidNumber(&oid), 2u);
    ExpectOnlyLog(102, 1, "ASN1 oidValue not found");
    EXPECT_EQ(oid.number, 77u);
    // A prefix of a known value is not that value.
    oid.oidValue.length = 2;
    EXPECT_EQ(find_oidNumber(&oid), 2u);
    free_ASN1_OID(&oid);
}

// Signatures of the two operation shapes most types share.
using EncodeFn = qnt::DerResult (*)(std::uint32_t, const unsigned char *, DATA_BUFFER *);
using EncodeBufFn = qnt::DerResult (*)(const DATA_BUFFER *, DATA_BUFFER *);
using DecodeFn = qnt::DerResult (*)(std::uint32_t, const unsigned char *, DATA_BUFFER *);
using DecodeBufFn = qnt::DerResult (*)(const DATA_BUFFER *, DATA_BUFFER *);

// One type's four operation forms, each with the function number it logs under; tag is the
// expected first byte of the encoded element.
struct PlainType {
    const char *name;
    std::uint8_t tag;
    EncodeFn encode;
    int encodeNo;
    EncodeBufFn encodeBuf;
    int encodeBufNo;
    DecodeFn decode;
    int decodeNo;
    DecodeBufFn decodeBuf;
    int decodeBufNo;
};

const PlainType kPlainTypes[] = {
    {"PrintableString", 0x13, encode_ASN1_PRINTABLE_STRING, 115,
     encode_ASN1_PRINTABLE_STRING_BUF, 212, decode_ASN1_PRINTABLE_STRING, 116,
     decode_ASN1_PRINTABLE_STRING_BUF, 213},
    {"IA5String", 0x16, encode_ASN1_IA5_STRING, 117, encode_ASN1_IA5_STRING_BUF,
     214, decode_ASN1_IA5_STRING, 118, decode_ASN1_IA5_STRING_BUF, 215},
    {"T61String", 0x14, encode_ASN1_T61_STRING, 224, encode_ASN1_T61_STRING_BUF,
     225, decode_ASN1_T61_STRING, 226, decode_ASN1_T61_STRING_BUF, 227},
    {"OCTET STRING", 0x04, encode_ASN1_OCTET_STRING, 119,
     encode_ASN1_OCTET_STRING_BUF, 216, decode_ASN1_OCTET_STRING, 120,
     decode_ASN1_OCTET_STRING_BUF, 217},
    {"UTCTime", 0x17, encode_ASN1_UTC_TIME, 121, encode_ASN1_UTC_TIME_BUF, 218,
     decode_ASN1_UTC_TIME, 122, decode_ASN1_UTC_TIME_BUF, 219},
    {"GeneralizedTime", 0x18, encode_ASN1_GENERALIZED_TIME, 123,
     encode_ASN1_GENERALIZED_TIME_BUF, 220, decode_ASN1_GENERALIZED_TIME, 124,
     decode_ASN1_GENERALIZED_TIME_BUF, 221},
    // INTEGER behaves as a plain copy for contents below 0x80 with no
    // leading zero.
    {"INTEGER", 0x02, encode_ASN1_INTEGER, 111, encode_ASN1_INTEGER_BUF, 208,
     decode_ASN1_INTEGER, 112, decode_ASN1_INTEGER_BUF, 209},
};

// The 5-byte content has a first byte below 0x80, so INTEGER adds no leading zero, and every type
// encodes to tag, 05 and the content: 7 bytes.
TEST(DerPlainTypes, RoundTripAndFunctionNumbers) {
    const Bytes content = Hex("31 32 33 34 5A");
    for (const auto &t : kPlainTypes) {
        SCOPED_TRACE(t.name);
        Buffer enc, encBuf;
        ASSERT_EQ(t.encode(static_cast<std::uint32_t>(content.size()),
                           content.data(), &enc.b), 0u);
        Bytes expected = {t.tag, static_cast<std::uint8_t>(content.size())};
        expected.insert(expected.end(), content.begin(), content.end());
        EXPECT_EQ(enc.bytes(), expected);
        DATA_BUFFER in = {static_cast<std::uint32_t>(content.size()),
                          const_cast<unsigned char *>(content.data())};
        ASSERT_EQ(t.encodeBuf(&in, &encBuf.b), 0u);
        EXPECT_EQ(encBuf.bytes(), expected);

        Buffer dec, decBuf;
        ASSERT_EQ(t.decode(enc.b.length, enc.b.data, &dec.b), 0u);
        EXPECT_EQ(dec.bytes(), content);
        ASSERT_EQ(t.decodeBuf(&enc.b, &decBuf.b), 0u);
        EXPECT_EQ(decBuf.bytes(), content);

        // Each form logs under its own function number.
        Buffer none;
        EXPECT_EQ(t.encode(0, content.data(), &none.b), 1u);
        ExpectOnlyLog(t.encodeNo, 1, "data length equal zero");
        DATA_BUFFER empty = {0, nullptr};
        EXPECT_EQ(t.encodeBuf(&empty, &none.b), 1u);
        ExpectOnlyLog(t.encodeBufNo, 1, "data length equal zero");
        // 05 00 is a NULL element, so every decoder fails its tag check with error 2.
        const Bytes wrongTag = Hex("05 00");
        EXPECT_EQ(t.decode(2, wrongTag.data(), &none.b), 1u);
        ExpectOnlyLog(t.decodeNo, 2, "tag type");
        DATA_BUFFER wrong = {2, const_cast<unsigned char *>(wrongTag.data())};
        EXPECT_EQ(t.decodeBuf(&wrong, &none.b), 1u);
        ExpectOnlyLog(t.decodeBufNo, 2, "tag type");
        EXPECT_EQ(none.b.data, nullptr);
    }
}

TEST(DerInteger, UnsignedMagnitude) {
    // The encoder adds 00 only when the first byte is 0x80 or above ("80" becomes "02 02 00 80");
    // an existing leading zero is kept, so "00 80" encodes the same way.
    const struct { const char *value, *encoded; } kEncode[] = {
        {"80", "02 02 00 80"},
        {"7F", "02 01 7F"},
        {"00 80", "02 02 00 80"},  // no stripping on the way in
        {"00", "02 01 00"},
        {"FF FF", "02 03 00 FF FF"},
    };
    for (const auto &c : kEncode) {
        SCOPED_TRACE(c.value);
        Bytes v = Hex(c.value);
        Buffer out;
        ASSERT_EQ(encode_ASN1_INTEGER(static_cast<std::uint32_t>(v.size()),
                                      v.data(), &out.b), 0u);
        EXPECT_EQ(out.bytes(), Hex(c.encoded));
    }
    // The decoder drops one leading zero, and only when more bytes follow ("00 00" gives "00", "00
    // 00 80" gives "00 80"). FF 01 comes back unchanged, and 02 00 decodes to empty content.
    const struct { const char *encoded, *value; } kDecode[] = {
        {"02 02 00 80", "80"},
        {"02 01 00", "00"},
        {"02 02 00 00", "00"},      // one leading zero only
        {"02 03 00 00 80", "00 80"},
        {"02 02 FF 01", "FF 01"},
        {"02 00", ""},
    };
    for (const auto &c : kDecode) {
        SCOPED_TRACE(c.encoded);
        Bytes in = Hex(c.encoded);
        Buffer out;
        ASSERT_EQ(decode_ASN1_INTEGER(static_cast<std::uint32_t>(in.size()),
                                      in.data(), &out.b), 0u);
        EXPECT_EQ(out.bytes(), Hex(c.value));
    }
}

TEST(DerBoolean, EncodeAndDecode) {
    Buffer t, f;
    // Any nonzero input encodes as FF.
    ASSERT_EQ(encode_ASN1_BOOLEAN(5, &t.b), 0u);
    EXPECT_EQ(t.bytes(), Hex("01 01 FF"));
    ASSERT_EQ(encode_ASN1_BOOLEAN(0, &f.b), 0u);
    EXPECT_EQ(f.bytes(), Hex("01 01 00"));

    // Errors use the same numbering and messages as the OCTET STRING decoder, under function 114.
    // The 0x55 in value shows that a failure leaves the output untouched.
    const struct { const char *in; int err; unsigned char value; } kCases[] = {
        {"01 01 7F", 0, 1},
        {"01 01 FF", 0, 1},
        {"01 01 00", 0, 0},
        {"01 02 00 01", 0, 0},  // the first content byte decides
        {"01 00", 1, 0},        // shorter than three bytes
        {"01", 1, 0},
        {"02 01 01", 2, 0},
        {"01 85 00 00 00 00 00 01", 3, 0},
        {"01 81 00", 4, 0},     // no value byte behind a long-form zero
        {"01 81 02 00", 4, 0},
        {"01 01 00 00", 5, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        Bytes in = Hex(c.in);
        unsigned char value = 0x55;
        std::uint32_t r = decode_ASN1_BOOLEAN(static_cast<std::uint32_t>(in.size()),
                                              in.data(), &value);
        if (c.err == 0) {
            ASSERT_EQ(r, 0u);
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(r, 1u);
            EXPECT_EQ(value, 0x55);
            const char *msg = c.err == 1 ? "data length less than 2"
                              : c.err == 2 ? "tag type" : "data length";
            ExpectOnlyLog(114, c.err, msg);
        }
    }
    // The BUF form reads the TRUE encoded above and yields 1.
    DATA_BUFFER in = t.b;
    unsigned char value = 0;
    EXPECT_EQ(decode_ASN1_BOOLEAN_BUF(&in, &value), 0u);
    EXPECT_EQ(value, 1);
}

TEST(DerBitString, EncodeAndDecode) {
    const Bytes data = Hex("AA B0");
    Buffer out;
    // The content is the unused-bits byte followed by the data, so 2 data bytes give length 3: 03
    // 03 03 AA B0.
    ASSERT_EQ(encode_ASN1_BIT_STRING(2, 3, data.data(), &out.b), 0u);
    EXPECT_EQ(out.bytes(), Hex("03 03 03 AA B0"));
    Buffer none;
    // Unused bits must be 0 to 7; 8 fails with error 3, before the zero-length check gives error 1
    // in the call that follows.
    EXPECT_EQ(encode_ASN1_BIT_STRING(2, 8, data.data(), &none.b), 1u);
    ExpectOnlyLog(105, 3, "unusedBits");
    EXPECT_EQ(encode_ASN1_BIT_STRING(0, 0, data.data(), &none.b), 1u);
    ExpectOnlyLog(105, 1, "data length equal zero");

    ASN1_BIT_STRING bits;
    ini_ASN1_BIT_STRING(&bits);
    ASSERT_EQ(decode_ASN1_BIT_STRING(out.b.length, out.b.data, &bits), 0u);
    EXPECT_EQ(bits.length, 2u);
    EXPECT_EQ(bits.unusedBits, 3u);
    EXPECT_EQ(Bytes(bits.data, bits.data + bits.length), data);
    Buffer again;
    ASSERT_EQ(encode_ASN1_BIT_STRING_BUF(&bits, &again.b), 0u);
    EXPECT_EQ(again.bytes(), out.bytes());
    free_ASN1_BIT_STRING(&bits);

    // The decoder (106) adds error 6 for an unused-bits byte over 7. 03 00 fails with 5 because
    // even the unused-bits byte is missing.
    const struct { const char *in; int err; const char *msg; } kBad[] = {
        {"03", 1, "data length less than 2"},
        {"04 02 00 00", 2, "tag type"},
        {"03 85 00", 3, "data length"},
        {"03 81 03 00 00", 4, "data length"},
        {"03 03 00 00", 5, "data length"},
        {"03 00", 5, "data length"},        // no unused-bits byte at all
        {"03 81 00", 4, "data length"},
        {"03 02 08 00", 6, "unusedBits"},
    };
    for (const auto &c : kBad) {
        SCOPED_TRACE(c.in);
        Bytes in = Hex(c.in);
        ASN1_BIT_STRING b;
        ini_ASN1_BIT_STRING(&b);
        EXPECT_EQ(decode_ASN1_BIT_STRING(static_cast<std::uint32_t>(in.size()),
                                         in.data(), &b), 1u);
        ExpectOnlyLog(106, c.err, c.msg);
        EXPECT_EQ(b.data, nullptr);
    }
    // A bit string with no data bytes still decodes.
    Bytes empty = Hex("03 01 00");
    // Reuses bits, freed above; the result is a decoded bit string with 0 data bytes.
    ASSERT_EQ(decode_ASN1_BIT_STRING(3, empty.data(), &bits), 0u);
    EXPECT_EQ(bits.length, 0u);
}

TEST(DerOid, EncodeAndDecode) {
    const Bytes value = Hex("2A 86 48 86 F7 0D 02 05");
    Buffer out;
    // The number argument does not appear in the output, only the tag, length and value bytes.
    ASSERT_EQ(encode_ASN1_OID(36, 8, value.data(), &out.b), 0u);
    EXPECT_EQ(out.bytes(), Hex("06 08 2A 86 48 86 F7 0D 02 05"));

    ASN1_OID oid;
    ini_ASN1_OID(&oid);
    oid.number = 9;
    ASSERT_EQ(decode_ASN1_OID(out.b.length, out.b.data, &oid), 0u);
    EXPECT_EQ(oid.number, 9u);  // the decoder leaves the number alone
    ASSERT_EQ(find_oidNumber(&oid), 0u);
    EXPECT_EQ(oid.number, 36u);
    Buffer again;
    ASSERT_EQ(encode_ASN1_OID_BUF(&oid, &again.b), 0u);
    EXPECT_EQ(again.bytes(), out.bytes());
    free_ASN1_OID(&oid);

    // The OID decoders use their own messages: "tag type error" for 2 and "data too length" for 3.
    // Each input goes through both forms, which log under 104 and 201.
    const struct { const char *in; int err; const char *msg; } kBad[] = {
        {"06", 1, "data length less than 2"},
        {"04 01 00", 2, "tag type error"},
        {"06 85", 3, "data too length"},
        {"06 85 01 02 03 04 05 06", 3, "data too length"},
        {"06 81 02 2A", 4, "data length"},
        {"06 02 2A", 5, "data length"},
    };
    for (const auto &c : kBad) {
        SCOPED_TRACE(c.in);
        Bytes in = Hex(c.in);
        ASN1_OID o;
        ini_ASN1_OID(&o);
        EXPECT_EQ(decode_ASN1_OID(static_cast<std::uint32_t>(in.size()), in.data(), &o), 1u);
        ExpectOnlyLog(104, c.err, c.msg);
        DATA_BUFFER buf = {static_cast<std::uint32_t>(in.size()), in.data()};
        EXPECT_EQ(decode_ASN1_OID_BUF(&buf, &o), 1u);
        ExpectOnlyLog(201, c.err, c.msg);
        EXPECT_EQ(o.oidValue.data, nullptr);
    }
}

TEST(DerContext, ExplicitTagging) {
    const Bytes inner = Hex("02 01 05");
    Buffer out;
    // The tag byte is A0 plus the number, so 3 gives A3. Numbers above 30 are refused with error
    // 4: 31 under 125, 200 under 222.
    ASSERT_EQ(encode_ASN1_CONTEXT(3, inner.data(), 0, &out.b), 0u);
    EXPECT_EQ(out.bytes(), Hex("A0 03 02 01 05"));
    Buffer out3;
    DATA_BUFFER in = {3, const_cast<unsigned char *>(inner.data())};
    ASSERT_EQ(encode_ASN1_CONTEXT_BUF(&in, 3, &out3.b), 0u);
    EXPECT_EQ(out3.bytes(), Hex("A3 03 02 01 05"));
    Buffer none;
    EXPECT_EQ(encode_ASN1_CONTEXT(3, inner.data(), 31, &none.b), 1u);
    ExpectOnlyLog(125, 4, "tag type");
    EXPECT_EQ(encode_ASN1_CONTEXT_BUF(&in, 200, &none.b), 1u);
    ExpectOnlyLog(222, 4, "tag type");

    // The decoder needs both 0x80 and 0x20 set and takes the number from the low five bits: BE
    // gives 30 and E1 gives 1. On failure the tag keeps its 0x77.
    const struct { const char *in; int err; unsigned char tag; } kCases[] = {
        {"A0 03 02 01 05", 0, 0},
        {"A3 03 02 01 05", 0, 3},
        {"BE 00", 0, 30},
        {"E1 01 00", 0, 1},     // any byte with 0x80 and 0x20 set
        {"A0", 1, 0},
        {"30 00", 2, 0},        // bit 0x80 clear
        {"80 01 00", 3, 0},     // bit 0x20 clear
        {"A0 85 00", 4, 0},
        {"A0 81 02 00", 5, 0},
        {"A0 02 00", 6, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        Bytes bytes = Hex(c.in);
        Buffer content;
        unsigned char tag = 0x77;
        std::uint32_t r = decode_ASN1_CONTEXT(static_cast<std::uint32_t>(bytes.size()),
                                              bytes.data(), &content.b, &tag);
        if (c.err == 0) {
            ASSERT_EQ(r, 0u);
            EXPECT_EQ(tag, c.tag);
            // Every accepted case here uses a short-form length, so the content is the input minus
            // 2 bytes.
            EXPECT_EQ(content.b.length + 2, bytes.size());
        } else {
            EXPECT_EQ(r, 1u);
            EXPECT_EQ(tag, 0x77);
            // Error 1 gives "data length less than 2", errors 2 and 3 give "tag type", and 4 to 6
            // give "data length".
            const char *msg = c.err == 1 ? "data length less than 2"
                              : c.err <= 3 ? "tag type" : "data length";
            ExpectOnlyLog(126, c.err, msg);
        }
    }
    Buffer content;
    unsigned char tag = 0;
    ASSERT_EQ(decode_ASN1_CONTEXT_BUF(&out3.b, &content.b, &tag), 0u);
    EXPECT_EQ(tag, 3);
    EXPECT_EQ(content.bytes(), inner);
}

TEST(DerErrorLog, HoldsOnlyTheLastCallsEntries) {
    Buffer none;
    const unsigned char byte = 0x01;
    // Fill the log with other failures first.
    for (int i = 0; i < 20; ++i) encode_ASN1_OCTET_STRING(0, &byte, &none.b);
    Bytes bad = Hex("06 85");
    ASN1_OID oid;
    ini_ASN1_OID(&oid);
    EXPECT_EQ(decode_ASN1_OID(2, bad.data(), &oid), 1u);
    ExpectOnlyLog(104, 3, "data too length");
    // A successful codec call leaves the log empty.
    ASSERT_EQ(encode_ASN1_BOOLEAN(1, &none.b), 0u);
    EXPECT_EQ(ErrLogCount(), 0);
}

TEST(DerNullArguments, FailWithoutCrashing) {
    Buffer out;
    // A null content pointer logs error 0, "null parameter"; the other null arguments only need to
    // return 1.
    EXPECT_EQ(encode_ASN1_OCTET_STRING(3, nullptr, &out.b), 1u);
    ExpectOnlyLog(119, 0, "null parameter");
    const unsigned char b[] = {0x04, 0x00};
    EXPECT_EQ(decode_ASN1_OCTET_STRING(2, b, nullptr), 1u);
    EXPECT_EQ(decode_ASN1_OCTET_STRING_BUF(nullptr, &out.b), 1u);
    EXPECT_EQ(decode_ASN1_CONTEXT(2, b, &out.b, nullptr), 1u);
    EXPECT_EQ(encode_ASN1_OID_BUF(nullptr, &out.b), 1u);
    EXPECT_EQ(get_oidValue(nullptr), 1u);
    EXPECT_EQ(copy_DATA_BUFFER(&out.b, 2, nullptr), 1u);
    // Length 0 with no bytes is just a too-short input.
    EXPECT_EQ(decode_ASN1_OCTET_STRING(0, nullptr, &out.b), 1u);
    ExpectOnlyLog(120, 1, "data length less than 2");
    EXPECT_EQ(out.b.data, nullptr);
}

}  // namespace
