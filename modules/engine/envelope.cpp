// envelope.cpp - CMS EnvelopedData: Crypt_Enc_Data makes one for a
// certificate or a public key, Crypt_Dec_Data_By_Prikey and Crypt_Dec_Data
// open one.
//
// Made: AES-256-CBC content under a fresh random key and IV, one recipient.
// Given a certificate, the recipient is named the way a reader holding that
// certificate looks for it: by its subjectKeyIdentifier extension when it
// has one, else by its issuer and serial number. Given a bare public key,
// the only name there is is a key identifier computed from it (SHA-1 of
// the public key bits, certificate item 20). RSA recipients get
// KeyTransRecipientInfo with RSAES-PKCS1-v1_5; EC recipients get OpenSSL's
// KeyAgreeRecipientInfo (ephemeral-static ECDH). Opened: any key-transport
// recipient the key opens (PKCS#1 v1.5 or OAEP), any rid form,
// AES-128/192/256-CBC or DES-EDE3-CBC content; EC keys through OpenSSL's
// key-agreement code.
//
// RSA recipients are tried one by one with the key, each failure reported
// as such: OpenSSL's own "try every recipient" mode would instead go on
// with a random key and could hand back garbage as if it had succeeded.
#include "envelope.h"

#include <openssl/params.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <type_traits>

#include "qnt/engine.h"
#include "keys.h"

namespace qnt::engine {

namespace {

// DerReader walks DER elements with single-byte tags and definite lengths;
// every read is bounds-checked.
class DerReader {
  public:
    DerReader() = default;
    DerReader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool empty() const { return n_ == 0; }
    int PeekTag() const { return n_ == 0 ? -1 : p_[0]; }

    // Next reads one element: its tag, contents and (optionally) the whole
    // element including tag and length.
    bool Next(uint8_t *tag, const uint8_t **body, size_t *body_len,
              std::vector<uint8_t> *whole = nullptr) {
        if (n_ < 2 || (p_[0] & 0x1f) == 0x1f) return false;
        size_t header = 2, len = p_[1];
        if (len & 0x80) {
            size_t count = len & 0x7f;
            if (count == 0 || count > 4 || n_ < 2 + count) return false;
            len = 0;
            for (size_t i = 0; i < count; ++i) len = (len << 8) | p_[2 + i];
            header += count;
        }
        if (len > n_ - header) return false;
        *tag = p_[0];
        *body = p_ + header;
        *body_len = len;
        if (whole != nullptr) whole->assign(p_, p_ + header + len);
        p_ += header + len;
        n_ -= header + len;
        return true;
    }
    bool Expect(uint8_t want, DerReader *inner, std::vector<uint8_t> *whole = nullptr) {
        uint8_t tag;
        const uint8_t *body;
        size_t len;
        if (!Next(&tag, &body, &len, whole) || tag != want) return false;
        *inner = DerReader(body, len);
        return true;
    }
    bool Skip() {
        uint8_t tag;
        const uint8_t *body;
        size_t len;
        return Next(&tag, &body, &len);
    }
    const uint8_t *data() const { return p_; }
    size_t size() const { return n_; }

