// testtoken.cpp - a PKCS#11 token in memory for the EDI envelope tests.
//
// It offers the 20 functions of QNT_TOKEN_FUNCTIONS and nothing else:
// one slot with a token, sessions on it, the key pairs of the folder
// named by QNT_TESTTOKEN_DIR (pair1.pem under the first pair's labels,
// stored with their terminating zero byte; pair2.pem under the second
// pair's, without it), IDEA keys (generated or created from a value),
// RSA public keys created from modulus and exponent, SHA-1 RSA signing,
// raw PKCS#1 v1.5 verification, RSA PKCS#1 v1.5 key transport and
// IDEA-CBC without padding.
//
// Like the token family it stands in for, C_Login wants user type 3 and
// the PIN of QNT_TESTTOKEN_PIN (default: the family's issued PIN). As a
// standard token does, C_CreateObject refuses CKA_MODULUS_BITS for a
// public key (CKR_ATTRIBUTE_READ_ONLY). Every call is counted in the file
// QNT_TESTTOKEN_LOG names, one line per call, so tests can see what the
// library did.
#include <gcrypt.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qnt/token.h"

// TT_EXPORT gives each entry point C linkage and default visibility, so a loader can find it by
// its plain PKCS#11 name even when the build hides other symbols.
#define TT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// C_CreateObject returns this when a public-key template carries CKA_MODULUS_BITS.
constexpr CK_RV kAttributeReadOnly = 0x10UL;  // CKR_ATTRIBUTE_READ_ONLY

using Bytes = std::vector<unsigned char>;

// Deleter for the shared_ptr below. The two Objects of a loaded pair share one EVP_PKEY, which is
// freed when the last of them goes away.
struct PkeyDeleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;

// One token object. keyClass and keyType hold CKO_ and CKK_ values. value is filled only for IDEA
// secret keys and rsa only for RSA keys. C_FindObjectsInit compares label byte for byte, so
// whether it holds a terminating zero byte decides which searches match.
struct Object {
    CK_OBJECT_CLASS keyClass = 0;
    CK_KEY_TYPE keyType = 0;
    Bytes label;
    Bytes value;  // an IDEA key
    // For a pair loaded from PEM, the public-key object holds the same private EVP_PKEY, and
    // OpenSSL takes its public half for encryption and verification.
    Pkey rsa;     // an RSA key (private for CKO_PRIVATE_KEY)
};

// The operation a session has begun.
struct Operation {
    // key is a handle, not a pointer, and is looked up again at use, so an object missing by then
    // is caught there. iv is filled only for CKM_IDEA_CBC and is always 8 bytes.
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
    Bytes iv;
    // active is set only at the end of a successful BeginOperation. It is cleared when output is
    // fully written, on failure, or as C_Verify starts. A length query or a short buffer leaves it
    // set so the caller can retry.
    bool active = false;
};

// Each kind of operation has its own slot, so one session may have an encryption and a signature
// begun at once. found holds the handles C_FindObjects has yet to hand out, and finding spans
// C_FindObjectsInit to C_FindObjectsFinal.
struct Session {
    Operation encrypt, decrypt, sign, verify;
    std::vector<CK_OBJECT_HANDLE> found;
    bool finding = false;
};

// The counters start at 1 and only grow, so 0 is never issued and no handle is reused until
// C_Initialize or C_Finalize replaces the whole Token.
struct Token {
    bool initialized = false;
    std::map<CK_OBJECT_HANDLE, Object> objects;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_OBJECT_HANDLE nextObject = 1;
    CK_SESSION_HANDLE nextSession = 1;
};

// Every exported function holds g_mutex for its whole call, and the helpers below assume it is
// held while they touch g_token.
std::mutex g_mutex;
Token g_token;

// The variable is read again on every call, so a test can point the log elsewhere between calls.
// If it is unset or the file will not open, nothing is written and the call goes on. fclose after
// each line flushes it before the call returns.
void Log(const char *call) {
    const char *path = std::getenv("QNT_TESTTOKEN_LOG");
    if (path == nullptr) return;
    if (FILE *f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", call);
        std::fclose(f);
    }
}

