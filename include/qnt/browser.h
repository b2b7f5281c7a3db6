/*
 * qnt/browser.h - the browser store library ("qntmisc.dll" by its Windows
 * name; our module modules/browser, file qntmisc.so).
 *
 * Stores: 0 is the user's shared NSS database (setting "BrowserStore0" of
 * [Solvanta CertMgr] in the home's SolvantaQNTConfig.ini, default
 * "sql:$HOME/.pki/nssdb", the store Chromium uses); 1 a second NSS
 * database named by "BrowserStore1" (for example a Firefox profile; empty
 * or absent: no second store). docs/browser.md has the details.
 */
#ifndef QNT_MODULE_BROWSER_H
#define QNT_MODULE_BROWSER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Z_AddedCert2IE places the DER certificate into store 0 and, when one is
 * configured, store 1, under a nickname made from |container| (or the
 * subject's common name when |container| is null or empty). |mode| 0: the
 * certificate of a container with its keys; 1: of a card-held key; 2: the
 * certificate alone. 0 on success. */
typedef int (*Z_AddedCert2IE_fn)(int mode, const unsigned char *cert, unsigned int length,
                                 const char *container);
/* Z_AddedCertAndKey2IE is Z_AddedCert2IE with the certificate's private
 * key |key| (|keyLength| bytes of plain DER: PKCS#8 PrivateKeyInfo, PKCS#1
 * RSAPrivateKey or SEC 1 ECPrivateKey; RSA or EC; null or 0: none). In
 * mode 0, when the home's setting "BrowserStoreKeys" of [Solvanta CertMgr]
 * is 1, the key is placed into the stores with the certificate, paired
 * with it as NSS pairs them, and Z_DeleteCertFromIE later removes it with
 * the certificate; otherwise the key is not used. 1 also when the key is
 * wanted and does not decode, is not the certificate's, or a store cannot
 * take it. Optional: the library calls Z_AddedCert2IE when it is missing.
 * The key is a secret: the module keeps no copy. */
typedef int (*Z_AddedCertAndKey2IE_fn)(int mode, const unsigned char *cert,
                                       unsigned int length, const unsigned char *key,
                                       unsigned int keyLength, const char *container);
/* Z_IsCertExistInIE: 0 when the certificate is in store |store| (or the
 * store cannot be read: nothing is to be withdrawn then); 1 when the store
 * is readable and the certificate is not in it (removed by hand). */
typedef int (*Z_IsCertExistInIE_fn)(int store, const unsigned char *cert, unsigned int length);
/* Z_DeleteCertFromIE removes the certificate from store |store|; 0 when it
 * is gone (also when it was not there). */
typedef int (*Z_DeleteCertFromIE_fn)(int store, const unsigned char *cert, unsigned int length);

#ifdef __cplusplus
}
#endif

#endif /* QNT_MODULE_BROWSER_H */
