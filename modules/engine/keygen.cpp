// keygen.cpp - key pairs and certificate requests: Crypt_GenRSAKeyPair,
// Crypt_GenKeyPair, Crypt_GetRSAPublicKey, Crypt_Encode_Pkcs10.
//
// Containers: "keypair.out" is the context's software key pair (the last
// one generated in it); "keypair.db1" .. "keypair.db5" are key pairs of
// the device bound to the context (a device request is signed by the
// device); for a request, any other name is the path of a file holding a
// private key in DER or PEM.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "asn1/key_kind.h"
#include "device_seam.h"
#include "qnt/engine.h"
#include "keys.h"

using namespace qnt::engine;
using qnt::KeyKindInfo;

namespace {

constexpr char kSoftwareContainer[] = "keypair.out";
constexpr uint32_t kMinBits = 1024, kMaxBits = 8192;
constexpr long kMaxKeyFile = 1 << 20;

constexpr uint32_t kOptionBase64 = 0x01;
constexpr uint32_t kOptionSha1 = 0x10;
constexpr uint32_t kOptionSha256 = 0x20;

bool IsSoftware(const char *container) { return std::strcmp(container, kSoftwareContainer) == 0; }

UniquePkey GenerateRsa(uint32_t bits) {
    UniquePkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *key = nullptr;
    if (pctx == nullptr || EVP_PKEY_keygen_init(pctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(pctx.get(), static_cast<int>(bits)) <= 0 ||
        EVP_PKEY_generate(pctx.get(), &key) <= 0)
        return nullptr;
    return UniquePkey(key);
}

UniquePkey GenerateEc(const char *curve) {
    UniquePkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY *key = nullptr;
    if (pctx == nullptr || EVP_PKEY_keygen_init(pctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_group_name(pctx.get(), curve) <= 0 ||
        EVP_PKEY_generate(pctx.get(), &key) <= 0)
        return nullptr;
    return UniquePkey(key);
}

UniquePkey GenerateKind(const KeyKindInfo &kind) {
    return kind.IsEc() ? GenerateEc(kind.group) : GenerateRsa(kind.rsaBits);
}

bool IsEc(EVP_PKEY *key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

// PublicKeyOut is the public key as the key pair calls give it:
// RSAPublicKey DER (item 20) for RSA, SubjectPublicKeyInfo DER for EC (the
// bare point would not name its curve).
bool PublicKeyOut(EVP_PKEY *key, std::vector<uint8_t> *out) {
    if (!IsEc(key)) return PublicKeyBits(key, out);
    unsigned char *der = nullptr;
    int n = i2d_PUBKEY(key, &der);
    if (n <= 0) return false;
    out->assign(der, der + n);
    OPENSSL_free(der);
    return true;
}

// GenerateSoftwarePair makes a pair of |kind| as the context's software
// pair and writes its public key and PKCS#8 private key; nothing is
// written and the old pair is kept unless both fit.
EngineRc GenerateSoftwarePair(Context *c, const KeyKindInfo &kind, unsigned char *pub,
                              uint32_t *pubLen, unsigned char *priv, uint32_t *privLen) {
    ERR_set_mark();
    UniquePkey key = GenerateKind(kind);
    std::vector<uint8_t> pub_der;
    SecretBytes priv_der;
    bool ok = key != nullptr && PublicKeyOut(key.get(), &pub_der) &&
              EncodePrivateKeyInfo(key.get(), &priv_der);
    ERR_pop_to_mark();
    if (!ok) return kErrCrypto;
    if (pub_der.size() > *pubLen || priv_der.size() > *privLen) return kErrBuffer;
    PutOutput(pub_der.data(), pub_der.size(), pub, pubLen);
    PutOutput(priv_der.data(), priv_der.size(), priv, privLen);
    KeysOf(c).software_pair = std::move(key);
    return kOk;
}

// GenerateDevicePair has the bound device make a pair of |kind| in
// |container|: the public key out, no private key (*privLen = 0).
EngineRc GenerateDevicePair(Context *c, const char *container, const char *password,
                            const KeyKindInfo &kind, unsigned char *pub, uint32_t *pubLen,
                            uint32_t *privLen) {
    DeviceKeys *device = DeviceOf(c);
    if (device == nullptr) return kErrDevice;
    SecretBytes pass(password, password + std::strlen(password));
    std::vector<uint8_t> bytes;
    EngineRc rc = device->GenerateKeyPairOfKind(container, pass, kind.name, &bytes);
    if (rc == kOk) rc = PutOutput(bytes.data(), bytes.size(), pub, pubLen);
    if (rc == kOk) *privLen = 0;
    return rc;
}

// PasswordCallback hands the caller's password to OpenSSL's PEM reader and
// never prompts.
int PasswordCallback(char *buf, int size, int /*rwflag*/, void *u) {
    const char *pass = static_cast<const char *>(u);
    size_t n = std::strlen(pass);
    if (n == 0 || n > static_cast<size_t>(size)) return -1;
    std::memcpy(buf, pass, n);
    return static_cast<int>(n);
}

// KeyFromFile reads the whole file at |path| (at most 1 MiB) as a private
// key in DER or PEM (a PEM key may be encrypted under |password|).
UniquePkey KeyFromFile(const char *path, const char *password) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "rb"), std::fclose);
    if (f == nullptr) return nullptr;
    SecretBytes bytes;
    unsigned char chunk[4096];
    size_t n;
    bool tooLarge = false;
    while (!tooLarge && (n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) {
        tooLarge = bytes.size() + n > static_cast<size_t>(kMaxKeyFile);
        if (!tooLarge) bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // The chunk may hold key bytes: wipe it on every way out of the loop.
    SecureWipe(chunk, sizeof chunk);
    if (tooLarge) return nullptr;
    if (bytes.size() >= 5 && std::memcmp(bytes.data(), "-----", 5) == 0) {
        UniqueBio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        ERR_set_mark();
        UniquePkey key(bio == nullptr ? nullptr
                                      : PEM_read_bio_PrivateKey(bio.get(), nullptr,
                                                                PasswordCallback,
                                                                const_cast<char *>(password)));
        ERR_pop_to_mark();
        return key;
    }
    return ParsePrivateKey(bytes.data(), bytes.size());
}

// SubjectField: one of the sixteen request texts and where it goes.
struct SubjectField {
    int nid;
    enum Kind { kName, kAttribute, kAltEmail } kind;
};
constexpr SubjectField kFields[16] = {
    {NID_countryName, SubjectField::kName},
    {NID_stateOrProvinceName, SubjectField::kName},
    {NID_localityName, SubjectField::kName},
    {NID_organizationName, SubjectField::kName},
    {NID_commonName, SubjectField::kName},
    {NID_organizationalUnitName, SubjectField::kName},
    {NID_pkcs9_emailAddress, SubjectField::kName},
    {NID_title, SubjectField::kName},
    {NID_serialNumber, SubjectField::kName},
    {NID_givenName, SubjectField::kName},
    {NID_surname, SubjectField::kName},
    {NID_domainComponent, SubjectField::kName},
    {NID_userId, SubjectField::kName},
    {NID_pkcs9_challengePassword, SubjectField::kAttribute},
    {NID_pkcs9_unstructuredName, SubjectField::kAttribute},
    {NID_subject_alt_name, SubjectField::kAltEmail},
};

bool AddAltEmail(X509_REQ *req, const char *email) {
    GENERAL_NAMES *names = GENERAL_NAMES_new();
    GENERAL_NAME *name = GENERAL_NAME_new();
    ASN1_IA5STRING *ia5 = ASN1_IA5STRING_new();
    bool ok = names != nullptr && name != nullptr && ia5 != nullptr &&
              ASN1_STRING_set(ia5, email, static_cast<int>(std::strlen(email))) == 1;
    if (ok) {
        GENERAL_NAME_set0_value(name, GEN_EMAIL, ia5);
        ia5 = nullptr;
        ok = sk_GENERAL_NAME_push(names, name) > 0;
        if (ok) name = nullptr;
    }
    STACK_OF(X509_EXTENSION) *exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION *ext = ok ? X509V3_EXT_i2d(NID_subject_alt_name, 0, names) : nullptr;
    ok = ok && exts != nullptr && ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0;
    if (ok) ext = nullptr;
    ok = ok && X509_REQ_add_extensions(req, exts) == 1;
    X509_EXTENSION_free(ext);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    GENERAL_NAMES_free(names);
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(ia5);
    return ok;
}

bool AddSubject(X509_REQ *req, const char *const texts[16]) {
    X509_NAME *subject = X509_REQ_get_subject_name(req);
    for (int i = 0; i < 16; ++i) {
        const char *t = texts[i];
        if (t == nullptr || *t == '\0') continue;
        const auto *u = reinterpret_cast<const unsigned char *>(t);
        bool ok = false;
        switch (kFields[i].kind) {
            case SubjectField::kName:
                ok = X509_NAME_add_entry_by_NID(subject, kFields[i].nid, MBSTRING_UTF8, u, -1, -1,
                                                0) == 1;
                break;
            case SubjectField::kAttribute:
                ok = X509_REQ_add1_attr_by_NID(req, kFields[i].nid, MBSTRING_UTF8, u, -1) == 1;
                break;
            case SubjectField::kAltEmail:
                ok = AddAltEmail(req, t);
                break;
        }
        if (!ok) return false;
    }
    return true;
}

// NewRequest makes the unsigned request (version 0) for the subject texts
// and the public key of |key|.
EngineRc NewRequest(EVP_PKEY *key, const char *const texts[16], UniqueX509Req *out) {
    UniqueX509Req req(X509_REQ_new());
    if (req == nullptr || X509_REQ_set_version(req.get(), 0) != 1) return kErrCrypto;
    if (!AddSubject(req.get(), texts)) return kErrParam;
    if (X509_REQ_set_pubkey(req.get(), key) != 1) return kErrCrypto;
    *out = std::move(req);
    return kOk;
}

EngineRc EncodeRequest(X509_REQ *req, std::vector<uint8_t> *der) {
    unsigned char *p = nullptr;
    int n = i2d_X509_REQ(req, &p);
    if (n <= 0) return kErrCrypto;
    der->assign(p, p + n);
    OPENSSL_free(p);
    return kOk;
}

// BuildRequest makes the request and signs it with the software key
// |key|; |der| receives its DER.
EngineRc BuildRequest(EVP_PKEY *key, const EVP_MD *md, const char *const texts[16],
                      std::vector<uint8_t> *der) {
    UniqueX509Req req;
    EngineRc rc = NewRequest(key, texts, &req);
    if (rc != kOk) return rc;
    if (X509_REQ_sign(req.get(), key, md) <= 0) return kErrCrypto;
    return EncodeRequest(req.get(), der);
}

// SetSignatureAlgorithm names the signature of digest |alg| (SHA-1 or
// SHA-256) as the request's signature algorithm: PKCS#1 v1.5 with the NULL
// parameter RFC 4055 asks for, or ECDSA with no parameters (RFC 5758).
bool SetSignatureAlgorithm(X509_REQ *req, uint16_t alg, bool ec) {
    const bool sha1 = alg == QNT_ALG_SHA1;
    int nid = sha1 ? NID_sha1WithRSAEncryption : NID_sha256WithRSAEncryption;
    if (ec) nid = sha1 ? NID_ecdsa_with_SHA1 : NID_ecdsa_with_SHA256;
    UniqueX509Algor algor(X509_ALGOR_new());
    return algor != nullptr &&
           X509_ALGOR_set0(algor.get(), OBJ_nid2obj(nid), ec ? V_ASN1_UNDEF : V_ASN1_NULL,
                           nullptr) == 1 &&
           X509_REQ_set1_signature_algo(req, algor.get()) == 1;
}

// SetSignature stores |sig| as the request's signature BIT STRING, all of
// its bits used (without the flag OpenSSL would drop trailing zero bytes).
bool SetSignature(X509_REQ *req, const std::vector<uint8_t> &sig) {
    ASN1_BIT_STRING *bits = ASN1_BIT_STRING_new();
    if (bits == nullptr ||
        ASN1_BIT_STRING_set(bits, const_cast<uint8_t *>(sig.data()), static_cast<int>(sig.size())) != 1) {
        ASN1_BIT_STRING_free(bits);
        return false;
    }
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    X509_REQ_set0_signature(req, bits);
    return true;
}

// BuildDeviceRequest makes the request for the device key pair whose
// public key is |key| and has the device sign its request info (the
// CertificationRequestInfo DER) under digest |alg|.
EngineRc BuildDeviceRequest(DeviceKeys *device, const char *container, const SecretBytes &password,
                            EVP_PKEY *key, uint16_t alg, const char *const texts[16],
                            std::vector<uint8_t> *der) {
    UniqueX509Req req;
    EngineRc rc = NewRequest(key, texts, &req);
    if (rc != kOk) return rc;
    if (!SetSignatureAlgorithm(req.get(), alg, IsEc(key))) return kErrCrypto;
    unsigned char *tbs = nullptr;
    int n = i2d_re_X509_REQ_tbs(req.get(), &tbs);
    if (n <= 0) return kErrCrypto;
    std::vector<uint8_t> sig;
    rc = device->Sign(container, password, alg, tbs, static_cast<size_t>(n), &sig);
    OPENSSL_free(tbs);
    if (rc != kOk) return rc;
    if (!SetSignature(req.get(), sig)) return kErrCrypto;
    return EncodeRequest(req.get(), der);
}

// DeviceRequest is the request for device container |container|: the
// given public key |given| must be the container's, an RSA or EC key.
EngineRc DeviceRequest(Context *c, const char *container, const char *password, uint16_t alg,
                       const unsigned char *pub, uint32_t pubLen, const char *const texts[16],
                       std::vector<uint8_t> *der) {
    DeviceKeys *device = DeviceOf(c);
    if (device == nullptr) return kErrDevice;
    const SecretBytes pass(password, password + std::strlen(password));
    std::vector<uint8_t> bytes;
    EngineRc rc = device->PublicKey(container, pass, &bytes);
    if (rc != kOk) return rc;
    UniquePkey key = PublicKeyFromBytes(bytes.data(), bytes.size());
    if (key == nullptr || (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA && !IsEc(key.get())))
        return kErrBadKey;
    UniquePkey given = PublicKeyFromBytes(pub, pubLen);
    if (given == nullptr) return kErrFormat;
    if (EVP_PKEY_eq(given.get(), key.get()) != 1) return kErrKeyMismatch;
    ERR_set_mark();
    rc = BuildDeviceRequest(device, container, pass, key.get(), alg, texts, der);
    ERR_pop_to_mark();
    return rc;
}

// PutRequest writes DER, or one line of base64 with a terminating zero.
EngineRc PutRequest(const std::vector<uint8_t> &der, bool base64, unsigned char *out,
                    uint32_t *outLen) {
    if (!base64) return PutOutput(der.data(), der.size(), out, outLen);
    std::vector<unsigned char> text(4 * ((der.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(text.data(), der.data(), static_cast<int>(der.size()));
    if (n < 0 || static_cast<uint32_t>(n) + 1 > *outLen) return kErrBuffer;
    std::memcpy(out, text.data(), static_cast<size_t>(n) + 1);
    *outLen = static_cast<uint32_t>(n);
    return kOk;
}

// ContainerKey finds the private key of |container| for a request.
UniquePkey ContainerKey(Context *c, const char *container, const char *password) {
    if (IsSoftware(container)) {
        EVP_PKEY *pair = KeysOf(c).software_pair.get();
        if (pair == nullptr || EVP_PKEY_up_ref(pair) != 1) return nullptr;
        return UniquePkey(pair);
    }
    return KeyFromFile(container, password);
}

}  // namespace

// Generates an RSA key pair of |bits| (1024-8192) as the context's software
// pair ("keypair.out"): public key as RSAPublicKey DER, private key as
// PKCS#8 PrivateKeyInfo DER. Device containers generate on the device and
// give no private key (*privLen = 0).
extern "C" QNT_ENGINE_EXPORT int Crypt_GenRSAKeyPair(CryptCtx ctx, const char *container,
                                                     const char *password, uint32_t bits,
                                                     unsigned char *pub, uint32_t *pubLen,
                                                     unsigned char *priv, uint32_t *privLen) {
    Context *c = LookupContext(ctx);
    if (c == nullptr) return kErrContext;
    if (container == nullptr || password == nullptr || pub == nullptr || pubLen == nullptr ||
        priv == nullptr || privLen == nullptr)
        return kErrParam;
    if (bits < kMinBits || bits > kMaxBits) return kErrParam;
    if (IsDeviceContainer(container)) {
        DeviceKeys *device = DeviceOf(c);
        if (device == nullptr) return kErrDevice;
        SecretBytes pass(password, password + std::strlen(password));
        std::vector<uint8_t> bytes;
        EngineRc rc = device->GenerateKeyPair(container, pass, bits, &bytes);
        if (rc == kOk) rc = PutOutput(bytes.data(), bytes.size(), pub, pubLen);
        if (rc == kOk) *privLen = 0;
        return rc;
    }
    if (!IsSoftware(container)) return kErrParam;
    return GenerateSoftwarePair(c, qnt::RsaKindOfBits(bits), pub, pubLen, priv, privLen);
}
static_assert(std::is_same_v<decltype(&Crypt_GenRSAKeyPair), Crypt_GenRSAKeyPair_fn>);

// Generates a key pair of key kind |algorithm| ("RSA-1024" .. "RSA-4096",
// "EC-P256", "EC-P384"); otherwise as Crypt_GenRSAKeyPair. The public key
// is RSAPublicKey DER for RSA and SubjectPublicKeyInfo DER for EC.
extern "C" QNT_ENGINE_EXPORT int Crypt_GenKeyPair(CryptCtx ctx, const char *container,
                                                  const char *password, const char *algorithm,
                                                  unsigned char *pub, uint32_t *pubLen,
                                                  unsigned char *priv, uint32_t *privLen) {
    Context *c = LookupContext(ctx);
    if (c == nullptr) return kErrContext;
    if (container == nullptr || password == nullptr || algorithm == nullptr || pub == nullptr ||
        pubLen == nullptr || priv == nullptr || privLen == nullptr)
        return kErrParam;
    const KeyKindInfo *kind = qnt::FindKeyKind(algorithm);
    if (kind == nullptr) return kErrAlgorithm;
    if (IsDeviceContainer(container))
        return GenerateDevicePair(c, container, password, *kind, pub, pubLen, privLen);
    if (!IsSoftware(container)) return kErrParam;
    return GenerateSoftwarePair(c, *kind, pub, pubLen, priv, privLen);
}
static_assert(std::is_same_v<decltype(&Crypt_GenKeyPair), Crypt_GenKeyPair_fn>);

// The public key of |container|: RSAPublicKey DER for RSA,
// SubjectPublicKeyInfo DER for EC.
extern "C" QNT_ENGINE_EXPORT int Crypt_GetRSAPublicKey(CryptCtx ctx, const char *container,
                                                       const char *password, unsigned char *pub,
                                                       uint32_t *pubLen) {
    Context *c = LookupContext(ctx);
    if (c == nullptr) return kErrContext;
    if (container == nullptr || password == nullptr || pub == nullptr || pubLen == nullptr)
        return kErrParam;
    std::vector<uint8_t> bytes;
    if (IsDeviceContainer(container)) {
        DeviceKeys *device = DeviceOf(c);
        if (device == nullptr) return kErrDevice;
        SecretBytes pass(password, password + std::strlen(password));
        EngineRc rc = device->PublicKey(container, pass, &bytes);
        if (rc != kOk) return rc;
    } else {
        if (!IsSoftware(container)) return kErrParam;
        EVP_PKEY *pair = KeysOf(c).software_pair.get();
        if (pair == nullptr) return kErrBadKey;
        if (!PublicKeyOut(pair, &bytes)) return kErrCrypto;
    }
    return PutOutput(bytes.data(), bytes.size(), pub, pubLen);
}
static_assert(std::is_same_v<decltype(&Crypt_GetRSAPublicKey), Crypt_GetRSAPublicKey_fn>);

// Makes a PKCS#10 request for the sixteen subject texts, signed with the
// private key of |container| (docs/engine.md lists the options).
extern "C" QNT_ENGINE_EXPORT int Crypt_Encode_Pkcs10(
    CryptCtx ctx, uint32_t options, uint32_t reserved, const char *s1, const char *s2,
    const char *s3, const char *s4, const char *s5, const char *s6, const char *s7,
    const char *s8, const char *s9, const char *s10, const char *s11, const char *s12,
    const char *s13, const char *s14, const char *s15, const char *s16,
    const unsigned char *pub, uint32_t pubLen, const char *container, const char *password,
    unsigned char *request, uint32_t *requestLen) {
    Context *c = LookupContext(ctx);
    if (c == nullptr) return kErrContext;
    if (reserved != 0 || pub == nullptr || pubLen == 0 || container == nullptr ||
        password == nullptr || request == nullptr || requestLen == nullptr)
        return kErrParam;
    if ((options & ~(kOptionBase64 | kOptionSha1 | kOptionSha256)) != 0 ||
        (options & (kOptionSha1 | kOptionSha256)) == (kOptionSha1 | kOptionSha256))
        return kErrParam;
    const uint16_t alg = (options & kOptionSha1) ? QNT_ALG_SHA1 : QNT_ALG_SHA256;
    const char *const texts[16] = {s1, s2, s3, s4, s5, s6, s7, s8,
                                   s9, s10, s11, s12, s13, s14, s15, s16};
    std::vector<uint8_t> der;
    if (IsDeviceContainer(container)) {
        EngineRc rc = DeviceRequest(c, container, password, alg, pub, pubLen, texts, &der);
        if (rc != kOk) return rc;
        return PutRequest(der, (options & kOptionBase64) != 0, request, requestLen);
    }
    UniquePkey key = ContainerKey(c, container, password);
    if (key == nullptr) return kErrBadKey;
    UniquePkey given = PublicKeyFromBytes(pub, pubLen);
    if (given == nullptr) return kErrFormat;
    if (EVP_PKEY_eq(given.get(), key.get()) != 1) return kErrKeyMismatch;
    ERR_set_mark();
    EngineRc rc = BuildRequest(key.get(), DigestForAlgorithm(alg), texts, &der);
    ERR_pop_to_mark();
    if (rc != kOk) return rc;
    return PutRequest(der, (options & kOptionBase64) != 0, request, requestLen);
}
static_assert(std::is_same_v<decltype(&Crypt_Encode_Pkcs10), Crypt_Encode_Pkcs10_fn>);
