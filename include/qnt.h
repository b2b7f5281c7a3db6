/*
 * qnt.h - public interface of the qnt certificate manager library.
 *
 * Every export has C linkage, returns a 32-bit result code (0 on success,
 * otherwise one of the QNT_E_* codes below unless the function says
 * otherwise) and writes its results into caller-supplied buffers whose
 * sizes are given with each function. The library never writes past those
 * sizes; longer values are cut to the buffer.
 *
 * Threading: the library takes no lock. Use it from one thread at a time.
 */
#ifndef QNT_H
#define QNT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QNT_EXPORT __declspec(dllexport)
#else
#define QNT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Result codes. Results are 32-bit values compared as signed integers.
 * ---------------------------------------------------------------------- */
#include "qnt/result_codes.h"

/* The constants: QNT_OK (0) and every QNT_E_* failure, with the values
 * and meanings listed in qnt/result_codes.h. */
#define QNT_DEFINE_RESULT_CODE(name, value, gbk, utf8, note, en, zh) name = (int)value,
enum QntResultCode { QNT_RESULT_CODES(QNT_DEFINE_RESULT_CODE) };
#undef QNT_DEFINE_RESULT_CODE

/* ODBC "no data" status, returned by the single-row lookups that report it. */
#define QNT_SQL_NO_DATA             100

/* ------------------------------------------------------------------------
 * Buffer sizes used by the exports below (bytes, terminator included).
 * ---------------------------------------------------------------------- */
#define QNT_ERROR_MESSAGE_SIZE      62    /* longest GBK message with its terminator */
#define QNT_VERSION_SIZE            4
#define QNT_NAME_SIZE               64    /* user and via names */
#define QNT_UNIQUE_ID_SIZE          48    /* unique identifier in the enumeration */
#define QNT_STATUS_SIZE             8     /* status text in the enumeration */
#define QNT_CERT_PEM_SIZE           3072  /* certificate PEM text */
#define QNT_KEY_PEM_SIZE            2048  /* protected private key PEM text */
#define QNT_STORE_PATH_SIZE         64
/* Issuer chains: at most QNT_CHAIN_MAX entries are reported. A walk that
 * finds a longer chain, or a ParentID cycle, stops with what it has read. */
#define QNT_CHAIN_MAX               10
#define QNT_CHAIN_ID_SIZE           8
#define QNT_CHAIN_IDS_SIZE          (QNT_CHAIN_MAX * QNT_CHAIN_ID_SIZE + 1)
#define QNT_CHAIN_NAME_SLOT         64
#define QNT_CHAIN_NAMES_SIZE        (QNT_CHAIN_MAX * QNT_CHAIN_NAME_SLOT)
/* Card configuration. */
#define QNT_CARD_NAME_SLOT          64
#define QNT_CARD_MAX_READERS        16

/* ------------------------------------------------------------------------
 * Messages and version
 * ---------------------------------------------------------------------- */

/* QNT_Get_Error_Message copies the GBK message of |code|, with its trailing
 * blank and terminator, into |message|, which must hold
 * QNT_ERROR_MESSAGE_SIZE bytes. Unknown codes give the unknown-error text.
 * Returns 0, or QNT_E_PARAM when |message| is null. */
QNT_EXPORT int QNT_Get_Error_Message(int code, char *message);

/* QNT_Get_Error_Message_UTF8 is the UTF-8 twin: the same text, in UTF-8,
 * into |message| of |size| bytes. Returns QNT_E_PARAM when |message| is
 * null or |size| cannot hold the whole text and its terminator (then
 * nothing is written). */
QNT_EXPORT int QNT_Get_Error_Message_UTF8(int code, char *message, size_t size);

/* QNT_GetVersion copies "2.2" into |version1| and "8.4" into |version2|
 * (QNT_VERSION_SIZE bytes each). */
QNT_EXPORT int QNT_GetVersion(char *version1, char *version2);

/* ------------------------------------------------------------------------
 * Certificate database
 * ---------------------------------------------------------------------- */

/* DbHandle carries the three ODBC handles of one database session, each 0
 * when not allocated: environment, connection and statement. The
 * enumerations keep a running query in a caller-owned DbHandle between
 * QNT_InitialDataBase and QNT_CloseDataBase. */
typedef struct DbHandle {
    void *env;
    void *dbc;
    void *stmt;
} DbHandle;

/* QNT_InitialDataBase connects |handle| to CertDB and starts the user
 * certificate enumeration. QNT_E_DATABASE on failure; what was allocated
 * stays in |handle| for QNT_CloseDataBase. */
QNT_EXPORT int QNT_InitialDataBase(DbHandle *handle);

/* QNT_GetUserCertificateLists delivers the next certificate (encryption
 * certificates of a pair, CertType 5, are skipped). |certId| receives
 * CertID + 10000. Buffer sizes: userName and viaName QNT_NAME_SIZE,
 * uniqueId QNT_UNIQUE_ID_SIZE, status QNT_STATUS_SIZE, pem
 * QNT_CERT_PEM_SIZE, chainIds QNT_CHAIN_IDS_SIZE, chainNames
 * QNT_CHAIN_NAMES_SIZE (slots of 64 bytes). Returns QNT_E_END_OF_LIST when
 * no row is left. */
QNT_EXPORT int QNT_GetUserCertificateLists(DbHandle *handle, int *certId, char *userName,
                                           char *viaName, char *uniqueId, char *status,
                                           char *pem, char *chainIds, char *chainNames,
                                           int *chainCount);

/* QNT_CloseDataBase ends an enumeration and releases |handle|: 0, or -1 if
 * a release step failed. */
QNT_EXPORT int QNT_CloseDataBase(DbHandle *handle);

/* QNT_GetUserCertificate looks one row up by its plain decimal identifier
 * |id|; |kind| 0 is CertTbl, 1 is CertPTb. Sizes: userName 20, pem
 * QNT_CERT_PEM_SIZE, status 12, uniqueId 32, viaName 64 (kind 0 only).
 * QNT_E_CERT_NOT_FOUND when no row matches. */
QNT_EXPORT int QNT_GetUserCertificate(const char *id, int kind, char *userName, char *viaName,
                                      char *uniqueId, char *status, char *pem);

/* QNT_GetCertId finds a certificate by its exact PEM text: |id| and
 * |parentId| get the plain row key and issuer ID, both 0 when nothing
 * matches (the result is still 0). */
QNT_EXPORT int QNT_GetCertId(const char *pemText, int kind, int *id, int *parentId);

/* QNT_GetCertById copies the PEM text of row |id| (kind 0 CertTbl, other
 * CertPTb) into |pem| (QNT_CERT_PEM_SIZE). With no such row |pem| is
 * emptied and QNT_SQL_NO_DATA is returned. */
QNT_EXPORT int QNT_GetCertById(const char *id, int kind, char *pem);

/* QNT_GetCertViaName copies the display name of CertTbl row |id| into
 * |viaName| (QNT_NAME_SIZE); as QNT_GetCertById when there is no row. */
QNT_EXPORT int QNT_GetCertViaName(const char *id, char *viaName);

/* QNT_SetCertViaName sets the display name of CertTbl row |id|; 0 also
 * when no row matched. */
QNT_EXPORT int QNT_SetCertViaName(const char *id, const char *viaName);

/* QNT_SetCertStatus sets verification mode and status text of row |id|
 * (kind 0 CertTbl, 1 CertPTb). |checkClass| and |id| are decimal texts. */
QNT_EXPORT int QNT_SetCertStatus(const char *id, int kind, const char *checkClass,
                                 const char *status);

/* QNT_GetCertStatus reads verification mode and status text (9 bytes) of
 * row |id|. QNT_E_CERT_NOT_FOUND when no row matches. */
QNT_EXPORT int QNT_GetCertStatus(int id, int kind, int *checkClass, char *status);

/* QNT_GetPrivateKeyPemByCertId reads the key row behind CertTbl row
 * |certId|: |skid|, |keyPem| (QNT_KEY_PEM_SIZE), |storeMedium| and
 * |storePath| (QNT_STORE_PATH_SIZE). Returns 0; -1 when a row is missing;
 * -2 when a statement fails; -4 when CertDB cannot be reached. */
QNT_EXPORT int QNT_GetPrivateKeyPemByCertId(int certId, int *skid, char *keyPem,
                                            int *storeMedium, char *storePath);

/* ------------------------------------------------------------------------
 * IC card and reader configuration ("SolvantaQNTConfig.ini" in the home)
 * ---------------------------------------------------------------------- */

#pragma pack(push, 1)
/* ICCardDescription: 115 bytes, exchanged byte for byte. */
typedef struct ICCardDescription {
    char cardLib[16];                            /* "Card lib" */
    unsigned char saveCertEnabled;               /* "SaveCertEnabled" */
    unsigned char readerCount;                   /* "Total supported reader", at most 16 */
    unsigned char readerIds[QNT_CARD_MAX_READERS]; /* "Reader1 ID" .. "Reader16 ID" */
    unsigned char algorithm;                     /* "Algorithm" */
    char cspDescription[64];                     /* "CSP Description" */
    char cspLib[16];                             /* "CSP lib" */
} ICCardDescription;
#pragma pack(pop)

/* QNT_PKI_GetICCardList lists configured card types: |count| of them,
 * their identifiers in |ids| and names in |names| (slots of
 * QNT_CARD_NAME_SLOT bytes). |filter| 1 keeps cards that can store
 * certificates, 2 cards that compute with their own key, other values keep
 * all. The caller provides room for "ICCardNums" entries (at most 999).
 * Returns "ICCardNums". */
QNT_EXPORT int QNT_PKI_GetICCardList(int filter, int *count, unsigned char *ids, char *names);