// A missing file gives a null Pkey. A failed parse gives a Pkey wrapping null, which AddPair's
// !key test also rejects.
Pkey LoadPair(const std::string &file) {
    FILE *f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return nullptr;
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return Pkey(key, PkeyDeleter());
}

// Post-increment makes the first handle 1. After two pairs load, objects hold handles 1 to 4, and
// the next created or generated key gets 5.
CK_OBJECT_HANDLE Add(Object object) {
    const CK_OBJECT_HANDLE handle = g_token.nextObject++;
    g_token.objects[handle] = std::move(object);
    return handle;
}

// The private object is added before the public one. Pair 1 therefore gets handles 1 and 2 and
// pair 2 gets 3 and 4, but if pair1.pem is missing, pair 2 takes 1 and 2. Exactly length bytes of
// each label are copied.
void AddPair(const std::string &file, const char *priv, const char *pub, std::size_t length) {
    Pkey key = LoadPair(file);
    if (!key) return;
    Object privateKey{CKO_PRIVATE_KEY, CKK_RSA, Bytes(priv, priv + length), {}, key};
    Object publicKey{CKO_PUBLIC_KEY, CKK_RSA, Bytes(pub, pub + length), {}, key};
    Add(privateKey);
    Add(publicKey);
}

// Without QNT_TESTTOKEN_DIR the token starts with no objects. Each file is loaded on its own, so
// one missing file does not stop the other.
void LoadPairs() {
    const char *dir = std::getenv("QNT_TESTTOKEN_DIR");
    if (dir == nullptr) return;
    AddPair(std::string(dir) + "/pair1.pem", QNT_TOKEN_LABEL_PRIVATE_1, QNT_TOKEN_LABEL_PUBLIC_1,
            QNT_TOKEN_LABEL_1_LENGTH);
    AddPair(std::string(dir) + "/pair2.pem", QNT_TOKEN_LABEL_PRIVATE_2, QNT_TOKEN_LABEL_PUBLIC_2,
            QNT_TOKEN_LABEL_2_LENGTH);
}

// The pointer stays valid until that session is erased or the Token replaced, because std::map
// keeps element addresses across other insertions.
Session *FindSession(CK_SESSION_HANDLE handle) {
    auto it = g_token.sessions.find(handle);
    return it == g_token.sessions.end() ? nullptr : &it->second;
}

// Same lifetime rule as FindSession. Objects are never erased short of replacing the Token.
Object *FindObject(CK_OBJECT_HANDLE handle) {
    auto it = g_token.objects.find(handle);
    return it == g_token.objects.end() ? nullptr : &it->second;
}

