/*
 * der.h - the library's own DER codec: byte buffers, element lists, the
 * object-identifier table and one encoder/decoder pair per ASN.1 type.
 *
 * The codec is internal (not exported from libqnt.so). It is declared with
 * C linkage over plain C structs so C and C++ code can both call it. In C++
 * the types and functions live in namespace qnt and are also brought into
 * the global namespace, unless QNT_DER_QUALIFIED_NAMES is defined before
 * this header: files that also use OpenSSL (whose ASN1_BIT_STRING is its
 * own type) define it and write qnt::.
 *
 * Results: every operation returns a DerResult, an unsigned 32-bit codec
 * result: QNT_DER_OK (0) on success, QNT_DER_FAILED (1) on failure,
 * QNT_DER_NOT_FOUND (2) when an OID lookup finds nothing. These are not
 * the library's QNT_ result codes; callers map a failure to their own.
 *
 * Error log: every failure writes one line "func_no = F err_no = E
 * err_msg = M" into the process error log (frame/errlog.h). The type
 * codecs and the two OID lookups reset the log on entry, so after a failed
 * call the log holds exactly that call's entries; the buffer, record and
 * list helpers only write.
 *
 * Ownership: a DATA_BUFFER owns its heap block (released with
 * free_DATA_BUFFER; blocks come from malloc). Encoders and decoders
 * allocate the block of their output themselves and never free what the
 * output held before, so outputs are passed in empty. On failure an output
 * is left as it was passed in. Lists own their nodes and element blocks.
 *
 * Input: decoders take exactly one complete element (tag byte, definite
 * length of at most four length bytes, content), nothing more or less.
 * Every result is a fresh copy; nothing refers into the input.
 *
 * Null pointers: a null input or output pointer is a failure (result 1,
 * logged with error number 0 "null parameter"); a null length/bytes input
 * is accepted only with length 0. The free and initialise helpers do
 * nothing on null.
 */
#ifndef QNT_ASN1_DER_H
#define QNT_ASN1_DER_H

