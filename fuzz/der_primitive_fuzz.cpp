// Fuzz target: the DER codec's primitive decoders (OBJECT IDENTIFIER, BIT
// STRING, INTEGER, BOOLEAN, strings, times, OCTET STRING, context-specific)
// and the OID table lookups.
//
// The first input byte chooses the decoder, the rest is its input. What a
// decoder accepts is encoded again and decoded once more; the second
// decoding must give the same value. Everything is freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "asn1/der.h"

namespace {

using namespace qnt;

// Check aborts the process, so the fuzzer records any broken property as a crash.
void Check(bool ok) {
    if (!ok) std::abort();
}

// Two buffers match when their lengths and bytes are equal; memcmp is skipped at length zero, so a
// null data pointer with zero length never reaches it.
bool Same(const DATA_BUFFER &a, const DATA_BUFFER &b) {
    return a.length == b.length &&
           (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

using Decode = qnt::DerResult (*)(std::uint32_t, const unsigned char *, DATA_BUFFER *);
using DecodeBuf = qnt::DerResult (*)(const DATA_BUFFER *, DATA_BUFFER *);
using Encode = qnt::DerResult (*)(std::uint32_t, const unsigned char *, DATA_BUFFER *);

// Plain groups the three entry points of a codec whose value is a bare byte buffer: decode from a
// length and pointer, decode from a buffer, and encode.
struct Plain {
    Decode decode;
    DecodeBuf decodeBuf;
    Encode encode;
};

// The row order sets which selector picks which codec: selector values 0 to 5 index these rows
// directly.
const Plain kPlain[] = {
    {decode_ASN1_PRINTABLE_STRING, decode_ASN1_PRINTABLE_STRING_BUF, encode_ASN1_PRINTABLE_STRING},
    {decode_ASN1_IA5_STRING, decode_ASN1_IA5_STRING_BUF, encode_ASN1_IA5_STRING},
    {decode_ASN1_T61_STRING, decode_ASN1_T61_STRING_BUF, encode_ASN1_T61_STRING},
    {decode_ASN1_OCTET_STRING, decode_ASN1_OCTET_STRING_BUF, encode_ASN1_OCTET_STRING},
    {decode_ASN1_UTC_TIME, decode_ASN1_UTC_TIME_BUF, encode_ASN1_UTC_TIME},
    {decode_ASN1_GENERALIZED_TIME, decode_ASN1_GENERALIZED_TIME_BUF, encode_ASN1_GENERALIZED_TIME},
};
// The switch puts the five special decoders right after the table rows. With 6 rows the modulus is
// 11: selector 6 runs INTEGER, 10 runs context-specific, and 0 to 5 run the table rows.
constexpr unsigned kPlainCount = sizeof kPlain / sizeof kPlain[0];

void FuzzPlain(const Plain &t, const DATA_BUFFER &in) {
    DATA_BUFFER value = {0, nullptr};
    DATA_BUFFER viaBuf = {0, nullptr};
    std::uint32_t r = t.decode(in.length, in.data, &value);
    // Both decode forms must return the same result code, even when decoding fails.
    Check(t.decodeBuf(&in, &viaBuf) == r);
    if (r != 0) return;
    Check(Same(value, viaBuf));
    DATA_BUFFER enc = {0, nullptr};
    // The accepted value is encoded and decoded again, and that second decoding must give back the
    // same bytes.
    if (t.encode(value.length, value.data, &enc) == 0) {
        DATA_BUFFER again = {0, nullptr};
        Check(t.decode(enc.length, enc.data, &again) == 0);
        Check(Same(value, again));
        free_DATA_BUFFER(&again);
    } else {
        // The encoder may refuse only an empty value; any other refusal counts as a failure.
        Check(value.length == 0);
    }
    free_DATA_BUFFER(&enc);
    free_DATA_BUFFER(&value);
    free_DATA_BUFFER(&viaBuf);
}

void FuzzInteger(const DATA_BUFFER &in) {
    DATA_BUFFER value = {0, nullptr};
    // Empty decoded values are not round-tripped.
    if (decode_ASN1_INTEGER_BUF(&in, &value) != 0 || value.length == 0) return;
    // Encoding then decoding gives the value back, except that a value
    // with a leading 0x00 (and more bytes) loses that byte: the encoder
    // adds none in front of it and the decoder takes one away.
    DATA_BUFFER enc = {0, nullptr}, back = {0, nullptr};
    Check(encode_ASN1_INTEGER(value.length, value.data, &enc) == 0);
    Check(decode_ASN1_INTEGER_BUF(&enc, &back) == 0);
    // Example: the value 00 80 gives skip 1, so back must be the single byte 80. The value 00
    // alone has length 1, gives skip 0, and must come back unchanged.
    const std::uint32_t skip = value.length >= 2 && value.data[0] == 0x00 ? 1 : 0;
    Check(back.length == value.length - skip);
    Check(std::memcmp(back.data, value.data + skip, back.length) == 0);
    for (DATA_BUFFER *b : {&value, &enc, &back}) free_DATA_BUFFER(b);
}

void FuzzBitString(const DATA_BUFFER &in) {
    ASN1_BIT_STRING bits;
    // Both bit strings are initialised before decoding, so free_ASN1_BIT_STRING later works on
    // known fields.
    ini_ASN1_BIT_STRING(&bits);
    if (decode_ASN1_BIT_STRING(in.length, in.data, &bits) != 0) return;
    // A decoded unused-bit count must lie in 0..7.
    Check(bits.unusedBits < 8);
    DATA_BUFFER enc = {0, nullptr};
    if (encode_ASN1_BIT_STRING_BUF(&bits, &enc) == 0) {
        ASN1_BIT_STRING again;
        ini_ASN1_BIT_STRING(&again);
        Check(decode_ASN1_BIT_STRING_BUF(&enc, &again) == 0);
        // The round trip must keep the unused-bit count, the length and the bytes.
        Check(again.unusedBits == bits.unusedBits && again.length == bits.length);
        Check(bits.length == 0 || std::memcmp(again.data, bits.data, bits.length) == 0);
        free_ASN1_BIT_STRING(&again);
    } else {
        // The encoder may refuse only an empty bit string.
        Check(bits.length == 0);
    }
    free_DATA_BUFFER(&enc);
    free_ASN1_BIT_STRING(&bits);
}

void FuzzBoolean(const DATA_BUFFER &in) {
    unsigned char value = 0;
    if (decode_ASN1_BOOLEAN_BUF(&in, &value) != 0) return;
    // A decoded BOOLEAN must reduce to 0 or 1.
    Check(value <= 1);
    DATA_BUFFER enc = {0, nullptr};
    Check(encode_ASN1_BOOLEAN(value, &enc) == 0);
    // The value 9 can never be decoded, so a decoder that succeeds without writing fails the
    // comparison.
    unsigned char again = 9;
    Check(decode_ASN1_BOOLEAN(enc.length, enc.data, &again) == 0 && again == value);
    free_DATA_BUFFER(&enc);
}

void FuzzOid(const DATA_BUFFER &in, std::uint8_t selector) {
    ASN1_OID oid;
    ini_ASN1_OID(&oid);
    if (decode_ASN1_OID_BUF(&in, &oid) != 0) return;
    // When the table lookup returns 0, the number it left in oid is resolved back through
    // get_oidValue, and that value must equal the decoded encoding.
    if (find_oidNumber(&oid) == 0) {
        ASN1_OID row;
        ini_ASN1_OID(&row);
        row.number = oid.number;
        Check(get_oidValue(&row) == 0);
        Check(Same(row.oidValue, oid.oidValue));
        free_ASN1_OID(&row);
    }
    DATA_BUFFER enc = {0, nullptr};
    if (encode_ASN1_OID_BUF(&oid, &enc) == 0) {
        ASN1_OID again;
        ini_ASN1_OID(&again);
        Check(decode_ASN1_OID(enc.length, enc.data, &again) == 0);
        Check(Same(again.oidValue, oid.oidValue));
        free_ASN1_OID(&again);
    }
    free_DATA_BUFFER(&enc);
    free_ASN1_OID(&oid);
    // Lookup by any number, inside and outside the table.
    ASN1_OID byNumber;
    ini_ASN1_OID(&byNumber);
    // The selector is the first input byte, so numbers 0 to 255 are tried, both inside and outside
    // the table.
    byNumber.number = selector;
    // A number the table resolves must yield a non-empty encoding.
    if (get_oidValue(&byNumber) == 0) Check(byNumber.oidValue.length > 0);
    free_ASN1_OID(&byNumber);
}

void FuzzContext(const DATA_BUFFER &in) {
    DATA_BUFFER content = {0, nullptr};
    unsigned char tag = 0;
    if (decode_ASN1_CONTEXT_BUF(&in, &content, &tag) != 0) return;
    // A decoded context tag must fit in 0..31.
    Check(tag <= 31);
    DATA_BUFFER enc = {0, nullptr};
    if (encode_ASN1_CONTEXT(content.length, content.data, tag, &enc) == 0) {
        DATA_BUFFER again = {0, nullptr};
        unsigned char tag2 = 0;
        Check(decode_ASN1_CONTEXT(enc.length, enc.data, &again, &tag2) == 0);
        Check(tag2 == tag && Same(again, content));
        free_DATA_BUFFER(&again);
    } else {
        // The encoder may refuse only empty content or tag 31.
        Check(content.length == 0 || tag == 31);
    }
    free_DATA_BUFFER(&enc);
    free_DATA_BUFFER(&content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // An empty input has no selector byte. The 1 MiB cap keeps each run short.
    if (size == 0 || size > 1 << 20) return 0;
    const std::uint8_t selector = data[0];
    // A private copy, so any read past the input is caught by ASan.
    std::vector<unsigned char> body(data + 1, data + size);
    // An empty body is passed as a null pointer with length zero.
    DATA_BUFFER in = {static_cast<std::uint32_t>(body.size()),
                      body.empty() ? nullptr : body.data()};
    switch (selector % (kPlainCount + 5)) {
        case kPlainCount + 0: FuzzInteger(in); break;
        case kPlainCount + 1: FuzzBitString(in); break;
        case kPlainCount + 2: FuzzBoolean(in); break;
        case kPlainCount + 3: FuzzOid(in, selector); break;
        case kPlainCount + 4: FuzzContext(in); break;
        // The default branch covers selectors whose remainder is 0 to 5; it recomputes the same
        // remainder to pick the row.
        default: FuzzPlain(kPlain[selector % (kPlainCount + 5)], in); break;
    }
    return 0;
}
