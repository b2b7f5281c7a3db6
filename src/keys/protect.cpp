// protect.cpp - private key protection under a password (contracts in
// protect.h).
//
// The key that protects a private key is the engine's digest number 5 of
// the password's first 8 characters; the engine's symmetric calls do the
// protection itself. A wrong password fails inside the engine (its cipher
// is authenticated) and, should a replacement engine not notice, the
// decrypted bytes must still parse as a private key (asn1/private_key.h).
// Every plain key and every derived key that passes through here lives in
// a self-wiping buffer (platform/secure.h).
//
// The digest, the cipher, the trial signature with the plain key's own
// bytes and its verification all go through the engine operations
// (frame/engine.h).
#include "keys/protect.h"

#include <array>
#include <cstring>

#include "asn1/private_key.h"
#include "frame/engine.h"
#include "platform/secure.h"
#include "platform/tick.h"
#include "qnt.h"
#include "qnt/engine.h"

namespace qnt {
namespace {

// Digest algorithm of the password digest and of the trial signature.
constexpr std::uint16_t kPasswordDigest = QNT_ALG_SHA1;
constexpr std::uint16_t kTrialDigest = QNT_ALG_SHA1;

// SoftwareOnExit returns the engine to software operation when the
// operation ends, on every path.
class SoftwareOnExit {
  public:
    SoftwareOnExit() = default;
    ~SoftwareOnExit() { ReturnToSoftware(); }
    SoftwareOnExit(const SoftwareOnExit &) = delete;
    SoftwareOnExit &operator=(const SoftwareOnExit &) = delete;
};

// DerivePasswordKey cuts |password| in place and digests it into |*key|,
// which is zero-filled past what the engine writes (the cipher reads
// QNT_ENGINE_SYMMETRIC_KEY_SIZE bytes of it) and wipes itself.
Status DerivePasswordKey(char *password, SecretBytes *key) {
    CutPassword(password);
    key->assign(QNT_ENGINE_DIGEST_MAX, 0);
    std::uint32_t length = 0;
    return EngineDigest(reinterpret_cast<const unsigned char *>(password),
                        static_cast<std::uint32_t>(std::strlen(password)), kPasswordDigest,
                        key->data(), static_cast<std::uint32_t>(key->size()), &length);
}

// DecryptWhole decrypts |protectedKey| under |key| into |*plain|. The
// plain key is never longer than its protected form, so a scratch buffer
// of that size takes any key, and its length can be compared with the
// caller's capacity before anything is copied.
Status DecryptWhole(const unsigned char *protectedKey, std::uint32_t length,
                    const SecretBytes &key, SecretBytes *plain) {
    plain->assign(length == 0 ? 1 : length, 0);
    std::uint32_t produced = 0;
    QNT_RETURN_IF_ERROR(EngineDecrypt(protectedKey, length, plain->data(),
                                      static_cast<std::uint32_t>(plain->size()), &produced,
                                      key.data()));
    plain->resize(produced);
    return Status::Ok();
}

// TrialData: two successive tick counts, in the machine's byte order.
std::array<unsigned char, 8> TrialData() {
    const std::uint32_t ticks[2] = {TickCount(), TickCount()};
    std::array<unsigned char, 8> data;
    std::memcpy(data.data(), ticks, data.size());
    return data;
}

}  // namespace

void CutPassword(char *password) {
    if (password == nullptr) return;
    if (strnlen(password, kPasswordSignificant + 1) > kPasswordSignificant)
        password[kPasswordSignificant] = '\0';
}

bool IsPlainPrivateKey(const unsigned char *key, std::uint32_t length) {
    return key != nullptr && ParsePrivateKey(key, length).ok();
}

Status Unprotect(const unsigned char *protectedKey, std::uint32_t length, char *password,
                 unsigned char *plain, std::uint32_t capacity, std::uint32_t *plainLength) {
    if ((protectedKey == nullptr && length != 0) || password == nullptr || plain == nullptr ||
        plainLength == nullptr)
        return kStatusParam;
    SecretBytes key;
    QNT_RETURN_IF_ERROR(DerivePasswordKey(password, &key));
    SecretBytes opened;
    const Status decrypted = DecryptWhole(protectedKey, length, key, &opened);
    if (decrypted == kStatusLibrary) return decrypted;
    if (!decrypted.ok() || opened.size() > capacity) {
        // Nothing half-decrypted stays readable.
        SecureWipe(plain, capacity);
        return decrypted.ok() ? kStatusFormat : Status::Code(QNT_E_BAD_KEY);
    }
    if (!opened.empty()) std::memcpy(plain, opened.data(), opened.size());
    *plainLength = static_cast<std::uint32_t>(opened.size());
    return Status::Ok();
}

Status Protect(const unsigned char *plain, std::uint32_t length, char *password,
               unsigned char *out, std::uint32_t capacity, std::uint32_t *outLength) {
    if ((plain == nullptr && length != 0) || password == nullptr || out == nullptr ||
        outLength == nullptr)
        return kStatusParam;
    SecretBytes key;
    QNT_RETURN_IF_ERROR(DerivePasswordKey(password, &key));
    return EngineEncrypt(plain, length, out, capacity, outLength, key.data());
}

Status OpenKey(const unsigned char *protectedKey, std::uint32_t length, char *password,
               KeyTest test, unsigned char *plain, std::uint32_t capacity,
               std::uint32_t *plainLength) {
    // Both tests are the one parse of the decrypted bytes.
    static_cast<void>(test);
    const Status opened = Unprotect(protectedKey, length, password, plain, capacity, plainLength);
    if (opened == kStatusLibrary || opened == kStatusParam || opened == kStatusFormat)
        return opened;
    // A refusing engine, a failed digest and bytes that are no private key
    // all mean the same to the caller: the password does not open this key.
    if (!opened.ok() || !IsPlainPrivateKey(plain, *plainLength)) {
        SecureWipe(plain, capacity);
        return Status::Code(QNT_E_BAD_KEY);
    }
    return Status::Ok();
}

Status PlainKeyMatchesCertificate(const unsigned char *plain, std::uint32_t plainLength,
                                  const unsigned char *cert, std::uint16_t certLength) {
    if (plain == nullptr || (cert == nullptr && certLength != 0)) return kStatusParam;
    const std::array<unsigned char, 8> data = TrialData();
    std::array<unsigned char, QNT_ENGINE_SIGNATURE_MAX> signature{};
    std::uint32_t signatureLength = 0;
    const Status made = EngineSignWithKey(data.data(), static_cast<std::uint32_t>(data.size()),
                                          kTrialDigest, plain, plainLength, signature.data(),
                                          static_cast<std::uint32_t>(signature.size()),
                                          &signatureLength);
    if (made == kStatusLibrary) return made;
    if (!made.ok()) return Status::Code(QNT_E_KEY_MISMATCH);
    const Status verified =
        EngineVerify(data.data(), static_cast<std::uint32_t>(data.size()), kTrialDigest,
                     signature.data(), signatureLength, cert, certLength);
    if (verified == kStatusLibrary) return verified;
    return verified.OrElse(QNT_E_KEY_MISMATCH);
}

Status CheckKeyPassword(const unsigned char *protectedKey, std::uint32_t length, char *password) {
    SoftwareOnExit software;
    SecretBytes plain(kPlainKeyCapacity);
    std::uint32_t plainLength = 0;
    return OpenKey(protectedKey, length, password, KeyTest::kStrong, plain.data(),
                   kPlainKeyCapacity, &plainLength);
}

Status KeyMatchesCertificate(const unsigned char *protectedKey, std::uint32_t length,
                             const unsigned char *cert, std::uint16_t certLength, char *password) {
    SoftwareOnExit software;
    if (cert == nullptr && certLength != 0) return kStatusParam;
    SecretBytes plain(kPlainKeyCapacity);
    std::uint32_t plainLength = 0;
    QNT_RETURN_IF_ERROR(OpenKey(protectedKey, length, password, KeyTest::kStrong, plain.data(),
                                kPlainKeyCapacity, &plainLength));
    return PlainKeyMatchesCertificate(plain.data(), plainLength, cert, certLength);
}

// A release that fails leaves the binding recorded (onCardDevice), so the
// next engine operation tries to end it again; the caller has nothing to
// add.
void ReturnToSoftware() { static_cast<void>(EngineRelease()); }

}  // namespace qnt
