// loader.h - loading and clearing the user's private key.
//
// The loaders find a certificate's key row (SKTbl), read the protected key
// from where it lives (the row's Pem text, a key file, or a key device),
// decrypt it with the password and keep the plain key in
// LoadedPrivateKey() (frame/session.h). For a device that computes with
// its own key nothing is decrypted: the password is checked on the device
// through its CSP library and kept in CardPassword().
#ifndef QNT_KEYS_LOADER_H
#define QNT_KEYS_LOADER_H

#include <cstdint>

namespace qnt {

// Load modes: for use (signing, decryption) or for export (PKCS#12), in
// which keys on devices are refused or subject to the device's export
// flag.
enum class LoadMode { kExport = 0, kUse = 1 };

// LoadKeyByCertId loads the key of CertTbl row |certId| (plain decimal
// text) into |key| (2048 bytes) and |*keyLength|. |password| is cut to 8
// characters in place. Returns 0 (also when the certificate has no key:
// nothing is loaded), or QNT_E_DATABASE, QNT_E_CERT_NOT_FOUND,
// QNT_E_MEDIUM_IO, QNT_E_KEY_MISMATCH, QNT_E_BAD_KEY, QNT_E_DRIVER_VERSION,
// QNT_E_LIBRARY_LOAD, QNT_E_KEY_NOT_EXPORTABLE, QNT_E_PARAM.
int LoadKeyByCertId(const char *certId, char *password, unsigned char *key,
                    std::uint32_t *keyLength, LoadMode mode);

// LoadKeyByUniqueId loads the key of the self certificate (CertType 1)
// whose UniqueID is |uniqueId|; results as above plus
// QNT_E_CERT_FILE_IO (key file) and QNT_E_UNSUPPORTED_DEVICE.
int LoadKeyByUniqueId(const char *uniqueId, char *password, unsigned char *key,
                      std::uint32_t *keyLength, LoadMode mode);

}  // namespace qnt

#endif  // QNT_KEYS_LOADER_H
