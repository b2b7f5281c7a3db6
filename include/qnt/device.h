/*
 * qnt/device.h - the C interface of the key-device modules.
 *
 * Four run-time modules stand in for the media drivers and CSP libraries
 * of hardware key devices (IC cards in serial readers, USB keys). They are
 * built from one set of sources and differ only in what they export:
 *
 *   qntcard    media driver, base generation: MediaRead, MediaWrite,
 *              MediaChangePassword, MediaInit
 *   qntcardex  media driver, Ex generation: MediaReadEx, MediaWriteEx,
 *              MediaChangePasswordEx, MediaInitEx
 *   qntcsp     CSP, base generation: CSP_Init, CSP_End, MediaRead and the
 *              device-key calls
 *   qntcspex   CSP, Ex generation: CSP_InitEx, CSP_EndEx, CSP_Init,
 *              CSP_End, MediaReadEx, MediaRead and the device-key calls
 *
 * All four export the administration calls (QntDevice_Create and so on).
 * Devices are folders in the home; docs/devices.md describes them.
 *
 * Results: 0 is success. A wrong password gives QNT_DEVICE_E_PASSWORD
 * (0x80020003); a device whose "fail" option is "version" gives
 * QNT_DEVICE_E_VERSION (0x80020000) from every driver, CSP and device-key
 * call. Everything else is a small negative number below, so it can never
 * be mistaken for those two codes.
 *
 * Output lengths passed by address hold the capacity of the buffer on
 * entry and the length written on return; an output that does not fit
 * gives QNT_DEVICE_E_BUFFER and leaves the length unchanged. The media
 * read calls are the exception: the caller's buffer must hold
 * QNT_DEVICE_FILE_MAX bytes, and no file longer than that is ever copied.
 *
 * The modules keep no lock around device files: use one device from one
 * thread at a time (contexts may be opened and closed from any thread).
 */
#ifndef QNT_MODULE_DEVICE_H
#define QNT_MODULE_DEVICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QNT_DEVICE_E_VERSION    ((int)0x80020000u) /* driver version error ("fail=version") */
#define QNT_DEVICE_E_PASSWORD   ((int)0x80020003u) /* wrong password */
#define QNT_DEVICE_E_NO_DEVICE  (-1)  /* no device at this reader and port */
#define QNT_DEVICE_E_NO_FILE    (-2)  /* the slot has no such file */
#define QNT_DEVICE_E_IO         (-3)  /* a device file could not be read or written, or is damaged */
#define QNT_DEVICE_E_TOO_LARGE  (-4)  /* a file longer than QNT_DEVICE_FILE_MAX bytes */
#define QNT_DEVICE_E_ARGUMENT   (-5)  /* null pointer, slot or file number out of range, bad option */
#define QNT_DEVICE_E_NO_SLOT_PASSWORD (-6) /* the slot has no password yet (see MediaInitEx) */
#define QNT_DEVICE_E_NO_KEY     (-7)  /* the slot holds no device key pair */
#define QNT_DEVICE_E_CRYPTO     (-8)  /* key generation, signing or decryption failed */
#define QNT_DEVICE_E_BUFFER     (-9)  /* the output does not fit the caller's buffer */
#define QNT_DEVICE_E_EXISTS     (-10) /* QntDevice_Create: the device exists already */
#define QNT_DEVICE_E_NOT_ONCARD (-11) /* the device does not compute with its own keys */
#define QNT_DEVICE_E_HANDLE     (-12) /* unknown or closed context */
#define QNT_DEVICE_E_FAILURE    (-30) /* device failure ("fail=other") */

/* Largest device file, and the read buffer every caller supplies. */
#define QNT_DEVICE_FILE_MAX 2048
/* Key slots 1 to 5; slot 1 signing, slot 2 encryption key pair. */
#define QNT_DEVICE_SLOT_MAX 5
/* Device files per slot: 0 certificate, 1 protected key, 2 device
 * information, 3 issuer chain. */
