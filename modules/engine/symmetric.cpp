// symmetric.cpp - Crypt_Enc_Data_S / Crypt_Dec_Data_S: authenticated
// protection of data under 20 key bytes (a password digest).
//
// Output, byte for byte (docs/engine.md):
//   0  "QS"                      magic
//   2  0x01                      format version
//   3  0x01                      KDF: PBKDF2-HMAC-SHA256
//   4  iterations                uint32, big-endian
//   8  salt                      16 random bytes
//  24  nonce                     12 random bytes
//  36  AES-256-GCM cipher text   as long as the input
//  ..  GCM tag                   16 bytes
// The AES key is PBKDF2-HMAC-SHA256(the 20 key bytes, salt, iterations,
// 32 bytes); the 36 header bytes are the GCM additional data, so no header
// byte can be changed unnoticed.
#include <cstdlib>
#include <type_traits>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "qnt/engine.h"
#include "keys.h"

using namespace qnt::engine;

namespace {

constexpr uint8_t kMagic0 = 'Q', kMagic1 = 'S';
constexpr uint8_t kVersion = 1;
constexpr uint8_t kKdfPbkdf2Sha256 = 1;
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = 2 + 1 + 1 + 4 + kSaltSize + kNonceSize;  // 36
constexpr size_t kOverhead = kHeaderSize + kTagSize;                     // 52
static_assert(kOverhead <= QNT_ENGINE_CIPHER_OVERHEAD, "documented bound");

// About 10 ms per unprotect on the reference machine (bench/engine_kdf_bench.cpp).
constexpr uint32_t kDefaultIterations = 40000;
// The one range of iteration counts, for writing and for opening. The
// count of a blob being opened comes from the blob itself, so the ceiling
// is what bounds the cost a damaged or planted blob can impose: about
// 0.25 s at 1,000,000 on the reference machine, against 2.5 s or more at
// 10,000,000.
constexpr uint32_t kMinIterations = 1000;
constexpr uint32_t kMaxIterations = 1000000;

bool IterationsInRange(uint32_t iterations) {
    return iterations >= kMinIterations && iterations <= kMaxIterations;
}

// Iterations for new output: QNT_ENGINE_KDF_ITERATIONS when it is a plain
// decimal number (raised to 1,000, capped at 1,000,000), else the default.
uint32_t IterationsForNewOutput() {
    const char *text = std::getenv("QNT_ENGINE_KDF_ITERATIONS");
    if (text == nullptr || *text < '0' || *text > '9') return kDefaultIterations;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0') return kDefaultIterations;
    if (v < kMinIterations) return kMinIterations;
    if (v > kMaxIterations) return kMaxIterations;
    return static_cast<uint32_t>(v);
}

bool DeriveKey(const unsigned char *key, const uint8_t *salt, uint32_t iterations,
               SecretBytes *aes) {
    aes->assign(32, 0);
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(key), QNT_ENGINE_SYMMETRIC_KEY_SIZE,
                             salt, kSaltSize, static_cast<int>(iterations),
                             DigestForAlgorithm(QNT_ALG_SHA256), 32, aes->data()) == 1;
}

