/*
 * qnt/ocsp.h - the calls between the library and its OCSP module.
 *
 * The module is loaded by the Windows name "ocspforwin.dll" (on Linux a
 * file ocspforwin.so, libocspforwin.so or ocspforwin.dll in a module
 * folder, see docs/platform.md) for each check and released before the
 * check returns. It encodes OCSP requests and decodes responses (RFC 2560:
 * the certificate identifier of a request, the basic response) and hands
 * out the DER names of a certificate; the library does the digests, the
 * signature check and the TCP exchange itself, through the crypto engine
 * and its own sockets. The library looks each function up by name and
 * calls it through the pointer types below; a module that includes this
 * header gets the same prototypes.
 *
 * Conventions:
 *  - 0 is success; any other value is a failure that the library does not
 *    interpret.
 *  - Certificates are DER with a 16-bit length.
 *  - An output length passed by address holds the capacity of the output
 *    buffer on entry and the length written on return; the module never
 *    writes more than the capacity, and an output that does not fit is a
 *    failure. The library hands over buffers of the sizes below.
 *  - Outputs that the library does not use may be null; a null output is
 *    skipped.
 */
#ifndef QNT_MODULE_OCSP_H
#define QNT_MODULE_OCSP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Windows name the module is loaded by. */
#define QNT_OCSP_MODULE "ocspforwin.dll"

/* Buffer sizes. */
#define QNT_OCSP_NAME_MAX       1024 /* a DER Name of GetissuerName / GetSubjectName */
#define QNT_OCSP_MESSAGE_MAX    2000 /* an encoded request */
/* A response is read until its DER is complete, up to this many bytes;
 * the library's area for the signed data of OCSPResponseDecodeEx has the
 * same size. */
#define QNT_OCSP_RESPONSE_MAX   65536
#define QNT_OCSP_SIGNATURE_MAX  1024 /* the responder's signature value */
#define QNT_OCSP_TIME_SIZE      16   /* "YYYYMMDDHHMMSS" (UTC) and its terminator */
/* Digests of the certificate identifier: SHA-1, 20 bytes (engine digest
 * algorithm 6, QNT_ALG_SHA1_ID of qnt/engine.h). */
#define QNT_OCSP_DIGEST_SIZE    20

/* Response status of OCSPResponseDecode (OCSPResponseStatus). */
#define QNT_OCSP_RESPONSE_SUCCESSFUL 0
/* Certificate status of OCSPResponseDecode (CertStatus); any other value
 * is "unknown". */
#define QNT_OCSP_CERT_GOOD    0
#define QNT_OCSP_CERT_REVOKED 1

/* ---- the names of a certificate ---- */

/* GetissuerName copies the DER issuer Name of certificate |cert| into
 * |name| (|*nameLen| capacity in, length out; the library passes
 * QNT_OCSP_NAME_MAX). The library digests these bytes for the request's
 * issuer name hash and for the directory's chain search key. */
typedef int (*GetissuerName_fn)(const unsigned char *cert, uint16_t certLen, unsigned char *name,
                                uint32_t *nameLen);

/* GetSubjectName copies the DER subject Name of |cert| into |name|, as
 * GetissuerName does. */
typedef int (*GetSubjectName_fn)(const unsigned char *cert, uint16_t certLen, unsigned char *name,
                                 uint32_t *nameLen);

/* ---- request and response ---- */

/* OCSPRequestEncode builds the DER OCSPRequest for one certificate:
 * |serialText| is its serial number in upper-case hexadecimal without
 * leading '0' characters (bytes 00 0A 1B give "A1B"); |nameHash| and
 * |keyHash| the SHA-1 digests of its issuer's name and public key
 * (QNT_OCSP_DIGEST_SIZE bytes each). |request| (|*requestLen| capacity in,
 * QNT_OCSP_MESSAGE_MAX from the library; length out) receives the whole
 * request, ready to be sent as it is. */
typedef int (*OCSPRequestEncode_fn)(const char *serialText, const unsigned char *nameHash,
                                    uint32_t nameHashLen, const unsigned char *keyHash,
                                    uint32_t keyHashLen, unsigned char *request,
                                    uint32_t *requestLen);

