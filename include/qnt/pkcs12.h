/*
 * qnt/pkcs12.h - the calls between the library and its PKCS#12 module.
 *
 * The module is loaded by the Windows name "libpemp12.dll" (on Linux a file
 * libpemp12.so, liblibpemp12.so or libpemp12.dll in a module folder, see
 * docs/platform.md) for each import or export and released before the
 * call returns. It turns a DER certificate and a plain DER private key
 * into PKCS#12 bytes (RFC 7292) protected by a password, and back; the
 * encryption and MAC algorithms of what it writes are its own choice. The
 * library finds and decodes the certificate and key on export, and on
 * import protects the key under the password and writes the database
 * rows itself. It looks each function up by name and calls it through the
 * pointer types below; a module that includes this header gets the same
 * prototypes.
 *
 * Conventions:
 *  - 0 is success; any other value is a failure that the library reports
 *    with its own code.
 *  - An output length passed by address holds the capacity of the output
 *    buffer on entry (the sizes below) and the length written on return;
 *    the module never writes more than the capacity, and an output that
 *    does not fit is a failure.
 *  - The password is the caller's text, zero-terminated, handed over
 *    unchanged.
 *  - Private keys are DER: PKCS#8 PrivateKeyInfo or PKCS#1 RSAPrivateKey
 *    in, PKCS#8 PrivateKeyInfo out. Key bytes are secrets: the module
 *    keeps no copy and wipes its own scratch memory.
 */
#ifndef QNT_MODULE_PKCS12_H
#define QNT_MODULE_PKCS12_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Windows name the module is loaded by. */
#define QNT_PKCS12_MODULE "libpemp12.dll"

/* Buffer sizes of the first version of this interface; the library now
 * hands over the larger QNT_PKCS12_*_LIMIT sizes below, and a module must
 * take any capacity it is given. */
#define QNT_PKCS12_FILE_MAX 4096 /* PKCS#12 bytes */
#define QNT_PKCS12_CERT_MAX 3072 /* a decoded DER certificate */
#define QNT_PKCS12_KEY_MAX  2048 /* a decoded DER private key */

/* Buffers the library hands over (and the largest file it writes or
 * reads), so that a file with the issuers or a 4096-bit RSA key still fits
 * (a 4096-bit PKCS#8 key alone is about 2.4 KB). */
#define QNT_PKCS12_FILE_LIMIT 65536
#define QNT_PKCS12_CERT_LIMIT 16384
#define QNT_PKCS12_KEY_LIMIT  8192

/* Results of the module's functions besides 0. */
#define QNT_PKCS12_E_ARGUMENT    1 /* a null pointer or a zero length where data is needed */
#define QNT_PKCS12_E_DECODE      2 /* input bytes that do not decode */
#define QNT_PKCS12_E_ROOM        3 /* an output that does not fit its capacity */
#define QNT_PKCS12_E_ENCODE      4 /* OpenSSL could not build or encode the output */
#define QNT_PKCS12_E_PASSWORD    5 /* the MAC does not verify: wrong password or damaged file */
#define QNT_PKCS12_E_NO_MAC      6 /* a file without an integrity MAC, refused */
#define QNT_PKCS12_E_KEY_MISMATCH 7 /* the key is not the certificate's key */
#define QNT_PKCS12_E_ALGORITHM   8 /* an encryption algorithm no provider offers */
#define QNT_PKCS12_E_NO_CERT     9 /* a file without a certificate */
#define QNT_PKCS12_E_KEY_KIND   10 /* DecodePKCS12: a key of a kind the library does not use
                                      * (RSA of 1024 to 4096 bits and EC on P-256 or P-384
                                      * are the kinds it does) */

/* What EncodePKCS12 writes (profiles of EncodePKCS12Ex):
 *  - QNT_PKCS12_PROFILE_MODERN (the default): key and certificates under
 *    PBES2 with AES-256-CBC and PBKDF2-HMAC-SHA256, an HMAC-SHA256 MAC,
 *    QNT_PKCS12_MODERN_ITER iterations for each.
 *  - QNT_PKCS12_PROFILE_LEGACY: key and certificates under
 *    pbeWithSHAAnd3-KeyTripleDES-CBC, an HMAC-SHA1 MAC, 2048 iterations:
 *    for readers that know no PBES2 in PKCS#12 (older Windows and Java
 *    releases among them).
 * EncodePKCS12 takes the profile from the environment variable
 * QNT_PKCS12_PROFILE: "legacy" (any case) selects the legacy profile,
 * anything else or nothing the modern one. */
#define QNT_PKCS12_PROFILE_MODERN 0
#define QNT_PKCS12_PROFILE_LEGACY 1
#define QNT_PKCS12_MODERN_ITER 600000
#define QNT_PKCS12_LEGACY_ITER 2048
#define QNT_PKCS12_PROFILE_ENV "QNT_PKCS12_PROFILE"

/* EncodePKCS12 writes a PKCS#12 file holding certificate |cert| and, when
 * |keyLen| is not 0, private key |key|, both protected by |password|, into
 * |out| (|*outLen| capacity in, QNT_PKCS12_FILE_LIMIT from the library;
 * length out). |keyLen| 0 means a certificate without key (|key| may then
 * be null). */
typedef int (*EncodePKCS12_fn)(const unsigned char *cert, uint32_t certLen,
                               const unsigned char *key, uint32_t keyLen, const char *password,
                               unsigned char *out, uint32_t *outLen);

/* DecodePKCS12 opens the PKCS#12 bytes |p12| with |password| and copies
 * the certificate into |cert| (|*certLen| capacity in, QNT_PKCS12_CERT_LIMIT
 * from the library) and the private key into |key| (|*keyLen| capacity in,
 * QNT_PKCS12_KEY_LIMIT). A |*keyLen| of 0 on return means the file holds no
 * key. A wrong password is a failure, and so is a file without a MAC.
 * With a key, the certificate is the one that key belongs to; without a
 * key it is the end-entity certificate (the first one that issued no other
 * certificate in the file). Files with old ciphers (RC2-40 certificate
 * bags) are read with OpenSSL's legacy provider loaded into a library
 * context of the module's own, never into the host process's. */
typedef int (*DecodePKCS12_fn)(const unsigned char *p12, uint32_t p12Len, const char *password,
                               unsigned char *cert, uint32_t *certLen, unsigned char *key,
                               uint32_t *keyLen);

/* EncodePKCS12Ex is EncodePKCS12 with the profile given by the caller
 * instead of the environment; an unknown |profile| is QNT_PKCS12_E_ARGUMENT. */
typedef int (*EncodePKCS12Ex_fn)(int profile, const unsigned char *cert, uint32_t certLen,
                                 const unsigned char *key, uint32_t keyLen,
                                 const char *password, unsigned char *out, uint32_t *outLen);

#ifdef __cplusplus
}
#endif

#endif /* QNT_MODULE_PKCS12_H */
