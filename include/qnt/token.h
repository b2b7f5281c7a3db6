/*
 * qnt/token.h - the PKCS#11 calls between the library and the token
 * libraries of the EDI operations (QNT_EDI_...).
 *
 * A token library is a PKCS#11 module (the published Cryptoki interface,
 * version 2). The library loads one by its Windows name, chosen by the
 * device number given to QNT_EDI_Initialize, keeps it and one session open
 * until QNT_EDI_Finalize, and looks up the 20 functions listed in
 * QNT_TOKEN_FUNCTIONS by name (not through C_GetFunctionList). On Linux a
 * name such as "IC_PKCS11.DLL" loads the file ic_pkcs11.so,
 * libic_pkcs11.so (or the same with the name's own case) from a module
 * folder, see docs/platform.md.
 *
 * This header declares exactly the part of PKCS#11 those operations use:
 * the types, the constants and the prototypes of the 20 functions, with
 * the names and values the standard gives them, written here so that
 * neither the library nor a token module needs another PKCS#11 header.
 * Do not include it together with one: the names would clash. Structures
 * keep the platform's natural alignment and CK_ULONG is the C unsigned
 * long, as PKCS#11 modules on Unix-like systems are built.
 *
 * What the library relies on from a token, beyond standard behaviour of
 * the functions listed: RSA key pairs of 1024 bits found by the labels
 * below, and the IDEA mechanisms (a 16-byte IDEA key, CBC mode).
 */
#ifndef QNT_MODULE_TOKEN_H
#define QNT_MODULE_TOKEN_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- token libraries by the device number of QNT_EDI_Initialize ---- */
#define QNT_TOKEN_LIBRARY_PCI "PCI_PKCS11.DLL" /* device 0, no login */
#define QNT_TOKEN_LIBRARY_IC  "IC_PKCS11.DLL"  /* device 1, logs in (below) */
#define QNT_TOKEN_LIBRARY_ISA "ISA_PKCS11.DLL" /* device 2, no login */

/* Device 1 logs in with C_Login(session, user type, PIN, PIN length).
 * Both come from [Solvanta CertMgr] of the home's SolvantaQNTConfig.ini:
 * EdiTokenPin (default QNT_TOKEN_DEFAULT_PIN, the PIN the token family
 * was issued with) and EdiTokenUserType (default
 * QNT_TOKEN_LOGIN_USER_TYPE, 3: a value of that token family, not one of
 * the standard CKU_ values; a standard token wants CKU_USER, 1). */
#define QNT_TOKEN_PIN_SETTING        "EdiTokenPin"
#define QNT_TOKEN_USER_TYPE_SETTING  "EdiTokenUserType"
#define QNT_TOKEN_DEFAULT_PIN        "Mtrw480317"
#define QNT_TOKEN_LOGIN_USER_TYPE  3UL
#define QNT_TOKEN_LOGIN_PIN_LENGTH 10UL /* of the default PIN */

/* C_GetSlotList is given room for this many slots; the session opens on
 * the first one listed. */
#define QNT_TOKEN_SLOT_LIST_MAX 8

/* ---- key labels (CKA_LABEL values the keys are found by) ----
 * Key choice 0 or 2 selects the first pair, 1 the second. The first
 * pair's labels are searched with their terminating zero byte (19 bytes),
 * the second pair's without it (18 bytes): a token must store them so. */
#define QNT_TOKEN_LABEL_PRIVATE_1 "DA_SJY_RSA_PRIKEY1"
#define QNT_TOKEN_LABEL_PUBLIC_1  "DA_SJY_RSA_PUBKEY1"
#define QNT_TOKEN_LABEL_1_LENGTH  19UL
#define QNT_TOKEN_LABEL_PRIVATE_2 "DA_USR_RSA_PRIKEY1"
#define QNT_TOKEN_LABEL_PUBLIC_2  "DA_USR_RSA_PUBKEY1"
#define QNT_TOKEN_LABEL_2_LENGTH  18UL

/* ---- sizes of the keys and envelopes the library works with ---- */
#define QNT_TOKEN_RSA_BITS          1024UL
#define QNT_TOKEN_RSA_MODULUS_SIZE  128   /* bytes, big-endian */
#define QNT_TOKEN_IDEA_KEY_SIZE     16    /* bytes of CKA_VALUE of an IDEA key */
#define QNT_TOKEN_IV_SIZE           8     /* the CBC initialisation vector */
#define QNT_TOKEN_ENCRYPTED_KEY_SIZE 128  /* the RSA-encrypted IDEA key ending an envelope */

