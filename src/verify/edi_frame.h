// edi_frame.h - the byte formats of the EDI token operations: the RSA
// public key record and its DER, and the envelope frame.
#ifndef QNT_VERIFY_EDI_FRAME_H
#define QNT_VERIFY_EDI_FRAME_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qnt/token.h"

namespace qnt {

// EdiRsaPublicKey moves RSA public keys between DER and the token: both
// values big-endian and right-aligned in 128 bytes (leading bytes zero).
struct EdiRsaPublicKey {
    std::uint32_t bits = 0;  // 512 up to 64 modulus bytes, 1024 up to 128
    std::array<std::uint8_t, QNT_TOKEN_RSA_MODULUS_SIZE> modulus{};
    std::array<std::uint8_t, QNT_TOKEN_RSA_MODULUS_SIZE> exponent{};
};

// The longest DER the record gives: SEQUENCE (4-byte header) of two
// INTEGERs (3-byte headers) of up to 129 content bytes each.
constexpr std::size_t kEdiPublicKeyDerMax = 4 + 2 * (3 + 1 + QNT_TOKEN_RSA_MODULUS_SIZE);

// EdiSetValue right-aligns |length| bytes at |value| in |field|, leading
// zero bytes dropped first; false when more than the field's 128 remain.
bool EdiSetValue(const std::uint8_t *value, std::size_t length,
                 std::array<std::uint8_t, QNT_TOKEN_RSA_MODULUS_SIZE> *field);

// EdiTrimmed is the value of |field| without its leading zero bytes (one
// zero byte for the value zero).
std::vector<std::uint8_t> EdiTrimmed(
    const std::array<std::uint8_t, QNT_TOKEN_RSA_MODULUS_SIZE> &field);

// EdiKeyFromSpki reads a DER SubjectPublicKeyInfo holding an RSA key into
// |*key|; false when it is no such structure or a value is over 128 bytes.
bool EdiKeyFromSpki(const std::uint8_t *spki, std::size_t length, EdiRsaPublicKey *key);

// EdiKeyToDer encodes |key| as a DER RSAPublicKey (SEQUENCE of modulus and
// publicExponent, leading zero bytes left out); empty on failure.
std::vector<std::uint8_t> EdiKeyToDer(const EdiRsaPublicKey &key);

// The data length of a frame stays below this (seven decimal digits).
constexpr std::uint32_t kEdiFrameDataMax = 10000000;
// The length field ahead of the data.
constexpr std::size_t kEdiFrameHeader = 8;

// EdiFrameLength is the frame length for |dataLength| bytes: the header
// and the data, zero-padded to a multiple of 8 (none when it is one).
std::size_t EdiFrameLength(std::size_t dataLength);

// EdiEnvelopeLength is what sealing |dataLength| bytes writes: the frame
// and the 128-byte encrypted key.
std::size_t EdiEnvelopeLength(std::size_t dataLength);

// EdiBuildFrame gives the frame of |length| bytes at |data| (length below
// kEdiFrameDataMax): the decimal digits of the length written backwards
// into the end of the 8-byte field, zero bytes before them, the data, the
// padding.
std::vector<std::uint8_t> EdiBuildFrame(const std::uint8_t *data, std::size_t length);

// EdiFrameDataLength reads the length field of the |length|-byte frame at
// |frame|; false when the field is not zero bytes followed by digits, or
// names more data than the frame holds.
bool EdiFrameDataLength(const std::uint8_t *frame, std::size_t length, std::size_t *dataLength);

}  // namespace qnt

#endif