#ifdef __cplusplus
#include <cstdint>
namespace qnt {
extern "C" {
#else
#include <stdint.h>
#endif

/* DATA_BUFFER is a counted heap block; empty is {0, NULL}. */
typedef struct DATA_BUFFER {
    uint32_t length;     /* number of bytes in |data| */
    unsigned char *data; /* heap block of exactly |length| bytes, or NULL */
} DATA_BUFFER;

/* ASN1_SEQUENCE is one node of the element list of a SEQUENCE. Each
 * element is one complete DER element (tag, length field, content). The
 * empty list is a null pointer. */
typedef struct ASN1_SEQUENCE {
    struct ASN1_SEQUENCE *next;
    DATA_BUFFER element;
} ASN1_SEQUENCE;

/* ASN1_SET is the same list for the elements of a SET. */
typedef struct ASN1_SET {
    struct ASN1_SET *next;
    DATA_BUFFER element;
} ASN1_SET;

/* ASN1_OID is an object identifier: its row number in the OID table
 * (1 to 135, 0 for none) and its DER content octets. */
typedef struct ASN1_OID {
    uint32_t number;
    DATA_BUFFER oidValue;
} ASN1_OID;

/* ASN1_BIT_STRING holds the data bytes of a bit string (the unused-bits
 * byte not counted) and the number of unused bits in the last one. */
typedef struct ASN1_BIT_STRING {
    uint32_t length;
    uint32_t unusedBits; /* 0 to 7 */
    unsigned char *data;
} ASN1_BIT_STRING;

/* Tags the codec writes and checks. */
#define QNT_DER_TAG_BOOLEAN 0x01
#define QNT_DER_TAG_INTEGER 0x02
#define QNT_DER_TAG_BIT_STRING 0x03
#define QNT_DER_TAG_OCTET_STRING 0x04
#define QNT_DER_TAG_OID 0x06
#define QNT_DER_TAG_PRINTABLE_STRING 0x13
#define QNT_DER_TAG_T61_STRING 0x14
#define QNT_DER_TAG_IA5_STRING 0x16
#define QNT_DER_TAG_UTC_TIME 0x17
#define QNT_DER_TAG_GENERALIZED_TIME 0x18
#define QNT_DER_TAG_SEQUENCE 0x30
#define QNT_DER_TAG_SET 0x31
#define QNT_DER_TAG_CONTEXT 0xA0 /* plus the tag number, 0 to 30 */

/* DerResult is the result of every codec operation. */
#ifdef __cplusplus
typedef enum DerResult : uint32_t {
#else
typedef enum DerResult {
#endif
    QNT_DER_OK = 0,        /* success */
    QNT_DER_FAILED = 1,    /* failure, logged */
    QNT_DER_NOT_FOUND = 2  /* an OID lookup found no table row */
} DerResult;

/* Number of rows of the built-in OID table (numbered 1 to 135). */
#define QNT_OID_TABLE_ROWS 135

/* ---- buffers, records and lists (function numbers 132 to 149) ------- */

/* free_DATA_BUFFER frees |buf|'s block and leaves it empty. Always 0. */
DerResult free_DATA_BUFFER(DATA_BUFFER *buf);
/* ini_DATA_BUFFER sets |buf| empty without freeing. Always 0. */
DerResult ini_DATA_BUFFER(DATA_BUFFER *buf);
/* copy_DATA_BUFFER sets |buf| to a new copy of |length| bytes at |src|
 * (length 0: empty). Does not free what |buf| held. 1 on allocation
 * failure (132, 1, "malloc"). */
DerResult copy_DATA_BUFFER(DATA_BUFFER *buf, uint32_t length,
                           const unsigned char *src);

DerResult free_ASN1_BIT_STRING(ASN1_BIT_STRING *bits);
DerResult ini_ASN1_BIT_STRING(ASN1_BIT_STRING *bits);
/* copy_ASN1_BIT_STRING is copy_DATA_BUFFER for a bit string; it also
 * stores |unusedBits| (135, 1, "malloc"). */
DerResult copy_ASN1_BIT_STRING(ASN1_BIT_STRING *bits, uint32_t length,
                               uint32_t unusedBits, const unsigned char *src);

/* new_ASN1_SEQUENCE allocates one node with next null and an empty
 * element into |*out| (138, 1, "malloc"). */
DerResult new_ASN1_SEQUENCE(ASN1_SEQUENCE **out);
DerResult ini_ASN1_SEQUENCE(ASN1_SEQUENCE *node);
/* free_ASN1_SEQUENCE frees every node of the list starting at |first|
 * and their element blocks. Null is the empty list. Always 0. */
DerResult free_ASN1_SEQUENCE(ASN1_SEQUENCE *first);

DerResult new_ASN1_SET(ASN1_SET **out);
DerResult ini_ASN1_SET(ASN1_SET *node);
DerResult free_ASN1_SET(ASN1_SET *first);

DerResult ini_ASN1_OID(ASN1_OID *oid);
DerResult free_ASN1_OID(ASN1_OID *oid);
/* copy_ASN1_OID stores |number| and a copy of the |length| value bytes
 * (149, 1, "copy_DATA_BUFFER"). */
DerResult copy_ASN1_OID(ASN1_OID *oid, uint32_t number, uint32_t length,
                        const unsigned char *value);

/* asn1_length_size returns the size of the shortest definite length
 * field for a content of |length| bytes: 1 to 5. */
uint32_t asn1_length_size(uint32_t length);

/* get_oidValue fills |oid|->oidValue from the table row |oid|->number.
 * 2 when no row has that number (101, 1, "ASN1 oidValue not found"),
 * 1 when the copy fails (101, 2, "copy DATA_BUFFER"). */
DerResult get_oidValue(ASN1_OID *oid);
/* find_oidNumber sets |oid|->number to the first table row whose value
 * equals |oid|->oidValue; 2 when none does (102, 1, ...). */
DerResult find_oidNumber(ASN1_OID *oid);

/* ---- type codecs ---------------------------------------------------- */
/* Encoders write tag, shortest length field and content into |out|.
 * Every encoder but SEQUENCE/SET refuses an empty content ("data length
 * equal zero"). A total size above 32 bits fails with "data too length"
 * (error 2). Decoders take exactly one element and return a fresh copy of
 * its content. The function numbers are in brackets. */

/* OBJECT IDENTIFIER. The number is not encoded; decoders fill only
 * oidValue. [103, 200 / 104, 201] */
DerResult encode_ASN1_OID(uint32_t number, uint32_t length,
                          const unsigned char *value, DATA_BUFFER *out);
DerResult encode_ASN1_OID_BUF(const ASN1_OID *oid, DATA_BUFFER *out);
DerResult decode_ASN1_OID(uint32_t length, const unsigned char *data,
                          ASN1_OID *oid);
DerResult decode_ASN1_OID_BUF(const DATA_BUFFER *in, ASN1_OID *oid);

/* BIT STRING: unused-bits byte then the data; |unusedBits| must be below 8
 * and a bit string with no unused-bits byte is rejected.
 * [105, 202 / 106, 203] */
DerResult encode_ASN1_BIT_STRING(uint32_t length, uint32_t unusedBits,
                                 const unsigned char *data, DATA_BUFFER *out);
DerResult encode_ASN1_BIT_STRING_BUF(const ASN1_BIT_STRING *bits,
                                     DATA_BUFFER *out);
DerResult decode_ASN1_BIT_STRING(uint32_t length, const unsigned char *data,
                                 ASN1_BIT_STRING *bits);
DerResult decode_ASN1_BIT_STRING_BUF(const DATA_BUFFER *in,
                                     ASN1_BIT_STRING *bits);

/* SEQUENCE and SET: the content is the concatenation of the list's
 * elements, copied in list order without checks (a null list gives
 * 30 00 / 31 00). The decoders split the content into one node per
 * element and give the null list for an empty content. On failure no list
 * is left behind. [107 / 108, 205; 109 / 110, 207] */
DerResult encode_ASN1_SEQUENCE(const ASN1_SEQUENCE *first, DATA_BUFFER *out);
DerResult decode_ASN1_SEQUENCE(uint32_t length, const unsigned char *data,
                               ASN1_SEQUENCE **out);
DerResult decode_ASN1_SEQUENCE_BUF(const DATA_BUFFER *in, ASN1_SEQUENCE **out);
DerResult encode_ASN1_SET(const ASN1_SET *first, DATA_BUFFER *out);
DerResult decode_ASN1_SET(uint32_t length, const unsigned char *data,
                          ASN1_SET **out);
DerResult decode_ASN1_SET_BUF(const DATA_BUFFER *in, ASN1_SET **out);

/* INTEGER as an unsigned big-endian magnitude: the encoder puts 0x00 in
 * front of a first byte of 0x80 or above; the decoder drops one leading
 * 0x00 from a content of 2 bytes or more. [111, 208 / 112, 209] */
DerResult encode_ASN1_INTEGER(uint32_t length, const unsigned char *data,
                              DATA_BUFFER *out);
DerResult encode_ASN1_INTEGER_BUF(const DATA_BUFFER *in, DATA_BUFFER *out);
DerResult decode_ASN1_INTEGER(uint32_t length, const unsigned char *data,
                              DATA_BUFFER *out);
DerResult decode_ASN1_INTEGER_BUF(const DATA_BUFFER *in, DATA_BUFFER *out);

/* BOOLEAN: the encoder writes 01 01 FF (non-zero) or 01 01 00; the
 * decoder needs a non-empty content and yields 1 or 0. [113 / 114, 211] */
DerResult encode_ASN1_BOOLEAN(unsigned char value, DATA_BUFFER *out);
DerResult decode_ASN1_BOOLEAN(uint32_t length, const unsigned char *data,
                              unsigned char *value);
DerResult decode_ASN1_BOOLEAN_BUF(const DATA_BUFFER *in, unsigned char *value);

/* Strings, OCTET STRING and times: plain content copies. */
DerResult encode_ASN1_PRINTABLE_STRING(uint32_t length,
                                       const unsigned char *data,
                                       DATA_BUFFER *out);               /* 115 */
DerResult encode_ASN1_PRINTABLE_STRING_BUF(const DATA_BUFFER *in,
                                           DATA_BUFFER *out);           /* 212 */
DerResult decode_ASN1_PRINTABLE_STRING(uint32_t length,
                                       const unsigned char *data,
                                       DATA_BUFFER *out);               /* 116 */
DerResult decode_ASN1_PRINTABLE_STRING_BUF(const DATA_BUFFER *in,
                                           DATA_BUFFER *out);           /* 213 */

DerResult encode_ASN1_IA5_STRING(uint32_t length, const unsigned char *data,
                                 DATA_BUFFER *out);                     /* 117 */
DerResult encode_ASN1_IA5_STRING_BUF(const DATA_BUFFER *in,
                                     DATA_BUFFER *out);                 /* 214 */
DerResult decode_ASN1_IA5_STRING(uint32_t length, const unsigned char *data,
                                 DATA_BUFFER *out);                     /* 118 */
DerResult decode_ASN1_IA5_STRING_BUF(const DATA_BUFFER *in,
                                     DATA_BUFFER *out);                 /* 215 */

DerResult encode_ASN1_T61_STRING(uint32_t length, const unsigned char *data,
                                 DATA_BUFFER *out);                     /* 224 */
DerResult encode_ASN1_T61_STRING_BUF(const DATA_BUFFER *in,
                                     DATA_BUFFER *out);                 /* 225 */
DerResult decode_ASN1_T61_STRING(uint32_t length, const unsigned char *data,
                                 DATA_BUFFER *out);                     /* 226 */
DerResult decode_ASN1_T61_STRING_BUF(const DATA_BUFFER *in,
                                     DATA_BUFFER *out);                 /* 227 */

DerResult encode_ASN1_OCTET_STRING(uint32_t length, const unsigned char *data,
                                   DATA_BUFFER *out);                   /* 119 */
DerResult encode_ASN1_OCTET_STRING_BUF(const DATA_BUFFER *in,
                                       DATA_BUFFER *out);               /* 216 */
DerResult decode_ASN1_OCTET_STRING(uint32_t length, const unsigned char *data,
                                   DATA_BUFFER *out);                   /* 120 */
DerResult decode_ASN1_OCTET_STRING_BUF(const DATA_BUFFER *in,
                                       DATA_BUFFER *out);               /* 217 */

DerResult encode_ASN1_UTC_TIME(uint32_t length, const unsigned char *data,
                               DATA_BUFFER *out);                       /* 121 */
DerResult encode_ASN1_UTC_TIME_BUF(const DATA_BUFFER *in,
                                   DATA_BUFFER *out);                   /* 218 */
DerResult decode_ASN1_UTC_TIME(uint32_t length, const unsigned char *data,
                               DATA_BUFFER *out);                       /* 122 */
DerResult decode_ASN1_UTC_TIME_BUF(const DATA_BUFFER *in,
                                   DATA_BUFFER *out);                   /* 219 */

DerResult encode_ASN1_GENERALIZED_TIME(uint32_t length,
                                       const unsigned char *data,
                                       DATA_BUFFER *out);               /* 123 */
DerResult encode_ASN1_GENERALIZED_TIME_BUF(const DATA_BUFFER *in,
                                           DATA_BUFFER *out);           /* 220 */
DerResult decode_ASN1_GENERALIZED_TIME(uint32_t length,
                                       const unsigned char *data,
                                       DATA_BUFFER *out);               /* 124 */
DerResult decode_ASN1_GENERALIZED_TIME_BUF(const DATA_BUFFER *in,
                                           DATA_BUFFER *out);           /* 221 */

/* Context-specific, constructed (explicit tagging): tag 0xA0 plus
 * |tagNumber|, the content copied as is. The encoders refuse tag numbers
 * above 30 (error 4, "tag type"), which would need the high-tag-number
 * form. The decoders accept any tag byte with bits 0x80 and 0x20 set and
 * return its low five bits. [125, 222 / 126, 223] */
DerResult encode_ASN1_CONTEXT(uint32_t length, const unsigned char *data,
                              unsigned char tagNumber, DATA_BUFFER *out);
DerResult encode_ASN1_CONTEXT_BUF(const DATA_BUFFER *in,
                                  unsigned char tagNumber, DATA_BUFFER *out);
DerResult decode_ASN1_CONTEXT(uint32_t length, const unsigned char *data,
                              DATA_BUFFER *out, unsigned char *tagNumber);
DerResult decode_ASN1_CONTEXT_BUF(const DATA_BUFFER *in, DATA_BUFFER *out,
                                  unsigned char *tagNumber);

#ifdef __cplusplus
}  /* extern "C" */
}  /* namespace qnt */
#endif


/* C++ callers see the codec under its plain names as well, as C callers do.
 * A file that also includes OpenSSL's headers (whose ASN1_BIT_STRING is a
 * different type) defines QNT_DER_QUALIFIED_NAMES first and writes qnt::. */
#if defined(__cplusplus) && !defined(QNT_DER_QUALIFIED_NAMES)
using qnt::DerResult;
using qnt::QNT_DER_OK;
using qnt::QNT_DER_FAILED;
using qnt::QNT_DER_NOT_FOUND;
using qnt::DATA_BUFFER;
using qnt::ASN1_SEQUENCE;
using qnt::ASN1_SET;
using qnt::ASN1_OID;
using qnt::ASN1_BIT_STRING;
using qnt::free_DATA_BUFFER;
using qnt::ini_DATA_BUFFER;
using qnt::copy_DATA_BUFFER;
using qnt::free_ASN1_BIT_STRING;
using qnt::ini_ASN1_BIT_STRING;
using qnt::copy_ASN1_BIT_STRING;
using qnt::new_ASN1_SEQUENCE;
using qnt::ini_ASN1_SEQUENCE;
using qnt::free_ASN1_SEQUENCE;
using qnt::new_ASN1_SET;
using qnt::ini_ASN1_SET;
using qnt::free_ASN1_SET;
using qnt::ini_ASN1_OID;
using qnt::free_ASN1_OID;
using qnt::copy_ASN1_OID;
using qnt::asn1_length_size;
using qnt::get_oidValue;
using qnt::find_oidNumber;
using qnt::encode_ASN1_OID;
using qnt::encode_ASN1_OID_BUF;
using qnt::decode_ASN1_OID;
using qnt::decode_ASN1_OID_BUF;
using qnt::encode_ASN1_BIT_STRING;
using qnt::encode_ASN1_BIT_STRING_BUF;
using qnt::decode_ASN1_BIT_STRING;
using qnt::decode_ASN1_BIT_STRING_BUF;
using qnt::encode_ASN1_SEQUENCE;
using qnt::decode_ASN1_SEQUENCE;
using qnt::decode_ASN1_SEQUENCE_BUF;
using qnt::encode_ASN1_SET;
using qnt::decode_ASN1_SET;
using qnt::decode_ASN1_SET_BUF;
using qnt::encode_ASN1_INTEGER;
using qnt::encode_ASN1_INTEGER_BUF;
using qnt::decode_ASN1_INTEGER;
using qnt::decode_ASN1_INTEGER_BUF;
using qnt::encode_ASN1_BOOLEAN;
using qnt::decode_ASN1_BOOLEAN;
using qnt::decode_ASN1_BOOLEAN_BUF;
using qnt::encode_ASN1_PRINTABLE_STRING;
using qnt::encode_ASN1_PRINTABLE_STRING_BUF;
using qnt::decode_ASN1_PRINTABLE_STRING;
using qnt::decode_ASN1_PRINTABLE_STRING_BUF;
using qnt::encode_ASN1_IA5_STRING;
using qnt::encode_ASN1_IA5_STRING_BUF;
using qnt::decode_ASN1_IA5_STRING;
using qnt::decode_ASN1_IA5_STRING_BUF;
using qnt::encode_ASN1_T61_STRING;
using qnt::encode_ASN1_T61_STRING_BUF;
using qnt::decode_ASN1_T61_STRING;
using qnt::decode_ASN1_T61_STRING_BUF;
using qnt::encode_ASN1_OCTET_STRING;
using qnt::encode_ASN1_OCTET_STRING_BUF;
using qnt::decode_ASN1_OCTET_STRING;
using qnt::decode_ASN1_OCTET_STRING_BUF;
using qnt::encode_ASN1_UTC_TIME;
using qnt::encode_ASN1_UTC_TIME_BUF;
using qnt::decode_ASN1_UTC_TIME;
using qnt::decode_ASN1_UTC_TIME_BUF;
using qnt::encode_ASN1_GENERALIZED_TIME;
using qnt::encode_ASN1_GENERALIZED_TIME_BUF;
using qnt::decode_ASN1_GENERALIZED_TIME;
using qnt::decode_ASN1_GENERALIZED_TIME_BUF;
using qnt::encode_ASN1_CONTEXT;
using qnt::encode_ASN1_CONTEXT_BUF;
using qnt::decode_ASN1_CONTEXT;
using qnt::decode_ASN1_CONTEXT_BUF;
#endif

#endif /* QNT_ASN1_DER_H */
