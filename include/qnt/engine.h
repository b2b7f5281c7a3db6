/*
 * qnt/engine.h - the calls between the library and its crypto engine.
 *
 * The engine is a run-time module loaded by the Windows name
 * "RA_Dedav.dll" (on Linux the file ra_dedav.so, see docs/platform.md).
 * The library never links it: it looks each function up by name and calls
 * it through the pointer types below. The module includes this header to
 * get the same prototypes, so the two sides cannot drift apart.
 *
 * Conventions shared by every function:
 *  - 0 is success; any other value is a failure that the library does not
 *    interpret (the CRL entry walk also returns 1 at the end of its list).
 *  - CryptCtx is a 32-bit handle that names an engine context. Handles
 *    are never 0; a handle that was never opened, or was cleared, makes
 *    every call fail cleanly.
 *  - An output length passed by address ("uint32_t *outLen" and the like)
 *    holds the capacity of the output buffer on entry and the length
 *    written on return. The engine never writes more than the capacity;
 *    an output that does not fit is a failure and leaves the length
 *    unchanged. Where a function documents a fixed output size instead,
 *    the caller's buffer must have that size.
 *  - Output pointers of the many-output decoders (Crypt_Decode_Cert and
 *    the CRL walk) may be null; a null output is skipped.
 *  - Private keys are DER: PKCS#1 RSAPrivateKey, SEC 1 ECPrivateKey or
 *    PKCS#8 PrivateKeyInfo are all accepted. "Public key" means the
 *    contents of a certificate's subjectPublicKey BIT STRING (certificate
 *    item 20): RSAPublicKey DER for RSA, the encoded point for EC. A full
 *    SubjectPublicKeyInfo DER is accepted wherever a public key is read.
 *
 * The meaning of every algorithm number and format is in docs/engine.md;
 * item codes, decoder outputs and the CRL walk in
 * docs/engine-certificates.md.
 */
#ifndef QNT_MODULE_ENGINE_H
#define QNT_MODULE_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t CryptCtx;

/* Digest algorithm numbers of Crypt_Gen_Hash and of the signature calls. */
#define QNT_ALG_MD5     1 /* 16 bytes */
#define QNT_ALG_SHA224  2 /* 28 bytes */
#define QNT_ALG_SHA256  3 /* 32 bytes */
#define QNT_ALG_SHA384  4 /* 48 bytes */
#define QNT_ALG_SHA1    5 /* 20 bytes: password digests that key the symmetric cipher */
#define QNT_ALG_SHA1_ID 6 /* 20 bytes: SHA-1, for OCSP certificate identifiers */
#define QNT_ALG_SHA512  7 /* 64 bytes */

/* Largest outputs, for callers sizing buffers. */
#define QNT_ENGINE_DIGEST_MAX     64
#define QNT_ENGINE_SIGNATURE_MAX  1024 /* RSA up to 8192 bits, ECDSA up to P-521 */
#define QNT_ENGINE_ITEM_MAX       1024 /* certificate item with its terminator */
/* Crypt_Enc_Data_S output = input length + this. */
#define QNT_ENGINE_CIPHER_OVERHEAD 64
/* Crypt_Enc_Data output is at most input length + this (one RSA recipient
 * up to 8192 bits, AES-256-CBC padding included). */
#define QNT_ENGINE_ENVELOPE_OVERHEAD 1400
/* Symmetric key bytes read by Crypt_Enc_Data_S / Crypt_Dec_Data_S. */
#define QNT_ENGINE_SYMMETRIC_KEY_SIZE 20

/* Fixed-size text outputs of the decoders. */
#define QNT_ENGINE_TEXT_256 256
#define QNT_ENGINE_TEXT_64  64

/* Engine output 92 of Crypt_Decode_Cert: the extension table, 8524 bytes,
 * copied whole into the certificate record. */
#define QNT_EXT_TABLE_MAX      8
#define QNT_EXT_OID_SIZE       32
#define QNT_EXT_VALUE_SIZE     1024
#pragma pack(push, 1)
typedef struct CryptExtensionTable {
    unsigned char oid[QNT_EXT_TABLE_MAX][QNT_EXT_OID_SIZE];      /* DER content bytes */
    uint32_t oidLength[QNT_EXT_TABLE_MAX];
    unsigned char reserved[8];
    unsigned char value[QNT_EXT_TABLE_MAX][QNT_EXT_VALUE_SIZE];  /* extnValue contents */
    uint32_t valueLength[QNT_EXT_TABLE_MAX];
    uint32_t count;                                               /* 0 to 8 */
} CryptExtensionTable;
#pragma pack(pop)