  private:
    const uint8_t *p_ = nullptr;
    size_t n_ = 0;
};

constexpr uint8_t kSequence = 0x30, kSet = 0x31, kInteger = 0x02, kOid = 0x06, kOctets = 0x04;

bool ParseKeyTrans(DerReader ri, KeyTransRecipient *out) {
    DerReader version, alg, key;
    uint8_t tag;
    const uint8_t *body;
    size_t len;
    if (!ri.Expect(kInteger, &version) || !ri.Next(&tag, &body, &len) ||  // rid, any form
        !ri.Expect(kSequence, &alg, &out->key_alg) || !ri.Expect(kOctets, &key) || !ri.empty())
        return false;
    out->encrypted_key.assign(key.data(), key.data() + key.size());
    return true;
}

// EncryptedContent reads [0] IMPLICIT OCTET STRING, primitive or built of
// OCTET STRING pieces.
bool ParseEncryptedContent(DerReader eci, std::vector<uint8_t> *out) {
    uint8_t tag;
    const uint8_t *body;
    size_t len;
    if (!eci.Next(&tag, &body, &len)) return false;
    if (tag == 0x80) {
        out->assign(body, body + len);
    } else if (tag == 0xa0) {
        DerReader pieces(body, len);
        while (!pieces.empty()) {
            DerReader piece;
            if (!pieces.Expect(kOctets, &piece)) return false;
            out->insert(out->end(), piece.data(), piece.data() + piece.size());
        }
    } else {
        return false;
    }
    return eci.empty();
}

bool ParseEnvelopedData(DerReader env, EnvelopeParts *parts) {
    DerReader version, ris, eci, type, alg;
    if (!env.Expect(kInteger, &version)) return false;
    if (env.PeekTag() == 0xa0 && !env.Skip()) return false;  // originatorInfo
    if (!env.Expect(kSet, &ris)) return false;
    while (!ris.empty()) {
        if (ris.PeekTag() == kSequence) {
            DerReader ri;
            KeyTransRecipient ktri;
            if (!ris.Expect(kSequence, &ri) || !ParseKeyTrans(ri, &ktri)) return false;
            parts->key_trans.push_back(std::move(ktri));
        } else {
            if (!ris.Skip()) return false;
            ++parts->other_recipients;
        }
    }
    return env.Expect(kSequence, &eci) && eci.Expect(kOid, &type) &&
           eci.Expect(kSequence, &alg, &parts->content_alg) &&
           ParseEncryptedContent(eci, &parts->encrypted_content);
}

// Normalise re-encodes a parsed EnvelopedData ContentInfo as DER.
bool Normalise(const uint8_t *der, size_t len, std::vector<uint8_t> *out) {
    const unsigned char *p = der;
    UniqueCms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(len)));
    if (cms == nullptr || static_cast<size_t>(p - der) != len ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped)
        return false;
    unsigned char *enc = nullptr;
    int n = i2d_CMS_ContentInfo(cms.get(), &enc);
    if (n <= 0) return false;
    out->assign(enc, enc + n);
    OPENSSL_free(enc);
    return true;
}

UniqueX509Algor AlgorFromDer(const std::vector<uint8_t> &der) {
    const unsigned char *p = der.data();
    return UniqueX509Algor(d2i_X509_ALGOR(nullptr, &p, static_cast<long>(der.size())));
}

const EVP_MD *DigestOfAlgor(const X509_ALGOR *alg) {
    if (alg == nullptr) return EVP_sha1();  // the OAEP default
    return EVP_get_digestbyobj(alg->algorithm);
}

// SetOaep configures |pctx| from RSAES-OAEP-params (absent: SHA-1, MGF1
// with SHA-1). A non-empty label is not supported.
bool SetOaep(EVP_PKEY_CTX *pctx, const X509_ALGOR *key_alg) {
    const EVP_MD *hash = EVP_sha1(), *mgf = EVP_sha1();
    const ASN1_TYPE *param = key_alg->parameter;
    if (param != nullptr && param->type == V_ASN1_SEQUENCE) {
        OsslPtr<RSA_OAEP_PARAMS, RSA_OAEP_PARAMS_free> oaep(
            static_cast<RSA_OAEP_PARAMS *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_OAEP_PARAMS), param)));
        if (oaep == nullptr || oaep->pSourceFunc != nullptr) return false;
        hash = DigestOfAlgor(oaep->hashFunc);
        if (oaep->maskGenFunc != nullptr) {
            if (OBJ_obj2nid(oaep->maskGenFunc->algorithm) != NID_mgf1) return false;
            UniqueX509Algor mask(static_cast<X509_ALGOR *>(ASN1_TYPE_unpack_sequence(
                ASN1_ITEM_rptr(X509_ALGOR), oaep->maskGenFunc->parameter)));
            if (mask == nullptr) return false;
            mgf = DigestOfAlgor(mask.get());
        }
    }
    return hash != nullptr && mgf != nullptr &&
           EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(pctx, hash) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, mgf) > 0;
}

