// envelope.h - reading CMS EnvelopedData (RFC 5652) for the envelope and
// session-key calls: the key-transport recipients, the content-encryption
// algorithm and the encrypted content, plus the two steps every opening
// takes (recover the content-encryption key, decrypt the content).
#ifndef QNT_ENGINE_ENVELOPE_H
#define QNT_ENGINE_ENVELOPE_H

#include <cstdint>
#include <string>
#include <vector>

#include "device_seam.h"
#include "secure.h"

namespace qnt::engine {

struct KeyTransRecipient {
    std::vector<uint8_t> key_alg;        // keyEncryptionAlgorithm, whole DER
    std::vector<uint8_t> encrypted_key;  // encryptedKey contents
};

struct EnvelopeParts {
    std::vector<KeyTransRecipient> key_trans;  // KeyTransRecipientInfo, in order
    size_t other_recipients = 0;               // key agreement and other kinds
    std::vector<uint8_t> content_alg;          // contentEncryptionAlgorithm, whole DER
    std::vector<uint8_t> encrypted_content;
};

// ParseEnvelope reads a ContentInfo of type EnvelopedData (DER or BER: it
// is re-encoded through OpenSSL first). False when it is anything else.
bool ParseEnvelope(const uint8_t *der, size_t len, EnvelopeParts *parts);

// ContentCipher returns the content cipher of |parts| (a CBC cipher that
// the engine supports: AES-128/192/256-CBC, DES-EDE3-CBC) and its OpenSSL
// short name, e.g. "AES-256-CBC"; null when unsupported.
const EVP_CIPHER *ContentCipher(const EnvelopeParts &parts, std::string *name);

// RecoverKeyWithPrivateKey decrypts the encryptedKey of the first
// key-transport recipient that |key| (RSA) opens to a key of the content
// cipher's length (RSAES-PKCS1-v1_5 or RSAES-OAEP).
EngineRc RecoverKeyWithPrivateKey(const EnvelopeParts &parts, EVP_PKEY *key, SecretBytes *cek);

// RecoverKeyWithDevice does the same with the device's key pair.
EngineRc RecoverKeyWithDevice(const EnvelopeParts &parts, DeviceKeys *device,
                              const std::string &container, const SecretBytes &password,
                              SecretBytes *cek);

// DecryptContent decrypts the encrypted content with |cek| (cipher and IV
// from the content-encryption algorithm); a wrong key fails on padding.
EngineRc DecryptContent(const EnvelopeParts &parts, const SecretBytes &cek, SecretBytes *plain);

}  // namespace qnt::engine

#endif  // QNT_ENGINE_ENVELOPE_H
