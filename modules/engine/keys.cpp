// keys.cpp - digests by number, fetched ciphers, and key parsing with the
// per-context caches of the last private and public key.
#include "keys.h"

#include <array>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace qnt::engine {

namespace {

// The fetched objects live as long as the module (a function-local static
// array is built once, thread-safely).
struct Fetched {
    // Indexed by algorithm number: slot 0 stays null and slots 1 to 7 hold the digests. Numbers 5
    // and 6 are two separate fetches of the same name.
    std::array<EVP_MD *, 8> md{};
    struct Cipher {
        const char *name;
        EVP_CIPHER *cipher;
    };
    // A cipher whose fetch fails stays null here, and FetchedCipher returns that null for its
    // name.
    std::array<Cipher, 5> ciphers{{{"AES-128-CBC", nullptr},
                                   {"AES-192-CBC", nullptr},
                                   {"AES-256-CBC", nullptr},
                                   {"AES-256-GCM", nullptr},
                                   {"DES-EDE3-CBC", nullptr}}};
    Fetched() {
        static const char *const kMdNames[8] = {nullptr,  "MD5",   "SHA2-224", "SHA2-256",
                                                "SHA2-384", "SHA1", "SHA1",     "SHA2-512"};
        // Starting at 1 keeps md[0] null, since no algorithm number 0 is accepted.
        for (size_t i = 1; i < md.size(); ++i) md[i] = EVP_MD_fetch(nullptr, kMdNames[i], nullptr);
        for (auto &c : ciphers) c.cipher = EVP_CIPHER_fetch(nullptr, c.name, nullptr);
    }
};

const Fetched &TheFetched() {
    // The object is never deleted, so pointers handed out stay valid for the whole process.
    static const Fetched *fetched = new Fetched;  // kept until the process ends
    return *fetched;
}

// Curve of an EC point, chosen by the point's length.
const char *CurveForPointLength(std::size_t len, uint8_t first) {
    // The SEC 1 prefix byte gives the form. An uncompressed point is 1 + 2·n bytes and a
    // compressed one is 1 + n. For P-256 (n = 32) that is 65 or 33 bytes.
    const bool uncompressed = first == 0x04;
    const bool compressed = first == 0x02 || first == 0x03;
    if ((uncompressed && len == 65) || (compressed && len == 33)) return "prime256v1";
    if ((uncompressed && len == 97) || (compressed && len == 49)) return "secp384r1";
    if ((uncompressed && len == 133) || (compressed && len == 67)) return "secp521r1";
    return nullptr;
}

UniquePkey EcKeyFromPoint(const uint8_t *point, std::size_t len) {
    // Reading point[0] relies on the caller having rejected len 0.
    const char *curve = CurveForPointLength(len, point[0]);
    if (curve == nullptr) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(curve), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t *>(point), len),
        OSSL_PARAM_construct_end()};
    UniquePkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *key = nullptr;
    // On any failure, pctx is freed by its owner and no key escapes.
    if (pctx == nullptr || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
        EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0)
        return nullptr;
    return UniquePkey(key);
}

// DecodeWhole runs |d2i| over the bytes and keeps the result only when it
// consumed every byte.
template <typename D2i>
UniquePkey DecodeWhole(const uint8_t *der, std::size_t len, D2i d2i) {
    const unsigned char *p = der;
    UniquePkey key(d2i(&p, static_cast<long>(len)));
    // Trailing bytes are rejected. For example, a 100-byte key followed by 2 extra bytes leaves p
    // - der = 100, which is not 102, so the parsed key is freed and null is returned.
    if (key == nullptr || static_cast<std::size_t>(p - der) != len) return nullptr;
    return key;
}

// RsaPublicKeyFromDer reads a PKCS#1 RSAPublicKey through the provider
// decoders, so the key is provider-native: a legacy key (d2i_PublicKey)
// is converted again on every signature check, about a fifth of the cost
// of checking an RSA-1024 signature.
UniquePkey RsaPublicKeyFromDer(const uint8_t *der, std::size_t len) {
    EVP_PKEY *raw = nullptr;
    OSSL_DECODER_CTX *dctx = OSSL_DECODER_CTX_new_for_pkey(
        &raw, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    if (dctx == nullptr) return nullptr;
    const unsigned char *p = der;
    size_t left = len;
    // The decoder advances p and lowers left. A nonzero left afterwards means bytes were left over
    // after one key.
    int ok = OSSL_DECODER_from_data(dctx, &p, &left);
    OSSL_DECODER_CTX_free(dctx);
    // Wrapping before the checks frees any key produced on a path that is then rejected.
    UniquePkey key(raw);
    if (ok != 1 || left != 0) return nullptr;
    return key;
}

}  // namespace

