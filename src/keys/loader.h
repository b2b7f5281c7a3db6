// loader.h - loading and clearing the user's private key.
//
// The loaders find a certificate's key row (SKTbl), read the protected key
// from where it lives (the row's Pem text, a key file, or a key device),
// decrypt it with the password and keep the plain key in
// LoadedPrivateKey() (frame/session.h). For a device that computes with
// its own key nothing is decrypted: the password is checked on the device
// through its CSP library and kept in CardPassword().
//
// A failed load leaves the key buffer it was given wiped with length 0,
// so no previous or partly written key stays behind.
#ifndef QNT_KEYS_LOADER_H
#define QNT_KEYS_LOADER_H

#include <cstdint>

#include "platform/status.h"

namespace qnt {

// Load modes: for use (signing, decryption) or for export (PKCS#12), in
// which keys on devices are refused or subject to the device's export
// flag.
enum class LoadMode { kExport = 0, kUse = 1 };

// LoadKeyByCertId loads the key of CertTbl row |certId| (plain decimal
// text) into |key| (2048 bytes) and |*keyLength|. |password| is cut to 8
// characters in place. Returns Ok (also when the certificate has no key:
// nothing is loaded), or QNT_E_DATABASE, QNT_E_CERT_NOT_FOUND,
// QNT_E_MEDIUM_IO, QNT_E_KEY_MISMATCH, QNT_E_BAD_KEY, QNT_E_FORMAT (a key
// text longer than 2047 characters, or a key larger than the 2048-byte
// buffer: refused, never cut), QNT_E_DRIVER_VERSION,
// QNT_E_LIBRARY_LOAD (also when the engine lacks a function),
// QNT_E_KEY_NOT_EXPORTABLE, QNT_E_PARAM.
Status LoadKeyByCertId(const char *certId, char *password, unsigned char *key,
                       std::uint32_t *keyLength, LoadMode mode);

// LoadKeyByUniqueId loads the key of the self certificate (CertType 1)
// whose UniqueID is |uniqueId|; results as above plus
// QNT_E_CERT_FILE_IO (key file) and QNT_E_UNSUPPORTED_DEVICE. Ends by
// returning the engine to software operation.
Status LoadKeyByUniqueId(const char *uniqueId, char *password, unsigned char *key,
                         std::uint32_t *keyLength, LoadMode mode);

// DeviceKeyPath names a key on a device directly, without a certificate:
// the StoreMedium code of its card type, reader and key slot, and the
// device's port.
struct DeviceKeyPath {
    std::uint32_t medium = 0;
    std::uint16_t port = 1;
};

// LoadDeviceKey selects the device of |path|. A type that computes with
// its own key has |password| checked on the device through its "CSP lib"
// and kept in CardPassword(), the device staying selected for the next
// operation; any other type has file 1 of the slot read through its "Card
// lib" and opened into LoadedPrivateKey(). Returns Ok, QNT_E_BAD_KEY,
// QNT_E_MEDIUM_IO, QNT_E_DRIVER_VERSION, QNT_E_LIBRARY_LOAD,
// QNT_E_UNSUPPORTED_DEVICE, or QNT_E_PARAM for a device password longer
// than QNT_CARD_PASSWORD_MAX.
Status LoadDeviceKey(const DeviceKeyPath &path, char *password);

// LoadUserKey is QNT_LoadUserPrivateKey: an identifier
// "EXTINITCARD<StoreMedium> <port>" (read as "%d %d" reads it: a missing
// number keeps medium 0 and port 1) goes to LoadDeviceKey; any other is a
// CertID whose key LoadKeyByCertId loads for use into LoadedPrivateKey(),
// after the device selection is set back to software (onCardDevice 0).
// Neither argument may be null.
Status LoadUserKey(const char *certId, char *password);

// LoadSelfKey is QNT_LoadPrivateKey: LoadKeyByUniqueId for use into
// LoadedPrivateKey().
Status LoadSelfKey(const char *uniqueId, char *password);

// WipeLoadedKeyBytes overwrites all bytes of LoadedPrivateKey() with
// zeros and leaves its length as it was (QNT_clearPrivateKey).
void WipeLoadedKeyBytes();

// WipeUserKey is WipeLoadedKeyBytes, then wipes CardPassword()
// (QNT_ClearUserPrivateKey).
void WipeUserKey();

}  // namespace qnt

#endif  // QNT_KEYS_LOADER_H