// TryKeyTrans decrypts one encryptedKey; true when it gives |want| bytes.
bool TryKeyTrans(const KeyTransRecipient &ri, EVP_PKEY *key, size_t want, SecretBytes *cek) {
    UniqueX509Algor alg = AlgorFromDer(ri.key_alg);
    if (alg == nullptr) return false;
    const int nid = OBJ_obj2nid(alg->algorithm);
    UniquePkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
    if (pctx == nullptr || EVP_PKEY_decrypt_init(pctx.get()) <= 0) return false;
    if (nid == NID_rsaEncryption) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) <= 0) return false;
        // OpenSSL 3.2 and later answer bad PKCS#1 v1.5 padding with random
        // bytes instead of an error ("implicit rejection"); a wrong key or
        // another recipient's block must fail here, as OpenSSL's own CMS
        // code makes it. Older versions do not know the parameter.
        unsigned int implicit = 0;
        OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicit),
                               OSSL_PARAM_construct_end()};
        EVP_PKEY_CTX_set_params(pctx.get(), params);
    } else if (nid != NID_rsaesOaep || !SetOaep(pctx.get(), alg.get())) {
        return false;
    }
    size_t n = 0;
    if (EVP_PKEY_decrypt(pctx.get(), nullptr, &n, ri.encrypted_key.data(),
                         ri.encrypted_key.size()) <= 0)
        return false;
    SecretBytes out(n);
    if (EVP_PKEY_decrypt(pctx.get(), out.data(), &n, ri.encrypted_key.data(),
                         ri.encrypted_key.size()) <= 0 ||
        n != want)
        return false;
    out.resize(n);
    *cek = std::move(out);
    return true;
}

// OpenWithCms opens an envelope through OpenSSL's CMS code with the key
// tried against the key-agreement recipients (EC keys).
EngineRc OpenWithCms(const uint8_t *der, size_t len, EVP_PKEY *key, SecretBytes *plain) {
    const unsigned char *p = der;
    UniqueCms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(len)));
    if (cms == nullptr || static_cast<size_t>(p - der) != len) return kErrFormat;
    STACK_OF(CMS_RecipientInfo) *ris = CMS_get0_RecipientInfos(cms.get());
    bool opened = false;
    for (int i = 0; ris != nullptr && i < sk_CMS_RecipientInfo_num(ris) && !opened; ++i) {
        CMS_RecipientInfo *ri = sk_CMS_RecipientInfo_value(ris, i);
        if (CMS_RecipientInfo_type(ri) != CMS_RECIPINFO_AGREE) continue;
        STACK_OF(CMS_RecipientEncryptedKey) *reks = CMS_RecipientInfo_kari_get0_reks(ri);
        for (int j = 0; j < sk_CMS_RecipientEncryptedKey_num(reks) && !opened; ++j) {
            CMS_RecipientEncryptedKey *rek = sk_CMS_RecipientEncryptedKey_value(reks, j);
            if (CMS_RecipientInfo_kari_set0_pkey_and_peer(ri, key, nullptr) != 1) continue;
            opened = CMS_RecipientInfo_kari_decrypt(cms.get(), ri, rek) == 1;
            CMS_RecipientInfo_kari_set0_pkey(ri, nullptr);
        }
    }
    if (!opened) return kErrBadKey;
    UniqueBio out(BIO_new(BIO_s_mem()));
    if (out == nullptr || CMS_decrypt(cms.get(), nullptr, nullptr, nullptr, out.get(),
                                      CMS_BINARY) != 1)
        return kErrBadKey;
    const unsigned char *data = nullptr;
    long n = BIO_get_mem_data(out.get(), &data);
    plain->assign(data, data + n);
    SecureWipe(const_cast<unsigned char *>(data), static_cast<size_t>(n));
    return kOk;
}

// CertSigner is a key made once to sign the throw-away recipient
// certificates: OpenSSL reads a certificate's extensions only when the
// whole certificate encodes, which needs its signature fields filled.
EVP_PKEY *CertSigner() {
    static EVP_PKEY *signer = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    return signer;
}