// Output writes |result| the PKCS#11 way: null asks for the length, a
// short buffer is CKR_BUFFER_TOO_SMALL; |done| says the operation ended.
CK_RV Output(const Bytes &result, CK_BYTE_PTR out, CK_ULONG_PTR outLength, bool *done) {
    *done = false;
    if (out == nullptr) {
        *outLength = result.size();
        return CKR_OK;
    }
    // Example: for a 2048-bit key the result is 256 bytes. A caller offering 128 gets
    // CKR_BUFFER_TOO_SMALL with *outLength set to 256, and done stays false so the operation
    // survives the retry.
    if (*outLength < result.size()) {
        *outLength = result.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    // memcpy is skipped for an empty result, whose data() may be null.
    if (!result.empty()) std::memcpy(out, result.data(), result.size());
    *outLength = result.size();
    *done = true;
    return CKR_OK;
}

// CBC without padding needs input in whole 8-byte IDEA blocks, a 16-byte key and an 8-byte IV. A
// 20-byte input fails, and 24 bytes give 24 bytes back. Empty input passes the checks and yields
// empty output without calling the cipher.
bool Idea(const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt, Bytes *out) {
    if (in.size() % 8 != 0 || key.size() != 16 || iv.size() != 8) return false;
    gcry_cipher_hd_t hd;
    // A new handle is opened per call and closed on every later path, so no chaining state carries
    // over and each call starts from the given IV.
    if (gcry_cipher_open(&hd, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CBC, 0) != 0) return false;
    out->assign(in.size(), 0);
    bool ok = gcry_cipher_setkey(hd, key.data(), key.size()) == 0 &&
              gcry_cipher_setiv(hd, iv.data(), iv.size()) == 0;
    if (ok && !in.empty()) {
        ok = (encrypt
                  ? gcry_cipher_encrypt(hd, out->data(), out->size(), in.data(), in.size())
                  : gcry_cipher_decrypt(hd, out->data(), out->size(), in.data(), in.size())) == 0;
    }
    gcry_cipher_close(hd);
    return ok;
}

enum class RsaOp { kEncrypt, kDecrypt, kSign, kVerify };

// Rsa runs one PKCS#1 v1.5 operation; for kVerify |*out| is unused and
// the result says whether |in2| is a signature over |in|.
bool Rsa(EVP_PKEY *key, RsaOp op, const Bytes &in, const Bytes &in2, Bytes *out) {
    // The unique_ptr frees the context on every return below.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    if (!ctx) return false;
    int rc = 0;
    switch (op) {
        case RsaOp::kEncrypt:
            rc = EVP_PKEY_encrypt_init(ctx.get());
            break;
        case RsaOp::kDecrypt:
            rc = EVP_PKEY_decrypt_init(ctx.get());
            break;
        case RsaOp::kSign:
            rc = EVP_PKEY_sign_init(ctx.get());
            break;
        case RsaOp::kVerify:
            rc = EVP_PKEY_verify_init(ctx.get());
            break;
    }
    // All four operations use PKCS#1 v1.5 padding. Verification sets no digest, so the recovered
    // block is compared with in as it stands, and the caller must pass exactly the bytes that were
    // signed.
    if (rc <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return false;
    // With SHA-1 set, EVP_PKEY_sign expects a 20-byte digest and adds the DigestInfo itself.
    if (op == RsaOp::kSign && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0) {
        return false;
    }
    if (op == RsaOp::kVerify) {
        return EVP_PKEY_verify(ctx.get(), in2.data(), in2.size(), in.data(), in.size()) == 1;
    }
    Bytes input = in;
    if (op == RsaOp::kSign) {
        // For signing, input becomes a scratch buffer for the SHA-1 digest of in. Only its first
        // digestLength bytes (20) are signed.
        input.assign(EVP_MAX_MD_SIZE, 0);
    }
    std::size_t length = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    out->assign(length, 0);
    if (op == RsaOp::kEncrypt)
        rc = EVP_PKEY_encrypt(ctx.get(), out->data(), &length, in.data(), in.size());
    if (op == RsaOp::kDecrypt)
        rc = EVP_PKEY_decrypt(ctx.get(), out->data(), &length, in.data(), in.size());
    if (op == RsaOp::kSign) {
        unsigned int digestLength = 0;
        EVP_Digest(in.data(), in.size(), input.data(), &digestLength, EVP_sha1(), nullptr);
        rc = EVP_PKEY_sign(ctx.get(), out->data(), &length, input.data(), digestLength);
    }
    if (rc <= 0) return false;
    out->resize(length);
    return true;
}

// Null data gives an empty vector whatever length says.
Bytes BytesOf(CK_BYTE_PTR data, CK_ULONG length) {
    return data == nullptr ? Bytes() : Bytes(data, data + length);
}

// The first attribute of the given type wins, and later duplicates are ignored. With count 0 the
// array is never read.
const CK_ATTRIBUTE *Attribute(CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type == type) return &attributes[i];
    }
    return nullptr;
}

// ~0UL marks a missing or wrongly sized attribute. C_GenerateKey uses it to tell an absent
// CKA_KEY_TYPE from a given one. In C_CreateObject it matches neither accepted class, so the
// template ends in CKR_TEMPLATE_INCONSISTENT. memcpy avoids assuming that pValue is aligned.
CK_ULONG UlongOf(const CK_ATTRIBUTE *a) {
    if (a == nullptr || a->ulValueLen != sizeof(CK_ULONG)) return ~0UL;
    CK_ULONG v;
    std::memcpy(&v, a->pValue, sizeof v);
    return v;
}

