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

/* Buffer sizes the library hands over (and the largest file it reads). */
#define QNT_PKCS12_FILE_MAX 4096 /* PKCS#12 bytes */
#define QNT_PKCS12_CERT_MAX 3072 /* a decoded DER certificate */
#define QNT_PKCS12_KEY_MAX  2048 /* a decoded DER private key */

/* EncodePKCS12 writes a PKCS#12 file holding certificate |cert| and, when
 * |keyLen| is not 0, private key |key|, both protected by |password|, into
 * |out| (|*outLen| capacity in, QNT_PKCS12_FILE_MAX from the library;
 * length out). |keyLen| 0 means a certificate without key (|key| may then
 * be null). */
typedef int (*EncodePKCS12_fn)(const unsigned char *cert, uint32_t certLen,
                               const unsigned char *key, uint32_t keyLen, const char *password,
                               unsigned char *out, uint32_t *outLen);

/* DecodePKCS12 opens the PKCS#12 bytes |p12| with |password| and copies
 * the certificate into |cert| (|*certLen| capacity in, QNT_PKCS12_CERT_MAX
 * from the library) and the private key into |key| (|*keyLen| capacity in,
 * QNT_PKCS12_KEY_MAX). A |*keyLen| of 0 on return means the file holds no
 * key. A wrong password is a failure. */
typedef int (*DecodePKCS12_fn)(const unsigned char *p12, uint32_t p12Len, const char *password,
                               unsigned char *cert, uint32_t *certLen, unsigned char *key,
                               uint32_t *keyLen);

#ifdef __cplusplus
}
#endif

#endif /* QNT_MODULE_PKCS12_H */