/* OCSPResponseDecode reads the DER OCSPResponse |response|:
 *  - |responseStatus|: the OCSPResponseStatus (QNT_OCSP_RESPONSE_SUCCESSFUL
 *    0); the outputs after it are filled only when it is 0;
 *  - |certStatus|: the first SingleResponse's status
 *    (QNT_OCSP_CERT_GOOD, QNT_OCSP_CERT_REVOKED, other: unknown);
 *  - five outputs the library's check does not read (it may pass null):
 *    |producedAt|, |thisUpdate|, |nextUpdate| and |revocationTime| as
 *    QNT_OCSP_TIME_SIZE-byte texts ("" when absent), |revocationReason|
 *    (-1 when absent);
 *  - |tbsResponseData| (capacity in; QNT_OCSP_MESSAGE_MAX is enough for a
 *    response about one certificate):
 *    the DER ResponseData, the bytes the responder signed;
 *  - |signature| (capacity in, QNT_OCSP_SIGNATURE_MAX): the signature
 *    value (the BIT STRING's contents);
 *  - |signatureAlgorithm|: the digest of the signature as an engine
 *    algorithm number (1-7, qnt/engine.h), which the library passes with
 *    the issuer's public key to the engine's signature check.
 * Returns 0 when the response parses (whatever its status). */
typedef int (*OCSPResponseDecode_fn)(const unsigned char *response, uint32_t responseLen,
                                     int32_t *responseStatus, int32_t *certStatus,
                                     char *producedAt, char *thisUpdate, char *nextUpdate,
                                     char *revocationTime, int32_t *revocationReason,
                                     unsigned char *tbsResponseData, uint32_t *tbsResponseDataLen,
                                     unsigned char *signature, uint32_t *signatureLen,
                                     uint16_t *signatureAlgorithm);

/* ---- the extended decode ---- */

/* Room of the extended decode's outputs. */
#define QNT_OCSP_RESPONDER_CERT_MAX 4096 /* the responder's own certificate, DER */
#define QNT_OCSP_HASH_MAX           64   /* a certificate identifier digest */
#define QNT_OCSP_SERIAL_TEXT_SIZE   258  /* 128 serial bytes in hexadecimal and a terminator */

/* QntOcspResponseInfo is what OCSPResponseDecodeEx reads from a response
 * besides the signed bytes. The first SingleResponse is described: a
 * responder answers a request for one certificate with one. */
typedef struct QntOcspResponseInfo {
    int32_t responseStatus;   /* as OCSPResponseDecode; the rest is filled only when 0 */
    int32_t certStatus;       /* as OCSPResponseDecode */
    int32_t revocationReason; /* -1 when absent */
    uint16_t signatureAlgorithm; /* as OCSPResponseDecode; 0 for a digest the engine lacks */
    /* Times as "YYYYMMDDHHMMSS" (UTC), "" when absent. */
    char producedAt[QNT_OCSP_TIME_SIZE];
    char thisUpdate[QNT_OCSP_TIME_SIZE];
    char nextUpdate[QNT_OCSP_TIME_SIZE];
    char revocationTime[QNT_OCSP_TIME_SIZE];
    /* The SingleResponse's certificate identifier: the digest of its
     * hashAlgorithm as an engine number (0 when the engine has none), the
     * two digests, and the serial number in the form OCSPRequestEncode
     * takes (upper-case hexadecimal without leading '0' characters). */
    uint16_t idDigest;
    uint32_t idNameHashLen;
    unsigned char idNameHash[QNT_OCSP_HASH_MAX];
    uint32_t idKeyHashLen;
    unsigned char idKeyHash[QNT_OCSP_HASH_MAX];
    char idSerial[QNT_OCSP_SERIAL_TEXT_SIZE];
    /* Number of SingleResponses in the response. */
    uint32_t singleCount;
} QntOcspResponseInfo;

/* OCSPResponseDecodeEx reads the DER OCSPResponse |response| into |*info|
 * (zeroed first), |tbsResponseData| and |signature| as OCSPResponseDecode
 * does, and hands out the certificate that signed the response when the
 * response carries it: |responderCert| (|*responderCertLen| capacity in,
 * QNT_OCSP_RESPONDER_CERT_MAX from the library; length out, 0 when the
 * response's certs field holds no certificate that its responder ID names).
 * A responder that signs with the issuing authority's own key usually
 * sends no certificate; a delegated responder sends its own.
 * |responderCert| may be null. When the status is not successful only
 * |info->responseStatus| is filled and the three lengths are set to 0.
 * Returns 0 when the response parses (whatever its status). */
typedef int (*OCSPResponseDecodeEx_fn)(const unsigned char *response, uint32_t responseLen,
                                       QntOcspResponseInfo *info, unsigned char *tbsResponseData,
                                       uint32_t *tbsResponseDataLen, unsigned char *signature,
                                       uint32_t *signatureLen, unsigned char *responderCert,
                                       uint32_t *responderCertLen);

#ifdef __cplusplus
}
#endif

#endif /* QNT_MODULE_OCSP_H */