/* QNT_PKI_GetCardReaderList lists readers 1 to "CardReaderNums" with
 * their names; returns "CardReaderNums". */
QNT_EXPORT int QNT_PKI_GetCardReaderList(int *count, unsigned char *ids, char *names);

/* QNT_PKI_GetICCardDescription fills |description| for card type
 * |cardId| and returns the length of its "CSP lib" text. */
QNT_EXPORT int QNT_PKI_GetICCardDescription(int cardId, ICCardDescription *description);

/* QNT_PKI_AddICCard writes card type |cardId| with its description and
 * |readerCount| readers into the configuration. Returns non-zero when the
 * last write succeeded, 0 otherwise. */
QNT_EXPORT int QNT_PKI_AddICCard(int cardId, const char *cardName,
                                 const ICCardDescription *description, int readerCount,
                                 const unsigned char *readerIds, const char *readerNames);

/* QNT_PKI_GetDeviceParam gives the StoreMedium code of a card type and
 * reader: reader * 256 + card + 1. */
QNT_EXPORT int QNT_PKI_GetDeviceParam(short cardId, short readerId);


/* ------------------------------------------------------------------------
 * Crypto engine session and crypto services
 *
 * Every cryptographic step runs in the crypto engine module (loaded by
 * QNT_InitEnvironment, kept for the life of the process). Without
 * QNT_InitEnvironment the operations below fail with QNT_E_LIBRARY_LOAD.
 * Algorithm numbers (1-7) are documented in docs/engine.md:
 * 1 MD5, 2 SHA-224, 3 SHA-256, 4 SHA-384, 5 SHA-1, 6 SHA-1, 7 SHA-512.
 *
 * Output lengths are outputs only; the buffers must have the sizes below.
 * ---------------------------------------------------------------------- */

#define QNT_DIGEST_MAX          64    /* QNT_Digest output */
#define QNT_SIGNATURE_MAX       1024  /* QNT_SignData output, any key up to RSA 8192 */
#define QNT_CERT_ITEM_SIZE      1024  /* QNT_GetCertDetail / QNT_GetCertDetails value */
#define QNT_CIPHER_OVERHEAD     64    /* QNT_EncryptData output = input + this */
#define QNT_ENVELOPE_OVERHEAD   1400  /* QNT_Envelope mode 1 output <= input + this */
#define QNT_SYMMETRIC_KEY_SIZE  20    /* key bytes read by QNT_EncryptData/QNT_DecryptData */
#define QNT_CERT_DER_MAX        2048  /* certificates handed over as PEM decode to at most this */

/* QNT_InitEnvironment loads the crypto engine and opens its context. */
QNT_EXPORT int QNT_InitEnvironment(void);
/* QNT_ClearEnvironment closes the engine context (0 when never opened). */
QNT_EXPORT int QNT_ClearEnvironment(void);

/* QNT_PEMEncode writes |der| as one line of base64 into |pem|, which must
 * hold 4 * ((derLength + 2) / 3) + 1 bytes. */
QNT_EXPORT int QNT_PEMEncode(const unsigned char *der, unsigned int derLength, char *pem,
                             unsigned int *pemLength);
/* QNT_PEMDecode turns one-line base64 into DER; |der| must hold
 * 3 * (pemLength / 4) bytes. */
QNT_EXPORT int QNT_PEMDecode(const char *pem, unsigned int pemLength, unsigned char *der,
                             unsigned int *derLength);

/* QNT_SignData signs |data| with the loaded private key (or, once after a
 * key device was selected, with the device's key). |signature| must hold
 * the key's signature size; QNT_SIGNATURE_MAX always suffices. */
QNT_EXPORT int QNT_SignData(const unsigned char *data, unsigned int dataLength,
                            unsigned short algorithm, unsigned char *signature,
                            unsigned int *signatureLength);
/* QNT_Digest: |digest| of QNT_DIGEST_MAX bytes. QNT_E_ALGORITHM for an
 * algorithm outside 1-7. */
QNT_EXPORT int QNT_Digest(const unsigned char *data, unsigned int dataLength,
                          unsigned short algorithm, unsigned char *digest,
                          unsigned int *digestLength);
/* QNT_VerifySignData: 0 when |signature| is the signer's over |data|,
 * QNT_E_BAD_SIGNATURE when it is not. */
QNT_EXPORT int QNT_VerifySignData(const unsigned char *data, unsigned int dataLength,
                                  unsigned short algorithm, const unsigned char *signature,
                                  unsigned int signatureLength, const char *certPem,
                                  unsigned short certPemLength);
/* QNT_Envelope: mode 1 enciphers |input| for the certificate's key into a
 * CMS EnvelopedData (DER; |output| of inputLength + QNT_ENVELOPE_OVERHEAD
 * bytes); mode 2 opens such an envelope with the loaded private key
 * (|output| of inputLength bytes). */
QNT_EXPORT int QNT_Envelope(unsigned short mode, const unsigned char *input,
                            unsigned int inputLength, unsigned char *output,
                            unsigned int *outputLength, const char *certPem,
                            unsigned short certPemLength);

/* QNT_GenRandomBytes fills |buffer| with |length| random bytes. */
QNT_EXPORT int QNT_GenRandomBytes(unsigned char *buffer, unsigned int length);

/* QNT_EncryptData / QNT_DecryptData: authenticated symmetric protection
 * under the QNT_SYMMETRIC_KEY_SIZE bytes at |key| (a password digest of
 * algorithm 5). Encrypt output: inputLength + QNT_CIPHER_OVERHEAD bytes;
 * decrypt output: inputLength bytes. A wrong key fails. */
QNT_EXPORT int QNT_EncryptData(const unsigned char *input, unsigned int inputLength,
                               unsigned char *output, unsigned int *outputLength,
                               const unsigned char *key);
QNT_EXPORT int QNT_DecryptData(const unsigned char *input, unsigned int inputLength,
                               unsigned char *output, unsigned int *outputLength,
                               const unsigned char *key);

/* QNT_GetSessionKeyFromEnv takes the content-encryption key out of an
 * envelope made by QNT_Envelope mode 1 (or any CMS EnvelopedData for the
 * loaded key): |sessionKey| of |keyCapacity| bytes, the cipher's name
 * (such as "AES-256-CBC") into |cipherName| of |cipherNameSize| bytes. */
QNT_EXPORT int QNT_GetSessionKeyFromEnv(const unsigned char *envelope,
                                        unsigned int envelopeLength,
                                        unsigned char *sessionKey, unsigned int *keyLength,
                                        char *cipherName, unsigned int cipherNameSize,
                                        unsigned int keyCapacity);
/* QNT_DecryptDataEx opens an envelope's content with a session key from
 * QNT_GetSessionKeyFromEnv; |output| holds |outputCapacity| bytes. */
QNT_EXPORT int QNT_DecryptDataEx(const unsigned char *envelope, unsigned int envelopeLength,
                                 unsigned char *output, unsigned int *outputLength,
                                 const unsigned char *sessionKey, unsigned int keyLength,
                                 unsigned int outputCapacity);

/* ------------------------------------------------------------------------
 * Certificate details
 * ---------------------------------------------------------------------- */

#pragma pack(push, 1)
/* CertRecord: 26712 bytes, filled by QNT_GetCertInfo. Offsets are part of
 * the interface; integers are little-endian; texts are zero-terminated.
 * docs/engine.md lists every field. */
typedef struct CertRecord {
    unsigned char version;                 /*     0: 0 v1, 1 v2, 2 v3 */
    unsigned char reserved1;               /*     1 */
    unsigned char serial[128];             /*     2: INTEGER content bytes */
    uint16_t serialLength;                 /*   130 */
    uint16_t signatureDigest;              /*   132: algorithm number of the signature digest */
    unsigned char issuerDer[1024];         /*   134: issuer Name, DER */
    uint16_t issuerDerLength;              /*  1158 */
    char issuer[16][256];                  /*  1160: issuer fields (outputs 7-22) */
    char notBefore[64];                    /*  5256: YYYYMMDDHHMMSS, UTC */
    char notAfter[64];                     /*  5320 */
    char signatureAlgorithm[256];          /*  5384: e.g. "sha256WithRSAEncryption" */
    char subject[15][256];                 /*  5640: subject fields (outputs 26-40);
                                                     [3] common name, [9] e-mail */
    unsigned char publicKey[1024];         /*  9480: subjectPublicKey contents */
    uint16_t publicKeyLength;              /* 10504 */
    unsigned char reserved2[1028];         /* 10506 */
    unsigned char subjectKeyId[128];       /* 11534 */
    uint16_t subjectKeyIdLength;           /* 11662 */
    unsigned char authorityKeyId[128];     /* 11664 */
    uint16_t authorityKeyIdLength;         /* 11792 */
    unsigned char signature[512];          /* 11794: signature value */
    uint16_t signatureLength;              /* 12306 */
    uint32_t keyUsage;                     /* 12308: KeyUsage bits, bit 0 digitalSignature */
    uint32_t extensionTotal;               /* 12312: extensions in the certificate */
    char text[16][256];                    /* 12316: further texts (outputs 51-66) */
    unsigned char authorityCertSerial[128];/* 16412 */
    uint16_t authorityCertSerialLength;    /* 16540 */
    unsigned char reserved3[2];            /* 16542 */
    unsigned char fingerprint[4][32];      /* 16544: outputs 69, 72, 75, 78 */
    uint32_t fingerprintLength[4];         /* 16672 */
    char fingerprintText[4][256];          /* 16688 */
    char notBeforeText[64];                /* 17712 */
    char notAfterText[64];                 /* 17776 */
    unsigned char isCa;                    /* 17840 */
    unsigned char reserved4[3];            /* 17841 */
    uint32_t pathLength;                   /* 17844: 0xFFFFFFFF when unbounded */
    uint32_t keyBits;                      /* 17848: item 22 of QNT_GetCertDetails */
    uint32_t validityDays;                 /* 17852 */
    uint32_t keyType;                      /* 17856: 1 RSA, 2 EC, 0 other */
    unsigned char publicKeyAlgorithmOid[64]; /* 17860: DER content bytes */
    uint32_t publicKeyAlgorithmOidLength;  /* 17924 */
    uint32_t criticalMask;                 /* 17928: bit i: extension i is critical */
    char signatureAlgorithmOid[256];       /* 17932: dotted text */
    /* 18188: the extension table */
    unsigned char extensionOid[8][32];     /* 18188: DER content bytes */
    uint32_t extensionOidLength[8];        /* 18444 */
    unsigned char reserved5[8];            /* 18476 */
    unsigned char extensionValue[8][1024]; /* 18484: extnValue contents */
    uint32_t extensionValueLength[8];      /* 26676 */
    uint32_t extensionCount;               /* 26708: 0 to 8 */
} CertRecord;
#pragma pack(pop)

