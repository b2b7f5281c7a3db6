// The key operations on the open token session: signing, verifying, the
// envelope in both directions and the public key export.
#include <cstring>
#include <vector>

#include "platform/secure.h"
#include "verify/edi.h"
#include "verify/edi_frame.h"
#include "verify/edi_session.h"

namespace qnt {
namespace {

// Results of EdiSign and EdiVerify.
constexpr int kSignInit = 2;
// These are the step numbers the exports return, not token return values.
constexpr int kSign = 3;
constexpr int kVerifyInit = 4;
constexpr int kVerify = 5;

// Results of sealing, in the order of the steps.
enum SealStep {
    // kSealGenerateKey is also what Seal returns when no session is open.
    kSealGenerateKey = 1,
    kSealFrameInit = 2,
    kSealFrameLength = 3,
    kSealFrame = 4,
    kSealKeyLength = 5,
    kSealKeyValue = 6,
    kSealKeyInit = 7,
    kSealKeyCipherLength = 8,
    kSealKeyCipher = 9,
};

// Results of opening, in the order of the steps.
enum OpenStep {
    // kOpenKeyInit is also what Open returns when no session is open or the input is shorter than
    // the 128-byte key block.
    kOpenKeyInit = 1,
    kOpenKeyLength = 2,
    kOpenKey = 3,
    kOpenKeyObject = 4,
    kOpenFrameInit = 5,
    kOpenFrameLength = 6,
    kOpenFrame = 7,
};

// kBadMode is returned before the session lock is taken.
constexpr int kBadMode = 3;

// Results of EdiGetPublicKey.
constexpr int kExportFailed = 1;
constexpr int kExportFindInit = 2;
constexpr int kExportNotFound = 3;
constexpr int kExportFindFinal = 4;
constexpr int kExportSizes = 5;

// The envelope IV, built afresh for each use so that the token may write
// to its parameter without changing the next envelope's.
struct EnvelopeIv {
    CK_BYTE bytes[QNT_TOKEN_IV_SIZE] = QNT_TOKEN_ENVELOPE_IV;
    // The mechanism points into bytes, so the EnvelopeIv must outlive the mechanism. Every caller
    // keeps both as locals for the whole operation. Seal and Open start from the same
    // QNT_TOKEN_ENVELOPE_IV, which is what lets CBC open what was sealed.
    CK_MECHANISM Mechanism(CK_MECHANISM_TYPE type) { return {type, bytes, sizeof bytes}; }
};

// Any result other than CKR_OK becomes the step's code, and the token's own return value is
// dropped.
Status Check(CK_RV rv, int code) { return rv == CKR_OK ? Status::Ok() : Status::Code(code); }

// GenerateIdeaKey makes a fresh IDEA session key.
Status GenerateIdeaKey(EdiSession &s, CK_OBJECT_HANDLE *key) {
    CK_MECHANISM mechanism = {CKM_IDEA_KEY_GEN, nullptr, 0};
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_IDEA;
    CK_ATTRIBUTE keyTemplate[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
    };
    // The 2 is the number of keyTemplate entries; the key's other attributes are left to the
    // token.
    return Check(s.fn.C_GenerateKey(s.session, &mechanism, keyTemplate, 2, key), kSealGenerateKey);
}

// EncryptFrame enciphers the frame of |input| under |key| into |output|;
// |*length| is the enciphered length.
Status EncryptFrame(EdiSession &s, CK_OBJECT_HANDLE key, const unsigned char *input,
                    std::uint32_t inputLength, unsigned char *output, CK_ULONG *length) {
    std::vector<std::uint8_t> frame = EdiBuildFrame(input, inputLength);
    // Wipes the plaintext frame on every return, including the failure paths.
    WipeOnExit<std::vector<std::uint8_t>> wipe(&frame);
    EnvelopeIv iv;
    CK_MECHANISM mechanism = iv.Mechanism(CKM_IDEA_CBC);
    QNT_RETURN_IF_ERROR(Check(s.fn.C_EncryptInit(s.session, &mechanism, key), kSealFrameInit));
    // Under the PKCS#11 convention, a null output buffer only asks for the length, and the second
    // C_Encrypt then does the actual encryption.
    QNT_RETURN_IF_ERROR(Check(
        s.fn.C_Encrypt(s.session, frame.data(), frame.size(), nullptr, length), kSealFrameLength));
    // CBC without padding keeps the frame's length; anything else would
    // not fit the caller's output.
    if (*length != frame.size()) return Status::Code(kSealFrameLength);
    // The output must have room for EdiFrameLength(inputLength) bytes, plus the 128-byte key block
    // that Seal writes after them.
    return Check(s.fn.C_Encrypt(s.session, frame.data(), frame.size(), output, length), kSealFrame);
}

// KeyValue reads CKA_VALUE of the IDEA key.
Status KeyValue(EdiSession &s, CK_OBJECT_HANDLE key, SecretBytes *value) {
    CK_ATTRIBUTE attribute = {CKA_VALUE, nullptr, 0};
    // A null pValue makes this call report only the value's size, which the next call then fills.
    QNT_RETURN_IF_ERROR(
        Check(s.fn.C_GetAttributeValue(s.session, key, &attribute, 1), kSealKeyLength));
    value->assign(attribute.ulValueLen, 0);
    attribute.pValue = value->data();
    return Check(s.fn.C_GetAttributeValue(s.session, key, &attribute, 1), kSealKeyValue);
}

// EncryptKey enciphers the IDEA key value for the public key into the
// QNT_TOKEN_ENCRYPTED_KEY_SIZE bytes at |out|.
Status EncryptKey(EdiSession &s, SecretBytes &value, unsigned char *out) {
    EnvelopeIv iv;
    CK_MECHANISM mechanism = iv.Mechanism(CKM_RSA_PKCS);
    QNT_RETURN_IF_ERROR(
        Check(s.fn.C_EncryptInit(s.session, &mechanism, s.publicKey), kSealKeyInit));
    CK_ULONG length = 0;
    QNT_RETURN_IF_ERROR(
        Check(s.fn.C_Encrypt(s.session, value.data(), value.size(), nullptr, &length),
              kSealKeyCipherLength));
    // The buffer is sized by the token's answer, so an unexpected block size is caught by the
    // check below instead of overrunning out.
    std::vector<std::uint8_t> work(length, 0);
    QNT_RETURN_IF_ERROR(
        Check(s.fn.C_Encrypt(s.session, value.data(), value.size(), work.data(), &length),
              kSealKeyCipher));
    // The envelope ends in exactly one 1024-bit RSA block.
    if (length != QNT_TOKEN_ENCRYPTED_KEY_SIZE) return Status::Code(kSealKeyCipher);
    std::memcpy(out, work.data(), length);
    return Status::Ok();
}

Status Seal(EdiSession &s, const unsigned char *input, std::uint32_t inputLength,
            unsigned char *output, std::uint32_t *outputLength) {
    if (!s.open) return Status::Code(kSealGenerateKey);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    QNT_RETURN_IF_ERROR(GenerateIdeaKey(s, &key));
    CK_ULONG frameLength = 0;
    // The frame is enciphered straight into output, and frameLength marks where the key block
    // goes.
    QNT_RETURN_IF_ERROR(EncryptFrame(s, key, input, inputLength, output, &frameLength));
    SecretBytes value;
    QNT_RETURN_IF_ERROR(KeyValue(s, key, &value));
    // Example: for 13 input bytes the frame is 24 bytes, the key block goes to output[24..151],
    // and outputLength is 152, which equals EdiEnvelopeLength(13).
    QNT_RETURN_IF_ERROR(EncryptKey(s, value, output + frameLength));
    *outputLength = static_cast<std::uint32_t>(frameLength + QNT_TOKEN_ENCRYPTED_KEY_SIZE);
    return Status::Ok();
}

// DecryptKey deciphers the envelope's last 128 bytes with the private key
// into |*value|.
Status DecryptKey(EdiSession &s, const unsigned char *encrypted, SecretBytes *value) {
    EnvelopeIv iv;
    CK_MECHANISM mechanism = iv.Mechanism(CKM_RSA_PKCS);
    // The PKCS#11 prototypes take non-const byte pointers.
    auto *in = const_cast<CK_BYTE_PTR>(encrypted);
    QNT_RETURN_IF_ERROR(
        Check(s.fn.C_DecryptInit(s.session, &mechanism, s.privateKey), kOpenKeyInit));
    CK_ULONG length = 0;
    QNT_RETURN_IF_ERROR(
        Check(s.fn.C_Decrypt(s.session, in, QNT_TOKEN_ENCRYPTED_KEY_SIZE, nullptr, &length),
              kOpenKeyLength));
    value->assign(length, 0);
    QNT_RETURN_IF_ERROR(
        Check(s.fn.C_Decrypt(s.session, in, QNT_TOKEN_ENCRYPTED_KEY_SIZE, value->data(), &length),
              kOpenKey));
    // Shrinks to the length the decrypt actually produced, which may be below the size first
    // reported.
    value->resize(length);
    return Status::Ok();
}

// CreateIdeaKey puts the first 16 bytes of |value| on the token as an
// IDEA session key.
Status CreateIdeaKey(EdiSession &s, SecretBytes &value, CK_OBJECT_HANDLE *key) {
    // Only the first QNT_TOKEN_IDEA_KEY_SIZE bytes become the key; a shorter value is refused and
    // extra bytes are ignored.
    if (value.size() < QNT_TOKEN_IDEA_KEY_SIZE) return Status::Code(kOpenKeyObject);
    CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
    CK_KEY_TYPE keyType = CKK_IDEA;
    CK_ATTRIBUTE keyTemplate[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_VALUE, value.data(), QNT_TOKEN_IDEA_KEY_SIZE},
    };
    const CK_RV rv = s.fn.C_CreateObject(s.session, keyTemplate, 3, key);
    // A CKR_OK that still leaves an invalid handle is treated as failure too.
    if (rv != CKR_OK || *key == CK_INVALID_HANDLE) return Status::Code(kOpenKeyObject);
    return Status::Ok();
}

// DecryptFrame deciphers the envelope without its key block into |*frame|.
Status DecryptFrame(EdiSession &s, CK_OBJECT_HANDLE key, const unsigned char *input,
                    std::uint32_t length, SecretBytes *frame) {
    EnvelopeIv iv;
    CK_MECHANISM mechanism = iv.Mechanism(CKM_IDEA_CBC);
    auto *in = const_cast<CK_BYTE_PTR>(input);
    QNT_RETURN_IF_ERROR(Check(s.fn.C_DecryptInit(s.session, &mechanism, key), kOpenFrameInit));
    CK_ULONG frameLength = 0;
    QNT_RETURN_IF_ERROR(
        Check(s.fn.C_Decrypt(s.session, in, length, nullptr, &frameLength), kOpenFrameLength));
    frame->assign(frameLength, 0);
    QNT_RETURN_IF_ERROR(
        Check(s.fn.C_Decrypt(s.session, in, length, frame->data(), &frameLength), kOpenFrame));
    frame->resize(frameLength);
    return Status::Ok();
}

Status Open(EdiSession &s, const unsigned char *input, std::uint32_t inputLength,
            unsigned char *output, std::uint32_t *outputLength) {
    if (!s.open || inputLength < QNT_TOKEN_ENCRYPTED_KEY_SIZE) return Status::Code(kOpenKeyInit);
    // The envelope is the cipher text followed by the 128-byte key block. Example: 152 bytes give
    // a cipherLength of 24.
    const std::uint32_t cipherLength = inputLength - QNT_TOKEN_ENCRYPTED_KEY_SIZE;
    SecretBytes value;
    QNT_RETURN_IF_ERROR(DecryptKey(s, input + cipherLength, &value));
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    QNT_RETURN_IF_ERROR(CreateIdeaKey(s, value, &key));
    SecretBytes frame;
    QNT_RETURN_IF_ERROR(DecryptFrame(s, key, input, cipherLength, &frame));
    std::size_t dataLength = 0;
    // A length field naming more than the frame holds is a damaged frame.
    if (!EdiFrameDataLength(frame.data(), frame.size(), &dataLength)) {
        return Status::Code(kOpenFrame);
    }
    // The data starts after the 8-byte field. EdiFrameDataLength has already bounded dataLength to
    // the frame size minus 8, so output needs at most cipherLength - 8 bytes.
    if (dataLength > 0) std::memcpy(output, frame.data() + kEdiFrameHeader, dataLength);
    *outputLength = static_cast<std::uint32_t>(dataLength);
    return Status::Ok();
}

// ReadPublicKey reads the modulus of the public key object |object| into
// |*key|, with the exponent 65537 (the token's own is not used).
Status ReadPublicKey(EdiSession &s, CK_OBJECT_HANDLE object, EdiRsaPublicKey *key) {
    CK_ATTRIBUTE attributes[] = {
        {CKA_MODULUS, nullptr, 0},
        {CKA_PUBLIC_EXPONENT, nullptr, 0},
    };
    // With null pValues this call only fills in both attribute lengths, and the vectors below are
    // sized from them.
    QNT_RETURN_IF_ERROR(
        Check(s.fn.C_GetAttributeValue(s.session, object, attributes, 2), kExportSizes));
    std::vector<std::uint8_t> modulus(attributes[0].ulValueLen, 0);
    std::vector<std::uint8_t> exponent(attributes[1].ulValueLen, 0);
    attributes[0].pValue = modulus.data();
    attributes[1].pValue = exponent.data();
    QNT_RETURN_IF_ERROR(
        Check(s.fn.C_GetAttributeValue(s.session, object, attributes, 2), kExportFailed));
    // The modulus is right-aligned into the record; more than 128 significant bytes fails the
    // export.
    if (!EdiSetValue(modulus.data(), attributes[0].ulValueLen, &key->modulus)) {
        return Status::Code(kExportFailed);
    }
    // The key size is set to QNT_TOKEN_RSA_BITS instead of being derived from the modulus, and the
    // exponent read from the token is discarded.
    key->bits = QNT_TOKEN_RSA_BITS;
    const std::uint8_t f4[] = {0x01, 0x00, 0x01};
    return EdiSetValue(f4, sizeof f4, &key->exponent) ? Status::Ok() : Status::Code(kExportFailed);
}

}  // namespace