// BN_bin2bn reads big-endian bytes, so exponent bytes 01 00 01 give 65537. If fromdata fails, the
// result wraps null, which C_CreateObject reports as CKR_ATTRIBUTE_VALUE_INVALID. The builder's
// temporaries are freed on both paths.
Pkey RsaPublicKey(const CK_ATTRIBUTE *modulus, const CK_ATTRIBUTE *exponent) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        &OSSL_PARAM_BLD_free);
    BIGNUM *n = BN_bin2bn(static_cast<unsigned char *>(modulus->pValue),
                          static_cast<int>(modulus->ulValueLen), nullptr);
    BIGNUM *e = BN_bin2bn(static_cast<unsigned char *>(exponent->pValue),
                          static_cast<int>(exponent->ulValueLen), nullptr);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld.get());
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) > 0) {
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    BN_free(n);
    BN_free(e);
    return Pkey(key, PkeyDeleter());
}

// The value comes back big-endian with no leading zero bytes, so 65537 gives 3 bytes and a
// 2048-bit modulus 256. A key without the parameter gives an empty vector.
Bytes BnBytes(EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)), 0);
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Shared by the four Init calls, with which selecting the session's slot. The slot is reset before
// any mechanism check, so a failed Init also cancels an operation already begun in that slot. Key
// class is checked later, at use.
CK_RV BeginOperation(CK_SESSION_HANDLE h, Operation Session::*which, CK_MECHANISM_PTR m,
                     CK_OBJECT_HANDLE key) {
    Session *s = FindSession(h);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (m == nullptr) return CKR_ARGUMENTS_BAD;
    Object *k = FindObject(key);
    if (k == nullptr) return CKR_KEY_HANDLE_INVALID;
    Operation &op = s->*which;
    op = Operation();
    op.mechanism = m->mechanism;
    op.key = key;
    if (m->mechanism == CKM_IDEA_CBC) {
        if (k->keyType != CKK_IDEA || m->ulParameterLen != 8 || m->pParameter == nullptr) {
            return CKR_MECHANISM_INVALID;
        }
        // The 8 IV bytes are copied, so the caller's mechanism buffer need not outlive the Init
        // call.
        op.iv = BytesOf(static_cast<CK_BYTE_PTR>(m->pParameter), 8);
    } else if (m->mechanism == CKM_RSA_PKCS || m->mechanism == CKM_SHA1_RSA_PKCS) {
        if (k->keyType != CKK_RSA) return CKR_KEY_TYPE_INCONSISTENT;
    } else {
        return CKR_MECHANISM_INVALID;
    }
    op.active = true;
    return CKR_OK;
}

// Cipher runs the encryption or decryption begun on session |h|.
CK_RV Cipher(CK_SESSION_HANDLE h, bool encrypt, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out,
             CK_ULONG_PTR outLength) {
    Session *s = FindSession(h);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    // Encryption and decryption keep separate slots, so one can run while the other is begun.
    Operation &op = encrypt ? s->encrypt : s->decrypt;
    if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
    if (outLength == nullptr) return CKR_ARGUMENTS_BAD;
    Object *key = FindObject(op.key);
    // An RSA length query answers the key size without the work, as
    // tokens do.
    if (out == nullptr && key != nullptr && op.mechanism == CKM_RSA_PKCS && key->rsa) {
        *outLength = static_cast<CK_ULONG>(EVP_PKEY_get_size(key->rsa.get()));
        return CKR_OK;
    }
    Bytes result;
    bool ok = false;
    // For IDEA a length query runs the whole cipher and only reports the size. op.iv is unchanged,
    // so the follow-up call yields the same bytes.
    if (key != nullptr && op.mechanism == CKM_IDEA_CBC) {
        ok = Idea(key->value, op.iv, BytesOf(in, inLength), encrypt, &result);
    } else if (key != nullptr) {
        // Encryption accepts only a public-key object and decryption only a private-key object.
        // The wrong class lands in the failure branch below.
        const bool right =
            encrypt ? key->keyClass == CKO_PUBLIC_KEY : key->keyClass == CKO_PRIVATE_KEY;
        ok = right && Rsa(key->rsa.get(), encrypt ? RsaOp::kEncrypt : RsaOp::kDecrypt,
                          BytesOf(in, inLength), {}, &result);
    }
    // Every failure ends the operation with one code per direction, whatever the cause: a 20-byte
    // IDEA input fails the same way as a bad RSA block.
    if (!ok) {
        op.active = false;
        return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_INVALID;
    }
    bool done = false;
    const CK_RV rv = Output(result, out, outLength, &done);
    // Only output fully written ends the operation. A length query or a short buffer keeps it for
    // the next call.
    if (done) op.active = false;
    return rv;
}

}  // namespace