/* QNT_GetCertInfo decodes a certificate (one-line base64 of at most
 * QNT_CERT_DER_MAX bytes of DER) into |record|. QNT_E_FORMAT, with an
 * all-zero record, when it does not decode. */
QNT_EXPORT int QNT_GetCertInfo(const char *certPem, unsigned short certPemLength,
                               CertRecord *record);
/* QNT_GetCertDetail reads certificate item |item| (0-21, docs/engine.md)
 * into |value| (QNT_CERT_ITEM_SIZE bytes): the bytes, then a zero.
 * -2 for an item above 21. */
QNT_EXPORT int QNT_GetCertDetail(const char *certPem, unsigned short certPemLength,
                                 unsigned short item, unsigned char *value,
                                 unsigned short *valueLength);
/* QNT_GetCertDetails answers items 2 (serial number text), 21, 23 and 24
 * (locations of the authority's access information extension), 22 (key
 * size) itself and passes the others to QNT_GetCertDetail. |value| of
 * QNT_CERT_ITEM_SIZE bytes. Returns 0, a failure code, or -1. */
QNT_EXPORT int QNT_GetCertDetails(const char *certPem, unsigned short certPemLength,
                                  unsigned short item, char *value,
                                  unsigned short *valueLength);


/* ------------------------------------------------------------------------
 * Private keys: loading and clearing
 *
 * Passwords: only the first 8 characters count, and the library shortens
 * the caller's own text to them (the password arguments are writable).
 * ---------------------------------------------------------------------- */

/* QNT_CARD_PASSWORD_MAX: longest password a key device that computes with
 * its own key accepts through QNT_LoadUserPrivateKey (it is kept for the
 * device operations that follow); longer ones give QNT_E_PARAM. */
#define QNT_CARD_PASSWORD_MAX   11

/* QNT_LoadUserPrivateKey loads the key of user certificate |certId| (the
 * plain CertID in decimal, without the 10000 offset) for signing and
 * decryption; or, with an identifier "EXTINITCARD<StoreMedium> <port>",
 * checks a key device directly. */
QNT_EXPORT int QNT_LoadUserPrivateKey(const char *certId, char *password);
/* QNT_LoadPrivateKey loads the key of the self certificate whose unique
 * identifier is |uniqueId|. */
QNT_EXPORT int QNT_LoadPrivateKey(const char *uniqueId, char *password);
/* QNT_clearPrivateKey wipes the loaded private key. Returns 0. */
QNT_EXPORT int QNT_clearPrivateKey(void);
/* QNT_ClearUserPrivateKey wipes the loaded private key and the device
 * password. Returns 0. */
QNT_EXPORT int QNT_ClearUserPrivateKey(void);


/* ------------------------------------------------------------------------
 * Root, self and else certificate stores (CertType 0, 1, 2), by UniqueID
 *
 * Buffer sizes of the enumerations (uniqueId, userName, email, status,
 * pem): self 64, 64, 80, 8, 2048; root 20, 20, 50, 5, 2048; else 50, 50,
 * 80, 8, 2048. Values longer than a buffer are cut to it (a cut PEM text
 * is not a certificate: use QNT_GetCertById for long ones).
 * ---------------------------------------------------------------------- */
#define QNT_STORE_PEM_SIZE      2048

QNT_EXPORT int QNT_InitialSelfDataBase(DbHandle *handle);
QNT_EXPORT int QNT_GetSelfCertificateLists(DbHandle *handle, char *uniqueId, char *userName,
                                           char *email, char *status, char *pem);
QNT_EXPORT int QNT_CloseSelfDataBase(DbHandle *handle);
QNT_EXPORT int QNT_InitialRootDataBase(DbHandle *handle);
QNT_EXPORT int QNT_GetRootCertificateLists(DbHandle *handle, char *uniqueId, char *userName,
                                           char *email, char *status, char *pem);
QNT_EXPORT int QNT_CloseRootDataBase(DbHandle *handle);
QNT_EXPORT int QNT_InitialElseDataBase(DbHandle *handle);
QNT_EXPORT int QNT_GetElseCertificateLists(DbHandle *handle, char *uniqueId, char *userName,
                                           char *email, char *status, char *pem);
QNT_EXPORT int QNT_CloseElseDataBase(DbHandle *handle);

/* Single lookups: self and root userName 20, email 50, status 5, pem
 * 2048; else userName 50, email 80, status 8, pem 2048. */
QNT_EXPORT int QNT_GetSelfCertificate(const char *uniqueId, char *userName, char *email,
                                      char *status, char *pem);
QNT_EXPORT int QNT_GetRootCertificate(const char *uniqueId, char *userName, char *email,
                                      char *status, char *pem);
QNT_EXPORT int QNT_GetElseCertificate(const char *uniqueId, char *userName, char *email,
                                      char *status, char *pem);
/* QNT_GetRootCert: the PEM (2048) of any row with |uniqueId|. */
QNT_EXPORT int QNT_GetRootCert(const char *uniqueId, char *pem, unsigned int *pemLength);

/* Counts: the number itself, or QNT_E_DATABASE. */
QNT_EXPORT int QNT_GetSelfTotalNumber(void);
QNT_EXPORT int QNT_GetRootTotalNumber(void);
QNT_EXPORT int QNT_GetElseTotalNumber(void);

QNT_EXPORT int QNT_DeleteRootCertificate(const char *uniqueId);
QNT_EXPORT int QNT_DeleteElseCertificate(const char *uniqueId);
QNT_EXPORT int QNT_DeleteSelfCertificate(const char *uniqueId);

/* QNT_AddElseCertificate / QNT_AddRootCert add a certificate given as
 * one-line base64 of its DER. */
QNT_EXPORT int QNT_AddElseCertificate(const char *pem);
QNT_EXPORT int QNT_AddRootCert(const char *pem);

/* ------------------------------------------------------------------------
 * Certificate items, key containers and the browser store
 * ---------------------------------------------------------------------- */
#define QNT_CERT_ITEM_VALUE_SIZE 3072  /* value of QNT_GetCertItemFromDB */
#define QNT_CSP_PASSWORD_SIZE    48    /* password of QNT_CSP_GetKeyStoreSimple */
#define QNT_CSP_LIBRARY_SIZE     16    /* libraryName of QNT_CSP_GetKeyStoreSimple */
#define QNT_CSP_PUBKEY_SIZE      1024  /* pubKey of QNT_CSP_GetQntKeyStore, mode 0 */
#define QNT_CSP_PRIVKEY_SIZE     2048  /* privKey of QNT_CSP_GetQntKeyStore, mode 0 */
#define QNT_CERT_STATUS_SIZE     12    /* status of QNT_IsCertExistInIE */

QNT_EXPORT int QNT_GetCertItemFromDB(int certId, int item, unsigned char *value,
                                     unsigned int *valueLength);
/* |value| is a text (items 0, 2, 4, 7, 8, 9; item 0 cuts it in place at
 * |aux| characters) or certificate DER of |aux| bytes (items 5, 6). */
QNT_EXPORT int QNT_SetCertItem2DB(int certId, int item, char *value, int aux);

QNT_EXPORT int QNT_CSP_NewKeySet(const char *uuid, int devType, const char *password,
                                 const unsigned char *pubKey, unsigned int pubKeyLength,
                                 const unsigned char *privKey, unsigned int privKeyLength);
QNT_EXPORT int QNT_CSP_GetKeyStoreSimple(const char *uuid, int *devType, char *libraryName,
                                         char *password, int *onDevice);
/* Mode 0 reads (pubKey QNT_CSP_PUBKEY_SIZE, privKey QNT_CSP_PRIVKEY_SIZE
 * bytes, lengths out); mode 1 writes the given keys. */
QNT_EXPORT int QNT_CSP_GetQntKeyStore(const char *uuid, unsigned char *pubKey,
                                      unsigned int *pubKeyLength, unsigned char *privKey,
                                      unsigned int *privKeyLength, int mode);
/* With a protected key, |password| is cut to 8 characters in place (the key
 * opens with those 8); without one it is kept whole. */
QNT_EXPORT int QNT_CSP_AddKardoCertAndKey(int mode, int devType, char *password, int certId,
                                          const unsigned char *cert, unsigned int certLength,
                                          const unsigned char *protectedKey,
                                          unsigned int protectedKeyLength);
QNT_EXPORT int QNT_AddCertificate2IE(int certId);
QNT_EXPORT int QNT_IsCertExistInIE(int certId, char *status);

/* ------------------------------------------------------------------------
 * Deleting certificates; adding user certificates with their keys
 * ---------------------------------------------------------------------- */

/* QNT_DeleteCertificate: mode 0 detaches the row from its issuer, 1
 * deletes it with its key, companion, key container and browser copies,
 * 2 deletes the row and its key only. */