/* ---- environment ---- */
typedef int (*Crypt_InitEnvironmentEx_fn)(CryptCtx *ctx, int device, const char *password,
                                          uint16_t port, uint16_t reader, uint32_t slot,
                                          int flag);
typedef int (*Crypt_InitEnvironment_fn)(CryptCtx *ctx, int flag);
typedef int (*Crypt_ClearEnvironment_fn)(CryptCtx *ctx);

/* ---- digests, signatures ---- */
typedef int (*Crypt_Gen_Hash_fn)(uint16_t alg, const unsigned char *data, uint32_t len,
                                 unsigned char *out, uint32_t *outLen);
typedef int (*Crypt_Gen_Signature_fn)(CryptCtx ctx, uint16_t alg, const char *keyPair,
                                      const char *password, const unsigned char *data,
                                      uint32_t len, unsigned char *sig, uint32_t *sigLen);
typedef int (*Crypt_Gen_Signature_By_Prikey_fn)(CryptCtx ctx, uint16_t alg,
                                                const unsigned char *key, uint32_t keyLen,
                                                const unsigned char *data, uint32_t len,
                                                unsigned char *sig, uint32_t *sigLen);
typedef int (*Crypt_Ver_Signature_fn)(CryptCtx ctx, uint16_t alg, const unsigned char *pub,
                                      uint32_t pubLen, const unsigned char *data, uint32_t len,
                                      const unsigned char *sig, uint32_t sigLen);

/* ---- envelopes (CMS EnvelopedData, DER) ---- */
/* Crypt_Enc_Data: |pub| is the recipient's DER certificate (the recipient
 * is then named by its subjectKeyIdentifier extension, or by issuer and
 * serial number when it has none) or a bare public key (named by the key
 * identifier computed from the key). */
typedef int (*Crypt_Enc_Data_fn)(CryptCtx ctx, const unsigned char *in, uint32_t inLen,
                                 unsigned char *out, uint32_t *outLen,
                                 const unsigned char *pub, uint32_t pubLen);
typedef int (*Crypt_Dec_Data_fn)(CryptCtx ctx, const unsigned char *in, uint32_t inLen,
                                 unsigned char *out, uint32_t *outLen, const char *keyPair,
                                 const char *password);
typedef int (*Crypt_Dec_Data_By_Prikey_fn)(CryptCtx ctx, const unsigned char *in,
                                           uint32_t inLen, unsigned char *out,
                                           uint32_t *outLen, const unsigned char *key,
                                           uint32_t keyLen);
/* Session key of an envelope: (ctx, key capacity, envelope, envelope
 * length, key out, key length out, cipher name out, cipher name capacity,
 * then key pair name and password, or private key and its length). */
typedef int (*Crypt_GetSessionKeyFromEnv_fn)(CryptCtx ctx, uint32_t keyCapacity,
                                             const unsigned char *env, uint32_t envLen,
                                             unsigned char *key, uint32_t *keyLen,
                                             char *cipherName, uint32_t cipherNameSize,
                                             const char *keyPair, const char *password);
typedef int (*Crypt_GetSessionKeyFromEnv_By_Prikey_fn)(
    CryptCtx ctx, uint32_t keyCapacity, const unsigned char *env, uint32_t envLen,
    unsigned char *key, uint32_t *keyLen, char *cipherName, uint32_t cipherNameSize,
    const unsigned char *priv, uint32_t privLen);
/* Opens an envelope's content with a session key: (ctx, output capacity,
 * session key, its length, envelope, envelope length, out, out length). */
typedef int (*Crypt_Dec_Data_S_Ex_fn)(CryptCtx ctx, uint32_t outCapacity,
                                      const unsigned char *key, uint32_t keyLen,
                                      const unsigned char *env, uint32_t envLen,
                                      unsigned char *out, uint32_t *outLen);

/* ---- symmetric protection under a 20-byte digest ---- */
typedef int (*Crypt_Enc_Data_S_fn)(const unsigned char *in, uint32_t inLen, unsigned char *out,
                                   uint32_t *outLen, const unsigned char *key);
typedef int (*Crypt_Dec_Data_S_fn)(const unsigned char *in, uint32_t inLen, unsigned char *out,
                                   uint32_t *outLen, const unsigned char *key);