// Gcm runs AES-256-GCM over |in| into |out| (same length) with |aad|;
// encrypting writes the tag to |tag|, decrypting checks it.
bool Gcm(bool encrypt, const SecretBytes &aes, const uint8_t *nonce, const uint8_t *aad,
         const uint8_t *in, size_t len, uint8_t *out, uint8_t *tag) {
    const EVP_CIPHER *cipher = FetchedCipher("AES-256-GCM");
    UniqueCipherCtx cctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (cipher == nullptr || cctx == nullptr || len > INT32_MAX ||
        EVP_CipherInit_ex(cctx.get(), cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_CipherInit_ex(cctx.get(), nullptr, nullptr, aes.data(), nonce, encrypt) != 1 ||
        EVP_CipherUpdate(cctx.get(), nullptr, &n, aad, kHeaderSize) != 1)
        return false;
    if (len != 0 && EVP_CipherUpdate(cctx.get(), out, &n, in, static_cast<int>(len)) != 1)
        return false;
    if (!encrypt && EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1)
        return false;
    uint8_t last[16];
    if (EVP_CipherFinal_ex(cctx.get(), last, &n) != 1) return false;
    return !encrypt || EVP_CIPHER_CTX_ctrl(cctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
}

}  // namespace

// Protects |in| under the 20 bytes at |key|; |*outLen| is the capacity on
// entry (at least inLen + 52) and inLen + 52 on return.
extern "C" QNT_ENGINE_EXPORT int Crypt_Enc_Data_S(const unsigned char *in, uint32_t inLen,
                                                  unsigned char *out, uint32_t *outLen,
                                                  const unsigned char *key) {
    if ((in == nullptr && inLen != 0) || out == nullptr || outLen == nullptr || key == nullptr)
        return kErrParam;
    if (inLen > INT32_MAX - kOverhead) return kErrParam;
    const size_t total = inLen + kOverhead;
    if (*outLen < total) return kErrBuffer;
    const uint32_t iterations = IterationsForNewOutput();
    uint8_t header[kHeaderSize] = {kMagic0,
                                   kMagic1,
                                   kVersion,
                                   kKdfPbkdf2Sha256,
                                   static_cast<uint8_t>(iterations >> 24),
                                   static_cast<uint8_t>(iterations >> 16),
                                   static_cast<uint8_t>(iterations >> 8),
                                   static_cast<uint8_t>(iterations)};
    uint8_t *salt = header + 8;
    uint8_t *nonce = salt + kSaltSize;
    if (RAND_bytes(salt, kSaltSize + kNonceSize) != 1) return kErrCrypto;
    SecretBytes aes;
    ERR_set_mark();
    bool ok = DeriveKey(key, salt, iterations, &aes) &&
              Gcm(true, aes, nonce, header, in, inLen, out + kHeaderSize,
                  out + kHeaderSize + inLen);
    ERR_pop_to_mark();
    if (!ok) {
        SecureWipe(out, total);
        return kErrCrypto;
    }
    std::memcpy(out, header, kHeaderSize);
    *outLen = static_cast<uint32_t>(total);
    return kOk;
}
static_assert(std::is_same_v<decltype(&Crypt_Enc_Data_S), Crypt_Enc_Data_S_fn>);

// Opens what Crypt_Enc_Data_S made; |*outLen| is the capacity on entry
// (at least inLen - 52). A wrong key, any changed byte, a cut input or an
// iteration count outside 1,000 - 1,000,000 fails and writes nothing.
extern "C" QNT_ENGINE_EXPORT int Crypt_Dec_Data_S(const unsigned char *in, uint32_t inLen,
                                                  unsigned char *out, uint32_t *outLen,
                                                  const unsigned char *key) {
    if (in == nullptr || outLen == nullptr || key == nullptr) return kErrParam;
    if (inLen < kOverhead) return kErrFormat;
    if (in[0] != kMagic0 || in[1] != kMagic1 || in[2] != kVersion || in[3] != kKdfPbkdf2Sha256)
        return kErrFormat;
    const uint32_t iterations = (uint32_t{in[4]} << 24) | (uint32_t{in[5]} << 16) |
                                (uint32_t{in[6]} << 8) | uint32_t{in[7]};
    // Refused before any derivation work, like the other header fields.
    if (!IterationsInRange(iterations)) return kErrFormat;
    const size_t len = inLen - kOverhead;
    if (*outLen < len) return kErrBuffer;
    if (out == nullptr && len != 0) return kErrParam;
    SecretBytes aes, plain(len);
    uint8_t tag[kTagSize];
    std::memcpy(tag, in + kHeaderSize + len, kTagSize);
    ERR_set_mark();
    bool ok = DeriveKey(key, in + 8, iterations, &aes) &&
              Gcm(false, aes, in + 8 + kSaltSize, in, in + kHeaderSize, len, plain.data(), tag);
    ERR_pop_to_mark();
    if (!ok) return kErrBadKey;
    return PutOutput(plain.data(), plain.size(), out, outLen);
}
static_assert(std::is_same_v<decltype(&Crypt_Dec_Data_S), Crypt_Dec_Data_S_fn>);
