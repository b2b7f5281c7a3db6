// Fuzz target: the DER codec's SEQUENCE and SET decoders and encoders.
//
// The input is decoded as a SEQUENCE and as a SET (its first byte forced
// to each tag), each element list is encoded again and must reproduce the
// original content exactly, and constructed elements are descended into
// down to a fixed depth. Everything is freed, so a leak shows under ASan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "asn1/der.h"

namespace {

using namespace qnt;

constexpr int kMaxDepth = 16;

void Check(bool ok) {
    if (!ok) std::abort();
}

// ContentOf views the content of an element our decoders accepted.
void ContentOf(const unsigned char *data, std::uint32_t size,
               const unsigned char **content, std::uint32_t *length) {
    std::uint32_t header = data[1] < 0x80 ? 2 : 2 + (data[1] & 0x7F);
    *content = data + header;
    *length = size - header;
}

void Walk(const unsigned char *data, std::uint32_t size, int depth);

template <typename Node>
void RoundTrip(const unsigned char *data, std::uint32_t size, int depth,
               qnt::DerResult (*decode)(std::uint32_t, const unsigned char *, Node **),
               qnt::DerResult (*encode)(const Node *, DATA_BUFFER *),
               qnt::DerResult (*freeList)(Node *)) {
    Node *list = nullptr;
    if (decode(size, data, &list) != 0) {
        Check(list == nullptr);
        return;
    }
    DATA_BUFFER out = {0, nullptr};
    Check(encode(list, &out) == 0);
    // The encoder writes the elements back as they were read, so the new
    // content equals the old one; only the header may be shorter.
    const unsigned char *oldContent, *newContent;
    std::uint32_t oldLength, newLength;
    ContentOf(data, size, &oldContent, &oldLength);
    ContentOf(out.data, out.length, &newContent, &newLength);
    Check(oldLength == newLength);
    Check(oldLength == 0 || std::memcmp(oldContent, newContent, oldLength) == 0);
    Check(out.length == 1 + asn1_length_size(newLength) + newLength);
    free_DATA_BUFFER(&out);

    if (depth < kMaxDepth) {
        for (const Node *n = list; n != nullptr; n = n->next) {
            Walk(n->element.data, n->element.length, depth + 1);
        }
    }
    freeList(list);
}

// Walk descends into one element by its tag.
void Walk(const unsigned char *data, std::uint32_t size, int depth) {
    if (size == 0) return;
    if (data[0] == QNT_DER_TAG_SEQUENCE) {
        RoundTrip<ASN1_SEQUENCE>(data, size, depth, decode_ASN1_SEQUENCE,
                                 encode_ASN1_SEQUENCE, free_ASN1_SEQUENCE);
    } else if (data[0] == QNT_DER_TAG_SET) {
        RoundTrip<ASN1_SET>(data, size, depth, decode_ASN1_SET, encode_ASN1_SET,
                            free_ASN1_SET);
    } else if ((data[0] & 0xE0) == QNT_DER_TAG_CONTEXT) {
        DATA_BUFFER content = {0, nullptr};
        unsigned char tag = 0;
        if (decode_ASN1_CONTEXT(size, data, &content, &tag) == 0) {
            Check(tag == (data[0] & 0x1F));
            Walk(content.data, content.length, depth + 1);
            free_DATA_BUFFER(&content);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0 || size > 1 << 20) return 0;
    std::vector<unsigned char> in(data, data + size);
    const auto n = static_cast<std::uint32_t>(size);
    Walk(in.data(), n, 0);
    in[0] = QNT_DER_TAG_SEQUENCE;
    Walk(in.data(), n, 0);
    in[0] = QNT_DER_TAG_SET;
    DATA_BUFFER buf = {n, in.data()};
    ASN1_SET *set = nullptr;
    if (decode_ASN1_SET_BUF(&buf, &set) == 0) free_ASN1_SET(set);
    Walk(in.data(), n, 0);
    return 0;
}
