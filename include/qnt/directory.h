/*
 * qnt/directory.h - the calls between the library and its directory
 * (LDAP) module.
 *
 * The module is loaded by the Windows name "kardoldap.dll" (on Linux a file
 * kardoldap.so, libkardoldap.so or kardoldap.dll in a module folder, see
 * docs/platform.md) at the start of each operation that needs it and
 * released before that operation returns. The library looks each function
 * up by name and calls it through the pointer types below; a module that
 * includes this header gets the same prototypes.
 *
 * Three kinds of call:
 *  - revocation lists: the CRL of a location, as text (the revocation
 *    check and the status refresh);
 *  - issuer chains: the certificate bundle of an issuer, found by a search
 *    key (the chain lookup);
 *  - directory search: two calls the library passes its callers' arguments
 *    to unchanged (QNT_CertSearch, QNT_CertSimpleSearch).
 *
 * Conventions:
 *  - 0 is success. The library reads no other result except where a
 *    function says so.
 *  - Texts are zero-terminated. "CRL text" and "bundle text" are one line
 *    of standard base64 of the DER, with no header, footer or line breaks.
 *  - Output areas have the fixed sizes given with each function; the
 *    module writes the text and its terminating zero, and never more than
 *    that size.
 *  - Locations are "ldap://host[:port]/..." texts from certificates, or
 *    the default directory server "LDAP://<host>:389".
 */
#ifndef QNT_MODULE_DIRECTORY_H
#define QNT_MODULE_DIRECTORY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Windows name the module is loaded by. */
#define QNT_DIRECTORY_MODULE "kardoldap.dll"

/* Sizes of the output areas the library hands over (terminator included). */
#define QNT_DIRECTORY_CRL_TEXT_MAX        61440 /* CRLSearchByURL */
#define QNT_DIRECTORY_CRL_CACHE_TEXT_MAX  10240 /* CRLSearch */
#define QNT_DIRECTORY_BUNDLE_TEXT_MAX     4096  /* CertChainSearchEx */

/* CRLSearchByURL's result when the directory holds no CRL for the
 * location (the library reports it like an HTTP answer without a CRL). */
#define QNT_DIRECTORY_NO_CRL (-4)

/* ---- revocation lists ---- */

/* CRLSearchByURL fetches the CRL published at |url| (an "ldap://"
 * location) into |crlText|, an area of QNT_DIRECTORY_CRL_TEXT_MAX bytes, as
 * CRL text. |user| and |password| are the credentials of the directory
 * bind; the library passes two empty texts (an anonymous bind).
 * Returns 0 with the text in |crlText|; QNT_DIRECTORY_NO_CRL when the
 * directory has no CRL for the location; any other value is a failure
 * that the library passes on. */
typedef int (*CRLSearchByURL_fn)(const char *url, const char *user, const char *password,
                                 char *crlText);

/* CRLSearch fetches the CRL for |url| into |crlText|, an area of
 * QNT_DIRECTORY_CRL_CACHE_TEXT_MAX bytes (the text must fit the database's
 * CRL cache), as CRL text. The library passes null for |user| and
 * |password| (an anonymous bind). Returns 0 with the text; any other value
 * is a failure. */
typedef int (*CRLSearch_fn)(const char *url, const char *user, const char *password,
                            char *crlText);

/* ---- issuer chains ---- */

/* CertChainSearchEx searches the directory at |location| for the issuer
 * chain of a certificate. |searchKey| is one line of base64 of the 20-byte
 * SHA-1 digest of the certificate's DER issuer name (the issuer name that
 * GetissuerName of qnt/ocsp.h returns). The library passes null for |user|
 * and |password|. On success |bundleText| (QNT_DIRECTORY_BUNDLE_TEXT_MAX
 * bytes) holds, as one line of base64, a DER PKCS#7 ContentInfo whose
 * SignedData carries the chain's certificates from the root down to the
 * certificate's direct issuer. Returns 0 on success; the library also
 * takes a text of fewer than 256 characters as "nothing found". */
typedef int (*CertChainSearchEx_fn)(const char *location, const char *user,
                                    const char *password, const char *searchKey,
                                    char *bundleText);

/* ---- directory search ----
 *
 * The library passes the nine, respectively eight, arguments of its
 * callers to these two functions unchanged and in the same order, and
 * returns their result unchanged: their meaning is the module's own.
 * On the 32-bit systems this interface comes from, the "32-bit values"
 * could be numbers or pointers; here they travel as QntDirectoryValue, an
 * integer as wide as a pointer, so either passes through intact. */
typedef uintptr_t QntDirectoryValue;

/* CertSearch: six values, one 16-bit value, two values. */
typedef int (*CertSearch_fn)(QntDirectoryValue a1, QntDirectoryValue a2, QntDirectoryValue a3,
                             QntDirectoryValue a4, QntDirectoryValue a5, QntDirectoryValue a6,
                             uint16_t a7, QntDirectoryValue a8, QntDirectoryValue a9);

/* CertSimpleSearch: six values, one 16-bit value, one value. */
typedef int (*CertSimpleSearch_fn)(QntDirectoryValue a1, QntDirectoryValue a2,
                                   QntDirectoryValue a3, QntDirectoryValue a4,
                                   QntDirectoryValue a5, QntDirectoryValue a6, uint16_t a7,
                                   QntDirectoryValue a8);

#ifdef __cplusplus
}
#endif

#endif /* QNT_MODULE_DIRECTORY_H */