#define QNT_DEVICE_FILE_COUNT 4
/* Byte 13 of file 2: bit 0x80 set = the device forbids exporting keys. */
#define QNT_DEVICE_INFO_FLAGS_OFFSET 13
#define QNT_DEVICE_INFO_EXPORT_FORBIDDEN 0x80
/* RSA key pairs generated inside a device: default and accepted sizes. */
#define QNT_DEVICE_KEY_BITS_DEFAULT 1024
#define QNT_DEVICE_KEY_BITS_MIN 1024
#define QNT_DEVICE_KEY_BITS_MAX 4096

/* ---- media driver ------------------------------------------------------
 * The base generation always addresses slot 1. Files 0 and 3 (public data)
 * open with the slot password or with the public-file password (setting
 * DevicePublicPassword of section [Solvanta CertMgr] in the home's
 * SolvantaQNTConfig.ini, default "vemla"); files 1 and 2 need the slot
 * password. The read length is an output only. */
typedef int (*MediaRead_fn)(uint16_t port, const char *password, int32_t file, int32_t reserved,
                            uint32_t *length, unsigned char *buffer, uint16_t reader);
typedef int (*MediaReadEx_fn)(uint16_t port, uint32_t slot, const char *password, int32_t file,
                              uint32_t *length, unsigned char *buffer, uint16_t reader);
typedef int (*MediaWrite_fn)(uint16_t port, const char *password, int32_t file, int32_t reserved,
                             uint32_t length, const unsigned char *buffer, uint16_t reader);
typedef int (*MediaWriteEx_fn)(uint16_t port, uint32_t slot, const char *password, int32_t file,
                               uint32_t length, const unsigned char *buffer, uint16_t reader);
typedef int (*MediaChangePassword_fn)(uint16_t port, const char *oldPassword,
                                      const char *newPassword, uint16_t reader);
typedef int (*MediaChangePasswordEx_fn)(uint16_t port, uint32_t slot, const char *oldPassword,
                                        const char *newPassword, uint16_t reader);
/* MediaInit(port, reader, reserved, password, mode): callers pass 0, 0 and
 * mode 1. The second argument is taken as the reader number. The slot gets
 * |password| when it has none yet (otherwise the password must match), its
 * device key pair is removed and its device information file is made when
 * missing. MediaInitEx takes the slot after the port. */
typedef int (*MediaInit_fn)(uint16_t port, int32_t reader, int32_t reserved, const char *password,
                            int32_t mode);
typedef int (*MediaInitEx_fn)(uint16_t port, uint32_t slot, int32_t reader, int32_t reserved,
                              const char *password, int32_t mode);

/* ---- CSP ----------------------------------------------------------------
 * CSP_InitEx(context out, port, reader, slot, reserved, password) returns 0
 * when |password| opens the slot, QNT_DEVICE_E_PASSWORD otherwise; the
 * context is a handle for the device-key calls below. CSP_Init(context
 * out, port, password) opens slot 1 of reader 0; a port of 0 means port 1.
 * CSP_End / CSP_EndEx release the context and zero *context; they accept a
 * zero context (nothing to release). */
typedef int (*CSP_InitEx_fn)(uint32_t *context, uint16_t port, uint16_t reader, uint32_t slot,
                             int32_t reserved, const char *password);
typedef int (*CSP_EndEx_fn)(uint32_t *context);
typedef int (*CSP_Init_fn)(uint32_t *context, int32_t port, const char *password);
typedef int (*CSP_End_fn)(uint32_t *context);

/* ---- device keys (qntcsp, qntcspex) ------------------------------------
 * The key pair of an on-card device ("oncard=1") lives in the slot,
 * encrypted under the slot password; it never leaves the module in plain.
 * A context from QntDevice_Open and one from CSP_Init… are the same kind
 * of handle. Every call reloads the device, so options set meanwhile (for
 * example "fail") apply at once. */

/* QntDevice_Open opens |slot| (1-5) of the device at |reader|/|port|. */
typedef int (*QntDevice_Open_fn)(uint16_t port, uint16_t reader, uint32_t slot,
                                 const char *password, uint32_t *handle);
