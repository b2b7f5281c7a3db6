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

#include <stddef.h>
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

/* The module's other results (all functions):
 *  QNT_DIRECTORY_BAD_ARGUMENT  a null or unusable argument: a location
 *                              that is not an ldap:// or ldaps:// URL, an
 *                              attribute name that is not one, unknown
 *                              flags; no output is written;
 *  QNT_DIRECTORY_UNREACHABLE   the server cannot be reached (no answer,
 *                              connection refused, network time-out);
 *  QNT_DIRECTORY_BIND_REFUSED  the server refused the bind (wrong user or
 *                              password, anonymous binds not allowed);
 *  QNT_DIRECTORY_NOT_FOUND     nothing found (the same value as
 *                              QNT_DIRECTORY_NO_CRL: no CRL, no chain);
 *  QNT_DIRECTORY_TOO_SMALL     the text does not fit the output area;
 *  QNT_DIRECTORY_SEARCH_FAILED the server answered a search with an error
 *                              other than "no such object", or timed out;
 *  QNT_DIRECTORY_NO_MEMORY     out of memory or a failure of the
 *                              encoder. */
#define QNT_DIRECTORY_BAD_ARGUMENT  (-1)
#define QNT_DIRECTORY_UNREACHABLE   (-2)
#define QNT_DIRECTORY_BIND_REFUSED  (-3)
#define QNT_DIRECTORY_NOT_FOUND     (-4)
#define QNT_DIRECTORY_TOO_SMALL     (-5)
#define QNT_DIRECTORY_SEARCH_FAILED (-6)
#define QNT_DIRECTORY_NO_MEMORY     (-7)

/* The largest DER CRL the library takes through the sized calls. */
#define QNT_DIRECTORY_CRL_DER_LIMIT (64u * 1024u * 1024u)

/* Where a location leads (every function that takes one):
 *  - "ldap://host[:port]/<dn>[?<attributes>[?<scope>[?<filter>]]]", the
 *    scheme in any case, port 389 when not given, parts percent-encoded as
 *    RFC 4516 says. The search starts at <dn> with the URL's scope (base
 *    when not given) and filter ("(objectClass=*)" when not given).
 *  - A location without a DN ("LDAP://<host>:389", the default directory
 *    server) searches the whole directory: the subtree of each naming
 *    context the server lists in its root entry, in that order.
 * Network steps give up after a few seconds (5 s to connect, 10 s for each
 * operation); the library loads the module per call, so every call opens
 * and closes its own connection. */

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

/* What a CRL search reads: the attributes the URL names, in the URL's
 * order; without any, certificateRevocationList (the ";binary" form or
 * not), then authorityRevocationList. The first value of the first of them
 * that an entry holds is the CRL. A location without a DN takes the first
 * entry (in the server's order) that holds one of them. A missing entry
 * or attribute is QNT_DIRECTORY_NO_CRL. Empty or null |user| binds
 * anonymously; otherwise |user| is the DN of a simple bind with
 * |password|. */

/* CRLSearchByURLSized is CRLSearchByURL with an output area of |capacity|
 * bytes, for CRLs of any size up to QNT_DIRECTORY_CRL_DER_LIMIT. Returns 0
 * with the CRL text and its terminator in |crlText| and |*length| = the
 * text's length (terminator not counted); QNT_DIRECTORY_TOO_SMALL when the
 * text and its terminator do not fit, with |*length| = the text's length
 * (so a second call with a capacity above |*length| fits) and |crlText|
 * set to "" when |capacity| is not 0; a DER CRL beyond the limit is
 * QNT_DIRECTORY_TOO_SMALL with |*length| 0. The other results are
 * CRLSearchByURL's. CRLSearchByURL is this call with capacity
 * QNT_DIRECTORY_CRL_TEXT_MAX. */
typedef int (*CRLSearchByURLSized_fn)(const char *url, const char *user, const char *password,
                                      char *crlText, size_t capacity, size_t *length);

/* CRLSearch fetches the CRL for |url| into |crlText|, an area of
 * QNT_DIRECTORY_CRL_CACHE_TEXT_MAX bytes (the text must fit the database's
 * CRL cache), as CRL text. The library passes null for |user| and
 * |password| (an anonymous bind). Returns 0 with the text; any other value
 * is a failure. */
typedef int (*CRLSearch_fn)(const char *url, const char *user, const char *password,
                            char *crlText);