// RecipientCert builds a throw-away certificate that holds only what
// OpenSSL's CMS code reads from a recipient: the public key and a
// subjectKeyIdentifier (SHA-1 of the public key bits).
UniqueX509 RecipientCert(EVP_PKEY *key) {
    std::vector<uint8_t> bits;
    unsigned char skid[20];
    if (!PublicKeyBits(key, &bits) ||
        EVP_Digest(bits.data(), bits.size(), skid, nullptr, DigestForAlgorithm(QNT_ALG_SHA1),
                   nullptr) != 1)
        return nullptr;
    UniqueX509 cert(X509_new());
    UniqueOctetString id(ASN1_OCTET_STRING_new());
    if (cert == nullptr || id == nullptr || X509_set_pubkey(cert.get(), key) != 1 ||
        ASN1_OCTET_STRING_set(id.get(), skid, sizeof skid) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, id.get(), 0,
                          X509V3_ADD_DEFAULT) != 1 ||
        CertSigner() == nullptr || X509_sign(cert.get(), CertSigner(), nullptr) <= 0)
        return nullptr;
    return cert;
}

// Seal envelopes |in| for |recipient|, named by its subjectKeyIdentifier
// when |ridFlags| holds CMS_USE_KEYID, else by issuer and serial number.
EngineRc Seal(X509 *recipient, unsigned ridFlags, const unsigned char *in, uint32_t inLen,
              std::vector<uint8_t> *out) {
    const EVP_CIPHER *cipher = FetchedCipher("AES-256-CBC");
    if (cipher == nullptr) return kErrCrypto;
    const unsigned flags = CMS_BINARY | CMS_PARTIAL;
    UniqueCms cms(CMS_encrypt(nullptr, nullptr, cipher, flags));
    static const unsigned char kEmpty[1] = {0};
    UniqueBio data(BIO_new_mem_buf(in != nullptr ? in : kEmpty, static_cast<int>(inLen)));
    if (cms == nullptr || data == nullptr ||
        CMS_add1_recipient_cert(cms.get(), recipient, flags | ridFlags) == nullptr ||
        CMS_final(cms.get(), data.get(), nullptr, flags) != 1)
        return kErrCrypto;
    unsigned char *der = nullptr;
    int n = i2d_CMS_ContentInfo(cms.get(), &der);
    if (n <= 0) return kErrCrypto;
    out->assign(der, der + n);
    OPENSSL_free(der);
    return kOk;
}

// SealForKey names the recipient by the key identifier computed from the
// public key: a bare key carries no other name.
EngineRc SealForKey(EVP_PKEY *key, const unsigned char *in, uint32_t inLen,
                    std::vector<uint8_t> *out) {
    UniqueX509 cert = RecipientCert(key);
    if (cert == nullptr) return kErrCrypto;
    return Seal(cert.get(), CMS_USE_KEYID, in, inLen, out);
}

// SealForCertificate names the recipient as a reader matching recipients
// against |cert| finds it: by the certificate's own subjectKeyIdentifier
// extension, or by issuer and serial number when it has none. An issuer
// name so long that the envelope would outgrow the promised
// inLen + QNT_ENGINE_ENVELOPE_OVERHEAD falls back to the computed key
// identifier, which every recipient-trying reader still opens.
EngineRc SealForCertificate(X509 *cert, const unsigned char *in, uint32_t inLen,
                            std::vector<uint8_t> *out) {
    const unsigned ridFlags = X509_get0_subject_key_id(cert) != nullptr ? CMS_USE_KEYID : 0;
    EngineRc rc = Seal(cert, ridFlags, in, inLen, out);
    if (rc != kOk || out->size() <= uint64_t{inLen} + QNT_ENGINE_ENVELOPE_OVERHEAD) return rc;
    return SealForKey(X509_get0_pubkey(cert), in, inLen, out);
}

// CertificateFromBytes reads |bytes| as one whole DER certificate; null
// when they are anything else (a public key in one of its forms).
UniqueX509 CertificateFromBytes(const uint8_t *bytes, uint32_t len) {
    if (len > INT32_MAX) return nullptr;
    const unsigned char *p = bytes;
    UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(len)));
    if (cert == nullptr || static_cast<size_t>(p - bytes) != len) return nullptr;
    return cert;
}

}  // namespace

bool ParseEnvelope(const uint8_t *der, size_t len, EnvelopeParts *parts) {
    std::vector<uint8_t> norm;
    if (der == nullptr || len == 0 || len > INT32_MAX || !Normalise(der, len, &norm))
        return false;
    DerReader top(norm.data(), norm.size()), info, type, explicit0, env;
    return top.Expect(kSequence, &info) && info.Expect(kOid, &type) &&
           info.Expect(0xa0, &explicit0) && explicit0.Expect(kSequence, &env) &&
           ParseEnvelopedData(env, parts);
}