/* The envelope IV: the IDEA-CBC initialisation vector of both directions,
 * also passed as the parameter of the CKM_RSA_PKCS layer. Envelopes open
 * only under the value they were sealed with, so it never changes:
 * the bytes 'Q' 'N' 'T' '-' 'E' 'D' 'I' 0x01. */
#define QNT_TOKEN_ENVELOPE_IV { 0x51, 0x4E, 0x54, 0x2D, 0x45, 0x44, 0x49, 0x01 }

/* ---- PKCS#11 types ---- */
typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_BBOOL;
typedef CK_BYTE CK_UTF8CHAR;
typedef unsigned long int CK_ULONG;
typedef CK_ULONG CK_FLAGS;
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_NOTIFICATION;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;

typedef void *CK_VOID_PTR;
typedef CK_BYTE *CK_BYTE_PTR;
typedef CK_UTF8CHAR *CK_UTF8CHAR_PTR;
typedef CK_ULONG *CK_ULONG_PTR;
typedef CK_SLOT_ID *CK_SLOT_ID_PTR;
typedef CK_SESSION_HANDLE *CK_SESSION_HANDLE_PTR;
typedef CK_OBJECT_HANDLE *CK_OBJECT_HANDLE_PTR;

/* One attribute of an object template. */
typedef struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    CK_VOID_PTR pValue;
    CK_ULONG ulValueLen; /* in bytes */
} CK_ATTRIBUTE;
typedef CK_ATTRIBUTE *CK_ATTRIBUTE_PTR;

/* A mechanism and its parameter. */
typedef struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen; /* in bytes */
} CK_MECHANISM;
typedef CK_MECHANISM *CK_MECHANISM_PTR;

/* Session notification callback (the library passes none). */
typedef CK_RV (*CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event,
                           CK_VOID_PTR pApplication);

/* ---- PKCS#11 constants ---- */
#define CK_TRUE  1
#define CK_FALSE 0
#define CK_INVALID_HANDLE 0UL

#define CKR_OK                          0x00000000UL
#define CKR_HOST_MEMORY                 0x00000002UL
#define CKR_GENERAL_ERROR               0x00000005UL
#define CKR_ARGUMENTS_BAD               0x00000007UL
#define CKR_ATTRIBUTE_TYPE_INVALID      0x00000012UL
#define CKR_ATTRIBUTE_VALUE_INVALID     0x00000013UL
#define CKR_DATA_LEN_RANGE              0x00000021UL
#define CKR_ENCRYPTED_DATA_INVALID      0x00000040UL
#define CKR_ENCRYPTED_DATA_LEN_RANGE    0x00000041UL
#define CKR_KEY_HANDLE_INVALID          0x00000060UL
#define CKR_KEY_TYPE_INCONSISTENT       0x00000063UL
#define CKR_MECHANISM_INVALID           0x00000070UL
#define CKR_OBJECT_HANDLE_INVALID       0x00000082UL
#define CKR_OPERATION_ACTIVE            0x00000090UL
#define CKR_OPERATION_NOT_INITIALIZED   0x00000091UL
#define CKR_PIN_INCORRECT               0x000000A0UL
#define CKR_SESSION_HANDLE_INVALID      0x000000B3UL
#define CKR_SIGNATURE_INVALID           0x000000C0UL
#define CKR_TEMPLATE_INCOMPLETE         0x000000D0UL
#define CKR_TEMPLATE_INCONSISTENT       0x000000D1UL
#define CKR_USER_TYPE_INVALID           0x00000103UL
#define CKR_BUFFER_TOO_SMALL            0x00000150UL
#define CKR_CRYPTOKI_NOT_INITIALIZED    0x00000190UL
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x00000191UL

#define CKU_SO   0UL
#define CKU_USER 1UL

#define CKF_RW_SESSION 0x00000002UL

#define CKF_SERIAL_SESSION 0x00000004UL

#define CKO_PUBLIC_KEY  0x00000002UL
#define CKO_PRIVATE_KEY 0x00000003UL
#define CKO_SECRET_KEY  0x00000004UL

#define CKK_RSA  0x00000000UL
#define CKK_IDEA 0x0000001AUL

