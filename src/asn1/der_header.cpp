// der_header.cpp - tag-and-length headers of the DER codec.
//
// Writing always uses the shortest definite form, so any 32-bit length can
// be written. Reading accepts one element exactly: a one-byte tag, a short
// length or a long one of at most four length bytes (a long form that is
// not the shortest is tolerated), and an input that ends where the content
// ends. All reads go through ByteReader, and lengths are only ever
// compared with what is left of the input, never added to pointers, so a
// hostile length cannot move a read outside the input.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "asn1/der_internal.h"
#include "asn1/errlog.h"

namespace qnt {
namespace der {

DerResult Fail(int func, int err, const char *msg) {
    ErrLogWrite(func, err, msg);
    return kFail;
}

DerResult NullParam(int func) { return Fail(func, 0, "null parameter"); }

bool ReadElement(const HeaderRules &rules, ByteReader in, ElementView *out) {
    if (in.size() < rules.minSize || in.size() < 2) {
        Fail(rules.func, 1, "data length less than 2");
        return false;
    }
    std::uint8_t tag = 0;
    std::uint8_t first = 0;
    in.ReadU8(&tag);
    if (rules.context) {
        if ((tag & 0x80) == 0) {
            Fail(rules.func, rules.tagErr, rules.tagMsg);
            return false;
        }
        if ((tag & 0x20) == 0) {
            Fail(rules.func, rules.tagErr + 1, rules.tagMsg);
            return false;
        }
    } else if (tag != rules.tag) {
        Fail(rules.func, rules.tagErr, rules.tagMsg);
        return false;
    }
    in.ReadU8(&first);
    out->tag = tag;
    if (first < 0x80) {
        // Short form: the rest of the input is exactly the content.
        if (in.size() != first) {
            Fail(rules.func, rules.shortErr, "data length");
            return false;
        }
        out->longForm = false;
        out->content = in;
        return true;
    }
    std::size_t n = first & 0x7F;
    if (n > 4) {
        Fail(rules.func, rules.tooManyErr, rules.tooManyMsg);
        return false;
    }
    std::uint32_t length = 0;
    // n = 0 (a length byte of 0x80) reads no bytes and gives length 0.
    if (!in.ReadBigEndian(n, &length) || in.size() != length) {
        Fail(rules.func, rules.longErr, "data length");
        return false;
    }
    out->longForm = true;
    out->content = in;
    return true;
}

bool CopyContent(ByteReader content, DATA_BUFFER *out) {
    if (content.empty()) {
        out->length = 0;
        out->data = nullptr;
        return true;
    }
    auto *block = static_cast<unsigned char *>(std::malloc(content.size()));
    if (block == nullptr) return false;
    std::memcpy(block, content.data(), content.size());
    out->data = block;
    out->length = static_cast<std::uint32_t>(content.size());
    return true;
}

bool WriteLengthField(ByteWriter *w, std::uint32_t length) {
    std::uint32_t size = asn1_length_size(length);
    if (size == 1) return w->AddU8(static_cast<std::uint8_t>(length));
    // 0x81 to 0x84: the number of length bytes that follow.
    return w->AddU8(static_cast<std::uint8_t>(0x80 | (size - 1))) &&
           w->AddBigEndian(length, size - 1);
}

ElementBuilder::Status ElementBuilder::Begin(std::uint8_t tag,
                                             std::uint64_t contentLength) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (contentLength > kMax) return kTooLong;
    std::uint32_t length = static_cast<std::uint32_t>(contentLength);
    std::uint64_t total = 1 + std::uint64_t{asn1_length_size(length)} + length;
    if (total > kMax) return kTooLong;
    std::free(block_);
    block_ = static_cast<unsigned char *>(std::malloc(total));
    if (block_ == nullptr) return kNoMemory;
    total_ = static_cast<std::uint32_t>(total);
    writer_ = ByteWriter(block_, total_);
    // The block was sized for exactly this header, so these cannot fail.
    writer_.AddU8(tag);
    WriteLengthField(&writer_, length);
    return kBuilt;
}

void ElementBuilder::Finish(DATA_BUFFER *out) {
    out->data = block_;
    out->length = total_;
    block_ = nullptr;
    total_ = 0;
}

}  // namespace der
}  // namespace qnt
