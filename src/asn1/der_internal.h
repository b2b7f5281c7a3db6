// der_internal.h - pieces shared by the DER codec's source files: failure
// logging, reading one element's header through a ByteReader and building
// one element into a fresh block.
//
// Not for use outside src/asn1.
#ifndef QNT_ASN1_DER_INTERNAL_H
#define QNT_ASN1_DER_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "asn1/byte_reader.h"
#include "asn1/der.h"

namespace qnt {
namespace der {

constexpr DerResult kOk = QNT_DER_OK;
constexpr DerResult kFail = QNT_DER_FAILED;
constexpr DerResult kNotFound = QNT_DER_NOT_FOUND;

// Fail writes the entry (|func|, |err|, |msg|) into the error log and
// returns kFail.
DerResult Fail(int func, int err, const char *msg);

// NullParam logs a null argument of operation |func| (error number 0,
// which no check of the codec uses) and returns kFail.
DerResult NullParam(int func);

// InputOk tells whether a (length, bytes) input is usable: bytes may be
// null only with length 0.
inline bool InputOk(std::uint32_t length, const unsigned char *data) {
    return data != nullptr || length == 0;
}

// HeaderRules says how one decoder checks the header of its single input
// element and which error number and message each failed check logs.
struct HeaderRules {
    int func;
    std::size_t minSize;     // inputs shorter than this fail with error 1
    std::uint8_t tag;        // expected tag (unused when |context|)
    bool context;            // any tag with bits 0x80 and 0x20 set
    int tagErr;              // tag mismatch (context: bit 0x80 clear;
                             // bit 0x20 clear logs tagErr + 1)
    const char *tagMsg;
    int tooManyErr;          // more than four length bytes
    const char *tooManyMsg;
    int longErr;             // long form: size mismatch
    int shortErr;            // short form: size mismatch
};

// ElementView is what ReadElement found: the tag byte, the content and
// whether the length used the long form.
struct ElementView {
    std::uint8_t tag = 0;
    bool longForm = false;
    ByteReader content;
};

// ReadElement checks that |in| is exactly one element under |rules|. On
// failure it logs the failed check and returns false.
bool ReadElement(const HeaderRules &rules, ByteReader in, ElementView *out);

// CopyContent sets |*out| to a fresh copy of |content| (empty for no
// bytes). False when the block cannot be allocated; |*out| is then
// untouched.
bool CopyContent(ByteReader content, DATA_BUFFER *out);

// WriteLengthField appends the shortest definite length field for
// |length| (asn1_length_size bytes).
bool WriteLengthField(ByteWriter *w, std::uint32_t length);

// ElementBuilder allocates the block of one element of exactly
// 1 + length field + content bytes, writes its header and hands the block
// to a DATA_BUFFER when complete. The block is freed if never handed over.
class ElementBuilder {
public:
    enum Status { kBuilt, kTooLong, kNoMemory };

    ElementBuilder() = default;
    ElementBuilder(const ElementBuilder &) = delete;
    ElementBuilder &operator=(const ElementBuilder &) = delete;
    ~ElementBuilder() { std::free(block_); }

    // Begin allocates for a content of |contentLength| bytes (computed in
    // 64 bits by the caller so sums cannot wrap) and writes tag and length
    // field. kTooLong when the element would not fit a 32-bit length.
    Status Begin(std::uint8_t tag, std::uint64_t contentLength);

    // writer appends content after the header; valid after Begin.
    ByteWriter &writer() { return writer_; }

    // Finish moves the completed block into |out|. It must be called only
    // once the content is fully written.
    void Finish(DATA_BUFFER *out);

private:
    unsigned char *block_ = nullptr;
    std::uint32_t total_ = 0;
    ByteWriter writer_{nullptr, 0};
};

}  // namespace der
}  // namespace qnt

#endif