#define CKA_CLASS           0x00000000UL
#define CKA_TOKEN           0x00000001UL
#define CKA_PRIVATE         0x00000002UL
#define CKA_LABEL           0x00000003UL
#define CKA_VALUE           0x00000011UL
#define CKA_KEY_TYPE        0x00000100UL
#define CKA_ID              0x00000102UL
#define CKA_SENSITIVE       0x00000103UL
#define CKA_ENCRYPT         0x00000104UL
#define CKA_DECRYPT         0x00000105UL
#define CKA_SIGN            0x00000108UL
#define CKA_VERIFY          0x0000010AUL
#define CKA_MODULUS         0x00000120UL
#define CKA_MODULUS_BITS    0x00000121UL
#define CKA_PUBLIC_EXPONENT 0x00000122UL

/* Not used by the library: tests make their key pairs with it. */
#define CKM_RSA_PKCS_KEY_PAIR_GEN 0x00000000UL
#define CKM_RSA_PKCS      0x00000001UL /* PKCS #1 v1.5 on raw data: verification, key transport */
#define CKM_SHA1_RSA_PKCS 0x00000006UL /* signing */
#define CKM_IDEA_KEY_GEN  0x00000340UL
#define CKM_IDEA_CBC      0x00000342UL

/* ---- the functions, in the order the library looks them up ----
 * QNT_TOKEN_FUNCTIONS(X) applies X to each name; the pointer type of
 * function C_Name is CK_C_Name. */
#define QNT_TOKEN_FUNCTIONS(X) \
    X(C_Login)                 \
    X(C_OpenSession)           \
    X(C_GetSlotList)           \
    X(C_Initialize)            \
    X(C_Finalize)              \
    X(C_CloseSession)          \
    X(C_CreateObject)          \
    X(C_FindObjects)           \
    X(C_FindObjectsInit)       \
    X(C_FindObjectsFinal)      \
    X(C_Sign)                  \
    X(C_SignInit)              \
    X(C_Verify)                \
    X(C_VerifyInit)            \
    X(C_GetAttributeValue)     \
    X(C_Encrypt)               \
    X(C_EncryptInit)           \
    X(C_GenerateKey)           \
    X(C_Decrypt)               \
    X(C_DecryptInit)

/* General: the library passes null to both. */
typedef CK_RV (*CK_C_Initialize)(CK_VOID_PTR pInitArgs);
typedef CK_RV (*CK_C_Finalize)(CK_VOID_PTR pReserved);

/* Slots and sessions. */
typedef CK_RV (*CK_C_GetSlotList)(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                  CK_ULONG_PTR pulCount);
typedef CK_RV (*CK_C_OpenSession)(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                  CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession);
typedef CK_RV (*CK_C_CloseSession)(CK_SESSION_HANDLE hSession);
typedef CK_RV (*CK_C_Login)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                            CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);

/* Objects. */
typedef CK_RV (*CK_C_CreateObject)(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
typedef CK_RV (*CK_C_GetAttributeValue)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
typedef CK_RV (*CK_C_FindObjectsInit)(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                      CK_ULONG ulCount);
typedef CK_RV (*CK_C_FindObjects)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                  CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
typedef CK_RV (*CK_C_FindObjectsFinal)(CK_SESSION_HANDLE hSession);

/* Encryption and decryption. */
typedef CK_RV (*CK_C_EncryptInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hKey);
typedef CK_RV (*CK_C_Encrypt)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                              CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
typedef CK_RV (*CK_C_DecryptInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hKey);
typedef CK_RV (*CK_C_Decrypt)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                              CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                              CK_ULONG_PTR pulDataLen);

/* Signatures. */
typedef CK_RV (*CK_C_SignInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey);
typedef CK_RV (*CK_C_Sign)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
typedef CK_RV (*CK_C_VerifyInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hKey);
typedef CK_RV (*CK_C_Verify)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                             CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);

/* Keys. */
typedef CK_RV (*CK_C_GenerateKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                  CK_OBJECT_HANDLE_PTR phKey);

/* Not among the 20: the library never calls it. Test fixtures use it to
 * put labelled RSA pairs on a token. */
typedef CK_RV (*CK_C_GenerateKeyPair)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                      CK_ULONG ulPublicKeyAttributeCount,
                                      CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                      CK_ULONG ulPrivateKeyAttributeCount,
                                      CK_OBJECT_HANDLE_PTR phPublicKey,
                                      CK_OBJECT_HANDLE_PTR phPrivateKey);

#ifdef __cplusplus
}
#endif

#endif /* QNT_MODULE_TOKEN_H */
