// device_seam.h - where key devices (IC cards, tokens) plug into the
// engine. A context opened with a device number != 0 binds to the device
// through OpenDeviceKeys; the calls that use an on-card key ("keypair.db1"
// .. "keypair.db5" and a password) go through the DeviceKeys it returns.
// device_binding.h says how a device number finds its device.
#ifndef QNT_ENGINE_DEVICE_SEAM_H
#define QNT_ENGINE_DEVICE_SEAM_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asn1/key_kind.h"
#include "context.h"
#include "secure.h"

namespace qnt::engine {

// DeviceKeys is one open key device. Every method returns kOk or a
// non-zero engine result; |container| names the key pair ("keypair.db1"
// .. "keypair.db5").
// RsaKindBits is the size of RSA key kind |kind| ("RSA-2048": 2048, as
// the key-kind table of asn1/key_kind.h has it), 0 for any other name.
inline uint32_t RsaKindBits(const char *kind) {
    if (kind == nullptr) return 0;
    const KeyKindInfo *found = FindKeyKind(kind);
    return found != nullptr ? found->rsaBits : 0;
}

class DeviceKeys {
  public:
    virtual ~DeviceKeys() = default;
    // Sign: the signature of |data| under digest algorithm |alg| (1-7),
    // in the same form as a software key of the same type gives.
    virtual EngineRc Sign(const std::string &container, const SecretBytes &password, uint16_t alg,
                          const uint8_t *data, std::size_t len, std::vector<uint8_t> *sig) = 0;
    // Decrypt: the RSA PKCS#1 v1.5 decryption of |in| (an envelope's
    // encrypted content-encryption key).
    virtual EngineRc Decrypt(const std::string &container, const SecretBytes &password,
                             const uint8_t *in, std::size_t len, SecretBytes *out) = 0;
    // PublicKey: the container's public key: RSAPublicKey DER for RSA,
    // SubjectPublicKeyInfo DER for EC.
    virtual EngineRc PublicKey(const std::string &container, const SecretBytes &password,
                               std::vector<uint8_t> *pub) = 0;
    // GenerateKeyPair: a new RSA pair of |bits| in the container; its
    // public key in item 20 form.
    virtual EngineRc GenerateKeyPair(const std::string &container, const SecretBytes &password,
                                     uint32_t bits, std::vector<uint8_t> *pub) = 0;
    // GenerateKeyPairOfKind: a new pair of key kind |kind| ("RSA-2048",
    // "EC-P256", ...); its public key as RSAPublicKey DER (RSA) or
    // SubjectPublicKeyInfo DER (EC). kErrAlgorithm when the device cannot
    // make that kind. A device that knows sizes only makes RSA kinds
    // through GenerateKeyPair.
    // Defined here, so that the class keeps no out-of-line virtual and its
    // vtable goes with every user (the fuzz targets build parts of the
    // engine without this file's .cpp).
    virtual EngineRc GenerateKeyPairOfKind(const std::string &container,
                                           const SecretBytes &password, const char *kind,
                                           std::vector<uint8_t> *pub) {
        const uint32_t bits = RsaKindBits(kind);
        if (bits == 0) return kErrAlgorithm;
        return GenerateKeyPair(container, password, bits, pub);
    }
};

// OpenDeviceKeys binds device |device| (port, reader and key slot as the
// library's device selection sets them), checking |password| on the
// device. Null when no device can be had.
std::unique_ptr<DeviceKeys> OpenDeviceKeys(int device, const char *password, uint16_t port,
                                           uint16_t reader, uint32_t slot);

// DeviceOf returns the device bound to |ctx|, or null for a software
// context.
DeviceKeys *DeviceOf(Context *ctx);

// IsDeviceContainer is true for "keypair.db1" .. "keypair.db5".
bool IsDeviceContainer(const char *container);

}  // namespace qnt::engine

#endif  // QNT_ENGINE_DEVICE_SEAM_H