const EVP_CIPHER *ContentCipher(const EnvelopeParts &parts, std::string *name) {
    UniqueX509Algor alg = AlgorFromDer(parts.content_alg);
    if (alg == nullptr) return nullptr;
    const char *sn = OBJ_nid2sn(OBJ_obj2nid(alg->algorithm));
    const EVP_CIPHER *cipher = FetchedCipher(sn);
    if (cipher == nullptr || EVP_CIPHER_get_mode(cipher) != EVP_CIPH_CBC_MODE) return nullptr;
    if (name != nullptr) *name = sn;
    return cipher;
}

EngineRc RecoverKeyWithPrivateKey(const EnvelopeParts &parts, EVP_PKEY *key, SecretBytes *cek) {
    const EVP_CIPHER *cipher = ContentCipher(parts, nullptr);
    if (cipher == nullptr) return kErrAlgorithm;
    if (!EVP_PKEY_is_a(key, "RSA")) return kErrAlgorithm;
    const size_t want = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
    ERR_set_mark();
    bool found = false;
    for (const auto &ri : parts.key_trans)
        if ((found = TryKeyTrans(ri, key, want, cek))) break;
    ERR_pop_to_mark();
    return found ? kOk : kErrBadKey;
}

EngineRc RecoverKeyWithDevice(const EnvelopeParts &parts, DeviceKeys *device,
                              const std::string &container, const SecretBytes &password,
                              SecretBytes *cek) {
    const EVP_CIPHER *cipher = ContentCipher(parts, nullptr);
    if (cipher == nullptr) return kErrAlgorithm;
    const size_t want = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
    for (const auto &ri : parts.key_trans) {
        UniqueX509Algor alg = AlgorFromDer(ri.key_alg);
        if (alg == nullptr || OBJ_obj2nid(alg->algorithm) != NID_rsaEncryption) continue;
        SecretBytes out;
        if (device->Decrypt(container, password, ri.encrypted_key.data(),
                            ri.encrypted_key.size(), &out) == kOk &&
            out.size() == want) {
            *cek = std::move(out);
            return kOk;
        }
    }
    return kErrBadKey;
}

EngineRc DecryptContent(const EnvelopeParts &parts, const SecretBytes &cek, SecretBytes *plain) {
    const EVP_CIPHER *cipher = ContentCipher(parts, nullptr);
    UniqueX509Algor alg = AlgorFromDer(parts.content_alg);
    if (cipher == nullptr || alg == nullptr) return kErrAlgorithm;
    if (cek.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) return kErrBadKey;
    const auto &in = parts.encrypted_content;
    if (in.size() > INT32_MAX - 64) return kErrFormat;
    UniqueCipherCtx cctx(EVP_CIPHER_CTX_new());
    SecretBytes out(in.size() + static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)));
    int n = 0, last = 0;
    ERR_set_mark();
    bool ok = cctx != nullptr &&
              EVP_DecryptInit_ex(cctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_asn1_to_param(cctx.get(), alg->parameter) > 0 &&
              EVP_DecryptInit_ex(cctx.get(), nullptr, nullptr, cek.data(), nullptr) == 1 &&
              EVP_DecryptUpdate(cctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_DecryptFinal_ex(cctx.get(), out.data() + n, &last) == 1;
    ERR_pop_to_mark();
    if (!ok) return kErrBadKey;
    out.resize(static_cast<size_t>(n + last));
    *plain = std::move(out);
    return kOk;
}

}  // namespace qnt::engine

using namespace qnt::engine;

