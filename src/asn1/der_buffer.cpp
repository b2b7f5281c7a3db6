// der_buffer.cpp - the DER codec's byte buffers, bit-string and OID records
// and element lists: initialise, free and copy.
//
// These helpers write an error-log entry when they fail but never reset
// the log; the type codecs that call them reset it on entry. Every block
// comes from malloc and is released with free, so C callers can share
// buffers with the codec.
#include <cstdlib>
#include <cstring>

#include "asn1/der.h"
#include "asn1/der_internal.h"
#include "asn1/errlog.h"

namespace qnt {

using der::kFail;
using der::kOk;

extern "C" {

// Releases the block and leaves the buffer as {0, NULL}, so freeing it again, or freeing an
// already empty buffer, only passes NULL to free and changes nothing.
DerResult free_DATA_BUFFER(DATA_BUFFER *buf) {
    if (buf == nullptr) return kOk;
    std::free(buf->data);
    buf->data = nullptr;
    buf->length = 0;
    return kOk;
}

DerResult ini_DATA_BUFFER(DATA_BUFFER *buf) {
    if (buf == nullptr) return kOk;
    buf->length = 0;
    buf->data = nullptr;
    return kOk;
}

// Whatever |buf| held before is overwritten without being freed, so pass it in empty; on a failed
// allocation |buf| keeps what it had.
DerResult copy_DATA_BUFFER(DATA_BUFFER *buf, uint32_t length,
                           const unsigned char *src) {
    if (buf == nullptr || !der::InputOk(length, src)) {
        return der::NullParam(132);
    }
    // A zero length gives the empty buffer without calling malloc, whose result for size 0 may be
    // null or not; a null |src| is accepted only here.
    if (length == 0) {
        buf->length = 0;
        buf->data = nullptr;
        return kOk;
    }
    auto *block = static_cast<unsigned char *>(std::malloc(length));
    if (block == nullptr) return der::Fail(132, 1, "malloc");
    std::memcpy(block, src, length);
    buf->data = block;
    buf->length = length;
    return kOk;
}

DerResult free_ASN1_BIT_STRING(ASN1_BIT_STRING *bits) {
    if (bits == nullptr) return kOk;
    std::free(bits->data);
    bits->data = nullptr;
    bits->length = 0;
    bits->unusedBits = 0;
    return kOk;
}

DerResult ini_ASN1_BIT_STRING(ASN1_BIT_STRING *bits) {
    if (bits == nullptr) return kOk;
    bits->data = nullptr;
    bits->length = 0;
    bits->unusedBits = 0;
    return kOk;
}

// The record fields are assigned only after the copy has succeeded, so on a failed allocation
// |bits| keeps what it had; |unusedBits| is stored as given.
DerResult copy_ASN1_BIT_STRING(ASN1_BIT_STRING *bits, uint32_t length,
                               uint32_t unusedBits, const unsigned char *src) {
    if (bits == nullptr || !der::InputOk(length, src)) {
        return der::NullParam(135);
    }
    unsigned char *block = nullptr;
    if (length != 0) {
        block = static_cast<unsigned char *>(std::malloc(length));
        if (block == nullptr) return der::Fail(135, 1, "malloc");
        std::memcpy(block, src, length);
    }
    bits->data = block;
    bits->length = length;
    bits->unusedBits = unusedBits;
    return kOk;
}

// Unlike ini_DATA_BUFFER, a null node is logged as failure (139, 1) and returns 1.
DerResult ini_ASN1_SEQUENCE(ASN1_SEQUENCE *node) {
    if (node == nullptr) return der::Fail(139, 1, "ini_DATA_BUFFER");
    node->next = nullptr;
    return ini_DATA_BUFFER(&node->element);
}

// |*out| is written only once the node exists, so on failure the caller's pointer is unchanged and
// nothing is leaked.
DerResult new_ASN1_SEQUENCE(ASN1_SEQUENCE **out) {
    if (out == nullptr) return der::NullParam(138);
    auto *node = static_cast<ASN1_SEQUENCE *>(std::malloc(sizeof(ASN1_SEQUENCE)));
    if (node == nullptr) return der::Fail(138, 1, "malloc");
    node->next = nullptr;
    if (ini_DATA_BUFFER(&node->element) != kOk) {
        std::free(node);
        return der::Fail(138, 2, "ini_DATA_BUFFER");
    }
    *out = node;
    return kOk;
}

DerResult free_ASN1_SEQUENCE(ASN1_SEQUENCE *first) {
    DerResult result = kOk;
    // Iterative, so a long list cannot exhaust the stack.
    while (first != nullptr) {
        // The successor is read before free(first), because the node's memory may not be touched
        // afterwards.
        ASN1_SEQUENCE *next = first->next;
        if (free_DATA_BUFFER(&first->element) != kOk) result = kFail;
        std::free(first);
        first = next;
    }
    return result;
}

DerResult ini_ASN1_SET(ASN1_SET *node) {
    if (node == nullptr) return der::Fail(142, 1, "ini_DATA_BUFFER");
    node->next = nullptr;
    return ini_DATA_BUFFER(&node->element);
}

// Same as new_ASN1_SEQUENCE, for a SET node, with function number 141.
DerResult new_ASN1_SET(ASN1_SET **out) {
    if (out == nullptr) return der::NullParam(141);
    auto *node = static_cast<ASN1_SET *>(std::malloc(sizeof(ASN1_SET)));
    if (node == nullptr) return der::Fail(141, 1, "malloc");
    node->next = nullptr;
    if (ini_DATA_BUFFER(&node->element) != kOk) {
        std::free(node);
        return der::Fail(141, 2, "ini_DATA_BUFFER");
    }
    *out = node;
    return kOk;
}

DerResult free_ASN1_SET(ASN1_SET *first) {
    DerResult result = kOk;
    while (first != nullptr) {
        ASN1_SET *next = first->next;
        if (free_DATA_BUFFER(&first->element) != kOk) result = kFail;
        std::free(first);
        first = next;
    }
    return result;
}

// Number 0 marks an OID with no table row, since rows are numbered from 1.
DerResult ini_ASN1_OID(ASN1_OID *oid) {
    if (oid == nullptr) return der::Fail(147, 1, "ini_DATA_BUFFER");
    oid->number = 0;
    return ini_DATA_BUFFER(&oid->oidValue);
}

DerResult free_ASN1_OID(ASN1_OID *oid) {
    if (oid == nullptr) return kOk;
    if (free_DATA_BUFFER(&oid->oidValue) != kOk) {
        return der::Fail(148, 1, "free_DATA_BUFFER");
    }
    return kOk;
}

// The previous oidValue is not freed; the number is stored only after the value copy succeeds, so
// a failed call leaves the record as it was.
DerResult copy_ASN1_OID(ASN1_OID *oid, uint32_t number, uint32_t length,
                        const unsigned char *value) {
    if (oid == nullptr) return der::NullParam(149);
    if (copy_DATA_BUFFER(&oid->oidValue, length, value) != kOk) {
        return der::Fail(149, 1, "copy_DATA_BUFFER");
    }
    oid->number = number;
    return kOk;
}

// Worked sizes: 127 fits the short form (1 byte); 128 needs 81 80 (2); 300 needs 82 01 2C (3);
// 0x1000000 needs 84 plus four bytes (5), which is the most a 32-bit length can take.
uint32_t asn1_length_size(uint32_t length) {
    if (length < 0x80u) return 1;
    if (length < 0x100u) return 2;
    if (length < 0x10000u) return 3;
    if (length < 0x1000000u) return 4;
    return 5;
}

}  // extern "C"

}  // namespace qnt