QNT_EXPORT int QNT_DeleteCertificate(const char *id, int mode);

/* QNT_AddUserCertAndKey installs a user's certificate (or encryption and
 * signing pair) with protected keys from files, PEM text or a key device.
 * |certId| gets the signing certificate's CertID + 10000, |userName|
 * (QNT_NAME_SIZE bytes) its subject name. |password| is cut to 8
 * characters in place. */
QNT_EXPORT int QNT_AddUserCertAndKey(int certMedium, const char *certPath, int reserved,
                                     int keyMedium, const char *keyPath, char *password,
                                     int issuerId, int *certId, char *userName);
/* QNT_AddUserCertificate installs certificates without keys. */
QNT_EXPORT int QNT_AddUserCertificate(int certMedium, const char *certPath, int reserved,
                                      int keyMedium, const char *keyPortName, int reserved2,
                                      int issuerId, int *certId, char *userName);

/* ------------------------------------------------------------------------
 * Revocation lists and directory search
 * ---------------------------------------------------------------------- */

/* QNT_VerifyCertByCRL checks DER certificate |cert| of |certLength| bytes
 * against the revocation lists it names (cached in CrlTbl, else fetched
 * over HTTP or from the directory). |topOfChain| 1 marks the root of a
 * chain, which has no list to check. Returns 0 not revoked; -1 revoked,
 * or no usable location; -2 out of memory or no list at the last location;
 * -3 the last location gave no usable list; QNT_E_SERVER_COMM when the
 * last location could not be reached.
 * docs/revocation.md has every case. */
QNT_EXPORT int QNT_VerifyCertByCRL(const unsigned char *cert, unsigned short certLength,
                                   int topOfChain);

/* QNT_VerifyCertByOCSP asks the OCSP responder of DER certificate |cert|
 * (or the default responder when |useDefault| is 1) whether it is good;
 * |issuerCert| is the certificate of its issuer. Returns 0 good; -1
 * revoked, unknown, an answer not signed by the issuer or its delegated
 * responder, not about this certificate or not current, no responder
 * location, or a failed step; -2 the responder's status was not
 * successful; 1 no engine session; 2 the engine lacks a function;
 * 0x82040005 the responder could not be reached, written to or read from.
 * docs/ocsp.md has every case. */
QNT_EXPORT int QNT_VerifyCertByOCSP(const unsigned char *cert, unsigned short certLength,
                                    const unsigned char *issuerCert, unsigned short issuerLength,
                                    int useDefault);

/* QNT_CertSearch and QNT_CertSimpleSearch hand their arguments unchanged to
 * the directory module's CertSearch and CertSimpleSearch (qnt/directory.h,
 * docs/directory.md) and return their result; QNT_E_LIBRARY_LOAD when the
 * module or the function is missing. Each value is as wide as a pointer, so a
 * number or an address passes through intact. */
QNT_EXPORT int QNT_CertSearch(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                              uintptr_t a5, uintptr_t a6, uint16_t a7, uintptr_t a8,
                              uintptr_t a9);
QNT_EXPORT int QNT_CertSimpleSearch(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                    uintptr_t a5, uintptr_t a6, uint16_t a7, uintptr_t a8);

/* ------------------------------------------------------------------------
 * Issuer chains and insertion
 * ---------------------------------------------------------------------- */

/* QNT_GetUserCertChain finds the issuer chain of a certificate, records it
 * in the chain table (CertPTb) and reports it root first. The low byte of
 * |storeMedium| says what |certSource| is: 0 the path of a DER certificate
 * file (its bundle is the file "CertChain.spc" in the same folder), 1 the
 * certificate as one-line base64 (no bundle), 2 and up the port name of a
 * key device (certificate in device file 0, bundle in file 3). The chain
 * comes from the bundle when its last certificate issued the certificate,
 * else from the chain table when a row there issued it, else from the
 * directory (docs/chains.md). Each level recorded is found again next
 * time, so asking twice adds no rows.
 * |chainIds| (QNT_CHAIN_IDS_SIZE bytes) receives the 8-digit row IDs back
 * to back, |chainNames| (QNT_CHAIN_NAMES_SIZE) the common names in 64-byte
 * slots, |chainCount| the number of levels (at most QNT_CHAIN_MAX; 0 when
 * no chain was found, which is not a failure). QNT_InitEnvironment must
 * have loaded the engine.
 * Returns 0; QNT_E_PARAM for a null argument; QNT_E_CERT_FILE_IO when the
 * certificate file cannot be read; QNT_E_UNSUPPORTED_DEVICE,
 * QNT_E_LIBRARY_LOAD, QNT_E_MEDIUM_IO for the device's configuration,
 * driver and read; QNT_E_FORMAT when a bundle certificate does not decode;
 * QNT_E_DATABASE when the chain cannot be recorded (nothing is recorded;
 * the names and count are still reported). */
QNT_EXPORT int QNT_GetUserCertChain(int storeMedium, const char *certSource, char *chainIds,
                                    char *chainNames, int *chainCount);

/* QNT_InsertCert adds a root (|certType| 0) or another party's (2)
 * certificate without key: UniqueID |uniqueId|, UserName |userName|, Email
 * |email|, PEM |pem| (one-line base64), CertCheckClass 3, Status "-1",
 * SKID -1, RootCertID -1, CRLURL "". With |replace| not 0 the rows of the
 * same store and UniqueID are deleted first. Texts are stored as given,
 * quotes included, whatever their length.
 * Returns 0; -1 for |certType| 1 (user certificates are not inserted
 * here; nothing is written); QNT_E_PARAM for a null text; QNT_E_DATABASE. */
QNT_EXPORT int QNT_InsertCert(const char *uniqueId, int certType, const char *userName,
                              const char *email, const char *pem, unsigned char replace);

/* QNT_InsertCertificate installs the user certificate |pem| (one-line
 * base64) without key, as QNT_AddUserCertificate(1, pem, ...) does, under
 * the issuer row QNT_GetUserCertChain finds for it (0 when none). With
 * |replace| not 0 a user certificate stored with the same text is deleted
 * first, with its key row. Returns the results of QNT_AddUserCertificate;
 * QNT_E_PARAM for a null |pem|. */
QNT_EXPORT int QNT_InsertCertificate(const char *pem, int replace);

/* QNT_InsertCertAndKey stores a user certificate (CertType 1,
 * CertCheckClass 0, Status "00000011") with its key row (SKTbl:
 * StoreMedium |storeMedium| as a decimal text, StorePath |storePath|, Pem
 * |keyPem| as given) under the issuer row QNT_GetUserCertChain finds (0
 * when none). Both rows go in one transaction. With |replace| not 0 a
 * user certificate stored with the same text is deleted first, with its
 * key row.
 * Returns 0; -5 when the certificate row is refused (the key row is not
 * kept); QNT_E_PARAM for a null text; QNT_E_DATABASE when the key row is
 * refused (also for a |storeMedium| that is not a decimal number) or
 * CertDB cannot be reached. */
QNT_EXPORT int QNT_InsertCertAndKey(const char *uniqueId, const char *userName, const char *email,
                                    const char *certPem, const char *keyPem,
                                    const char *storeMedium, const char *storePath, int replace);

/* QNT_InsertCertAndSK stores a user certificate without issuer (CertType
 * 1, CertCheckClass 3, Status "-1", RootCertID -1, CRLURL "") with its key
 * row as QNT_InsertCertAndKey does, refusing a |uniqueId| that a user
 * certificate holds already. With |replace| not 0 the user certificates
 * of |uniqueId| are deleted first, with their key rows.
 * Returns 0; -5 when the certificate row is refused (the key row is not
 * kept); QNT_E_PARAM for a null text; QNT_E_DATABASE when the UniqueID is
 * taken (nothing is written), the key row is refused or CertDB cannot be
 * reached. */
QNT_EXPORT int QNT_InsertCertAndSK(const char *uniqueId, const char *userName, const char *email,
                                   const char *certPem, const char *keyPem,
                                   const char *storeMedium, const char *storePath, int replace);

/* ------------------------------------------------------------------------
 * Status and verification settings
 * ---------------------------------------------------------------------- */

/* The status functions below decode certificates and check signatures,
 * CRLs and OCSP answers with the crypto engine: QNT_InitEnvironment must
 * have opened it, or every validity test fails. */

/* Size of the status text of QNT_UpdateUserCertificate, terminator included. */
#define QNT_STATUS_TEXT_SIZE        9

/* The check mask of self (CertType 1) and else (CertType 2) certificates:
 * bit 0 (1) the validity period, bit 1 (2) the signature by the root whose
 * unique id is the issuer's common name, bit 2 (4) the revocation list the
 * certificate's private location names, fetched through the directory.
 * QNT_Set...VerifyMode writes |mode| into every row of the type with
 * |uniqueId| (0 also when none matched); QNT_Get...VerifyMode reads it.
 * Returns 0; QNT_E_DATABASE; a missing row is QNT_E_CERT_NOT_FOUND for
 * self and QNT_E_DATABASE for else; QNT_E_PARAM for a null pointer. */
QNT_EXPORT int QNT_SetSelfVerifyMode(const char *uniqueId, int mode);
QNT_EXPORT int QNT_SetElseVerifyMode(const char *uniqueId, int mode);
QNT_EXPORT int QNT_GetSelfVerifyMode(const char *uniqueId, int *mode);
QNT_EXPORT int QNT_GetElseVerifyMode(const char *uniqueId, int *mode);

/* The check mode of foreign certificates (QNT_VerifyForeignCertificate):
 * 0 validity and chain, 1 also the CRL checks, 2 also the OCSP checks, 3
 * both. Returns 0 or QNT_E_DATABASE (also when the setting's row is
 * missing for the Get). */
