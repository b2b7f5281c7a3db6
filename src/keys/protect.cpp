// protect.cpp - private key protection under a password (contracts in
// protect.h).
//
// The key that protects a private key is the engine's digest number 5 of
// the password's first 8 characters; the engine's symmetric calls do the
// protection itself. A wrong password fails inside the engine (its cipher
// is authenticated) and, should a replacement engine not notice, the
// lead-byte tests catch it. Every plain key and every derived key that
// passes through here is wiped before its buffer is let go.
#include "keys/protect.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "frame/engine.h"
#include "qnt/engine.h"
#include "frame/session.h"
#include "platform/tick.h"
#include "qnt.h"

namespace qnt {
namespace {

// Results of CheckKeyPassword and KeyMatchesCertificate.
constexpr int kEngineIncomplete = -7;
constexpr int kKeyInvalid = -3;
constexpr int kTrialSignFailed = -2;
constexpr int kNoMatch = -1;

// Digest algorithm of the password digest and of the trial signature.
constexpr std::uint16_t kPasswordDigest = QNT_ALG_SHA1;
constexpr std::uint16_t kTrialDigest = QNT_ALG_SHA1;

// KeyPasswordHash: the derived key, zero-filled past what the engine
// writes, wiped when it goes out of scope.
class PasswordKey {
  public:
    PasswordKey() { bytes_.fill(0); }
    ~PasswordKey() { SecureWipe(bytes_.data(), bytes_.size()); }
    PasswordKey(const PasswordKey &) = delete;
    PasswordKey &operator=(const PasswordKey &) = delete;

    // Derive cuts |password| in place and digests it. False when the
    // engine fails.
    bool Derive(Crypt_Gen_Hash_fn hash, char *password) {
        CutPassword(password);
        std::uint32_t length = static_cast<std::uint32_t>(bytes_.size());
        const auto *text = reinterpret_cast<const unsigned char *>(password);
        return hash(kPasswordDigest, text, static_cast<std::uint32_t>(std::strlen(password)),
                    bytes_.data(), &length) == 0 &&
               length <= bytes_.size();
    }
    const unsigned char *data() const { return bytes_.data(); }

  private:
    // Room for any digest; the cipher reads QNT_ENGINE_SYMMETRIC_KEY_SIZE.
    std::array<unsigned char, QNT_ENGINE_DIGEST_MAX> bytes_;
};

// PlainKeyBuffer is a kPlainKeyCapacity-byte buffer for a plain key,
// wiped on release. ok() is false when it could not be allocated.
class PlainKeyBuffer {
  public:
    PlainKeyBuffer() : bytes_(new (std::nothrow) unsigned char[kPlainKeyCapacity]) {}
    ~PlainKeyBuffer() {
        if (bytes_) SecureWipe(bytes_.get(), kPlainKeyCapacity);
    }
    PlainKeyBuffer(const PlainKeyBuffer &) = delete;
    PlainKeyBuffer &operator=(const PlainKeyBuffer &) = delete;

    bool ok() const { return bytes_ != nullptr; }
    unsigned char *data() { return bytes_.get(); }