/* ---- random ---- */
typedef int (*Crypt_Gen_RandomBytes_fn)(CryptCtx ctx, unsigned char *out, uint32_t len);

/* ---- certificates ---- */
/* Item reader: the item's bytes, a terminating zero after them, and the
 * length without the zero (capacity on entry includes the zero). */
typedef int (*Crypt_Get_Char_Info_FromCert_fn)(CryptCtx ctx, const unsigned char *cert,
                                               uint16_t certLen, uint16_t item,
                                               unsigned char *out, uint16_t *outLen);
/* The decoder: ctx, certificate, its length, then the 92 outputs in the
 * order and with the sizes of the certificate record (docs/engine.md).
 * Byte strings come with their length outputs; texts are zero-terminated
 * and cut to their field; every output may be null. */
typedef int (*Crypt_Decode_Cert_fn)(
    CryptCtx ctx, const unsigned char *cert, uint16_t certLen,
    unsigned char *o1, unsigned char *o2, uint16_t *o3, uint16_t *o4, unsigned char *o5,
    uint16_t *o6, char *o7, char *o8, char *o9, char *o10, char *o11, char *o12, char *o13,
    char *o14, char *o15, char *o16, char *o17, char *o18, char *o19, char *o20, char *o21,
    char *o22, char *o23, char *o24, char *o25, char *o26, char *o27, char *o28, char *o29,
    char *o30, char *o31, char *o32, char *o33, char *o34, char *o35, char *o36, char *o37,
    char *o38, char *o39, char *o40, unsigned char *o41, uint16_t *o42, unsigned char *o43,
    uint16_t *o44, unsigned char *o45, uint16_t *o46, unsigned char *o47, uint16_t *o48,
    uint32_t *o49, uint32_t *o50, char *o51, char *o52, char *o53, char *o54, char *o55,
    char *o56, char *o57, char *o58, char *o59, char *o60, char *o61, char *o62, char *o63,
    char *o64, char *o65, char *o66, unsigned char *o67, uint16_t *o68, unsigned char *o69,
    uint32_t *o70, char *o71, unsigned char *o72, uint32_t *o73, char *o74, unsigned char *o75,
    uint32_t *o76, char *o77, unsigned char *o78, uint32_t *o79, char *o80, char *o81,
    char *o82, unsigned char *o83, uint32_t *o84, uint32_t *o85, uint32_t *o86,
    uint32_t *o87, unsigned char *o88, uint32_t *o89, uint32_t *o90, char *o91,
    CryptExtensionTable *o92);
/* 0 when |issuer|'s key verifies the signature on |cert|. */
typedef int (*Crypt_Ver_Cert_ByRootCert_fn)(CryptCtx ctx, const unsigned char *cert,
                                            uint16_t certLen, const unsigned char *issuer,
                                            uint16_t issuerLen);
/* SubjectPublicKeyInfo DER of a certificate; no context. */
typedef int (*Crypt_Get_PubKey_FromCert_fn)(const unsigned char *cert, uint32_t certLen,
                                            unsigned char *key, uint32_t *keyLen);
/* Bytes as upper-case hexadecimal without leading '0' characters (the
 * serial number text). |out| must hold 2 * len + 1 bytes. */
typedef int (*Crypt_Int2Char_fn)(const unsigned char *bytes, uint16_t len, char *out);

/* ---- PEM converters: 64-character lines ending in CR LF ---- */
/* |derLen| holds the text length on entry; the DER is never longer than
 * 3/4 of the text. */
typedef int (*PEM2DER_data_format_fn)(const char *pem, uint32_t pemLen, unsigned char *der,
                                      uint32_t *derLen);
/* |pemLen| is capacity in, length out (without the terminating zero). */
typedef int (*DER2PEM_data_format_fn)(const unsigned char *der, uint32_t derLen, char *pem,
                                      uint32_t *pemLen);

/* ---- revocation lists ---- */
/* Init: ctx, CRL DER, its length, then 23 outputs (docs/engine.md); the
 * first is the walk handle. One walk per context: a new Init ends the
 * previous one. */
