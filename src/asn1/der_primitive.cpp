// der_primitive.cpp - encoders and decoders of the DER codec's primitive
// types (OBJECT IDENTIFIER, BIT STRING, INTEGER, BOOLEAN, the string and
// time types, OCTET STRING) and of explicit context-specific tagging.
//
// Each operation resets the error log on entry and, on failure, logs the
// check that failed under its own function number. The content is never
// interpreted beyond what each type needs: OIDs stay content bytes,
// strings are not checked against their character sets, times are not
// parsed. Each entry point is a thin wrapper that names its function
// number; the work is done by the shared helpers below.
#include <cstdint>

#include "asn1/der.h"
#include "asn1/der_internal.h"
#include "asn1/errlog.h"

namespace qnt {
namespace {

using der::ElementBuilder;
using der::ElementView;
using der::Fail;
using der::HeaderRules;
using der::kFail;
using der::kOk;
using der::NullParam;

// ---- encoding -------------------------------------------------------------

// BuildElement writes tag, length field, the optional |lead| byte and the
// |length| content bytes into a new block handed to |out|. |memErr| is the
// error number of an allocation failure for this operation.
DerResult BuildElement(int func, int memErr, std::uint8_t tag,
                       const std::uint8_t *lead, std::uint32_t length,
                       const unsigned char *data, DATA_BUFFER *out) {
    ElementBuilder builder;
    std::uint64_t contentLength = std::uint64_t{length} + (lead ? 1 : 0);
    switch (builder.Begin(tag, contentLength)) {
        case ElementBuilder::kBuilt:
            break;
        case ElementBuilder::kTooLong:
            return Fail(func, 2, "data too length");
        case ElementBuilder::kNoMemory:
            return Fail(func, memErr, "memory");
    }
    if (lead != nullptr) builder.writer().AddU8(*lead);
    builder.writer().Add(data, length);
    builder.Finish(out);
    return kOk;
}

// EncodePlain is the encoder of every type whose content is copied as is.
DerResult EncodePlain(int func, std::uint8_t tag, std::uint32_t length,
                      const unsigned char *data, DATA_BUFFER *out) {
    ErrLogReset();
    if (out == nullptr || !der::InputOk(length, data)) return NullParam(func);
    if (length == 0) return Fail(func, 1, "data length equal zero");
    return BuildElement(func, 3, tag, nullptr, length, data, out);
}

DerResult EncodePlainBuf(int func, std::uint8_t tag, const DATA_BUFFER *in,
                         DATA_BUFFER *out) {
    if (in == nullptr) {
        ErrLogReset();
        return NullParam(func);
    }
    return EncodePlain(func, tag, in->length, in->data, out);
}

DerResult EncodeInteger(int func, std::uint32_t length,
                        const unsigned char *data, DATA_BUFFER *out) {
    ErrLogReset();
    if (out == nullptr || !der::InputOk(length, data)) return NullParam(func);
    if (length == 0) return Fail(func, 1, "data length equal zero");
    // The value is an unsigned magnitude: a first byte with the top bit
    // set gets a 0x00 in front so it does not read as negative. A value
    // that already starts with 0x00 is written unchanged.
    static const std::uint8_t kZero = 0x00;
    const std::uint8_t *lead = data[0] >= 0x80 ? &kZero : nullptr;
    return BuildElement(func, 3, QNT_DER_TAG_INTEGER, lead, length, data, out);
}

DerResult EncodeBitString(int func, std::uint32_t length,
                          std::uint32_t unusedBits,
                          const unsigned char *data, DATA_BUFFER *out) {
    ErrLogReset();
    if (out == nullptr || !der::InputOk(length, data)) return NullParam(func);
    if (length == 0) return Fail(func, 1, "data length equal zero");
    if (unusedBits > 7) return Fail(func, 3, "unusedBits");
    std::uint8_t lead = static_cast<std::uint8_t>(unusedBits);
    return BuildElement(func, 4, QNT_DER_TAG_BIT_STRING, &lead, length, data,
                        out);
}

DerResult EncodeContext(int func, std::uint32_t length,
                        const unsigned char *data, unsigned char tagNumber,
                        DATA_BUFFER *out) {
    ErrLogReset();
    if (out == nullptr || !der::InputOk(length, data)) return NullParam(func);
    if (length == 0) return Fail(func, 1, "data length equal zero");
    // Tag number 31 and above need the high-tag-number form, which this
    // codec does not write; adding them to 0xA0 would change the class.
    if (tagNumber > 30) return Fail(func, 4, "tag type");
    std::uint8_t tag = static_cast<std::uint8_t>(QNT_DER_TAG_CONTEXT | tagNumber);
    return BuildElement(func, 3, tag, nullptr, length, data, out);
}

// ---- decoding -------------------------------------------------------------

// Header rules of the decoder families: minimum input, tag check and the
// error number of each failed header check.
HeaderRules PlainRules(int func, std::uint8_t tag) {
    return {func, 2, tag, false, 2, "tag type", 3, "data length", 4, 5};
}

HeaderRules OidRules(int func) {
    return {func, 2, QNT_DER_TAG_OID, false, 2, "tag type error",
            3, "data too length", 4, 5};
}

HeaderRules BooleanRules(int func) {
    return {func, 3, QNT_DER_TAG_BOOLEAN, false, 2, "tag type",
            3, "data length", 4, 5};
}

HeaderRules ContextRules(int func) {
    return {func, 2, 0, true, 2, "tag type", 4, "data length", 5, 6};
}

// Input makes the entry checks shared by every decoder: it resets the log
// and views the (length, bytes) input. False for a null pointer.
bool Input(int func, std::uint32_t length, const unsigned char *data,
           const void *out, ByteReader *in) {
    ErrLogReset();
    if (out == nullptr || !der::InputOk(length, data)) {
        NullParam(func);
        return false;
    }
    *in = ByteReader(data, length);
    return true;
}

// InputBuf is Input for a DATA_BUFFER input.
bool InputBuf(int func, const DATA_BUFFER *buf, const void *out,
              ByteReader *in) {
    if (buf == nullptr) {
        ErrLogReset();
        NullParam(func);
        return false;
    }
    return Input(func, buf->length, buf->data, out, in);
}

// The decode steps after the entry checks; |in| is the whole input.

DerResult DecodePlain(int func, std::uint8_t tag, ByteReader in,
                      DATA_BUFFER *out) {
    ElementView v;
    if (!der::ReadElement(PlainRules(func, tag), in, &v)) return kFail;
    if (!der::CopyContent(v.content, out)) return Fail(func, 6, "memory");
    return kOk;
}

DerResult DecodeInteger(int func, ByteReader in, DATA_BUFFER *out) {
    ElementView v;
    if (!der::ReadElement(PlainRules(func, QNT_DER_TAG_INTEGER), in, &v)) {
        return kFail;
    }
    // One leading 0x00 is the sign byte of a magnitude with its top bit
    // set; a lone 0x00 is the value zero and stays.
    std::uint8_t first = 0;
    if (v.content.size() >= 2 && v.content.PeekU8(&first) && first == 0x00) {
        v.content.Skip(1);
    }
    if (!der::CopyContent(v.content, out)) return Fail(func, 6, "memory");
    return kOk;
}

DerResult DecodeOid(int func, ByteReader in, ASN1_OID *oid) {
    ElementView v;
    if (!der::ReadElement(OidRules(func), in, &v)) return kFail;
    // Only the value is filled; find_oidNumber maps it to a row number.
    if (!der::CopyContent(v.content, &oid->oidValue)) {
        return Fail(func, 6, "memory");
    }
    return kOk;
}

DerResult DecodeBitString(int func, ByteReader in, ASN1_BIT_STRING *bits) {
    ElementView v;
    if (!der::ReadElement(PlainRules(func, QNT_DER_TAG_BIT_STRING), in, &v)) {
        return kFail;
    }
    std::uint8_t unusedBits = 0;
    if (!v.content.ReadU8(&unusedBits)) {
        // No unused-bits byte: there is no bit string to decode.
        return Fail(func, v.longForm ? 4 : 5, "data length");
    }
    if (unusedBits >= 8) return Fail(func, 6, "unusedBits");
    DATA_BUFFER data = {0, nullptr};
    if (!der::CopyContent(v.content, &data)) return Fail(func, 7, "memory");
    bits->length = data.length;
    bits->data = data.data;
    bits->unusedBits = unusedBits;
    return kOk;
}

DerResult DecodeBoolean(int func, ByteReader in, unsigned char *value) {
    ElementView v;
    if (!der::ReadElement(BooleanRules(func), in, &v)) return kFail;
    std::uint8_t first = 0;
    if (!v.content.ReadU8(&first)) {
        // A long-form header of zero length: no value byte to read.
        return Fail(func, v.longForm ? 4 : 5, "data length");
    }
    *value = first != 0 ? 1 : 0;
    return kOk;
}

DerResult DecodeContext(int func, ByteReader in, DATA_BUFFER *out,
                        unsigned char *tagNumber) {
    if (tagNumber == nullptr) return NullParam(func);
    ElementView v;
    if (!der::ReadElement(ContextRules(func), in, &v)) return kFail;
    if (!der::CopyContent(v.content, out)) return Fail(func, 7, "memory");
    *tagNumber = static_cast<unsigned char>(v.tag & 0x1F);
    return kOk;
}

}  // namespace

extern "C" {

// ---- OBJECT IDENTIFIER ----------------------------------------------------

DerResult encode_ASN1_OID(uint32_t /*number*/, uint32_t length,
                          const unsigned char *value, DATA_BUFFER *out) {
    // The row number travels with the record but is not part of the DER.
    return EncodePlain(103, QNT_DER_TAG_OID, length, value, out);
}

DerResult encode_ASN1_OID_BUF(const ASN1_OID *oid, DATA_BUFFER *out) {
    return EncodePlainBuf(200, QNT_DER_TAG_OID,
                          oid ? &oid->oidValue : nullptr, out);
}

DerResult decode_ASN1_OID(uint32_t length, const unsigned char *data,
                          ASN1_OID *oid) {
    ByteReader in;
    if (!Input(104, length, data, oid, &in)) return kFail;
    return DecodeOid(104, in, oid);
}

DerResult decode_ASN1_OID_BUF(const DATA_BUFFER *in, ASN1_OID *oid) {
    ByteReader r;
    if (!InputBuf(201, in, oid, &r)) return kFail;
    return DecodeOid(201, r, oid);
}

// ---- BIT STRING -----------------------------------------------------------

DerResult encode_ASN1_BIT_STRING(uint32_t length, uint32_t unusedBits,
                                 const unsigned char *data, DATA_BUFFER *out) {
    return EncodeBitString(105, length, unusedBits, data, out);
}

DerResult encode_ASN1_BIT_STRING_BUF(const ASN1_BIT_STRING *bits,
                                     DATA_BUFFER *out) {
    if (bits == nullptr) {
        ErrLogReset();
        return NullParam(202);
    }
    return EncodeBitString(202, bits->length, bits->unusedBits, bits->data,
                           out);
}

DerResult decode_ASN1_BIT_STRING(uint32_t length, const unsigned char *data,
                                 ASN1_BIT_STRING *bits) {
    ByteReader in;
    if (!Input(106, length, data, bits, &in)) return kFail;
    return DecodeBitString(106, in, bits);
}

DerResult decode_ASN1_BIT_STRING_BUF(const DATA_BUFFER *in,
                                     ASN1_BIT_STRING *bits) {
    ByteReader r;
    if (!InputBuf(203, in, bits, &r)) return kFail;
    return DecodeBitString(203, r, bits);
}

// ---- INTEGER --------------------------------------------------------------

DerResult encode_ASN1_INTEGER(uint32_t length, const unsigned char *data,
                              DATA_BUFFER *out) {
    return EncodeInteger(111, length, data, out);
}

DerResult encode_ASN1_INTEGER_BUF(const DATA_BUFFER *in, DATA_BUFFER *out) {
    if (in == nullptr) {
        ErrLogReset();
        return NullParam(208);
    }
    return EncodeInteger(208, in->length, in->data, out);
}

DerResult decode_ASN1_INTEGER(uint32_t length, const unsigned char *data,
                              DATA_BUFFER *out) {
    ByteReader in;
    if (!Input(112, length, data, out, &in)) return kFail;
    return DecodeInteger(112, in, out);
}

DerResult decode_ASN1_INTEGER_BUF(const DATA_BUFFER *in, DATA_BUFFER *out) {
    ByteReader r;
    if (!InputBuf(209, in, out, &r)) return kFail;
    return DecodeInteger(209, r, out);
}

// ---- BOOLEAN --------------------------------------------------------------

DerResult encode_ASN1_BOOLEAN(unsigned char value, DATA_BUFFER *out) {
    ErrLogReset();
    if (out == nullptr) return NullParam(113);
    const std::uint8_t content = value != 0 ? 0xFF : 0x00;
    ElementBuilder builder;
    if (builder.Begin(QNT_DER_TAG_BOOLEAN, 1) != ElementBuilder::kBuilt) {
        return Fail(113, 1, "memory");
    }
    builder.writer().AddU8(content);
    builder.Finish(out);
    return kOk;
}

DerResult decode_ASN1_BOOLEAN(uint32_t length, const unsigned char *data,
                              unsigned char *value) {
    ByteReader in;
    if (!Input(114, length, data, value, &in)) return kFail;
    return DecodeBoolean(114, in, value);
}

DerResult decode_ASN1_BOOLEAN_BUF(const DATA_BUFFER *in, unsigned char *value) {
    ByteReader r;
    if (!InputBuf(211, in, value, &r)) return kFail;
    return DecodeBoolean(211, r, value);
}

// ---- strings, OCTET STRING and times: plain content copies ---------------

#define QNT_PLAIN_DECODE(func, tag)                         \
    ByteReader in;                                          \
    if (!Input(func, length, data, out, &in)) return kFail; \
    return DecodePlain(func, tag, in, out)

#define QNT_PLAIN_DECODE_BUF(func, tag)                 \
    ByteReader r;                                       \
    if (!InputBuf(func, in, out, &r)) return kFail;     \
    return DecodePlain(func, tag, r, out)

DerResult encode_ASN1_PRINTABLE_STRING(uint32_t length, const unsigned char *data,
                                       DATA_BUFFER *out) {
    return EncodePlain(115, QNT_DER_TAG_PRINTABLE_STRING, length, data, out);
}
DerResult encode_ASN1_PRINTABLE_STRING_BUF(const DATA_BUFFER *in,
                                           DATA_BUFFER *out) {
    return EncodePlainBuf(212, QNT_DER_TAG_PRINTABLE_STRING, in, out);
}
DerResult decode_ASN1_PRINTABLE_STRING(uint32_t length, const unsigned char *data,
                                       DATA_BUFFER *out) {
    QNT_PLAIN_DECODE(116, QNT_DER_TAG_PRINTABLE_STRING);
}
DerResult decode_ASN1_PRINTABLE_STRING_BUF(const DATA_BUFFER *in,
                                           DATA_BUFFER *out) {
    QNT_PLAIN_DECODE_BUF(213, QNT_DER_TAG_PRINTABLE_STRING);
}

DerResult encode_ASN1_IA5_STRING(uint32_t length, const unsigned char *data,
                                 DATA_BUFFER *out) {
    return EncodePlain(117, QNT_DER_TAG_IA5_STRING, length, data, out);
}
DerResult encode_ASN1_IA5_STRING_BUF(const DATA_BUFFER *in, DATA_BUFFER *out) {
    return EncodePlainBuf(214, QNT_DER_TAG_IA5_STRING, in, out);
}
DerResult decode_ASN1_IA5_STRING(uint32_t length, const unsigned char *data,
                                 DATA_BUFFER *out) {
    QNT_PLAIN_DECODE(118, QNT_DER_TAG_IA5_STRING);
}
DerResult decode_ASN1_IA5_STRING_BUF(const DATA_BUFFER *in, DATA_BUFFER *out) {
    QNT_PLAIN_DECODE_BUF(215, QNT_DER_TAG_IA5_STRING);
}

DerResult encode_ASN1_T61_STRING(uint32_t length, const unsigned char *data,
                                 DATA_BUFFER *out) {
    return EncodePlain(224, QNT_DER_TAG_T61_STRING, length, data, out);
}
DerResult encode_ASN1_T61_STRING_BUF(const DATA_BUFFER *in, DATA_BUFFER *out) {
    return EncodePlainBuf(225, QNT_DER_TAG_T61_STRING, in, out);
}
DerResult decode_ASN1_T61_STRING(uint32_t length, const unsigned char *data,
                                 DATA_BUFFER *out) {
    QNT_PLAIN_DECODE(226, QNT_DER_TAG_T61_STRING);
}
DerResult decode_ASN1_T61_STRING_BUF(const DATA_BUFFER *in, DATA_BUFFER *out) {
    QNT_PLAIN_DECODE_BUF(227, QNT_DER_TAG_T61_STRING);
}

DerResult encode_ASN1_OCTET_STRING(uint32_t length, const unsigned char *data,
                                   DATA_BUFFER *out) {
    return EncodePlain(119, QNT_DER_TAG_OCTET_STRING, length, data, out);
}
DerResult encode_ASN1_OCTET_STRING_BUF(const DATA_BUFFER *in, DATA_BUFFER *out) {
    return EncodePlainBuf(216, QNT_DER_TAG_OCTET_STRING, in, out);
}
DerResult decode_ASN1_OCTET_STRING(uint32_t length, const unsigned char *data,
                                   DATA_BUFFER *out) {
    QNT_PLAIN_DECODE(120, QNT_DER_TAG_OCTET_STRING);
}
DerResult decode_ASN1_OCTET_STRING_BUF(const DATA_BUFFER *in, DATA_BUFFER *out) {
    QNT_PLAIN_DECODE_BUF(217, QNT_DER_TAG_OCTET_STRING);
}

DerResult encode_ASN1_UTC_TIME(uint32_t length, const unsigned char *data,
                               DATA_BUFFER *out) {
    return EncodePlain(121, QNT_DER_TAG_UTC_TIME, length, data, out);
}
DerResult encode_ASN1_UTC_TIME_BUF(const DATA_BUFFER *in, DATA_BUFFER *out) {
    return EncodePlainBuf(218, QNT_DER_TAG_UTC_TIME, in, out);
}
DerResult decode_ASN1_UTC_TIME(uint32_t length, const unsigned char *data,
                               DATA_BUFFER *out) {
    QNT_PLAIN_DECODE(122, QNT_DER_TAG_UTC_TIME);
}
DerResult decode_ASN1_UTC_TIME_BUF(const DATA_BUFFER *in, DATA_BUFFER *out) {
    QNT_PLAIN_DECODE_BUF(219, QNT_DER_TAG_UTC_TIME);
}

DerResult encode_ASN1_GENERALIZED_TIME(uint32_t length, const unsigned char *data,
                                       DATA_BUFFER *out) {
    return EncodePlain(123, QNT_DER_TAG_GENERALIZED_TIME, length, data, out);
}
DerResult encode_ASN1_GENERALIZED_TIME_BUF(const DATA_BUFFER *in,
                                           DATA_BUFFER *out) {
    return EncodePlainBuf(220, QNT_DER_TAG_GENERALIZED_TIME, in, out);
}
DerResult decode_ASN1_GENERALIZED_TIME(uint32_t length, const unsigned char *data,
                                       DATA_BUFFER *out) {
    QNT_PLAIN_DECODE(124, QNT_DER_TAG_GENERALIZED_TIME);
}
DerResult decode_ASN1_GENERALIZED_TIME_BUF(const DATA_BUFFER *in,
                                           DATA_BUFFER *out) {
    QNT_PLAIN_DECODE_BUF(221, QNT_DER_TAG_GENERALIZED_TIME);
}

#undef QNT_PLAIN_DECODE
#undef QNT_PLAIN_DECODE_BUF

// ---- context-specific, constructed ----------------------------------------

DerResult encode_ASN1_CONTEXT(uint32_t length, const unsigned char *data,
                              unsigned char tagNumber, DATA_BUFFER *out) {
    return EncodeContext(125, length, data, tagNumber, out);
}

DerResult encode_ASN1_CONTEXT_BUF(const DATA_BUFFER *in, unsigned char tagNumber,
                                  DATA_BUFFER *out) {
    if (in == nullptr) {
        ErrLogReset();
        return NullParam(222);
    }
    return EncodeContext(222, in->length, in->data, tagNumber, out);
}

DerResult decode_ASN1_CONTEXT(uint32_t length, const unsigned char *data,
                              DATA_BUFFER *out, unsigned char *tagNumber) {
    ByteReader in;
    if (!Input(126, length, data, out, &in)) return kFail;
    return DecodeContext(126, in, out, tagNumber);
}

DerResult decode_ASN1_CONTEXT_BUF(const DATA_BUFFER *in, DATA_BUFFER *out,
                                  unsigned char *tagNumber) {
    ByteReader r;
    if (!InputBuf(223, in, out, &r)) return kFail;
    return DecodeContext(223, r, out, tagNumber);
}

}  // extern "C"

}  // namespace qnt