/* CRLSearchSized is CRLSearch with an output area of |capacity| bytes, as
 * CRLSearchByURLSized; CRLSearch is this call with capacity
 * QNT_DIRECTORY_CRL_CACHE_TEXT_MAX (a larger CRL gives
 * QNT_DIRECTORY_TOO_SMALL). The two sized calls search alike. */
typedef int (*CRLSearchSized_fn)(const char *url, const char *user, const char *password,
                                 char *crlText, size_t capacity, size_t *length);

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

/* How the chain is found: every cACertificate value under the location
 * (its DN, subtree; the whole directory without a DN) is read once. The
 * certificate there whose DER subject name has the SHA-1 digest of
 * |searchKey| is the direct issuer; from it the walk goes up, each step to
 * a read certificate that issued the one before (name and key identifiers
 * match and its key verifies the signature), until a self-issued
 * certificate or a certificate whose issuer is not there; at most 16
 * certificates. When the walk under a location's DN stops short of a
 * self-issued certificate, the whole directory is read and the walk goes
 * on from the same direct issuer. Several certificates with the searched
 * subject: the first that heads a chain ending self-issued wins, else the
 * first. Results: 0 with the bundle
 * text; QNT_DIRECTORY_NOT_FOUND (text "") when no certificate has the
 * subject; QNT_DIRECTORY_TOO_SMALL (text "") when the bundle text does not
 * fit; the other results above. */

/* CertChainSearchExSized is CertChainSearchEx with an output area of
 * |capacity| bytes and the text's length in |*length|, with the rules of
 * CRLSearchByURLSized; CertChainSearchEx is this call with capacity
 * QNT_DIRECTORY_BUNDLE_TEXT_MAX. */
typedef int (*CertChainSearchExSized_fn)(const char *location, const char *user,
                                         const char *password, const char *searchKey,
                                         char *bundleText, size_t capacity, size_t *length);

/* ---- directory search ----
 *
 * The library passes the nine, respectively eight, arguments of its
 * callers to these two functions unchanged and in the same order, and
 * returns their result unchanged: their meaning is the module's own.
 * On the 32-bit systems this interface comes from, the "32-bit values"
 * could be numbers or pointers; here they travel as QntDirectoryValue, an
 * integer as wide as a pointer, so either passes through intact. */
typedef uintptr_t QntDirectoryValue;

/* This module gives the two calls one meaning, "certificates by
 * attribute": the entries under a location whose attribute equals a value,
 * and their certificates.
 *
 *   CertSearch(location, user, password, attribute, value, out,
 *              outSize, count, flags)
 *   CertSimpleSearch(location, base, attribute, value, out, count,
 *                    outSize, flags)
 *
 *  location   const char *: an ldap:// location (see above).
 *  user,      const char *: the simple bind of CertSearch (null or empty
 *  password   user: anonymous). CertSimpleSearch always binds anonymously.
 *  base       const char *: CertSimpleSearch's search base; null or empty
 *             takes the location's DN (or the whole directory).
 *  attribute  const char *: an attribute description such as "mail",
 *             "cn", "uid" or "serialNumber" (letters, digits, '-', '.',
 *             ';' only).
 *  value      const char *: the value the attribute must equal, as the
 *             server compares it (case rules of the attribute). It is
 *             escaped into the filter (RFC 4515): "*", "(", ")", "\" and
 *             NUL match themselves, never a pattern.
 *  out        char *: the output area of outSize bytes (at least 1).
 *  outSize    uint16_t: its size, terminator included.
 *  count      int *: receives the number of certificates found (also when
 *             they do not all fit); may be null.
 *  flags      QNT_DIRECTORY_SEARCH_* bits; others are refused.
 *
 * The search covers the subtree under the base with the filter
 * (attribute=value), at most 1000 entries. |out| receives the
 * certificates of the matching entries (userCertificate, or cACertificate
 * with QNT_DIRECTORY_SEARCH_CA), each as one line of base64 of its DER,
 * separated by "\n", zero-terminated; the order is the server's, values
 * of one entry in their stored order. Results: 0 (also with nothing
 * found: count 0, out ""); QNT_DIRECTORY_TOO_SMALL when not every
 * certificate fits: out then holds the whole lines that fit; the other
 * results above (with count 0 and out "" when out and count are usable). */
#define QNT_DIRECTORY_SEARCH_FIRST 0x1u /* stop after the first certificate */
#define QNT_DIRECTORY_SEARCH_CA    0x2u /* cACertificate instead of userCertificate */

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
