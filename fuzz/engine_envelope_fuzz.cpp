// engine_envelope_fuzz.cpp - arbitrary bytes as CMS envelopes and
// signatures given to the engine: opening an envelope with an RSA and an
// EC private key (Crypt_Dec_Data_By_Prikey) and with a device key
// (Crypt_Dec_Data through a stand-in device holding the RSA key), the
// session-key route (Crypt_GetSessionKeyFromEnv_By_Prikey, then
// Crypt_Dec_Data_S_Ex), a signature check (Crypt_Ver_Signature) with the
// input as the signature and as the public key, and Crypt_Enc_Data with
// the input as the recipient (certificate or public key).
//
// The engine is a run-time module; the sources these calls need are
// compiled straight into this program, with a stand-in for the device
// binding. The keys are fixed, so the seed envelopes in
// fuzz/corpus/engine_envelope/ (made for them with openssl cms) open and
// the fuzzer starts inside the content decryption.
//
// Checks: nothing is written past any output capacity; an opened envelope
// is no longer than its input; a session key has the named cipher's length
// and decrypts the content to what the private key gives; an envelope made
// for the input is no longer than promised.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "../modules/engine/context.cpp"
#include "../modules/engine/device_seam.cpp"
#include "../modules/engine/envelope.cpp"
#include "../modules/engine/keys.cpp"
#include "../modules/engine/session_key.cpp"
#include "../modules/engine/sign.cpp"
#include "fuzz_home.h"
#include "qnt/engine.h"

namespace qnt::engine {
// No card binding in this program.
std::unique_ptr<DeviceKeys> BindCspDevice(int, const char *, uint16_t, uint16_t, uint32_t) {
    return nullptr;
}
}  // namespace qnt::engine

