// cert_fields.h - every value of the certificate record, decoded from one
// certificate before any of it is written into a record.
//
// DecodeCertFields does the reading (cert_fields.cpp); CertRecordFromDer
// (cert_record.cpp) only copies the result into the record's fixed-size
// fields. Values too large for their field are already left empty here,
// so the copy has no decisions to make but cutting texts.
//
// Internal to the record fill.
#ifndef QNT_FRAME_CERT_FIELDS_H
#define QNT_FRAME_CERT_FIELDS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "asn1/byte_reader.h"
#include "qnt/engine.h"

namespace qnt {

using FieldBytes = std::vector<std::uint8_t>;

// Field sizes of the record that decide whether a value is kept.
constexpr std::size_t kSerialMax = 128;
constexpr std::size_t kNameDerMax = 1024;
constexpr std::size_t kPublicKeyMax = 1024;
constexpr std::size_t kKeyIdMax = 128;
constexpr std::size_t kSignatureMax = 512;
constexpr std::size_t kAlgOidMax = 64;

// Positions of the further texts (record text[0..15]).
enum TextSlot {
    kTextKeyAlgorithm = 0,
    kTextCurve = 1,
    kTextExtendedUsage = 2,
    kTextCrlPoint = 3,
    kTextOcspUri = 4,
    kTextCaIssuersUri = 5,
    kTextAltNames = 6,
    kTextPolicies = 7,
    kTextBasicConstraints = 8,
    kTextSerial = 9,
    kTextPrivate3 = 10,
    kTextPrivate4 = 11,
    kTextComment = 12,
};

// Index of the companion key text among the issuer texts: it holds the
// authority key identifier's serial number, not an issuer attribute.
constexpr std::size_t kIssuerCompanionKey = 4;

struct CertFields {
    std::uint8_t version = 0;
    FieldBytes serial;
    std::uint16_t digest = 0;
    FieldBytes issuerDer;
    std::array<std::string, 16> issuer;
    std::string notBefore, notAfter;
    std::string signatureAlgorithm;
    std::array<std::string, 15> subject;
    FieldBytes publicKey, subjectKeyId, authorityKeyId, signature;
    std::uint32_t keyUsage = 0;
    std::uint32_t extensionTotal = 0;
    std::array<std::string, 16> text;
    FieldBytes authorityCertSerial;
    // SHA-1 and SHA-256 of the certificate, SHA-1 of the issuer name and
    // of the public key, in the record's order.
    std::array<FieldBytes, 4> digests;
    std::string notBeforeText, notAfterText;
    std::uint8_t isCa = 0;
    std::uint32_t pathLength = 0xFFFFFFFFu;
    std::uint32_t keyBits = 0;
    std::uint32_t validityDays = 0;
    std::uint32_t keyType = 0;
    FieldBytes keyAlgorithmOid;
    std::uint32_t criticalMask = 0;
    std::string signatureAlgorithmOid;
    CryptExtensionTable table = {};
};

// DecodeCertFields fills |*out| from the DER certificate |der|. False when
// it is not exactly one certificate the record can be made from.
bool DecodeCertFields(ByteReader der, CertFields *out);

}  // namespace qnt

#endif  // QNT_FRAME_CERT_FIELDS_H