QNT_EXPORT int QNT_SetForeignVerifyMode(int mode);
QNT_EXPORT int QNT_GetForeignVerifyMode(int *mode);

/* QNT_UpdateUserCertificate checks user certificate |id| (CertID, |kind|
 * 0) or chain row |id| (CertPTb ID, |kind| 1) with its issuer chain in
 * check |mode| (0 to 3, as for foreign certificates), stores the status
 * text and the mode in the row and copies the text into |status|
 * (QNT_STATUS_TEXT_SIZE bytes). Position 0 is '0'; 1 the chain is known;
 * 2 every certificate of the chain is within its validity period; 3 the
 * CRL checks passed; 4 the OCSP checks passed ('1': failed or not run);
 * 5 to 7 are kept from the stored text.
 * Returns the result of the last check run: 0 passed; -1 outside the
 * validity period, revoked or not good; QNT_E_STATUS_COMM a server could
 * not be reached; QNT_E_STATUS_FAILED and QNT_E_STATUS_UNKNOWN no usable
 * list or answer; the check's other codes (docs/status.md). -1 also when
 * the status cannot be stored. QNT_E_CERT_NOT_FOUND, QNT_E_DATABASE
 * (nothing checked, |status| empty); QNT_E_PARAM for a null |status|,
 * another kind or mode. */
QNT_EXPORT int QNT_UpdateUserCertificate(int id, int kind, int mode, char *status);

/* Status codes of self, else and root certificates. */
#define QNT_CERT_STATUS_PASSED        0
#define QNT_CERT_STATUS_VALIDITY      1  /* outside the validity period */
#define QNT_CERT_STATUS_ROOT          2  /* root missing or its signature check failed */
#define QNT_CERT_STATUS_REVOKED       3

/* QNT_UpdateSelfCertificateStatus and QNT_UpdateElseCertificateStatus
 * check the certificate |uniqueId| as its mask says, store the code and
 * write it as one digit and a terminator into |status| (2 bytes). A check
 * that fails is a code with result 0. Returns 0; the mask read's failure;
 * -1 the certificate or (bit 1) the engine's signature check is missing;
 * -2 the certificate does not decode or (bit 2) names no CRL location or
 * its list cannot be had; -9 the certificate cannot be read; the failed
 * store of the code: QNT_E_DATABASE (else), -2 (self). Nothing is stored
 * or written when the result is not 0.
 * QNT_UpdateRootCertificateStatus checks root |uniqueId| for validity and
 * its own signature: 0; QNT_E_CERT_NOT_FOUND; QNT_E_DATABASE;
 * QNT_E_FORMAT when its text does not decode; QNT_E_LIBRARY_LOAD without
 * the engine's signature check. */
QNT_EXPORT int QNT_UpdateSelfCertificateStatus(const char *uniqueId, char *status);
QNT_EXPORT int QNT_UpdateElseCertificateStatus(const char *uniqueId, char *status);
QNT_EXPORT int QNT_UpdateRootCertificateStatus(const char *uniqueId, char *status);

/* QNT_VerifyForeignCertificate checks a certificate given as one-line
 * base64 in the foreign mode: a stored user certificate is refreshed in
 * place, another one is checked under the issuer chain QNT_GetUserCertChain
 * finds for it (added for the check and deleted again). Returns 0 when
 * the refresh returned 0 and the status positions 0 to 2, and 3 and 4 for
 * the checks the mode runs, read '0'; 1 when not, or when no chain is
 * found; -1 out of memory; -2 the foreign mode cannot be read; -3 the
 * certificate's identifier cannot be determined. */
QNT_EXPORT int QNT_VerifyForeignCertificate(const char *certificate);

/* ------------------------------------------------------------------------
 * Password change and exports
 *
 * A key's password is changed on every copy the library knows of: the key
 * text in the database, the key file its row names and, for a key device,
 * the key file on the device and the device's own password (docs/keys.md).
 * Key files and devices are changed before the database copy. Passwords
 * are cut in place to 8 characters before a key is opened or protected;
 * a device is given both passwords as the caller wrote them, as the key
 * loaders give it the password.
 * ---------------------------------------------------------------------- */

/* QNT_ChangePasswd changes the password of the key of CertTbl row
 * |certId|; QNT_ChangePassword that of self certificate |uniqueId|.
 * Returns 0; QNT_E_CERT_NOT_FOUND (no certificate or key row);
 * QNT_E_BAD_KEY (the old password does not open the key, the row holds
 * no key, or a device that computes with its own key refuses the change);
 * QNT_E_CERT_FILE_IO (key file missing, larger than 2048 bytes,
 * unreadable or unwritable; the file is replaced whole);
 * QNT_E_MEDIUM_IO, QNT_E_DRIVER_VERSION (device read, write or password
 * change; a device whose password change fails gets its key file back);
 * QNT_E_MEDIUM (the device in the reader does not carry the certificate
 * recorded for the key); QNT_E_PARAM (a null argument, or a new password
 * longer than QNT_CARD_PASSWORD_MAX for a device that computes with its
 * own key); QNT_E_ENGINE; QNT_E_LIBRARY_LOAD (engine, device library or
 * one of its functions missing); QNT_E_DATABASE (the database copy could
 * not be updated after a key file or device was changed). */
QNT_EXPORT int QNT_ChangePasswd(int certId, char *oldPassword, char *newPassword);
QNT_EXPORT int QNT_ChangePassword(const char *uniqueId, char *oldPassword, char *newPassword);

/* QNT_ExportUserCertificate writes the DER certificate |certId| of |kind|
 * (0 CertTbl CertID, 1 CertPTb ID, as QNT_GetUserCertificate takes them)
 * to |fileName|. QNT_ExportPrivateKey writes the protected key of CertTbl
 * row |certId| (decimal text) to |fileName| (mode 0600), in the form
 * QNT_AddUserCertAndKey reads from a key file, after checking that
 * |password| opens it (the text is not changed). Files are replaced whole;
 * nothing is written on a failure.
 * Returns 0; 1 when the certificate or key row cannot be read;
 * QNT_E_KEY_NOT_EXPORTABLE (the key is on a device or in a key file);
 * QNT_E_BAD_KEY (the password does not open the key); QNT_E_FORMAT (the
 * certificate text does not convert); QNT_E_LIBRARY_LOAD (no engine);
 * QNT_E_CERT_FILE_IO (the file cannot be written); QNT_E_PARAM. */
QNT_EXPORT int QNT_ExportUserCertificate(int certId, int kind, const char *fileName);
QNT_EXPORT int QNT_ExportPrivateKey(const char *certId, const char *fileName,
                                    const char *password);

/* ------------------------------------------------------------------------
 * Key pairs, requests and self certificates
 *
 * A certificate request: a key pair of the home's kind (NewKeyAlgorithm:
 * RSA-1024 unless set; RSA-2048, RSA-3072, EC-P256 or EC-P384) made by the
 * crypto engine (a software key) or inside a key device, and its PKCS#10 request
 * (DER, signed with SHA-256) encoded by the engine. The private key,
 * protected under the password's first 8 characters, or a note of the
 * device that keeps it, waits in the database under the request's
 * envelope serial (a text the caller chooses) until the certificate comes
 * back; a new request under the same serial replaces it. The plain
 * private key is never written to a file. docs/requests.md.
 * ---------------------------------------------------------------------- */

/* The sixteen texts of a request's subject (null or empty: left out). */
typedef struct QntRequestSubject {
    const char *country;           /* C, two letters */
    const char *state;             /* ST */
    const char *locality;          /* L */
    const char *organization;      /* O */
    const char *commonName;        /* CN */
    const char *unit;              /* OU */
    const char *email;             /* emailAddress of the subject */
    const char *title;
    const char *serialNumber;
    const char *givenName;
    const char *surname;
    const char *domainComponent;   /* DC */
    const char *userId;            /* UID */
    const char *challengePassword; /* attribute */
    const char *unstructuredName;  /* attribute */
    const char *altEmail;          /* subjectAltName e-mail, requested as an extension */
} QntRequestSubject;

/* The generators write the request to |request|; |*requestLength| holds
 * its capacity on entry and the request's length on return.
 * QNT_GenPKCS10Req: device |device| (0: a software key), common name
 * "pkcs10req". QNT_GenPKCS10ReqEx: the same with the caller's |subject|.
 * A key in device d is made in the first key slot of StoreMedium d + 1 at
 * port 1, which is prepared for it through the type's media driver.
 * QNT_GenPKCS10Req_Ex: the key goes where StoreMedium |medium| and |port|
 * say: the engine for a medium without device or for key slot 15, else
 * the slot of the code (1 to 5); the slot is prepared only when the
 * device type keeps certificates and makes its own keys, and a type with
 * "Algorithm" 2 keeps the pair it has.
 * Returns 0; QNT_E_DATABASE (the request is made but the key could not be
 * filed); -1 (no key pair); -2 (the key could not be protected or the
 * device's public key read); -3 (the request could not be encoded);
 * QNT_E_MEDIUM_IO (the device could not be prepared); QNT_E_LIBRARY_LOAD
 * (a library, the engine binding or an engine function missing);
 * QNT_E_PARAM (a null argument; key slot 6 to 14; device above 254). */
QNT_EXPORT int QNT_GenPKCS10Req(const char *envSn, unsigned short device, const char *password,
                                unsigned char *request, unsigned int *requestLength);
QNT_EXPORT int QNT_GenPKCS10ReqEx(const char *envSn, unsigned short device,
                                  const char *password, const QntRequestSubject *subject,
                                  unsigned char *request, unsigned int *requestLength);
QNT_EXPORT int QNT_GenPKCS10Req_Ex(const char *envSn, unsigned int medium, unsigned short port,
                                   const char *password, const QntRequestSubject *subject,
                                   unsigned char *request, unsigned int *requestLength);

