// der_sequence.cpp - SEQUENCE and SET encoders and decoders of the DER
// codec.
//
// A SEQUENCE or SET is handled one level at a time: the decoder splits the
// content of one element into a list holding a copy of each inner element
// (tag, length field and content), and the encoder concatenates such a
// list under a new header. Inner elements are not interpreted beyond their
// own header, so any one-byte tag is accepted inside, and the encoder
// copies elements as they are, in list order (a SET is not sorted).
// Callers descend by decoding an inner element again; nothing here
// recurses, so input cannot drive the stack.
//
// The two list types share one implementation through a small template;
// their function numbers, tags and error numbers differ.
#include <cstdint>
#include <limits>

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

// ListType describes one list type: its tag, the header-check error
// numbers of its decoders and its node operations.
template <typename Node>
struct ListType {
    std::uint8_t tag;
    int tooManyErr;  // 5 or more outer length bytes
    int longErr;     // outer long form: size mismatch
    int shortErr;    // outer short form: size mismatch
    const char *newNodeMsg;
    DerResult (*newNode)(Node **);
    DerResult (*freeList)(Node *);
};

const ListType<ASN1_SEQUENCE> kSequence = {
    QNT_DER_TAG_SEQUENCE, 3, 3, 4, "new ASN1_SEQUENCE",
    new_ASN1_SEQUENCE, free_ASN1_SEQUENCE};

const ListType<ASN1_SET> kSet = {
    QNT_DER_TAG_SET, 3, 4, 5, "new ASN1_SET", new_ASN1_SET, free_ASN1_SET};

// Element-walk error numbers, shared by both list types.
constexpr int kErrElementLengthBytes = 8;  // more than four length bytes
constexpr int kErrElementOverrun = 9;      // element exceeds the content
constexpr int kErrElementMemory = 10;      // element block allocation
constexpr int kErrElementSum = 11;         // sizes do not add up

// SplitElement takes the next complete element off |content| into
// |*element|. Returns 0, or the error number of the failed check. The
// element's length is only compared with what is left of the content.
int SplitElement(ByteReader *content, ByteReader *element) {
    ByteReader start = *content;
    std::uint8_t tag = 0;
    std::uint8_t first = 0;
    content->ReadU8(&tag);  // any one-byte tag; the caller checked non-empty
    if (!content->ReadU8(&first)) {
        // A lone tag byte at the end: the walk ends with bytes that belong
        // to no element.
        return kErrElementSum;
    }
    std::uint32_t length = first;
    if (first >= 0x80) {
        std::size_t n = first & 0x7F;
        if (n > 4) return kErrElementLengthBytes;
        if (!content->ReadBigEndian(n, &length)) return kErrElementOverrun;
    }
    if (!content->Skip(length)) return kErrElementOverrun;
    start.ReadBytes(start.size() - content->size(), element);
    return 0;
}

// ListGuard frees a partly built list unless it is released.
template <typename Node>
class ListGuard {
public:
    explicit ListGuard(const ListType<Node> &type) : type_(type) {}
    ~ListGuard() { type_.freeList(first_); }
    ListGuard(const ListGuard &) = delete;
    ListGuard &operator=(const ListGuard &) = delete;

    bool empty() const { return first_ == nullptr; }
    void Append(Node *node) {
        *tail_ = node;
        tail_ = &node->next;
    }
    Node *Release() {
        Node *first = first_;
        first_ = nullptr;
        tail_ = &first_;
        return first;
    }

private:
    const ListType<Node> &type_;
    Node *first_ = nullptr;
    Node **tail_ = &first_;
};

template <typename Node>
DerResult DecodeList(const ListType<Node> &type, int func,
                     std::uint32_t length, const unsigned char *data,
                     Node **out) {
    ErrLogReset();
    if (out == nullptr || !der::InputOk(length, data)) return NullParam(func);
    const HeaderRules rules = {func, 2, type.tag, false, 2, "tag type error",
                               type.tooManyErr, "data length", type.longErr,
                               type.shortErr};
    ElementView v;
    if (!der::ReadElement(rules, ByteReader(data, length), &v)) return kFail;

    ListGuard<Node> list(type);
    ByteReader content = v.content;
    while (!content.empty()) {
        ByteReader element;
        if (int err = SplitElement(&content, &element)) {
            return Fail(func, err, "data length");
        }
        Node *node = nullptr;
        bool firstNode = list.empty();
        if (type.newNode(&node) != kOk) {
            return Fail(func, firstNode ? 6 : 7, type.newNodeMsg);
        }
        list.Append(node);
        if (!der::CopyContent(element, &node->element)) {
            return Fail(func, kErrElementMemory, "memory");
        }
    }
    // An empty content (30 00, or 30 80) is the empty list.
    *out = list.Release();
    return kOk;
}

template <typename Node>
DerResult DecodeListBuf(const ListType<Node> &type, int func,
                        const DATA_BUFFER *in, Node **out) {
    if (in == nullptr) {
        ErrLogReset();
        return NullParam(func);
    }
    return DecodeList(type, func, in->length, in->data, out);
}

template <typename Node>
DerResult EncodeList(const ListType<Node> &type, int func,
                     const Node *first, DATA_BUFFER *out) {
    ErrLogReset();
    if (out == nullptr) return NullParam(func);
    // Sum in 64 bits and stop as soon as the total cannot fit a 32-bit
    // length, so the sum can never wrap.
    std::uint64_t total = 0;
    for (const Node *n = first; n != nullptr; n = n->next) {
        if (!der::InputOk(n->element.length, n->element.data)) {
            return NullParam(func);
        }
        total += n->element.length;
        if (total > std::numeric_limits<std::uint32_t>::max()) {
            return Fail(func, 2, "data too length");
        }
    }
    ElementBuilder builder;
    switch (builder.Begin(type.tag, total)) {
        case ElementBuilder::kBuilt:
            break;
        case ElementBuilder::kTooLong:
            return Fail(func, 2, "data too length");
        case ElementBuilder::kNoMemory:
            return Fail(func, first == nullptr ? 1 : 3, "memory");
    }
    for (const Node *n = first; n != nullptr; n = n->next) {
        builder.writer().Add(n->element.data, n->element.length);
    }
    builder.Finish(out);
    return kOk;
}

}  // namespace

extern "C" {

DerResult encode_ASN1_SEQUENCE(const ASN1_SEQUENCE *first, DATA_BUFFER *out) {
    return EncodeList(kSequence, 107, first, out);
}

DerResult decode_ASN1_SEQUENCE(uint32_t length, const unsigned char *data,
                               ASN1_SEQUENCE **out) {
    return DecodeList(kSequence, 108, length, data, out);
}

DerResult decode_ASN1_SEQUENCE_BUF(const DATA_BUFFER *in, ASN1_SEQUENCE **out) {
    return DecodeListBuf(kSequence, 205, in, out);
}

DerResult encode_ASN1_SET(const ASN1_SET *first, DATA_BUFFER *out) {
    return EncodeList(kSet, 109, first, out);
}

DerResult decode_ASN1_SET(uint32_t length, const unsigned char *data,
                          ASN1_SET **out) {
    return DecodeList(kSet, 110, length, data, out);
}

DerResult decode_ASN1_SET_BUF(const DATA_BUFFER *in, ASN1_SET **out) {
    return DecodeListBuf(kSet, 207, in, out);
}

}  // extern "C"

}  // namespace qnt