typedef int (*Crypt_Decode_Crl_Init_fn)(
    CryptCtx ctx, const unsigned char *crl, uint32_t crlLen, uint32_t *handle,
    uint32_t *version, unsigned char *issuerDer, uint32_t *issuerDerLen, char *issuerText,
    char *thisUpdate, char *nextUpdate, uint32_t *signatureAlg, char *signatureAlgName,
    unsigned char *crlNumber, uint32_t *crlNumberLen, unsigned char *authorityKeyId,
    uint32_t *authorityKeyIdLen, uint32_t *revokedCount, uint32_t *extensionCount,
    uint32_t *deltaIndicator, unsigned char *deltaBase, uint32_t *deltaBaseLen,
    char *distributionPoint, uint32_t *issuingDistributionPoint, char *issuerCommonName,
    unsigned char *signatureValue, uint32_t *signatureValueLen);
/* Update: the next revoked entry; 0 an entry, 1 the end, negative an
 * error. Serial: 128-byte area; dates: 64-byte texts. */
typedef int (*Crypt_Decode_Crl_Update_fn)(CryptCtx ctx, uint32_t handle, unsigned char *serial,
                                          uint16_t *serialLen, char *revocationDate,
                                          int32_t *reason, char *invalidityDate,
                                          uint32_t *entryIndex);
/* Final: ends the walk; with an issuer certificate (or null) it also
 * checks the CRL's signature. 21 outputs after ctx and handle. */
typedef int (*Crypt_Decode_Crl_Final_fn)(
    CryptCtx ctx, uint32_t handle, const unsigned char *issuerCert, uint32_t issuerCertLen,
    int32_t *signatureValid, uint32_t *entriesWalked, uint32_t *revokedCount,
    char *thisUpdate, char *nextUpdate, uint32_t *currentNow, uint32_t *version,
    char *issuerText, char *issuerCommonName, unsigned char *crlNumber,
    uint32_t *crlNumberLen, unsigned char *authorityKeyId, uint32_t *authorityKeyIdLen,
    uint32_t *signatureAlg, unsigned char *digestSha1, uint32_t *digestSha1Len,
    unsigned char *digestSha256, uint32_t *digestSha256Len, uint32_t *derLength);

/* ---- key pairs and requests ---- */
/* Container "keypair.out" is the context's software key pair (the last one
 * generated in it); "keypair.db1" to "keypair.db5" name device key pairs;
 * any other name is read as a file holding a private key in DER or PEM. */
typedef int (*Crypt_GenRSAKeyPair_fn)(CryptCtx ctx, const char *container,
                                      const char *password, uint32_t bits, unsigned char *pub,
                                      uint32_t *pubLen, unsigned char *priv, uint32_t *privLen);
/* Optional: a new key pair of key kind |algorithm| ("RSA-1024",
 * "RSA-2048", "RSA-3072", "RSA-4096", "EC-P256", "EC-P384"), otherwise as
 * Crypt_GenRSAKeyPair. |pub| is RSAPublicKey DER for an RSA kind and
 * SubjectPublicKeyInfo DER for an EC kind, the form Crypt_GetRSAPublicKey
 * gives for the same container; |priv| is PKCS#8 PrivateKeyInfo DER.
 * QNT_ENGINE_PRIVATE_KEY_MAX bytes hold the private key of every kind. */
#define QNT_ENGINE_PRIVATE_KEY_MAX 4096
#define QNT_ENGINE_PUBLIC_KEY_MAX  1024
typedef int (*Crypt_GenKeyPair_fn)(CryptCtx ctx, const char *container, const char *password,
                                   const char *algorithm, unsigned char *pub, uint32_t *pubLen,
                                   unsigned char *priv, uint32_t *privLen);
/* The container's public key: RSAPublicKey DER for an RSA key,
 * SubjectPublicKeyInfo DER for an EC key. */
typedef int (*Crypt_GetRSAPublicKey_fn)(CryptCtx ctx, const char *container,
                                        const char *password, unsigned char *pub,
                                        uint32_t *pubLen);
/* Request: ctx, options, reserved (0), sixteen subject texts (docs/engine.md;
 * null or empty texts are left out), public key, its length, the container
 * that holds the private key and its password, request out, its length. */
typedef int (*Crypt_Encode_Pkcs10_fn)(
    CryptCtx ctx, uint32_t options, uint32_t reserved, const char *s1, const char *s2,
    const char *s3, const char *s4, const char *s5, const char *s6, const char *s7,
    const char *s8, const char *s9, const char *s10, const char *s11, const char *s12,
    const char *s13, const char *s14, const char *s15, const char *s16,
    const unsigned char *pub, uint32_t pubLen, const char *container, const char *password,
    unsigned char *request, uint32_t *requestLen);

#ifdef __cplusplus
}
#endif

#endif /* QNT_MODULE_ENGINE_H */