/* QNT_SavePKCS10Key writes the protected key filed under |envSn| to the
 * home's pending key file ("PendingKeyFile" of [Solvanta CertMgr],
 * default UserKey.key in the home; mode 0600) and forgets it. Returns 0;
 * QNT_E_END_OF_LIST (nothing filed); QNT_E_DATABASE; -1 (a device note,
 * or the file cannot be written; the key stays filed).
 * QNT_StoreTempKey2CertMgr files |keyText| under |envSn| as it is.
 * Returns 0 or QNT_E_DATABASE. */
QNT_EXPORT int QNT_SavePKCS10Key(const char *envSn);
QNT_EXPORT int QNT_StoreTempKey2CertMgr(const char *envSn, const char *keyText);

/* QNT_ExportUserCertificateEx acts on the key filed under the serial that
 * follows the command's prefix: "PKCS10<serial>" checks |password| on it
 * and writes the protected key to |path| (mode 0600); "LOADPKCS<serial>"
 * opens it under |password| as the loaded private key and keeps it filed;
 * "QYPKCS<serial>" answers 0 when a software key is filed, 1 when not.
 * With |device| not 0 the filed note must name that device (nothing is
 * written or loaded). The filed key is forgotten once written, and when
 * it holds 8 characters or fewer. Returns 0; QNT_E_PARAM (a command of 24
 * characters or more); QNT_E_NOT_IMPLEMENTED (another command);
 * QNT_E_END_OF_LIST; QNT_E_DATABASE; QNT_E_KEY_PARAMS (another device);
 * QNT_E_FORMAT; QNT_E_BAD_KEY (wrong password; nothing written);
 * QNT_E_CERT_FILE_IO; QNT_E_LIBRARY_LOAD. */
QNT_EXPORT int QNT_ExportUserCertificateEx(const char *command, int reserved1, int reserved2,
                                           unsigned short device, const char *path,
                                           const char *password);

/* QNT_AddSelfCertificate installs the user's own certificate as a self
 * certificate (CertType 1, CertCheckClass 3) with a key row. Medium low
 * byte 1: |certPath| and |keyPath| name files (a DER certificate, a
 * protected key); 2: a key device of card type 1, |certPath| and
 * |keyPath| name its ports ("com1"/"COM1", "com2"/"COM2"), the
 * certificate file opened with |certPassword|. With |withKey| 1 the key
 * is read, opened with |password| and checked against the certificate;
 * otherwise the key row holds only |keyMedium| and |keyPath|. The row's
 * UniqueID is the serial number text, its CRLURL the value of the
 * certificate's extension 2.16.840.1.113732.3, RootCertID the CertType 2
 * row whose UniqueID is the serial of the certificate's issuer (status
 * "0"), or -1 (status "6"). Both rows go in one transaction. Returns 0;
 * QNT_E_DATABASE; QNT_E_FORMAT (no such extension, or the certificate
 * does not decode; nothing stored); QNT_E_CERT_FILE_IO; QNT_E_MEDIUM_IO;
 * QNT_E_KEY_MISMATCH; QNT_E_BAD_KEY; QNT_E_UNSUPPORTED_DEVICE (another
 * medium); QNT_E_DRIVER_VERSION; QNT_E_LIBRARY_LOAD.
 * QNT_ConfigSelfCertificate is the same without reading a key (ports
 * "com1" and "com2" only); its companion is a CertType 1 row. */
QNT_EXPORT int QNT_AddSelfCertificate(unsigned short certMedium, const char *certPath,
                                      const char *certPassword, unsigned short keyMedium,
                                      const char *keyPath, const char *password, int withKey);
QNT_EXPORT int QNT_ConfigSelfCertificate(unsigned short certMedium, const char *certPath,
                                         const char *certPassword, unsigned short keyMedium,
                                         const char *keyPath);

/* ------------------------------------------------------------------------
 * PKCS#12
 *
 * A certificate, with or without its private key, to and from a
 * password-protected PKCS#12 file (RFC 7292) made and read by the module
 * "libpemp12.dll" (qnt/pkcs12.h, docs/pkcs12.md), loaded for each call.
 * The whole password protects the file; the key stored on import is
 * protected under its first 8 characters, as every stored key is. Files
 * up to QNT_PKCS12_FILE_LIMIT (64 KiB) are written and read; they are
 * written with mode 0600 and replace an older file whole. A certificate
 * or key too long to be read back from its store is refused with
 * QNT_E_FORMAT. A missing module or function gives QNT_E_LIBRARY_LOAD
 * before any file or database work; a null argument QNT_E_PARAM.
 * ---------------------------------------------------------------------- */

/* QNT_p12CertExport writes CertTbl row |certId| (the plain CertID, as
 * QNT_GetCertById takes it) with its key, loaded for export under
 * |password|, to |fileName|; a row without key is written alone.
 * QNT_p12SelfExport writes self certificate |uniqueId|, with its key when
 * |withKey| is 1. QNT_p12ElseExport writes else certificate |uniqueId|.
 * Returns 0; QNT_E_CERT_NOT_FOUND; QNT_E_FORMAT (stored text that does
 * not decode, or the module refuses); the key loader's code
 * (QNT_LoadUserPrivateKey, QNT_LoadPrivateKey in export mode);
 * QNT_E_CERT_FILE_IO (the file cannot be written). */
QNT_EXPORT int QNT_p12CertExport(int certId, const char *fileName, const char *password);
QNT_EXPORT int QNT_p12SelfExport(const char *uniqueId, const char *fileName,
                                 const char *password, int withKey);
QNT_EXPORT int QNT_p12ElseExport(const char *uniqueId, const char *fileName,
                                 const char *password);

/* QNT_p12CertImport stores the certificate of |fileName| as a user
 * certificate under the issuer row QNT_GetUserCertChain finds (its
 * outputs |chainIds|, |chainNames|, |chainCount| are passed on): with the
 * file's key CertType 1 and a new key row, without CertType 2 and SKID 0.
 * |certId| gets the new CertID + 10000, |userName| (QNT_NAME_SIZE) the
 * subject's common name. Both rows go in one transaction.
 * Returns 0; QNT_E_CERT_FILE_IO (unreadable file); QNT_E_BAD_KEY (the
 * file does not open: wrong password, damaged, no MAC); QNT_E_FORMAT;
 * QNT_E_DATABASE (nothing stored).
 * QNT_p12Import stores the certificate and key of |fileName| as a self
 * certificate (CertType 1, CertCheckClass 3); a file without key goes to
 * QNT_AddElseCertificate and its result is returned. Returns 0;
 * QNT_E_CERT_FILE_IO; QNT_E_FORMAT (also a file that does not open);
 * QNT_E_DATABASE (nothing stored). */
QNT_EXPORT int QNT_p12CertImport(const char *fileName, const char *password,
                                 unsigned int *certId, char *userName, char *chainIds,
                                 char *chainNames, int *chainCount);
QNT_EXPORT int QNT_p12Import(const char *fileName, const char *password);

/* ------------------------------------------------------------------------
 * Single-certificate files
 *
 * One certificate of the root, self or else store (QNT_GetRootCertificate
 * and its siblings) in or out of the database as a small file: a tagged
 * text enciphered under the digest of the password's first 8 characters
 * (the caller's text is not changed), at most 4096 bytes, written with
 * mode 0600 and replacing an older file whole; nothing is written on a
 * failure. The caller's engine context is used when open, otherwise one
 * is opened for the call. A null argument gives QNT_E_PARAM.
 * ---------------------------------------------------------------------- */

/* QNT_ExportElseCertificate, QNT_ExportRootCertificate and
 * QNT_ExportSelfCertificate write the certificate whose UniqueID is
 * |uniqueId| to |fileName| under |password|; |reserved| is not used. A
 * self certificate carries its protected key when |mode| is 1 (none when
 * it has no key row). Returns 0; QNT_E_CERT_NOT_FOUND; QNT_E_DATABASE;
 * QNT_E_FORMAT (a value that would not read back intact, or a text over
 * 4096 bytes); QNT_E_LIBRARY_LOAD (no engine or cipher); QNT_E_ENGINE;
 * QNT_E_CERT_FILE_IO (the file cannot be written). */
QNT_EXPORT int QNT_ExportElseCertificate(int reserved, const char *uniqueId,
                                         const char *fileName, const char *password);
QNT_EXPORT int QNT_ExportRootCertificate(int reserved, const char *uniqueId,
                                         const char *fileName, const char *password);
QNT_EXPORT int QNT_ExportSelfCertificate(int reserved, const char *uniqueId,
                                         const char *fileName, const char *password, int mode);

/* QNT_ImportElseCertificate, QNT_ImportRootCertificate and
 * QNT_ImportSelfCertificate store the certificate of |fileName| as a new
 * row of their store (CertCheckClass 3, RootCertID -1, empty CRLURL),
 * beside any row with the same UniqueID; a self file's key goes to a new
 * key row in the same transaction (SKID -1 without key). Returns 0;
 * QNT_E_CERT_FILE_IO (unreadable); QNT_E_ENGINE (does not decipher: a
 * wrong password or damaged bytes); QNT_E_LIBRARY_LOAD; QNT_E_FORMAT (a
 * file of another kind, damaged, or over 4096 bytes); QNT_E_DATABASE
 * (nothing stored). */
QNT_EXPORT int QNT_ImportElseCertificate(const char *fileName, const char *password);
QNT_EXPORT int QNT_ImportRootCertificate(const char *fileName, const char *password);
QNT_EXPORT int QNT_ImportSelfCertificate(const char *fileName, const char *password);

