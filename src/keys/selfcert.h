// selfcert.h - installing the user's own ("self") certificate the older
// way: from files or from a key device of the first device type, with the
// revocation list location the certificate carries in a private extension
// and a link to a companion certificate already stored.
//
// Both operations write a key row and a certificate row (CertType 1,
// CertCheckClass 3) in one transaction: the key row's SKID comes back
// from its insert. The certificate's UniqueID is its serial number as the
// engine writes it; the companion is the stored row whose UniqueID is the
// serial the certificate's authority key identifier names.
#ifndef QNT_KEYS_SELFCERT_H
#define QNT_KEYS_SELFCERT_H

#include <cstdint>

#include "platform/status.h"

namespace qnt {

// Medium numbers of the low byte of a medium argument.
constexpr std::uint32_t kSelfMediumFile = 1;
constexpr std::uint32_t kSelfMediumDevice = 2;

// SelfCertOrder is one installation.
struct SelfCertOrder {
    std::uint16_t certMedium = 0;
    const char *certPath = nullptr;      // file path or port name
    const char *certPassword = nullptr;  // opens the device's certificate file
    std::uint16_t keyMedium = 0;
    const char *keyPath = nullptr;       // file path or port name
    const char *password = nullptr;      // opens the key
    bool withKey = false;                // read the key and check it (add only)
};

// AddSelfCertificate reads the certificate and, with withKey, the
// protected key (checked under the password and against the certificate)
// and stores both; without withKey the key row holds only where the key
// is. Returns Ok; QNT_E_DATABASE; QNT_E_FORMAT (the certificate does not
// decode or lacks the revocation list location); QNT_E_CERT_FILE_IO;
// QNT_E_MEDIUM_IO; QNT_E_KEY_MISMATCH; QNT_E_BAD_KEY;
// QNT_E_UNSUPPORTED_DEVICE (a medium other than file or device);
// QNT_E_DRIVER_VERSION; QNT_E_LIBRARY_LOAD; QNT_E_PARAM. Nothing is
// stored on failure.
Status AddSelfCertificate(const SelfCertOrder &order);

// ConfigSelfCertificate stores the certificate with a key row that only
// records where the key stays: no key is read. The companion is a
// CertType 1 row. Results as AddSelfCertificate.
Status ConfigSelfCertificate(const SelfCertOrder &order);

}  // namespace qnt

#endif  // QNT_KEYS_SELFCERT_H