Status EdiSign(const unsigned char *data, std::uint32_t length, unsigned char *signature,
               std::uint32_t *signatureLength) {
    return EdiLocked([&](EdiSession &s) -> Status {
        if (!s.open) return Status::Code(kSignInit);
        CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
        QNT_RETURN_IF_ERROR(Check(s.fn.C_SignInit(s.session, &mechanism, s.privateKey), kSignInit));
        auto *in = const_cast<CK_BYTE_PTR>(data);
        CK_ULONG needed = 0;
        // Only the second C_Sign is checked. It writes at most the caller's capacity, and a
        // failure, such as a signature that does not fit, gives kSign.
        s.fn.C_Sign(s.session, in, length, nullptr, &needed);  // the length only; not checked
        CK_ULONG capacity = *signatureLength;
        QNT_RETURN_IF_ERROR(Check(s.fn.C_Sign(s.session, in, length, signature, &capacity), kSign));
        *signatureLength = static_cast<std::uint32_t>(capacity);
        return Status::Ok();
    });
}

Status EdiVerify(const unsigned char *data, std::uint32_t length, const unsigned char *signature,
                 std::uint32_t signatureLength) {
    return EdiLocked([&](EdiSession &s) -> Status {
        if (!s.open) return Status::Code(kVerifyInit);
        // CKM_RSA_PKCS does no hashing, so data must already be the PKCS#1 block content (for
        // example a DigestInfo); EdiSign hashes with SHA-1 itself.
        CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
        QNT_RETURN_IF_ERROR(
            Check(s.fn.C_VerifyInit(s.session, &mechanism, s.publicKey), kVerifyInit));
        return Check(s.fn.C_Verify(s.session, const_cast<CK_BYTE_PTR>(data), length,
                                   const_cast<CK_BYTE_PTR>(signature), signatureLength),
                     kVerify);
    });
}