/* ------------------------------------------------------------------------
 * Certificate list files
 *
 * The whole certificate table, with each certificate's protected key and
 * its storage place, in one file: a tagged text enciphered under the
 * digest of the password's first 8 characters (the caller's text is not
 * changed), written with mode 0600 and replacing an older file whole.
 * Version 2.0 carries a companion flag per certificate, version 1.0 each
 * certificate's type (and keys of the user's own certificates only). An
 * import takes the whole file apart first, so a malformed file inserts
 * nothing; each certificate goes in with its key row or not at all. A
 * null argument gives QNT_E_PARAM.
 * ---------------------------------------------------------------------- */

/* QNT_ExportCertAll (2.0) and QNT_ExportAll (1.0; |reserved| is not used)
 * write every certificate that has a text to |fileName| under |password|.
 * Returns 0; QNT_E_DATABASE (a query failed: the file holds the rows read
 * until then); QNT_E_FORMAT (rows with a value longer than the format
 * carries, or holding text that reads as a tag, were left out; the file
 * holds the others); QNT_E_LIBRARY_LOAD, QNT_E_ENGINE (nothing written);
 * QNT_E_CERT_FILE_IO (the file cannot be written). */
QNT_EXPORT int QNT_ExportCertAll(const char *fileName, const char *password);
QNT_EXPORT int QNT_ExportAll(int reserved, const char *fileName, const char *password);

/* QNT_ImportCertAll inserts the records of a 2.0 file: with a medium as
 * QNT_InsertCertAndKey, without as QNT_InsertCertificate; |overwrite| not
 * 0 removes an older copy first. A record flagged as a companion gets
 * CertType 5 and the record after it RootCertID pointing to it. Returns 0
 * for an empty list, else the last record's insert result;
 * QNT_E_CERT_FILE_IO (unreadable); -1 (does not decipher);
 * QNT_E_LIBRARY_LOAD; QNT_E_FORMAT (not a 2.0 list, a malformed record, a
 * value longer than the import takes). */
QNT_EXPORT int QNT_ImportCertAll(const char *fileName, const char *password,
                                 unsigned char overwrite);
/* QNT_ImportAll inserts the records of a 1.0 file: type 1 as
 * QNT_InsertCertAndSK, others as QNT_InsertCert. Returns 0; 1 (an insert
 * failed, the others are in); QNT_E_CERT_FILE_IO; QNT_E_LIBRARY_LOAD;
 * QNT_E_FORMAT (does not decipher, not a 1.0 list, an empty list, a
 * malformed record). */
QNT_EXPORT int QNT_ImportAll(const char *fileName, const char *password,
                             unsigned char overwrite);

/* QNT_OpenExportedFile deciphers a list file (either version) for the
 * record readers, replacing a file opened before. Returns 0;
 * QNT_E_CERT_FILE_IO; QNT_E_LIBRARY_LOAD; QNT_E_BAD_KEY (does not
 * decipher: a wrong password or a damaged file); QNT_E_FORMAT (no opening
 * line, or a list without records that is not empty). On a failure no
 * file is open.
 * QNT_GetNextExportedCertificate (2.0) and QNT_GetNextExportedCert (1.0)
 * fill the buffers with the next record: unique identifier, name and
 * e-mail (QNT_LIST_UID_SIZE, QNT_LIST_NAME_SIZE, QNT_LIST_EMAIL_SIZE),
 * certificate (QNT_CERT_PEM_SIZE), key (QNT_KEY_PEM_SIZE), medium and path
 * (QNT_LIST_MEDIUM_SIZE, QNT_LIST_PATH_SIZE), and |eType| (QNT_LIST_ETYPE_SIZE;
 * "0" when the record has none) or |certType|. Returns 0;
 * QNT_E_END_OF_LIST (no further record); QNT_E_FORMAT (a malformed
 * record, a value longer than its buffer, or a file of the other version;
 * the reader stays on the record); QNT_E_PARAM (no file open).
 * QNT_CloseExportedFile wipes the opened text; returns 0, also when no
 * file is open. The reader is one per process. */
#define QNT_LIST_UID_SIZE       64
#define QNT_LIST_NAME_SIZE      64
#define QNT_LIST_EMAIL_SIZE     80
#define QNT_LIST_MEDIUM_SIZE    64
#define QNT_LIST_PATH_SIZE      64
#define QNT_LIST_ETYPE_SIZE     4
QNT_EXPORT int QNT_OpenExportedFile(const char *fileName, const char *password);
QNT_EXPORT int QNT_GetNextExportedCertificate(char *uniqueId, char *userName, char *email,
                                              char *certPem, char *keyPem, char *medium,
                                              char *path, char *eType);
QNT_EXPORT int QNT_GetNextExportedCert(char *uniqueId, char *userName, char *email,
                                       char *certPem, char *keyPem, char *medium, char *path,
                                       int *certType);
QNT_EXPORT int QNT_CloseExportedFile(void);

/* QNT_ExportListFile and QNT_ImportListFile (additions of this library,
 * for tools that show how far a long list has come) are the exports and
 * imports above for |version| 2 (2.0) or 1 (1.0), with the same results;
 * another version gives QNT_E_PARAM. After each record |progress| (when
 * not null) is told how many are done, of how many (0 while the export
 * does not know yet), with |context|. */
typedef void (*QntListProgress)(unsigned int done, unsigned int total, void *context);
QNT_EXPORT int QNT_ExportListFile(int version, const char *fileName, const char *password,
                                  QntListProgress progress, void *context);
QNT_EXPORT int QNT_ImportListFile(int version, const char *fileName, const char *password,
                                  unsigned char overwrite, QntListProgress progress,
                                  void *context);

/* ------------------------------------------------------------------------
 * EDI token operations
 *
 * Signing, verifying and enveloping with RSA key pairs held on a PKCS#11
 * token (qnt/token.h, docs/edi.md). QNT_EDI_Initialize loads the token
 * library of a device and keeps one session open, process-wide, until
 * QNT_EDI_Finalize; the operations are serialised on it, and one called
 * without a session fails with the code of its first token step. The
 * results are the numbers given with each function (0 on success), or
 * QNT_E_PARAM for a null pointer.
 * ---------------------------------------------------------------------- */

/* QNT_EDI_Initialize opens the session on device 0 (PCI_PKCS11.DLL), 1
 * (IC_PKCS11.DLL, which logs in with the EdiTokenPin and EdiTokenUserType
 * settings of [Solvanta CertMgr]) or 2 (ISA_PKCS11.DLL); a session still
 * open is closed first. Returns 0; 11 (library or function missing, or
 * another device); 1 (C_Initialize); 2 (C_GetSlotList, or no token);
 * 3 (C_OpenSession or C_Login).
 * QNT_EDI_Finalize closes it. Returns 0; 1 (a call failed, or no session
 * was open). */
QNT_EXPORT int QNT_EDI_Initialize(int device);
QNT_EXPORT int QNT_EDI_Finalize(void);

/* QNT_EDI_FindSpecialRsaKeyPair finds the private key of |keyChoice| (0
 * or 2 the first pair, 1 the second) and, given a DER certificate, puts
 * its public key on the token for verifying and sealing (no certificate:
 * none). Returns 0; 1 (C_FindObjectsInit, or the engine module does not
 * load); 2 (no private key, another choice, or the engine lacks a
 * function); 3 (C_FindObjectsFinal, or the certificate's key cannot be
 * read or put on the token). */
QNT_EXPORT int QNT_EDI_FindSpecialRsaKeyPair(int keyChoice, const unsigned char *cert,
                                             unsigned int certLength);

/* QNT_EDI_SignData signs |data| (SHA-1, PKCS#1 v1.5) with the private key
 * into |signature|; |*signatureLength| is its capacity on entry, the
 * signature's length on return. Returns 0; 2 (C_SignInit); 3 (C_Sign, also
 * a signature that does not fit).
 * QNT_EDI_VerifySignData checks |signature| over |data| taken as the
 * PKCS#1 block content (not hashed) with the public key. Returns 0 (valid);
 * 4 (C_VerifyInit); 5 (not valid). */
QNT_EXPORT int QNT_EDI_SignData(const unsigned char *data, unsigned int length,
                                unsigned char *signature, unsigned int *signatureLength);
QNT_EXPORT int QNT_EDI_VerifySignData(const unsigned char *data, unsigned int length,
                                      const unsigned char *signature,
                                      unsigned int signatureLength);

/* QNT_EDI_Envelope, mode 1, seals |input| (below 10,000,000 bytes) for the
 * public key: |output| must hold QNT_EDI_ENVELOPE_SIZE(inputLength) bytes.
 * Mode 2 opens such an envelope with the private key: |output| must hold
 * inputLength bytes. Returns 0; mode 1: 1 to 9, mode 2: 1 to 7, the failing
 * step (docs/edi.md); 3 for any other mode, before anything else. */
#define QNT_EDI_ENVELOPE_SIZE(length) ((((length) + 7u) / 8u) * 8u + 8u + 128u)
QNT_EXPORT int QNT_EDI_Envelope(unsigned short mode, const unsigned char *input,
                                unsigned int inputLength, unsigned char *output,
                                unsigned int *outputLength);

/* QNT_EDI_GetPublicKey writes the DER RSAPublicKey of the public key
 * object of |keyChoice| (its modulus, exponent 65537) to |der|, which must
 * hold QNT_EDI_PUBLIC_KEY_SIZE bytes. Returns 0; 1 (another choice, the
 * key cannot be read or encoded); 2 (C_FindObjectsInit); 3 (not found);
 * 4 (C_FindObjectsFinal); 5 (the attribute sizes cannot be read). */
#define QNT_EDI_PUBLIC_KEY_SIZE 268
QNT_EXPORT int QNT_EDI_GetPublicKey(int keyChoice, unsigned char *der, unsigned int *derLength);