namespace {

using qnt::fuzz::Check;
using Bytes = std::vector<unsigned char>;

// Throw-away keys made for this program only.
const char kRsaKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdQIBADANBgkqhkiG9w0BAQEFAASCAl8wggJbAgEAAoGBAKrmvMzsJxST8GgI\n"
    "6dlW32+kQko7HOuESh+ROQzZdOphZVXH34JOG5Z50LM3J2LeAy0A5mP/YiHor2Md\n"
    "Q0Uro5J+T8u6HnzahiOjpA8IaIUJ+muUwlbG4ZlWcBuj4/cggckCXE4i1wZsGlY1\n"
    "kn6tHYAS0XZwo4/uvV0xS8TE6q+dAgMBAAECgYAeBcTbFw1Sfx63mAFEzg8YdLm0\n"
    "gqf089t1qjRkfnschZmgtSkdog0UpTe1lBXWN3xFVqginwWlQVQ2TDi6GQ117/vM\n"
    "SJeAtx8m8Bc7UvOHnMEfNcnfOHE0+Gbe+nHPIJrGCu7KdmbuCcF/Dph6KHJHppru\n"
    "1eVU1M5KBzoD5n3EgQJBAOOeQgJzwlzfB/oPdeA+6+i28IkeVwOvsHicKE7NvGIe\n"
    "Ghh/+xx0cUyWGpybq/vMUHUoecLLzEjzt5KlGbMFIz0CQQDANgjlrWmEQn1zJMP6\n"
    "lR4dlBBQ4YC+t1Ca24CRFWTfCJ0Qk6YuquIh5/bXs5ZvfVgQsd8b/rSAhJYh10XR\n"
    "wQPhAkAEghPonIZS9I/h4gCBqn1dpJHrBVDP3+Ds4prhxK1gfBwkNBSzIZNE4wwv\n"
    "4d1sJUXKrDyNISAwqbMPEnoJ06Y5AkBaJ/48XP6lPtrA63nRS6h4jz6n8V4GFs4E\n"
    "FPlVFAfgZZXmdJr6QMUYykkKG/5wBQcNraDM7MeVkJsq/GKPZE2BAkBJDIV174/K\n"
    "QyYHb5Qut++QCQ44xvYyx5cCMJfSUElOK23w2IC8sglGH8NCBCOLuEqRCCIUvtHD\n"
    "nwiNBWmtWKfT\n"
    "-----END PRIVATE KEY-----\n";
const char kEcKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbUxe5/UhD4suKpyH\n"
    "KKDzYQMY2piaiOIQnyX4xYJrAh2hRANCAASihlfs4GfGKtE1kgDcQ0ZP8mbgVLgW\n"
    "Ibt1jSU9Ha5VZ6JjkgpeXa4McqNj6tIAPQyAUhiIjF+/BKAPDcDtftjN\n"
    "-----END PRIVATE KEY-----\n";

EVP_PKEY *ReadKey(const char *pem) {
    BIO *bio = BIO_new_mem_buf(pem, -1);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    Check(key != nullptr, "embedded key");
    return key;
}

Bytes Pkcs8(EVP_PKEY *key) {
    SecretBytes der;
    Check(EncodePrivateKeyInfo(key, &der), "PKCS#8");
    return Bytes(der.begin(), der.end());
}

Bytes Spki(EVP_PKEY *key) {
    unsigned char *der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    Check(n > 0, "SubjectPublicKeyInfo");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// FuzzDevice decrypts with the RSA key, as a card holding it would.
class FuzzDevice : public DeviceKeys {
  public:
    explicit FuzzDevice(EVP_PKEY *key) : key_(key) {}
    EngineRc Sign(const std::string &, const SecretBytes &, uint16_t, const uint8_t *, size_t,
                  std::vector<uint8_t> *) override {
        return kErrDevice;
    }
    EngineRc Decrypt(const std::string &, const SecretBytes &, const uint8_t *in, size_t len,
                     SecretBytes *out) override {
        UniquePkeyCtx pctx(EVP_PKEY_CTX_new(key_, nullptr));
        size_t n = 0;
        if (pctx == nullptr || EVP_PKEY_decrypt_init(pctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_decrypt(pctx.get(), nullptr, &n, in, len) <= 0)
            return kErrCrypto;
        out->assign(n, 0);
        if (EVP_PKEY_decrypt(pctx.get(), out->data(), &n, in, len) <= 0) return kErrCrypto;
        out->resize(n);
        return kOk;
    }
    EngineRc PublicKey(const std::string &, const SecretBytes &, std::vector<uint8_t> *) override {
        return kErrDevice;
    }
    EngineRc GenerateKeyPair(const std::string &, const SecretBytes &, uint32_t,
                             std::vector<uint8_t> *) override {
        return kErrDevice;
    }

  private:
    EVP_PKEY *key_;
};

struct Fixture {
    EVP_PKEY *rsa = ReadKey(kRsaKey);
    EVP_PKEY *ec = ReadKey(kEcKey);
    Bytes rsaDer = Pkcs8(rsa), ecDer = Pkcs8(ec), rsaSpki = Spki(rsa);
    CryptCtx soft = OpenContext(nullptr);
    CryptCtx device = OpenContext(std::make_unique<FuzzDevice>(rsa));
};

const Fixture &F() {
    static const Fixture *f = new Fixture;
    return *f;
}

// Output is |capacity| bytes with a canary behind them.
struct Output {
    explicit Output(size_t capacity) : bytes(capacity + 32, 0xCC), capacity(capacity) {}
    void CheckCanary() const {
        for (size_t i = capacity; i < bytes.size(); ++i) Check(bytes[i] == 0xCC, "write past capacity");
    }
    Bytes bytes;
    size_t capacity;
};

int OpenWithKey(const uint8_t *env, uint32_t len, const Bytes &key, Bytes *plain) {
    Output out(len);
    uint32_t outLen = len;
    int rc = Crypt_Dec_Data_By_Prikey(F().soft, env, len, out.bytes.data(), &outLen, key.data(),
                                      static_cast<uint32_t>(key.size()));
    out.CheckCanary();
    if (rc == 0) {
        Check(outLen <= len, "opened longer than the envelope");
        plain->assign(out.bytes.begin(), out.bytes.begin() + outLen);
    }
    return rc;
}

void OpenWithDevice(const uint8_t *env, uint32_t len) {
    Output out(len);
    uint32_t outLen = len;
    int rc = Crypt_Dec_Data(F().device, env, len, out.bytes.data(), &outLen, "keypair.db1", "pw");
    out.CheckCanary();
    if (rc == 0) Check(outLen <= len, "opened longer than the envelope");
}

void SessionKey(const uint8_t *env, uint32_t len, uint32_t keyCapacity, const Bytes *byKey) {
    Output key(keyCapacity);
    uint32_t keyLen = 0;
    char cipher[32];
    std::memset(cipher, 0xCC, sizeof cipher);
    int rc = Crypt_GetSessionKeyFromEnv_By_Prikey(F().soft, keyCapacity, env, len, key.bytes.data(),
                                                  &keyLen, cipher, 16, F().rsaDer.data(),
                                                  static_cast<uint32_t>(F().rsaDer.size()));
    key.CheckCanary();
    for (size_t i = 16; i < sizeof cipher; ++i) Check(cipher[i] == '\xCC', "cipher name overrun");
    if (rc != 0) return;
    Check(keyLen <= keyCapacity && (keyLen == 16 || keyLen == 24 || keyLen == 32), "key length");
    Check(std::memchr(cipher, 0, 16) != nullptr, "cipher name unterminated");
    Output plain(len);
    uint32_t plainLen = 0;
    rc = Crypt_Dec_Data_S_Ex(F().soft, len, key.bytes.data(), keyLen, env, len,
                             plain.bytes.data(), &plainLen);
    plain.CheckCanary();
    if (rc == 0 && byKey != nullptr) {
        Check(Bytes(plain.bytes.begin(), plain.bytes.begin() + plainLen) == *byKey,
              "session key gives other content");
    }
}

void Signatures(const uint8_t *data, uint32_t size) {
    static const unsigned char kData[] = "signed data";
    const uint16_t alg = static_cast<uint16_t>(size > 0 ? data[0] % 9 : 3);
    Crypt_Ver_Signature(F().soft, alg, F().rsaSpki.data(), static_cast<uint32_t>(F().rsaSpki.size()),
                        kData, sizeof kData, data, size);
    Crypt_Ver_Signature(F().soft, alg, data, size, kData, sizeof kData, data, size);
}

void EnvelopeFor(const uint8_t *pub, uint32_t size) {
    static const unsigned char kPlain[] = "content";
    Output env(sizeof kPlain + QNT_ENGINE_ENVELOPE_OVERHEAD);
    uint32_t envLen = static_cast<uint32_t>(env.capacity);
    int rc = Crypt_Enc_Data(F().soft, kPlain, sizeof kPlain, env.bytes.data(), &envLen, pub, size);
    env.CheckCanary();
    if (rc == 0) Check(envLen <= env.capacity, "envelope longer than promised");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    const uint32_t len = static_cast<uint32_t>(size);
    Bytes byRsa, byEc;
    const bool rsaOpened = OpenWithKey(data, len, F().rsaDer, &byRsa) == 0;
    OpenWithKey(data, len, F().ecDer, &byEc);
    OpenWithDevice(data, len);
    SessionKey(data, len, 1 + data[size - 1] % 40, rsaOpened ? &byRsa : nullptr);
    Signatures(data, len);
    EnvelopeFor(data, len);
    return 0;
}