Status EdiEnvelope(std::uint16_t mode, const unsigned char *input, std::uint32_t length,
                   unsigned char *output, std::uint32_t *outputLength) {
    // Checked outside the lock, so a bad mode never touches the session.
    if (mode != 1 && mode != 2) return Status::Code(kBadMode);
    return EdiLocked([&](EdiSession &s) {
        return mode == 1 ? Seal(s, input, length, output, outputLength)
                         : Open(s, input, length, output, outputLength);
    });
}

Status EdiGetPublicKey(int keyChoice, unsigned char *der, std::uint32_t *derLength) {
    // Only choice 1 selects the second label, so choices 0 and 2 both export the key under the
    // first label.
    if (keyChoice < 0 || keyChoice > 2) return Status::Code(kExportFailed);
    const bool second = keyChoice == 1;
    return EdiLocked([&](EdiSession &s) -> Status {
        const char *label = second ? QNT_TOKEN_LABEL_PUBLIC_2 : QNT_TOKEN_LABEL_PUBLIC_1;
        const CK_ULONG labelLength = second ? QNT_TOKEN_LABEL_2_LENGTH : QNT_TOKEN_LABEL_1_LENGTH;
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        // EdiFindOne reports its own failures as steps 2, 3 and 4.
        QNT_RETURN_IF_ERROR(EdiFindOne(s, label, labelLength, &object, kExportFindInit,
                                       kExportNotFound, kExportFindFinal));
        EdiRsaPublicKey key;
        QNT_RETURN_IF_ERROR(ReadPublicKey(s, object, &key));
        const std::vector<std::uint8_t> encoded = EdiKeyToDer(key);
        // Bounding the size by kEdiPublicKeyDerMax means a der buffer of that many bytes always
        // holds the result.
        if (encoded.empty() || encoded.size() > kEdiPublicKeyDerMax) {
            return Status::Code(kExportFailed);
        }
        std::memcpy(der, encoded.data(), encoded.size());
        *derLength = static_cast<std::uint32_t>(encoded.size());
        return Status::Ok();
    });
}

}  // namespace qnt
