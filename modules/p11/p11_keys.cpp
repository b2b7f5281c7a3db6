// p11_keys.cpp - key pairs made and used on the token.
#include "p11_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "asn1/key_kind.h"
#include "p11_config.h"
#include "p11_ops.h"

namespace qnt::p11 {
namespace {

using Buffer = std::vector<unsigned char>;

// DER tag of an OBJECT IDENTIFIER.
constexpr unsigned char kTagOid = 0x06;

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD *b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
struct SigFree {
    void operator()(ECDSA_SIG *s) const { ECDSA_SIG_free(s); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Largest public-key attribute read: an RSA-8192 modulus is 1024 bytes.
constexpr std::size_t kKeyAttributeMax = 2048;

// This copies the attribute out of SecretBytes into a plain buffer. Any nonzero result from
// ReadAttribute gives false and leaves |out| as it was.
bool GetAttr(Token &t, Session &s, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, Buffer *out) {
    SecretBytes value;
    if (ReadAttribute(t, s, obj, type, kKeyAttributeMax, &value) != 0) return false;
    out->assign(value.begin(), value.end());
    return true;
}

// CKA_KEY_TYPE has a fixed size, so it is read straight into |type| with one C_GetAttributeValue
// call instead of through GetAttr.
bool KeyType(Token &t, Session &s, CK_OBJECT_HANDLE obj, CK_KEY_TYPE *type) {
    CK_ATTRIBUTE a = Attr(CKA_KEY_TYPE, type, sizeof *type);
    return Check(t, t.fn()->C_GetAttributeValue(s.handle(), obj, &a, 1)) == CKR_OK;
}

// CurveOf is the EC kind whose curve CKA_EC_PARAMS names: the DER of the
// curve's object identifier.
const KeyKindInfo *CurveOf(const Buffer &params) {
    // Only a one-byte DER length is accepted: the second byte must equal the bytes that follow, as
    // in 06 08 and then 8 OID bytes. Any other layout, trailing bytes included, gives null.
    if (params.size() < 2 || params[0] != kTagOid || params[1] != params.size() - 2) return nullptr;
    return FindCurveKind(params.data() + 2, params.size() - 2);
}

// CurveParams is CKA_EC_PARAMS for the curve of |kind|: its object
// identifier as DER.
Buffer CurveParams(const KeyKindInfo &kind) {
    // The length goes in as a single byte, the same form CurveOf accepts when it reads
    // CKA_EC_PARAMS back.
    Buffer params = {kTagOid, static_cast<unsigned char>(kind.curveOidLength)};
    params.insert(params.end(), kind.curveOid, kind.curveOid + kind.curveOidLength);
    return params;
}

// PkeyFromParams makes a public key of |type| ("RSA", "EC") from |bld|.
PkeyPtr PkeyFromParams(const char *type, OSSL_PARAM_BLD *bld) {
    // The param array and the context are freed on every return. When any step fails, key stays
    // null and the caller gets null.
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return PkeyPtr(key);
}

// RsaPublicDer gives RSAPublicKey DER of the token's public key |obj|.
bool RsaPublicDer(Token &t, Session &s, CK_OBJECT_HANDLE obj, Buffer *der) {
    Buffer n, e;
    if (!GetAttr(t, s, obj, CKA_MODULUS, &n) || !GetAttr(t, s, obj, CKA_PUBLIC_EXPONENT, &e)) return false;
    // The token gives the modulus and exponent as big-endian unsigned bytes, which is the form
    // BN_bin2bn reads.
    BnPtr bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    BnPtr be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bn || !be || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
        return false;
    PkeyPtr key = PkeyFromParams("RSA", bld.get());
    // The first i2d call, with a null output, only measures the length. The second writes into the
    // resized buffer, and its count must equal the first.
    const int len = key ? i2d_PublicKey(key.get(), nullptr) : 0;
    if (len <= 0) return false;
    der->resize(static_cast<std::size_t>(len));
    unsigned char *p = der->data();
    return i2d_PublicKey(key.get(), &p) == len;
}

// EcPoint takes the point out of CKA_EC_POINT, which tokens give either
// DER-wrapped in an OCTET STRING (as PKCS#11 asks) or bare.
bool EcPoint(const Buffer &value, const KeyKindInfo &curve, Buffer *point) {
    // A bare uncompressed point is 0x04 followed by X and Y, each FieldBytes long: 65 bytes for a
    // curve with 32-byte fields. Anything else is parsed as a DER OCTET STRING.
    if (value.size() == 1 + 2 * curve.FieldBytes() && value[0] == 0x04) {
        *point = value;
        return true;
    }
    const unsigned char *p = value.data();
    ASN1_OCTET_STRING *os = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(value.size()));
    if (os == nullptr) return false;
    // Only the contents of the OCTET STRING are kept. The ASN.1 object is freed right after.
    point->assign(ASN1_STRING_get0_data(os), ASN1_STRING_get0_data(os) + ASN1_STRING_length(os));
    ASN1_OCTET_STRING_free(os);
    return true;
}

// EcPublicDer gives SubjectPublicKeyInfo DER of the token's EC key |obj|.
bool EcPublicDer(Token &t, Session &s, CK_OBJECT_HANDLE obj, Buffer *der) {
    Buffer params, value, point;
    if (!GetAttr(t, s, obj, CKA_EC_PARAMS, &params) || !GetAttr(t, s, obj, CKA_EC_POINT, &value)) return false;
    const KeyKindInfo *curve = CurveOf(params);
    if (curve == nullptr || !EcPoint(value, *curve, &point)) return false;
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return false;
    PkeyPtr key = PkeyFromParams("EC", bld.get());
    const int len = key ? i2d_PUBKEY(key.get(), nullptr) : 0;
    if (len <= 0) return false;
    der->resize(static_cast<std::size_t>(len));
    unsigned char *p = der->data();
    return i2d_PUBKEY(key.get(), &p) == len;
}

// Only RSA and EC public keys can be encoded. Any other key type, or a type that cannot be read,
// gives false.
bool PublicDer(Token &t, Session &s, CK_OBJECT_HANDLE obj, Buffer *der) {
    CK_KEY_TYPE type = 0;
    if (!KeyType(t, s, obj, &type)) return false;
    if (type == CKK_RSA) return RsaPublicDer(t, s, obj, der);
    if (type == CKK_EC) return EcPublicDer(t, s, obj, der);
    return false;
}

// On a short buffer this returns QNT_DEVICE_E_BUFFER and leaves *len unchanged. On success *len
// becomes the number of bytes written, and a size of 0 writes nothing.
int CopyOut(const unsigned char *data, std::size_t size, unsigned char *out, std::uint32_t *len) {
    if (size > *len) return QNT_DEVICE_E_BUFFER;
    if (size > 0) std::memcpy(out, data, size);
    *len = static_cast<std::uint32_t>(size);
    return 0;
}

// When the token was marked lost, every error becomes QNT_DEVICE_E_NO_DEVICE, so callers can tell
// a missing device apart from an operation that failed.
int Failure(const Token &t, int otherwise) { return t.lost ? QNT_DEVICE_E_NO_DEVICE : otherwise; }

// MakePair has the token generate a pair of |kind| for |slot|.
CK_RV MakePair(Token &t, Session &s, std::uint32_t slot, const KeyKindInfo &kind, CK_OBJECT_HANDLE *pubKey,
               CK_OBJECT_HANDLE *privKey) {
    // Both halves get the slot's label and a one-byte CKA_ID. KeyLabel(slot) is how FindObjects
    // locates them later, and the id keeps only the low 8 bits of |slot|.
    const std::string label = KeyLabel(slot);
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_BYTE id = static_cast<CK_BYTE>(slot);
    // The public exponent is 65537 as big-endian bytes.
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ULONG bits = kind.rsaBits;
    // The template points into |params|, so it must outlive the C_GenerateKeyPair call.
    const Buffer params = kind.IsEc() ? CurveParams(kind) : Buffer();
    std::vector<CK_ATTRIBUTE> pub = {Attr(CKA_TOKEN, &yes, 1), Attr(CKA_PRIVATE, &no, 1),
                                     Attr(CKA_LABEL, label.data(), label.size()), Attr(CKA_ID, &id, 1),
                                     Attr(CKA_VERIFY, &yes, 1)};
    std::vector<CK_ATTRIBUTE> priv = {Attr(CKA_TOKEN, &yes, 1),     Attr(CKA_PRIVATE, &yes, 1),
                                      Attr(CKA_LABEL, label.data(), label.size()),
                                      Attr(CKA_ID, &id, 1),         Attr(CKA_SENSITIVE, &yes, 1),
                                      Attr(CKA_EXTRACTABLE, &no, 1), Attr(CKA_SIGN, &yes, 1)};
    // The mechanism starts as RSA. EC kinds switch it and add only the curve, while RSA adds
    // encrypt/decrypt use, the modulus size and the exponent.
    CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    if (kind.IsEc()) {
        mech.mechanism = CKM_EC_KEY_PAIR_GEN;
        pub.push_back(Attr(CKA_EC_PARAMS, params.data(), params.size()));
    } else {
        pub.push_back(Attr(CKA_ENCRYPT, &yes, 1));
        pub.push_back(Attr(CKA_MODULUS_BITS, &bits, sizeof bits));
        pub.push_back(Attr(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent));
        priv.push_back(Attr(CKA_DECRYPT, &yes, 1));
    }
    return Check(t, t.fn()->C_GenerateKeyPair(s.handle(), &mech, pub.data(), static_cast<CK_ULONG>(pub.size()),
                                              priv.data(), static_cast<CK_ULONG>(priv.size()), pubKey, privKey));
}

// Generate replaces the slot's key pair with a new one of |kind|. The old
// pair goes only once the new public key is in the caller's buffer.
int Generate(std::uint32_t handle, const KeyKindInfo &kind, unsigned char *pub, std::uint32_t *pubLen) {
    Context c;
    if (!GetContext(handle, &c)) return QNT_DEVICE_E_HANDLE;
    return WithToken(c.id, [&](Token &t) {
        Session s(t.fn(), t.slot);
        int rc = OpenSession(t, &s, true, true, c.pin);
        if (rc != 0) return rc;
        CK_RV rv = CKR_OK, rvPub = CKR_OK;
        // The old objects are looked up before generating. The new pair carries the same label and
        // would otherwise be collected and destroyed with them.
        std::vector<CK_OBJECT_HANDLE> old = FindObjects(t, s, CKO_PRIVATE_KEY, KeyLabel(c.slot), &rv);
        const auto oldPub = FindObjects(t, s, CKO_PUBLIC_KEY, KeyLabel(c.slot), &rvPub);
        if (rv != CKR_OK || rvPub != CKR_OK) return Failure(t, QNT_DEVICE_E_IO);
        old.insert(old.end(), oldPub.begin(), oldPub.end());
        CK_OBJECT_HANDLE pubKey = CK_INVALID_HANDLE, privKey = CK_INVALID_HANDLE;
        if (MakePair(t, s, c.slot, kind, &pubKey, &privKey) != CKR_OK) return Failure(t, QNT_DEVICE_E_CRYPTO);
        Buffer der;
        // The new public key must encode and fit the caller's buffer. If not, the new pair is
        // destroyed and the old pair stays.
        rc = PublicDer(t, s, pubKey, &der) ? CopyOut(der.data(), der.size(), pub, pubLen) : QNT_DEVICE_E_CRYPTO;
        if (rc != 0) {
            DestroyAll(t, s, {pubKey, privKey});
            return Failure(t, rc);
        }
        // The old pair is destroyed only after the new key has been copied out. A failure here
        // still reports an error, but the new pair and the copied key remain.
        return DestroyAll(t, s, old) == CKR_OK ? 0 : Failure(t, QNT_DEVICE_E_IO);
    });
}

// WithKey runs |op| on the private key (and public key) of a context's slot.
template <typename Op>
int WithKey(std::uint32_t handle, Op op) {
    Context c;
    if (!GetContext(handle, &c)) return QNT_DEVICE_E_HANDLE;
    return WithToken(c.id, [&](Token &t) {
        Session s(t.fn(), t.slot);
        int rc = OpenSession(t, &s, false, true, c.pin);
        if (rc != 0) return rc;
        CK_RV rv = CKR_OK;
        const auto keys = FindObjects(t, s, CKO_PRIVATE_KEY, KeyLabel(c.slot), &rv);
        if (rv != CKR_OK) return Failure(t, QNT_DEVICE_E_IO);
        // When several private keys carry the slot's label, the first one found is used.
        if (keys.empty()) return QNT_DEVICE_E_NO_KEY;
        CK_KEY_TYPE type = 0;
        if (!KeyType(t, s, keys.front(), &type)) return Failure(t, QNT_DEVICE_E_IO);
        // |op| runs inside WithToken with the session still open, so the key handle is valid for
        // every call it makes.
        return op(t, s, c, keys.front(), type);
    });
}

// SignMechanism is the RSA PKCS#1 v1.5 mechanism that hashes with |nid|.
CK_MECHANISM_TYPE RsaSignMechanism(int nid) {
    switch (nid) {
        case NID_md5: return CKM_MD5_RSA_PKCS;
        case NID_sha1: return CKM_SHA1_RSA_PKCS;
        case NID_sha224: return CKM_SHA224_RSA_PKCS;
        case NID_sha256: return CKM_SHA256_RSA_PKCS;
        case NID_sha384: return CKM_SHA384_RSA_PKCS;
        case NID_sha512: return CKM_SHA512_RSA_PKCS;
        // Any other digest maps to CKM_VENDOR_DEFINED, which Sign treats as an
        // unsupported-argument marker.
        default: return CKM_VENDOR_DEFINED;
    }
}

// TokenSign runs C_SignInit/C_Sign over |in| with |mech| into |out|.
bool TokenSign(Token &t, Session &s, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech, const unsigned char *in,
               std::size_t inLen, Buffer *out) {
    CK_MECHANISM m = {mech, nullptr, 0};
    if (Check(t, t.fn()->C_SignInit(s.handle(), &m, key)) != CKR_OK) return false;
    // C_Sign is called twice: first with a null output to learn the length, then into a buffer of
    // that size. The length is then trimmed to what was written.
    CK_ULONG len = 0;
    auto data = const_cast<unsigned char *>(in);
    if (Check(t, t.fn()->C_Sign(s.handle(), data, inLen, nullptr, &len)) != CKR_OK) return false;
    out->assign(len, 0);
    if (Check(t, t.fn()->C_Sign(s.handle(), data, inLen, out->data(), &len)) != CKR_OK) return false;
    out->resize(len);
    return true;
}

// EcdsaDer turns the token's r||s into a DER ECDSA-Sig-Value.
bool EcdsaDer(const Buffer &raw, Buffer *der) {
    // r and s are taken as equal halves: a P-256 signature of 64 bytes gives two 32-byte values.
    if (raw.empty() || raw.size() % 2 != 0) return false;
    const int half = static_cast<int>(raw.size() / 2);
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    BIGNUM *r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM *s = BN_bin2bn(raw.data() + half, half, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so they are freed here on
    // failure. BN_free ignores null.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return false;
    der->resize(static_cast<std::size_t>(len));
    unsigned char *p = der->data();
    return i2d_ECDSA_SIG(sig.get(), &p) == len;
}

}  // namespace

std::string KeyKindName(Token &t, Session &s, CK_OBJECT_HANDLE key) {
    CK_KEY_TYPE type = 0;
    Buffer value;
    if (!KeyType(t, s, key, &type)) return "unknown";
    if (type == CKK_EC && GetAttr(t, s, key, CKA_EC_PARAMS, &value)) {
        const KeyKindInfo *c = CurveOf(value);
        return c != nullptr ? c->name : "unknown";
    }
    if (type == CKK_RSA && GetAttr(t, s, key, CKA_MODULUS, &value)) {
        // Leading zero bytes are skipped before counting: a 257-byte modulus starting with one
        // zero byte gives "RSA-2048".
        std::size_t lead = 0;
        while (lead < value.size() && value[lead] == 0) ++lead;
        return "RSA-" + std::to_string((value.size() - lead) * 8);
    }
    return "unknown";
}

int GenerateKeyPair(std::uint32_t handle, std::uint32_t bits, unsigned char *pub, std::uint32_t *pubLen) {
    if (pub == nullptr || pubLen == nullptr) return QNT_DEVICE_E_ARGUMENT;
    // Zero selects the default size. Any explicit value must lie within MIN..MAX before
    // RsaKindOfBits picks the kind.
    if (bits == 0) bits = QNT_DEVICE_KEY_BITS_DEFAULT;
    if (bits < QNT_DEVICE_KEY_BITS_MIN || bits > QNT_DEVICE_KEY_BITS_MAX) return QNT_DEVICE_E_ARGUMENT;
    return Generate(handle, RsaKindOfBits(bits), pub, pubLen);
}

int GenerateKeyPairEx(std::uint32_t handle, const char *algorithm, unsigned char *pub, std::uint32_t *pubLen) {
    if (pub == nullptr || pubLen == nullptr) return QNT_DEVICE_E_ARGUMENT;
    // A null or empty algorithm falls back to NewKeyAlgorithm from the configuration. A name
    // FindKeyKind does not know is an argument error.
    const std::string name = algorithm != nullptr && *algorithm != '\0' ? algorithm : NewKeyAlgorithm();
    const KeyKindInfo *kind = FindKeyKind(name);
    if (kind == nullptr) return QNT_DEVICE_E_ARGUMENT;
    return Generate(handle, *kind, pub, pubLen);
}

int PublicKey(std::uint32_t handle, unsigned char *pub, std::uint32_t *pubLen) {
    if (pub == nullptr || pubLen == nullptr) return QNT_DEVICE_E_ARGUMENT;
    Context c;
    if (!GetContext(handle, &c)) return QNT_DEVICE_E_HANDLE;
    return WithToken(c.id, [&](Token &t) {
        Session s(t.fn(), t.slot);
        // Reading the public key uses no PIN, since the public half was made with CKA_PRIVATE
        // false.
        int rc = OpenSession(t, &s, false, false, "");
        if (rc != 0) return rc;
        CK_RV rv = CKR_OK;
        const auto keys = FindObjects(t, s, CKO_PUBLIC_KEY, KeyLabel(c.slot), &rv);
        if (rv != CKR_OK) return Failure(t, QNT_DEVICE_E_IO);
        if (keys.empty()) return QNT_DEVICE_E_NO_KEY;
        Buffer der;
        if (!PublicDer(t, s, keys.front(), &der)) return Failure(t, QNT_DEVICE_E_CRYPTO);
        return CopyOut(der.data(), der.size(), pub, pubLen);
    });
}

int Sign(std::uint32_t handle, const char *digestName, const unsigned char *data, std::uint32_t len,
         unsigned char *sig, std::uint32_t *sigLen) {
    if (digestName == nullptr || (data == nullptr && len > 0) || sig == nullptr || sigLen == nullptr)
        return QNT_DEVICE_E_ARGUMENT;
    const EVP_MD *md = EVP_get_digestbyname(digestName);
    if (md == nullptr) return QNT_DEVICE_E_ARGUMENT;
    // For empty input this gives the token and EVP_Digest a non-null pointer with length 0.
    static const unsigned char kEmpty = 0;
    const unsigned char *in = data != nullptr ? data : &kEmpty;
    return WithKey(handle, [&](Token &t, Session &s, Context &, CK_OBJECT_HANDLE key, CK_KEY_TYPE type) {
        Buffer out;
        if (type == CKK_RSA) {
            // For RSA the token hashes and pads in one combined mechanism, so the raw data goes to
            // C_Sign.
            const CK_MECHANISM_TYPE mech = RsaSignMechanism(EVP_MD_get_type(md));
            if (mech == CKM_VENDOR_DEFINED) return QNT_DEVICE_E_ARGUMENT;
            if (!TokenSign(t, s, key, mech, in, len, &out)) return Failure(t, QNT_DEVICE_E_CRYPTO);
            return CopyOut(out.data(), out.size(), sig, sigLen);
        }
        if (type != CKK_EC) return QNT_DEVICE_E_CRYPTO;
        // For EC the data is hashed here, and CKM_ECDSA signs only the digest. The token's raw
        // r||s is then turned into DER.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLen = 0;
        Buffer der;
        if (EVP_Digest(in, len, digest, &digestLen, md, nullptr) != 1 ||
            !TokenSign(t, s, key, CKM_ECDSA, digest, digestLen, &out) || !EcdsaDer(out, &der))
            return Failure(t, QNT_DEVICE_E_CRYPTO);
        return CopyOut(der.data(), der.size(), sig, sigLen);
    });
}

int Decrypt(std::uint32_t handle, const unsigned char *in, std::uint32_t inLen, unsigned char *out,
            std::uint32_t *outLen) {
    if (in == nullptr || inLen == 0 || out == nullptr || outLen == nullptr) return QNT_DEVICE_E_ARGUMENT;
    return WithKey(handle, [&](Token &t, Session &s, Context &, CK_OBJECT_HANDLE key, CK_KEY_TYPE type) {
        if (type != CKK_RSA) return QNT_DEVICE_E_CRYPTO;
        // With CKM_RSA_PKCS the token removes the PKCS#1 v1.5 padding itself.
        CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
        if (Check(t, t.fn()->C_DecryptInit(s.handle(), &m, key)) != CKR_OK) return Failure(t, QNT_DEVICE_E_CRYPTO);
        auto cipher = const_cast<unsigned char *>(in);
        // Room for a whole block: the plain text is never longer.
        SecretBytes plain(inLen, 0);
        CK_ULONG plainLen = inLen;
        if (Check(t, t.fn()->C_Decrypt(s.handle(), cipher, inLen, plain.data(), &plainLen)) != CKR_OK)
            return Failure(t, QNT_DEVICE_E_CRYPTO);
        // C_Decrypt has set plainLen to the real plain text length, which is what is copied out.
        return CopyOut(plain.data(), plainLen, out, outLen);
    });
}

}  // namespace qnt::p11
