/*
 * Converts RSA public keys between DER and a fixed record whose values are right-aligned in
 * 128-byte arrays, and builds and reads the 8-byte length field of the envelope frame.
 * EdiKeyFromSpki walks a SubjectPublicKeyInfo through the DER codec's sequence, bit string and
 * integer decoders, and each integer lands in the record through EdiSetValue. EdiKeyToDer goes the
 * other way, using EdiTrimmed to drop the padding before encoding. SequencePtr and Buffer own the
 * codec's output, so every early return frees it.
 */
#include "verify/edi_frame.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "asn1/der.h"

namespace qnt {
namespace {

using Field = std::array<std::uint8_t, QNT_TOKEN_RSA_MODULUS_SIZE>;

// Lets a unique_ptr release a decoded element list with the codec's own free function, so the
// early returns in EdiKeyFromSpki leave nothing allocated.
struct SequenceDeleter {
    void operator()(ASN1_SEQUENCE *list) const { free_ASN1_SEQUENCE(list); }
};
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE, SequenceDeleter>;

// Buffer owns one codec output block.
struct Buffer {
    DATA_BUFFER value{0, nullptr};
    // Runs on every exit from DecodeInteger and EdiKeyToDer, including failed decodes and encodes.
    ~Buffer() { free_DATA_BUFFER(&value); }
};

SequencePtr DecodeSequence(const std::uint8_t *data, std::size_t length) {
    ASN1_SEQUENCE *list = nullptr;
    // The codec takes a 32-bit length, so a longer input is refused rather than truncated.
    if (length > UINT32_MAX ||
        decode_ASN1_SEQUENCE(static_cast<std::uint32_t>(length), data, &list) != QNT_DER_OK) {
        return nullptr;
    }
    return SequencePtr(list);
}

// DecodeInteger reads the INTEGER element |element| into |field|.
bool DecodeInteger(const DATA_BUFFER &element, Field *field) {
    Buffer value;
    if (decode_ASN1_INTEGER_BUF(&element, &value.value) != QNT_DER_OK) return false;
    // A DER INTEGER may carry a leading 0x00 sign byte; EdiSetValue drops it, so a 1024-bit
    // modulus with 129 content bytes still fits the 128-byte field.
    return EdiSetValue(value.value.data, value.value.length, field);
}

// KeyBitsFor is the record's key size for a modulus of |field|.
std::uint32_t KeyBitsFor(const Field &field) {
    const std::size_t length = EdiTrimmed(field).size();
    // Example: a 64-byte modulus gives 512, and 65 bytes or more gives 1024.
    return length <= 64 ? 512 : 1024;
}

}  // namespace

bool EdiSetValue(const std::uint8_t *value, std::size_t length, Field *field) {
    // Example: bytes 00 01 00 01 become 01 00 01 with length 3, which is then written to
    // field[125..127].
    while (length > 0 && *value == 0) {
        ++value;
        --length;
    }
    // Checked before fill, so a value that is too long leaves the field as it was.
    if (length > field->size()) return false;
    field->fill(0);
    if (length > 0) std::memcpy(field->data() + field->size() - length, value, length);
    return true;
}

std::vector<std::uint8_t> EdiTrimmed(const Field &field) {
    auto first = std::find_if(field.begin(), field.end(), [](std::uint8_t b) { return b != 0; });
    // An all-zero field gives one zero byte, so the encoded INTEGER still has content.
    if (first == field.end()) return {0};
    return std::vector<std::uint8_t>(first, field.end());
}

bool EdiKeyFromSpki(const std::uint8_t *spki, std::size_t length, EdiRsaPublicKey *key) {
    // SubjectPublicKeyInfo: SEQUENCE { algorithm, BIT STRING { RSAPublicKey } }
    SequencePtr info = DecodeSequence(spki, length);
    // The second element must be the BIT STRING; the algorithm element ahead of it is not
    // examined.
    if (!info || info->next == nullptr) return false;
    ASN1_BIT_STRING bits{0, 0, nullptr};
    if (decode_ASN1_BIT_STRING_BUF(&info->next->element, &bits) != QNT_DER_OK) return false;
    SequencePtr values = DecodeSequence(bits.data, bits.length);
    free_ASN1_BIT_STRING(&bits);
    // The RSAPublicKey must have exactly two elements, the modulus and then the exponent.
    if (!values || values->next == nullptr || values->next->next != nullptr) return false;
    if (!DecodeInteger(values->element, &key->modulus)) return false;
    if (!DecodeInteger(values->next->element, &key->exponent)) return false;
    // The key size comes from the modulus length, not from the algorithm identifier.
    key->bits = KeyBitsFor(key->modulus);
    return true;
}

std::vector<std::uint8_t> EdiKeyToDer(const EdiRsaPublicKey &key) {
    const std::vector<std::uint8_t> modulus = EdiTrimmed(key.modulus);
    const std::vector<std::uint8_t> exponent = EdiTrimmed(key.exponent);
    ASN1_SEQUENCE second{nullptr, {0, nullptr}};
    // The two-element list lives on the stack, with first linked to second, so the sequence
    // encodes as modulus and then exponent.
    ASN1_SEQUENCE first{&second, {0, nullptr}};
    Buffer out;
    const bool encoded =
        encode_ASN1_INTEGER(static_cast<std::uint32_t>(modulus.size()), modulus.data(),
                            &first.element) == QNT_DER_OK &&
        encode_ASN1_INTEGER(static_cast<std::uint32_t>(exponent.size()), exponent.data(),
                            &second.element) == QNT_DER_OK &&
        encode_ASN1_SEQUENCE(&first, &out.value) == QNT_DER_OK;
    // Both element buffers are freed whether or not encoding succeeded; out is freed by its
    // Buffer.
    free_DATA_BUFFER(&first.element);
    free_DATA_BUFFER(&second.element);
    if (!encoded) return {};
    return std::vector<std::uint8_t>(out.value.data, out.value.data + out.value.length);
}

std::size_t EdiFrameLength(std::size_t dataLength) {
    // Example: 13 data bytes round up to 16, giving a frame of 24; 16 bytes stay 16 (frame 24); 0
    // bytes give just the 8-byte header.
    return kEdiFrameHeader + (dataLength + 7) / 8 * 8;
}

std::size_t EdiEnvelopeLength(std::size_t dataLength) {
    return EdiFrameLength(dataLength) + QNT_TOKEN_ENCRYPTED_KEY_SIZE;
}

std::vector<std::uint8_t> EdiBuildFrame(const std::uint8_t *data, std::size_t length) {
    std::vector<std::uint8_t> frame(EdiFrameLength(length), 0);
    // A length below kEdiFrameDataMax has at most seven digits, so the digits fit the 8-byte field
    // and at least one zero byte stays ahead of them.
    const std::string digits = std::to_string(length);
    // The digits go backwards into the end of the field: 123 ends 3 2 1.
    std::copy(digits.rbegin(), digits.rend(), frame.begin() + kEdiFrameHeader - digits.size());
    // Guarded so that an empty input with a null pointer is never passed to memcpy.
    if (length > 0) std::memcpy(frame.data() + kEdiFrameHeader, data, length);
    return frame;
}

bool EdiFrameDataLength(const std::uint8_t *frame, std::size_t length, std::size_t *dataLength) {
    if (length < kEdiFrameHeader) return false;
    // Read back to front: the digits first, then the zero bytes.
    std::size_t value = 0;
    std::size_t i = kEdiFrameHeader;
    std::size_t digits = 0;
    // Example: field bytes 0 0 0 0 0 '3' '2' '1' are read from frame[7] downward: 1, then 12, then
    // 123.
    for (; i > 0 && frame[i - 1] >= '0' && frame[i - 1] <= '9'; --i, ++digits) {
        value = value * 10 + static_cast<std::size_t>(frame[i - 1] - '0');
    }
    if (digits == 0) return false;
    // Everything ahead of the digits must be zero, so the digits form one run at the end of the
    // field.
    for (; i > 0; --i) {
        if (frame[i - 1] != 0) return false;
    }
    // The subtraction cannot wrap because length is at least 8 here. Example: a 24-byte frame
    // allows at most 16 data bytes.
    if (value > length - kEdiFrameHeader) return false;
    *dataLength = value;
    return true;
}

}  // namespace qnt