// The argument is ignored. A second call without C_Finalize fails and keeps all state. Otherwise
// the token is rebuilt and the pairs are loaded again from the folder the environment names now.
TT_EXPORT CK_RV C_Initialize(CK_VOID_PTR) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_Initialize");
    if (g_token.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    g_token = Token();
    g_token.initialized = true;
    LoadPairs();
    return CKR_OK;
}

// A fresh Token drops every session, object, generated key and search, and leaves initialized
// false.
TT_EXPORT CK_RV C_Finalize(CK_VOID_PTR) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_Finalize");
    if (!g_token.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    g_token = Token();
    return CKR_OK;
}

// The tokenPresent flag is ignored, and exactly one slot, ID 7, is reported. A null slots pointer
// only sets *count to 1, and a buffer with *count 0 gets CKR_BUFFER_TOO_SMALL.
TT_EXPORT CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_GetSlotList");
    if (!g_token.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (count == nullptr) return CKR_ARGUMENTS_BAD;
    if (slots != nullptr && *count < 1) return CKR_BUFFER_TOO_SMALL;
    if (slots != nullptr) slots[0] = 7;
    *count = 1;
    return CKR_OK;
}

// Only slot 7 with CKF_SERIAL_SESSION is accepted, and other flags are not checked. The
// application pointer and the notify callback are ignored.
TT_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                              CK_SESSION_HANDLE_PTR session) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_OpenSession");
    if (!g_token.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slot != 7 || (flags & CKF_SERIAL_SESSION) == 0 || session == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *session = g_token.nextSession++;
    g_token.sessions[*session] = Session();
    return CKR_OK;
}

TT_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_CloseSession");
    // erase returns the number removed, so an unknown or already closed handle is invalid. The
    // session's operations and search go with it.
    return g_token.sessions.erase(h) == 1 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// A successful login is not recorded, and no other call checks for one. The PIN variable is read
// per call. Exactly length bytes are compared, so a PIN passed with its terminating zero counted
// fails.
TT_EXPORT CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin,
                        CK_ULONG length) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_Login");
    if (FindSession(h) == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (type != QNT_TOKEN_LOGIN_USER_TYPE) return CKR_USER_TYPE_INVALID;
    const char *env = std::getenv("QNT_TESTTOKEN_PIN");
    const std::string want = env != nullptr ? env : QNT_TOKEN_DEFAULT_PIN;
    if (pin == nullptr || std::string(reinterpret_cast<char *>(pin), length) != want) {
        return CKR_PIN_INCORRECT;
    }
    return CKR_OK;
}