const EVP_MD *DigestForAlgorithm(uint16_t alg) {
    if (alg < 1 || alg > 7) return nullptr;
    return TheFetched().md[alg];
}

const EVP_CIPHER *FetchedCipher(const char *name) {
    if (name == nullptr) return nullptr;
    for (const auto &c : TheFetched().ciphers)
        if (OPENSSL_strcasecmp(c.name, name) == 0) return c.cipher;
    return nullptr;
}

UniquePkey ParsePrivateKey(const uint8_t *der, std::size_t len) {
    // Inputs over 0x100000 bytes are refused, which also keeps len within the long passed to d2i.
    if (der == nullptr || len == 0 || len > 0x100000) return nullptr;
    // The mark and pop drop any errors that a failed decode queued, so later error-queue readers
    // do not see them.
    ERR_set_mark();
    UniquePkey key = DecodeWhole(der, len, [](const unsigned char **p, long n) {
        return d2i_AutoPrivateKey(nullptr, p, n);
    });
    ERR_pop_to_mark();
    return key;
}

UniquePkey PublicKeyFromBytes(const uint8_t *bytes, std::size_t len) {
    if (bytes == nullptr || len == 0 || len > 0x100000) return nullptr;
    // A first byte of 0x30 (DER SEQUENCE) marks both SubjectPublicKeyInfo and RSAPublicKey. Any
    // other first byte is taken as a bare EC point.
    if (bytes[0] != 0x30) return EcKeyFromPoint(bytes, len);
    ERR_set_mark();
    UniquePkey key = DecodeWhole(bytes, len, [](const unsigned char **p, long n) {
        return d2i_PUBKEY(nullptr, p, n);
    });
    // The PKCS#1 decoder is tried only after the SubjectPublicKeyInfo parse fails or leaves bytes
    // unconsumed.
    if (key == nullptr) key = RsaPublicKeyFromDer(bytes, len);
    ERR_pop_to_mark();
    return key;
}

bool PublicKeyBits(EVP_PKEY *key, std::vector<uint8_t> *out) {
    X509_PUBKEY *spki = nullptr;
    if (key == nullptr || X509_PUBKEY_set(&spki, key) != 1) return false;
    UniqueX509Pubkey owner(spki);
    const unsigned char *bits = nullptr;
    int n = 0;
    // bits points inside spki, so it is copied into out before owner frees spki.
    if (X509_PUBKEY_get0_param(nullptr, &bits, &n, nullptr, spki) != 1 || n <= 0) return false;
    out->assign(bits, bits + n);
    return true;
}

bool EncodePrivateKeyInfo(EVP_PKEY *key, SecretBytes *out) {
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(key);
    if (p8 == nullptr) return false;
    unsigned char *der = nullptr;
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (n <= 0) return false;
    out->assign(der, der + n);
    // The buffer holds private key material, so it is wiped before release.
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    return true;
}

EVP_PKEY *CachedPrivateKey(Context *ctx, const uint8_t *der, std::size_t len) {
    if (ctx == nullptr || der == nullptr || len == 0) return nullptr;
    ContextKeys &keys = KeysOf(ctx);
    // A cache hit needs a live key, equal length and identical bytes. The constant-time compare is
    // used for the secret DER.
    if (keys.private_key != nullptr && keys.private_der.size() == len &&
        CRYPTO_memcmp(keys.private_der.data(), der, len) == 0)
        return keys.private_key.get();
    UniquePkey key = ParsePrivateKey(der, len);
    // A parse failure leaves the previous cached key and bytes in place.
    if (key == nullptr) return nullptr;
    keys.private_der.assign(der, der + len);
    // Replacing the key frees the old one, so any pointer returned by an earlier call becomes
    // invalid.
    keys.private_key = std::move(key);
    return keys.private_key.get();
}

EVP_PKEY *CachedPublicKey(Context *ctx, const uint8_t *bytes, std::size_t len) {
    if (ctx == nullptr || bytes == nullptr || len == 0) return nullptr;
    ContextKeys &keys = KeysOf(ctx);
    // Public bytes are compared with plain memcmp, unlike the private DER.
    if (keys.public_key != nullptr && keys.public_bytes.size() == len &&
        std::memcmp(keys.public_bytes.data(), bytes, len) == 0)
        return keys.public_key.get();
    UniquePkey key = PublicKeyFromBytes(bytes, len);
    if (key == nullptr) return nullptr;
    keys.public_bytes.assign(bytes, bytes + len);
    keys.public_key = std::move(key);
    return keys.public_key.get();
}

}  // namespace qnt::engine