/* QntDevice_Close releases *handle and zeroes it. */
typedef int (*QntDevice_Close_fn)(uint32_t *handle);
/* QntDevice_GenerateKeyPair replaces the slot's key pair with a new RSA key
 * of |bits| (0: QNT_DEVICE_KEY_BITS_DEFAULT) and returns its public key as
 * RSAPublicKey DER. Nothing is stored when the public key does not fit. */
typedef int (*QntDevice_GenerateKeyPair_fn)(uint32_t handle, uint32_t bits, unsigned char *pub,
                                            uint32_t *pubLen);
/* QntDevice_GenerateKeyPairEx (optional) replaces the slot's key pair with
 * a new one of key kind |algorithm| ("RSA-1024", "RSA-2048", "RSA-3072",
 * "RSA-4096", "EC-P256", "EC-P384") and returns its public key: RSAPublicKey
 * DER for RSA, SubjectPublicKeyInfo DER for EC. An unknown kind gives
 * QNT_DEVICE_E_ARGUMENT; nothing is stored when the public key does not
 * fit. With an EC key pair in the slot, the calls below work as follows:
 * QntDevice_PublicKey gives SubjectPublicKeyInfo DER, QntDevice_Sign a DER
 * ECDSA-Sig-Value (what `openssl dgst -sha256 -sign` makes with the key),
 * and QntDevice_Decrypt refuses with QNT_DEVICE_E_CRYPTO (RSA only). */
typedef int (*QntDevice_GenerateKeyPairEx_fn)(uint32_t handle, const char *algorithm,
                                              unsigned char *pub, uint32_t *pubLen);
/* QntDevice_PublicKey gives the public key of the slot's key pair
 * (RSAPublicKey DER). */
typedef int (*QntDevice_PublicKey_fn)(uint32_t handle, unsigned char *pub, uint32_t *pubLen);
/* QntDevice_Sign makes an RSA PKCS#1 v1.5 signature over the digest
 * |digestName| (an OpenSSL name: "SHA256", "SHA1", …) of |data|, the same
 * bytes `openssl dgst -sha256 -sign` makes. */
typedef int (*QntDevice_Sign_fn)(uint32_t handle, const char *digestName,
                                 const unsigned char *data, uint32_t len, unsigned char *sig,
                                 uint32_t *sigLen);
/* QntDevice_Decrypt undoes RSAES-PKCS1-v1_5 encryption to the slot's key
 * (a wrapped content key). A block that does not decrypt may give random
 * bytes rather than an error (OpenSSL's implicit rejection). */
typedef int (*QntDevice_Decrypt_fn)(uint32_t handle, const unsigned char *in, uint32_t inLen,
                                    unsigned char *out, uint32_t *outLen);

/* ---- administration (all four modules) --------------------------------- */

/* QntDevice_Create makes the device at |reader|/|port|: slots 1 and 2 get
 * |password| and a device information file; |oncard| non-zero makes it a
 * device that computes with its own key pairs. An existing device is
 * refused with QNT_DEVICE_E_EXISTS. */
typedef int (*QntDevice_Create_fn)(uint16_t port, uint16_t reader, const char *password,
                                   int oncard);
/* QntDevice_SetOption sets "fail" (none, version, other),
 * "export_forbidden" (0, 1) or "oncard" (0, 1). */
typedef int (*QntDevice_SetOption_fn)(uint16_t port, uint16_t reader, const char *name,
                                      const char *value);
/* QntDevice_Describe writes "key=value" lines about the device (options,
 * per slot: password set, file sizes, key pair size; never a secret) into
 * |text| of |size| bytes, always terminated. QNT_DEVICE_E_BUFFER when the
 * text had to be cut. */
typedef int (*QntDevice_Describe_fn)(uint16_t port, uint16_t reader, char *text, uint32_t size);
/* QntDevice_Remove deletes the device and everything in it. */
typedef int (*QntDevice_Remove_fn)(uint16_t port, uint16_t reader);

#ifdef __cplusplus
}
#endif

#endif
