// key_der.h - the private key handed with a certificate, in the form NSS
// imports. Kept apart from nss_store.cpp: OpenSSL does the decoding and
// the check against the certificate, and its headers and NSS's are not
// mixed in one file.
#ifndef QNT_MODULES_BROWSER_KEY_DER_H
#define QNT_MODULES_BROWSER_KEY_DER_H

#include <vector>

#include "platform/secure.h"

namespace qnt::browser {

// CertificateKeyPkcs8 decodes |key| (DER: PKCS#8 PrivateKeyInfo, PKCS#1
// RSAPrivateKey or SEC 1 ECPrivateKey), checks that it is an RSA or EC key
// and the private half of certificate |cert| (DER), and writes it as
// PKCS#8 PrivateKeyInfo into |*pkcs8|. False, |*pkcs8| empty, when any of
// that fails. OpenSSL's error queue is left as it was.
bool CertificateKeyPkcs8(const SecretBytes &key,
                         const std::vector<unsigned char> &cert, SecretBytes *pkcs8);

}  // namespace qnt::browser

#endif