// Two templates are accepted: an IDEA secret key with a 16-byte CKA_VALUE, and an RSA public key
// from modulus and exponent. CKA_LABEL is not stored, so created objects have empty labels and a
// search with a non-empty label never finds them.
TT_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                               CK_OBJECT_HANDLE_PTR object) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_CreateObject");
    if (FindSession(h) == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (attributes == nullptr || object == nullptr) return CKR_ARGUMENTS_BAD;
    Object o;
    o.keyClass = UlongOf(Attribute(attributes, count, CKA_CLASS));
    o.keyType = UlongOf(Attribute(attributes, count, CKA_KEY_TYPE));
    if (o.keyClass == CKO_SECRET_KEY && o.keyType == CKK_IDEA) {
        const CK_ATTRIBUTE *value = Attribute(attributes, count, CKA_VALUE);
        if (value == nullptr || value->ulValueLen != 16) return CKR_TEMPLATE_INCONSISTENT;
        o.value = BytesOf(static_cast<CK_BYTE_PTR>(value->pValue), 16);
    } else if (o.keyClass == CKO_PUBLIC_KEY && o.keyType == CKK_RSA) {
        // This test comes before the modulus and exponent checks, so such a template fails as
        // read-only even when it is also incomplete.
        if (Attribute(attributes, count, CKA_MODULUS_BITS) != nullptr) return kAttributeReadOnly;
        const CK_ATTRIBUTE *n = Attribute(attributes, count, CKA_MODULUS);
        const CK_ATTRIBUTE *e = Attribute(attributes, count, CKA_PUBLIC_EXPONENT);
        if (n == nullptr || e == nullptr) return CKR_TEMPLATE_INCOMPLETE;
        o.rsa = RsaPublicKey(n, e);
        if (!o.rsa) return CKR_ATTRIBUTE_VALUE_INVALID;
    } else {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    *object = Add(std::move(o));
    return CKR_OK;
}

// Only CKM_IDEA_KEY_GEN is accepted. The template may omit CKA_KEY_TYPE or give CKK_IDEA, and its
// other attributes are ignored. The key is 16 bytes from RAND_bytes, with an empty label.
TT_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR attributes,
                              CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_GenerateKey");
    if (FindSession(h) == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (m == nullptr || m->mechanism != CKM_IDEA_KEY_GEN) return CKR_MECHANISM_INVALID;
    if (key == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_ULONG type = UlongOf(Attribute(attributes, count, CKA_KEY_TYPE));
    if (type != ~0UL && type != CKK_IDEA) return CKR_TEMPLATE_INCONSISTENT;
    Object o{CKO_SECRET_KEY, CKK_IDEA, {}, Bytes(16, 0), nullptr};
    if (RAND_bytes(o.value.data(), 16) != 1) return CKR_GENERAL_ERROR;
    *key = Add(std::move(o));
    return CKR_OK;
}

// Each attribute is handled on its own. An unknown or inapplicable type gets ulValueLen ~0UL and
// the loop goes on. rv keeps the last error met, so a later short buffer replaces an earlier
// invalid type. Modulus and exponent come from private objects too, since a pair shares one key.
TT_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object,
                                    CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_GetAttributeValue");
    if (FindSession(h) == nullptr) return CKR_SESSION_HANDLE_INVALID;
    Object *o = FindObject(object);
    if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        Bytes value;
        CK_ATTRIBUTE &a = attributes[i];
        if (a.type == CKA_VALUE && o->keyClass == CKO_SECRET_KEY)
            value = o->value;
        else if (a.type == CKA_MODULUS && o->rsa)
            value = BnBytes(o->rsa.get(), OSSL_PKEY_PARAM_RSA_N);
        else if (a.type == CKA_PUBLIC_EXPONENT && o->rsa)
            value = BnBytes(o->rsa.get(), OSSL_PKEY_PARAM_RSA_E);
        else if (a.type == CKA_LABEL)
            value = o->label;
        else {
            a.ulValueLen = ~0UL;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // A null pValue is a length query and never counts as too small.
        if (a.pValue != nullptr && a.ulValueLen < value.size()) {
            a.ulValueLen = ~0UL;
            rv = CKR_BUFFER_TOO_SMALL;
            continue;
        }
        if (a.pValue != nullptr && !value.empty())
            std::memcpy(a.pValue, value.data(), value.size());
        a.ulValueLen = value.size();
    }
    return rv;
}

// The matching handles are taken as a snapshot in ascending handle order (std::map order), so
// objects added later are not returned. Only CKA_LABEL filters. Without it every object matches,
// and a second Init before Final gets CKR_OPERATION_ACTIVE.
TT_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR attributes,
                                  CK_ULONG count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_FindObjectsInit");
    Session *s = FindSession(h);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (s->finding) return CKR_OPERATION_ACTIVE;
    const CK_ATTRIBUTE *label = Attribute(attributes, count, CKA_LABEL);
    s->found.clear();
    for (const auto &[handle, o] : g_token.objects) {
        if (label == nullptr ||
            BytesOf(static_cast<CK_BYTE_PTR>(label->pValue), label->ulValueLen) == o.label) {
            s->found.push_back(handle);
        }
    }
    s->finding = true;
    return CKR_OK;
}

