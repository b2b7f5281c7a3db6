// containers.h - key containers (cspKeyStore rows and their registry
// values) and the placing of user certificates into the browser store.
//
// Each function is the core of the export named beside it and gives that
// export's result as a Status. These exports answer mostly with 0 and 1
// (kContainerFailed) rather than QNT_E_* codes; the exports have checked
// the pointers their comments name.
#ifndef QNT_KEYS_CONTAINERS_H
#define QNT_KEYS_CONTAINERS_H

#include "platform/status.h"

namespace qnt {

// The answer of the container and browser exports when they could not do
// what was asked.
inline constexpr Status kContainerFailed = Status::Code(1);
// QNT_CSP_AddKardoCertAndKey's answer when the registry value of a
// card-held key cannot be written.
inline constexpr Status kContainerRegistryFailed = Status::Code(2);
// The answer when a container's stored password text is longer than the
// readers take (kPasswordTextMax): it is not whole, so it is neither
// handed out nor written back.
inline constexpr Status kContainerTextTooLong = kStatusFormat;
// QNT_CSP_NewKeySet's answer when a container of that name exists: a
// second row of one name would shadow the first one's keys.
inline constexpr Status kContainerExists = kStatusParam;
// The answer when a key is longer than the caller's buffer of
// QNT_CSP_GetQntKeyStore mode 0 holds (QNT_CSP_PUBKEY_SIZE,
// QNT_CSP_PRIVKEY_SIZE): it is refused before anything is written rather
// than stored where it could never be read back. RSA keys up to 3072 bits
// and EC keys fit; an RSA-4096 private key (about 2350 bytes) does not.
inline constexpr Status kContainerKeyTooLong = kStatusFormat;

// A certificate shorter than this is refused by QNT_CSP_AddKardoCertAndKey
// (with kContainerFailed, before its other arguments are looked at).
constexpr unsigned int kMinContainerCertBytes = 9;

// NewKeySet (QNT_CSP_NewKeySet) makes container |uuid| of device type
// |devType| with |password| (sealed) and the public and private key when
// they are given (9 bytes or more; the private key sealed). Ok;
// kContainerExists, nothing written, when container |uuid| exists;
// kContainerKeyTooLong, nothing written, for a key longer than mode 0
// reads back; kContainerFailed. |uuid| and |password| are not null.
Status NewKeySet(const char *uuid, int devType, const char *password,
                 const unsigned char *pubKey, unsigned int pubKeyLength,
                 const unsigned char *privKey, unsigned int privKeyLength);

// KeyStoreSimpleGet (QNT_CSP_GetKeyStoreSimple) reads container |uuid|:
// its device type, the library that serves it into |libraryName|
// (QNT_CSP_LIBRARY_SIZE: "kardoCSP.dll", or the device type's "CSP lib"
// when it computes with its own key, which also leaves that device
// selected), the password text with its password opened into |password|
// (QNT_CSP_PASSWORD_SIZE) and whether the key is on a device into
// |*onDevice|. Every output may be null. Ok; kContainerFailed (texts
// empty) when there is no such container or its password does not open;
// kContainerTextTooLong (texts empty) when its password text is too long.
Status KeyStoreSimpleGet(const char *uuid, int *devType, char *libraryName, char *password,
                         int *onDevice);

// KeyStoreRead (QNT_CSP_GetQntKeyStore mode 0) reads the keys of container
// |uuid| (null: "default_csp_keypair") into |pubKey| (QNT_CSP_PUBKEY_SIZE)
// and |privKey| (QNT_CSP_PRIVKEY_SIZE), lengths out: from the row for a
// software container, from the device (file 0's public key, file 1
// opened with the container password) for a device container. A named
// container ends the engine session afterwards, however it was read. Ok;
// kContainerFailed, lengths 0, when the keys cannot be had;
// kContainerTextTooLong, lengths 0, when a device container's password
// text is too long.
Status KeyStoreRead(const char *uuid, unsigned char *pubKey, unsigned int *pubKeyLength,
                    unsigned char *privKey, unsigned int *privKeyLength);

// KeyStoreWrite (QNT_CSP_GetQntKeyStore mode 1) replaces the keys of
// container |uuid| (null: "default_csp_keypair"); keys shorter than 9
// bytes are stored empty. True when the update ran (also when no row
// matched); false, nothing written, also for a key longer than mode 0
// reads back.
bool KeyStoreWrite(const char *uuid, const unsigned char *pubKey, unsigned int pubKeyLength,
                   const unsigned char *privKey, unsigned int privKeyLength);

// CertContainerAdd (QNT_CSP_AddKardoCertAndKey) makes or updates the
// container of certificate |certId| (|cert|, at least
// kMinContainerCertBytes) and places the certificate into the browser
// store. Mode 0: software keys, |protectedKey| (when not null) opened with
// |password|, which is first cut to 8 characters in place; mode 1: the key
// is held by a card, and the container's registry value is written.
// Ok; QNT_E_BAD_KEY when the key does not open; QNT_E_FORMAT when it
// opens longer than the 2048-byte plain-key area (RSA-4096), nothing
// written; kContainerTextTooLong
// when mode 1 finds the existing container's password text too long (the
// row is left as it is); kContainerRegistryFailed, nothing written, when
// mode 1's registry value would be longer than a value may be
// (kContainerValueMax: an RSA private key of 2048 bits or more);
// kContainerFailed when a
// step fails or the browser store does not take the certificate;
// kContainerRegistryFailed or kContainerFailed when the registry value
// cannot be written. |password| is not null and |mode| is 0 or 1.
Status CertContainerAdd(int mode, int devType, char *password, int certId,
                        const unsigned char *cert, unsigned int certLength,
                        const unsigned char *protectedKey, unsigned int protectedKeyLength);

// BrowserCertAdd (QNT_AddCertificate2IE) places certificate |certId| alone
// into the browser store: Ok, or kContainerFailed.
Status BrowserCertAdd(int certId);

// BrowserCopiesCheck (QNT_IsCertExistInIE) asks the browser store whether
// the copies of certificate |certId| that its status says are there
// (positions 6 and 7 '0') are still there, records a copy that is gone in
// the certificate's items and status, and copies the status, updated, to
// |status| (QNT_CERT_STATUS_SIZE, not null). Ok when nothing changed;
// kContainerFailed when a copy was gone or the browser store cannot be
// asked; the status reader's and item reader's failures.
Status BrowserCopiesCheck(int certId, char *status);

}  // namespace qnt

#endif  // QNT_KEYS_CONTAINERS_H