  private:
    std::unique_ptr<unsigned char[]> bytes_;
};

// SoftwareOnExit returns the engine to software operation when the
// operation ends, on every path.
class SoftwareOnExit {
  public:
    SoftwareOnExit() = default;
    ~SoftwareOnExit() { ReturnToSoftware(); }
    SoftwareOnExit(const SoftwareOnExit &) = delete;
    SoftwareOnExit &operator=(const SoftwareOnExit &) = delete;
};

// OpenStrong unprotects into |plain| and applies the three-byte test:
// 0, kEngineIncomplete, kKeyInvalid, or QNT_E_PARAM for a null argument.
int OpenStrong(const unsigned char *protectedKey, std::uint32_t length, char *password,
               unsigned char *plain, std::uint32_t *plainLength) {
    int rc = Unprotect(protectedKey, length, password, plain, kPlainKeyCapacity, plainLength);
    if (rc == kEngineIncomplete || rc == QNT_E_PARAM) return rc;
    if (rc != 0 || !PassesStrongKeyTest(plain, *plainLength)) return kKeyInvalid;
    return 0;
}

// TrialData: two successive tick counts, in the machine's byte order.
std::array<unsigned char, 8> TrialData() {
    const std::uint32_t ticks[2] = {TickCount(), TickCount()};
    std::array<unsigned char, 8> data;
    std::memcpy(data.data(), ticks, data.size());
    return data;
}

// CertificatePublicKey reads item 20 of |cert| into |key|. False when the
// engine lacks the reader or the item cannot be read.
bool CertificatePublicKey(const unsigned char *cert, std::uint16_t certLength,
                          std::vector<unsigned char> *key) {
    auto read = EngineFunction<Crypt_Get_Char_Info_FromCert_fn>("Crypt_Get_Char_Info_FromCert");
    if (read == nullptr) return false;
    key->assign(QNT_ENGINE_ITEM_MAX, 0);
    std::uint16_t length = static_cast<std::uint16_t>(key->size());
    if (read(EngineContext(), cert, certLength, kCertItemPublicKey, key->data(), &length) != 0 ||
        length >= key->size())
        return false;
    key->resize(length);
    return true;
}

}  // namespace

void CutPassword(char *password) {
    if (password == nullptr) return;
    if (strnlen(password, kPasswordSignificant + 1) > kPasswordSignificant)
        password[kPasswordSignificant] = '\0';
}

bool PassesStrongKeyTest(const unsigned char *key, std::uint32_t length) {
    return key != nullptr && length >= 3 && key[0] == 0x30 && key[1] == 0x82 && key[2] == 0x02;
}

bool PassesLoaderKeyTest(const unsigned char *key, std::uint32_t length) {
    return key != nullptr && length >= 2 && key[0] == 0x30 && key[1] == 0x82;
}

int Unprotect(const unsigned char *protectedKey, std::uint32_t length, char *password,
              unsigned char *plain, std::uint32_t capacity, std::uint32_t *plainLength) {
    if ((protectedKey == nullptr && length != 0) || password == nullptr || plain == nullptr ||
        plainLength == nullptr)
        return QNT_E_PARAM;
    auto hash = EngineFunction<Crypt_Gen_Hash_fn>("Crypt_Gen_Hash");
    auto decrypt = EngineFunction<Crypt_Dec_Data_S_fn>("Crypt_Dec_Data_S");
    if (hash == nullptr || decrypt == nullptr) return kEngineIncomplete;
    PasswordKey key;
    if (!key.Derive(hash, password)) return QNT_E_ENGINE;
    std::uint32_t produced = capacity;
    if (decrypt(protectedKey, length, plain, &produced, key.data()) != 0 || produced > capacity) {
        // Nothing half-decrypted stays readable.
        SecureWipe(plain, capacity);
        return QNT_E_BAD_KEY;
    }
    *plainLength = produced;
    return 0;
}

int Protect(const unsigned char *plain, std::uint32_t length, char *password, unsigned char *out,
            std::uint32_t capacity, std::uint32_t *outLength) {
    if ((plain == nullptr && length != 0) || password == nullptr || out == nullptr ||
        outLength == nullptr)
        return QNT_E_PARAM;
    auto hash = EngineFunction<Crypt_Gen_Hash_fn>("Crypt_Gen_Hash");
    auto encrypt = EngineFunction<Crypt_Enc_Data_S_fn>("Crypt_Enc_Data_S");
    if (hash == nullptr || encrypt == nullptr) return kEngineIncomplete;
    PasswordKey key;
    if (!key.Derive(hash, password)) return QNT_E_ENGINE;
    std::uint32_t produced = capacity;
    if (encrypt(plain, length, out, &produced, key.data()) != 0 || produced > capacity)
        return QNT_E_ENGINE;
    *outLength = produced;
    return 0;
}

int CheckKeyPassword(const unsigned char *protectedKey, std::uint32_t length, char *password) {
    SoftwareOnExit software;
    PlainKeyBuffer plain;
    if (!plain.ok()) return QNT_E_NO_MEMORY;
    std::uint32_t plainLength = 0;
    return OpenStrong(protectedKey, length, password, plain.data(), &plainLength);
}

int KeyMatchesCertificate(const unsigned char *protectedKey, std::uint32_t length,
                          const unsigned char *cert, std::uint16_t certLength, char *password) {
    SoftwareOnExit software;
    if (cert == nullptr && certLength != 0) return QNT_E_PARAM;
    PlainKeyBuffer plain;
    if (!plain.ok()) return QNT_E_NO_MEMORY;
    const std::array<unsigned char, 8> data = TrialData();

    std::uint32_t plainLength = 0;
    int rc = OpenStrong(protectedKey, length, password, plain.data(), &plainLength);
    if (rc != 0) return rc;

    auto sign = EngineFunction<Crypt_Gen_Signature_By_Prikey_fn>("Crypt_Gen_Signature_By_Prikey");
    if (sign == nullptr) return kKeyInvalid;
    std::array<unsigned char, QNT_ENGINE_SIGNATURE_MAX> signature{};
    std::uint32_t signatureLength = static_cast<std::uint32_t>(signature.size());
    if (sign(EngineContext(), kTrialDigest, plain.data(), plainLength, data.data(),
             static_cast<std::uint32_t>(data.size()), signature.data(), &signatureLength) != 0 ||
        signatureLength > signature.size())
        return kTrialSignFailed;

    std::vector<unsigned char> publicKey;
    if (!CertificatePublicKey(cert, certLength, &publicKey)) return kNoMatch;
    auto verify = EngineFunction<Crypt_Ver_Signature_fn>("Crypt_Ver_Signature");
    if (verify == nullptr) return kNoMatch;
    if (verify(EngineContext(), kTrialDigest, publicKey.data(),
               static_cast<std::uint32_t>(publicKey.size()), data.data(),
               static_cast<std::uint32_t>(data.size()), signature.data(), signatureLength) != 0)
        return kNoMatch;
    return 0;
}

void ReturnToSoftware() { EngineRelease(); }

}  // namespace qnt