// Handles are taken from the front of the snapshot and removed, so repeated calls continue where
// the last one stopped. With 4 matches and max 3, the calls return 3, then 1, then 0.
TT_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                              CK_ULONG_PTR count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_FindObjects");
    Session *s = FindSession(h);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (!s->finding) return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG n = 0;
    while (n < max && !s->found.empty()) {
        objects[n++] = s->found.front();
        s->found.erase(s->found.begin());
    }
    *count = n;
    return CKR_OK;
}

// Only the flag is cleared. Leftover handles stay until the next C_FindObjectsInit clears them.
TT_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_FindObjectsFinal");
    Session *s = FindSession(h);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (!s->finding) return CKR_OPERATION_NOT_INITIALIZED;
    s->finding = false;
    return CKR_OK;
}

// All mechanism and key checks happen in BeginOperation.
TT_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_EncryptInit");
    return BeginOperation(h, &Session::encrypt, m, key);
}

TT_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out,
                          CK_ULONG_PTR outLength) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_Encrypt");
    return Cipher(h, true, in, inLength, out, outLength);
}

TT_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_DecryptInit");
    return BeginOperation(h, &Session::decrypt, m, key);
}

TT_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLength, CK_BYTE_PTR out,
                          CK_ULONG_PTR outLength) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_Decrypt");
    return Cipher(h, false, in, inLength, out, outLength);
}

// Only CKM_SHA1_RSA_PKCS passes here. A null mechanism goes on to BeginOperation, which answers
// CKR_ARGUMENTS_BAD.
TT_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_SignInit");
    if (m != nullptr && m->mechanism != CKM_SHA1_RSA_PKCS) return CKR_MECHANISM_INVALID;
    return BeginOperation(h, &Session::sign, m, key);
}

// Single-part signing with a private-key object. The data is hashed with SHA-1 inside Rsa. PKCS#1
// v1.5 signing is deterministic, so a length query followed by a real call gives the same
// signature.
TT_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
                       CK_ULONG_PTR outLength) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_Sign");
    Session *s = FindSession(h);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (!s->sign.active) return CKR_OPERATION_NOT_INITIALIZED;
    Object *key = FindObject(s->sign.key);
    Bytes signature;
    // Every failure here returns CKR_GENERAL_ERROR and ends the operation.
    if (key == nullptr || key->keyClass != CKO_PRIVATE_KEY ||
        !Rsa(key->rsa.get(), RsaOp::kSign, BytesOf(data, length), {}, &signature)) {
        s->sign.active = false;
        return CKR_GENERAL_ERROR;
    }
    bool done = false;
    const CK_RV rv = Output(signature, out, outLength, &done);
    if (done) s->sign.active = false;
    return rv;
}

// Only CKM_RSA_PKCS passes here, so a data argument is compared with the recovered block rather
// than hashed.
TT_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_VerifyInit");
    if (m != nullptr && m->mechanism != CKM_RSA_PKCS) return CKR_MECHANISM_INVALID;
    return BeginOperation(h, &Session::verify, m, key);
}

TT_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG length,
                         CK_BYTE_PTR signature, CK_ULONG signatureLength) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Log("C_Verify");
    Session *s = FindSession(h);
    if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (!s->verify.active) return CKR_OPERATION_NOT_INITIALIZED;
    // The operation ends before the result is known, so every C_Verify, passing or failing, needs
    // a new C_VerifyInit.
    s->verify.active = false;
    Object *key = FindObject(s->verify.key);
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    return Rsa(key->rsa.get(), RsaOp::kVerify, BytesOf(data, length),
               BytesOf(signature, signatureLength), nullptr)
               ? CKR_OK
               : CKR_SIGNATURE_INVALID;
}
