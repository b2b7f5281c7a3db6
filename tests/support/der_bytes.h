// der_bytes.h - byte vectors for the DER codec tests: hex literals and a
// DATA_BUFFER that frees itself.
#ifndef QNT_TESTS_SUPPORT_DER_BYTES_H
#define QNT_TESTS_SUPPORT_DER_BYTES_H

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "asn1/der.h"

namespace qnt_test {

using Bytes = std::vector<std::uint8_t>;

// Hex reads pairs of hex digits, skipping blanks: Hex("30 03 02 01 05").
inline Bytes Hex(const char *text) {
    Bytes out;
    unsigned value = 0;
    int digits = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == ' ') continue;
        value = value * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        if (++digits == 2) {
            out.push_back(static_cast<std::uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

// Buffer is a DATA_BUFFER freed at scope end.
struct Buffer {
    qnt::DATA_BUFFER b = {0, nullptr};
    ~Buffer() { qnt::free_DATA_BUFFER(&b); }
    Bytes bytes() const { return b.data ? Bytes(b.data, b.data + b.length) : Bytes(); }
};

// MakeList builds a list of |Node| (ASN1_SEQUENCE or ASN1_SET) holding
// copies of |elements|; the caller frees it with the list's free function.
template <typename Node>
Node *MakeList(const std::vector<Bytes> &elements) {
    Node *first = nullptr;
    Node **tail = &first;
    for (const Bytes &e : elements) {
        auto *node = static_cast<Node *>(std::malloc(sizeof(Node)));
        node->next = nullptr;
        qnt::ini_DATA_BUFFER(&node->element);
        qnt::copy_DATA_BUFFER(&node->element, static_cast<std::uint32_t>(e.size()), e.data());
        *tail = node;
        tail = &node->next;
    }
    return first;
}

}  // namespace qnt_test

#endif