// Envelopes |in| for |pub|: a DER certificate, or a public key (item 20
// bytes or SubjectPublicKeyInfo DER); |*outLen| is the capacity on entry.
extern "C" QNT_ENGINE_EXPORT int Crypt_Enc_Data(CryptCtx ctx, const unsigned char *in,
                                                uint32_t inLen, unsigned char *out,
                                                uint32_t *outLen, const unsigned char *pub,
                                                uint32_t pubLen) {
    Context *c = LookupContext(ctx);
    if (c == nullptr) return kErrContext;
    if ((in == nullptr && inLen != 0) || out == nullptr || outLen == nullptr || pub == nullptr ||
        pubLen == 0 || inLen > INT32_MAX - QNT_ENGINE_ENVELOPE_OVERHEAD)
        return kErrParam;
    ERR_set_mark();
    UniqueX509 cert = CertificateFromBytes(pub, pubLen);
    EVP_PKEY *key = cert != nullptr ? X509_get0_pubkey(cert.get()) : CachedPublicKey(c, pub, pubLen);
    std::vector<uint8_t> env;
    EngineRc rc = key == nullptr    ? kErrFormat
                  : cert != nullptr ? SealForCertificate(cert.get(), in, inLen, &env)
                                    : SealForKey(key, in, inLen, &env);
    ERR_pop_to_mark();
    if (rc != kOk) return rc;
    return PutOutput(env.data(), env.size(), out, outLen);
}
static_assert(std::is_same_v<decltype(&Crypt_Enc_Data), Crypt_Enc_Data_fn>);

// Opens the envelope |in| with the DER private key |key|; |*outLen| is the
// capacity on entry.
extern "C" QNT_ENGINE_EXPORT int Crypt_Dec_Data_By_Prikey(CryptCtx ctx, const unsigned char *in,
                                                          uint32_t inLen, unsigned char *out,
                                                          uint32_t *outLen,
                                                          const unsigned char *key,
                                                          uint32_t keyLen) {
    Context *c = LookupContext(ctx);
    if (c == nullptr) return kErrContext;
    if (in == nullptr || inLen == 0 || outLen == nullptr || key == nullptr || keyLen == 0)
        return kErrParam;
    EVP_PKEY *pkey = CachedPrivateKey(c, key, keyLen);
    if (pkey == nullptr) return kErrFormat;
    SecretBytes plain;
    if (EVP_PKEY_is_a(pkey, "EC")) {
        ERR_set_mark();
        EngineRc rc = OpenWithCms(in, inLen, pkey, &plain);
        ERR_pop_to_mark();
        if (rc != kOk) return rc;
    } else {
        EnvelopeParts parts;
        if (!ParseEnvelope(in, inLen, &parts)) return kErrFormat;
        SecretBytes cek;
        EngineRc rc = RecoverKeyWithPrivateKey(parts, pkey, &cek);
        if (rc == kOk) rc = DecryptContent(parts, cek, &plain);
        if (rc != kOk) return rc;
    }
    if (out == nullptr && !plain.empty()) return kErrParam;
    return PutOutput(plain.data(), plain.size(), out, outLen);
}
static_assert(std::is_same_v<decltype(&Crypt_Dec_Data_By_Prikey), Crypt_Dec_Data_By_Prikey_fn>);

// Opens the envelope with key pair |keyPair| of the device bound to the
// context; fails on a software context.
extern "C" QNT_ENGINE_EXPORT int Crypt_Dec_Data(CryptCtx ctx, const unsigned char *in,
                                                uint32_t inLen, unsigned char *out,
                                                uint32_t *outLen, const char *keyPair,
                                                const char *password) {
    Context *c = LookupContext(ctx);
    if (c == nullptr) return kErrContext;
    if (in == nullptr || inLen == 0 || outLen == nullptr || keyPair == nullptr ||
        password == nullptr)
        return kErrParam;
    DeviceKeys *device = DeviceOf(c);
    if (device == nullptr || !IsDeviceContainer(keyPair)) return kErrDevice;
    EnvelopeParts parts;
    if (!ParseEnvelope(in, inLen, &parts)) return kErrFormat;
    SecretBytes pass(password, password + std::strlen(password)), cek, plain;
    EngineRc rc = RecoverKeyWithDevice(parts, device, keyPair, pass, &cek);
    if (rc == kOk) rc = DecryptContent(parts, cek, &plain);
    if (rc != kOk) return rc;
    if (out == nullptr && !plain.empty()) return kErrParam;
    return PutOutput(plain.data(), plain.size(), out, outLen);
}
static_assert(std::is_same_v<decltype(&Crypt_Dec_Data), Crypt_Dec_Data_fn>);
