/*
 * qnt/p11.h - key devices on PKCS#11 tokens.
 *
 * Two run-time modules put the key devices of qnt/device.h on any PKCS#11
 * token (a smart card or USB key through its vendor's module, OpenSC,
 * SoftHSM):
 *
 *   qntp11     media driver: MediaRead, MediaWrite, MediaChangePassword,
 *              MediaInit and their Ex generation
 *   qntp11csp  CSP: CSP_InitEx, CSP_EndEx, CSP_Init, CSP_End, MediaReadEx,
 *              MediaRead and the device-key calls, QntDevice_GenerateKeyPairEx
 *              included
 *
 * Both export the administration calls of qnt/device.h (QntDevice_Create,
 * QntDevice_Describe, QntDevice_Remove; QntDevice_SetOption is not
 * offered) and QntP11_ListTokens below. They are named in a card type
 * section of the home's SolvantaQNTConfig.ini ("Card lib" qntp11.dll,
 * "CSP lib" qntp11csp.dll), which also names the PKCS#11 module and the
 * tokens:
 *
 *   [<type hex>]
 *   Card lib=qntp11.dll
 *   CSP lib=qntp11csp.dll
 *   PKCS11 Module=/usr/lib/softhsm/libsofthsm2.so   (or a p11-kit name: softhsm2)
 *   Token Label=my token                            (optional)
 *   Token Serial=1234abcd                           (optional)
 *
 * A device at reader R belongs to the p11 section that lists R among its
 * "Reader<d> ID" values, else to the first p11 section that lists no
 * reader; port P is the P-th matching token by PKCS#11 slot id (port 0 is
 * taken as 1). The environment variable QNT_P11_MODULE, when set, replaces
 * "PKCS11 Module" of every section.
 *
 * The slot password is the token's user PIN (one PIN for all key slots);
 * MediaChangePassword(Ex) is C_SetPIN. A wrong or locked PIN gives
 * QNT_DEVICE_E_PASSWORD. Files 0 and 3 are public token objects, read and
 * written with the public-file password (DevicePublicPassword) without a
 * login, or with the PIN; files 1 and 2 are private objects. File 0 is
 * also kept as an X.509 certificate object. Key pairs are generated on the
 * token (private key sensitive and not extractable) and used there:
 * signing (RSA PKCS#1 v1.5, ECDSA with a DER signature) and RSA
 * decryption. A token gone between calls gives QNT_DEVICE_E_NO_DEVICE.
 * Use one token from one thread at a time (a login belongs to the whole
 * process); two tokens from two threads are fine.
 */
#ifndef QNT_MODULE_P11_H
#define QNT_MODULE_P11_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Card type section keys. */
#define QNT_P11_MODULE_KEY "PKCS11 Module"
#define QNT_P11_LABEL_KEY  "Token Label"
#define QNT_P11_SERIAL_KEY "Token Serial"
/* Module names in the card configuration. */
#define QNT_P11_MEDIA_LIB "qntp11.dll"
#define QNT_P11_CSP_LIB   "qntp11csp.dll"

/* QntP11_ListTokens writes the tokens of every PKCS#11 module named by a
 * p11 card type section (or by QNT_P11_MODULE when no section names one):
 * per token the lines module=, slot=, label=, serial=, manufacturer=,
 * model=, flags= (hex), then an empty line. A module that does not load
 * gives module= and error=. Always terminated; QNT_DEVICE_E_BUFFER (-9)
 * when the text had to be cut. */
typedef int (*QntP11_ListTokens_fn)(char *text, uint32_t size);

/* The prototype of QntDevice_GenerateKeyPairEx, which the CSP exports:
 * |algorithm| a key kind name ("RSA-1024" … "RSA-4096", "EC-P256",
 * "EC-P384"; null or empty: the home's NewKeyAlgorithm setting, default
 * "RSA-1024"); |pub| gets RSAPublicKey DER for RSA and
 * SubjectPublicKeyInfo DER for EC. */
typedef int (*QntP11_GenerateKeyPairEx_fn)(uint32_t handle, const char *algorithm, unsigned char *pub,
                                           uint32_t *pubLen);

#ifdef __cplusplus
}
#endif

#endif