/* ========================================================================
 * Additions of this library
 *
 * The exports of this section are not part of the interface that existing
 * callers were written against: this library adds them so that installers
 * and administration tools (the qnt tool among them) can set a home's
 * database up and bring certificates and keys in without opening the
 * database themselves. They keep the rules of the others: C linkage, a
 * 32-bit result code, texts zero-terminated, every caller text reaching
 * the database as a bound value, never as statement text.
 * ====================================================================== */

/* Returned by QNT_StoreUserCertAndKey when the certificate is stored
 * already; nothing is written then. */
#define QNT_ALREADY_STORED      1

/* QNT_PrepareDatabase creates what is missing of CertDB's tables with the
 * library's own schema for the database the data source reaches
 * (PostgreSQL through psqlODBC, else the embedded SQLite; the texts of
 * share/qnt/sql, compiled into the library). Every statement runs on one
 * connection in one transaction, so a schema that fails part way leaves
 * the database as it was; preparing a database again keeps its rows.
 * |failedStatement| (may be null) receives 0, or the number (from 1) of
 * the statement the database refused.
 * Returns 0; QNT_E_DATABASE when CertDB cannot be reached or a statement
 * or the commit fails. */
QNT_EXPORT int QNT_PrepareDatabase(int *failedStatement);

/* QNT_StoreUserCertAndKey stores a user's own certificate (CertType 1)
 * and, when |keyPem| is not null, its protected private key, in one
 * transaction:
 *  - with a key, a key row: StoreMedium 0 (the key is in the database),
 *    StorePath "0", Pem |keyPem|;
 *  - the certificate row: CertCheckClass 3, UniqueID |uniqueId|, UserName
 *    |userName|, ViaName |viaName|, Email |email|, Status "00000000", SKID
 *    the key row's (-1 without a key), RootCertID 0, CRLURL "",
 *    ParentCertID |parentId| (0, or a row of the chain table, see
 *    QNT_AddChainCert), PEM |certPem|.
 * |certPem|: one-line base64 of the DER certificate, at most
 * QNT_CERT_PEM_SIZE - 1 characters. |keyPem|: one-line base64 of the
 * protected key as QNT_LoadUserPrivateKey reads it (the DER key encrypted
 * with QNT_EncryptData under the algorithm-5 QNT_Digest of the password's
 * first 8 characters), 9 to QNT_KEY_PEM_SIZE - 1 characters. Nothing here
 * checks that the key opens or belongs to the certificate: check with
 * QNT_DecryptData first. The four texts are stored as given; lookups read
 * them back cut to their buffers.
 * |certId| receives the row's CertID (the identifier QNT_LoadUserPrivateKey
 * takes; the enumeration shows it plus 10000), |skid| its key row or -1.
 * Returns 0; QNT_ALREADY_STORED when a user certificate with the same
 * |certPem| is stored already (|certId| names that row, |skid| is -1;
 * nothing is written); QNT_E_PARAM for a null argument other than
 * |keyPem|, a negative |parentId| or a text of the wrong length;
 * QNT_E_FORMAT when |certPem| or |keyPem| is not one-line base64;
 * QNT_E_CERT_NOT_FOUND when |parentId| names no chain row; QNT_E_DATABASE
 * when CertDB cannot be reached or a statement fails (nothing is
 * written). */
QNT_EXPORT int QNT_StoreUserCertAndKey(const char *certPem, const char *keyPem,
                                       const char *uniqueId, const char *userName,
                                       const char *viaName, const char *email, int parentId,
                                       int *certId, int *skid);

/* QNT_AddChainCert records an issuer certificate in the chain table
 * (CertPTb) under chain row |parentId| (0 for the top of a chain):
 * PemCert |pem| (one-line base64 of the DER certificate, at most
 * QNT_CERT_PEM_SIZE - 1 characters), CertCommonName |commonName|,
 * CertSerialNo |serialNo|, CertCheckClass 0, Status "00000000". A user
 * certificate names its issuer's row as its parent (QNT_StoreUserCertAndKey),
 * and the enumeration walks the rows upwards from there. |id| receives the
 * new row's ID.
 * Returns 0; QNT_E_PARAM for a null argument, a negative |parentId| or a
 * text too long; QNT_E_FORMAT when |pem| is not one-line base64;
 * QNT_E_CERT_NOT_FOUND when |parentId| names no chain row; QNT_E_DATABASE
 * when CertDB cannot be reached or a statement fails. */
QNT_EXPORT int QNT_AddChainCert(const char *pem, const char *commonName, const char *serialNo,
                                int parentId, int *id);

/* ---- Revocation lists: the check's verdict and the cache ---- */

/* Where a revocation verdict came from (QntCrlVerdict.source). */
#define QNT_CRL_SOURCE_NONE    0 /* no CRL decided (root, no location, a failure) */
#define QNT_CRL_SOURCE_CACHE   1 /* the CRL cached in CrlTbl for the first location */
#define QNT_CRL_SOURCE_FETCHED 2 /* a CRL fetched now from |url| */

#define QNT_CRL_URL_SIZE  256 /* a location and its terminator */
#define QNT_CRL_TIME_SIZE 16  /* YYYYMMDDHHMMSS and its terminator */

/* QntCrlVerdict says which CRL a check decided with. Texts are
 * zero-terminated and empty when there is nothing to say. */
typedef struct QntCrlVerdict {
    int source;                          /* QNT_CRL_SOURCE_* */
    char url[QNT_CRL_URL_SIZE];          /* the location (the first one for the cache) */
    char thisUpdate[QNT_CRL_TIME_SIZE];  /* the CRL's this-update, UTC */
    char nextUpdate[QNT_CRL_TIME_SIZE];  /* its next-update, UTC */
} QntCrlVerdict;

/* QNT_VerifyCertByCRLEx is QNT_VerifyCertByCRL (same arguments, same
 * results) that also fills |*verdict| (zeroed first) with where the answer
 * came from. QNT_E_PARAM when |verdict| is null. */
QNT_EXPORT int QNT_VerifyCertByCRLEx(const unsigned char *cert, unsigned short certLength,
                                     int topOfChain, QntCrlVerdict *verdict);

/* QntCrlCacheEntry is one row of the CRL cache as QNT_CrlCacheList shows
 * it. */
typedef struct QntCrlCacheEntry {
    char url[QNT_CRL_URL_SIZE];          /* the location, cut to 255 bytes */
    uint32_t textLength;                 /* characters of the cached CRL text */
    char thisUpdate[QNT_CRL_TIME_SIZE];  /* empty when the text does not decode */
    char nextUpdate[QNT_CRL_TIME_SIZE];
    int current;                         /* 1 current now, 0 not, -1 does not decode */
} QntCrlCacheEntry;

/* QNT_CrlCacheList describes the cached CRLs in location order: the first
 * min(|capacity|, rows) of them go to |entries| and the number of rows to
 * |*count|, so a caller whose |capacity| was too small calls again with
 * |*count| entries. The engine decodes the CRLs (QNT_InitEnvironment first;
 * without it every |current| is -1). Returns 0; QNT_E_PARAM for a null
 * |count|, or a null |entries| with a |capacity| above 0; QNT_E_DATABASE
 * when CertDB cannot be read. */
QNT_EXPORT int QNT_CrlCacheList(QntCrlCacheEntry *entries, unsigned int capacity,
                                unsigned int *count);

/* QNT_CrlCacheClear deletes the cached CRL of location |url|, or every
 * cached CRL when |url| is null or empty, and forgets the CRLs the process
 * has read; the next check fetches again. |removed| (may be null) receives
 * the number of rows deleted. Returns 0 or QNT_E_DATABASE. */
QNT_EXPORT int QNT_CrlCacheClear(const char *url, int *removed);

/* ---- Explaining results and checking a home ---- */

/* Languages of QNT_Get_Error_Description. */
#define QNT_LANG_ENGLISH 0
#define QNT_LANG_CHINESE 1

/* QNT_Get_Error_Description copies a plain description of result |code|
 * into |buf| (|size| bytes, UTF-8, zero-terminated): what happened and
 * what to do about it, in English (QNT_LANG_ENGLISH) or Chinese
 * (QNT_LANG_CHINESE). Every code of the code table has one, also those
 * without a message of their own; a code outside the table gets a text
 * that says which kind of result it is (a module's or driver's own
 * result, or an unknown one). QNT_ERROR_DESCRIPTION_SIZE bytes always do.
 * Returns 0; QNT_E_PARAM for a null |buf|, an unknown |language| or a
 * |size| below the text's length plus one (|buf| is not touched then). */
#define QNT_ERROR_DESCRIPTION_SIZE 512
QNT_EXPORT int QNT_Get_Error_Description(int code, int language, char *buf, size_t size);

/* QNT_CheckDatabase connects to CertDB and compares it with the library's
 * own schema for the database the data source reaches (the one
 * QNT_PrepareDatabase applies); it changes nothing. |backend|
 * (QNT_DB_BACKEND_SIZE bytes do) receives "PostgreSQL" or "SQLite";
 * |missing| the names of the schema's tables and indexes that the
 * database lacks, separated by blanks, "" when none (as many whole names
 * as fit in |missingSize| bytes); |missingCount| how many are missing in
 * all. QNT_PrepareDatabase (`qnt init`) creates what is missing.
 * Returns 0 (also when names are missing); QNT_E_PARAM for a null
 * argument or a zero size; QNT_E_DATABASE when CertDB cannot be reached
 * or its catalogue cannot be read. */
#define QNT_DB_BACKEND_SIZE 16
QNT_EXPORT int QNT_CheckDatabase(char *backend, size_t backendSize, char *missing,
                                 size_t missingSize, int *missingCount);

#ifdef __cplusplus
}
#endif

#endif /* QNT_H */
