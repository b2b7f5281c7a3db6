// pkcs12.h - moving a certificate, with or without its private key,
// between the database and a password-protected PKCS#12 file.
//
// The PKCS#12 bytes themselves are made and read by the PKCS#12 module
// (qnt/pkcs12.h), loaded for each call and released before it returns.
// This side finds the certificate and key and decodes them from their
// stored forms on export; on import it decides what kind of certificate
// arrived, protects the key under the password (keys/protect.h) and
// writes the rows, key row and certificate row in one transaction.
//
// Sizes: a written file may be up to QNT_PKCS12_FILE_LIMIT bytes and a
// file read may be up to that long; a certificate must fit the stored PEM
// text of its store and a key the plain-key buffer of the loaders
// (kPlainKeyCapacity) and, protected, the key text readers
// (QNT_KEY_PEM_SIZE), so that what is imported can be read and loaded
// again: RSA-1024, RSA-2048 and EC P-256 and P-384 keys; RSA-3072 and
// RSA-4096 keys, and keys of kinds the library does not use, are refused
// with QNT_E_FORMAT. The password reaches the module unchanged; the key protection
// uses its first 8 characters, as every stored key does.
//
// Engine: the imports protect the key and the exports load it with the
// engine. A caller's open engine context is used as it is; without one, a
// context is opened for the call and closed after it.
#ifndef QNT_EXCHANGE_PKCS12_H
#define QNT_EXCHANGE_PKCS12_H

#include <cstdint>

#include "platform/status.h"

namespace qnt {

// P12CertExport writes CertTbl row |certId| (plain CertID, as
// QNT_GetCertById takes it) with its key, loaded for export under
// |password|, to file |fileName|. A certificate without key row is
// written alone. Returns Ok; QNT_E_LIBRARY_LOAD (no module);
// QNT_E_CERT_NOT_FOUND (no such row, or the lookup failed); QNT_E_FORMAT
// (the stored text does not decode, or the module refuses); the key
// loader's code (keys/loader.h); QNT_E_CERT_FILE_IO (the file cannot be
// written). The file is created with mode 0600 and replaces any older
// file whole.
Status P12CertExport(std::int32_t certId, const char *fileName, const char *password);

// P12SelfExport writes the self certificate |uniqueId|, with its key when
// |withKey| is 1 (any other value: without). Results as P12CertExport.
Status P12SelfExport(const char *uniqueId, const char *fileName, const char *password,
                     std::int32_t withKey);

// P12ElseExport writes the else certificate |uniqueId|, never with a key.
// Results as P12CertExport without the key codes.
Status P12ElseExport(const char *uniqueId, const char *fileName, const char *password);

// Outputs of P12CertImport besides the result.
struct P12ImportOut {
    std::uint32_t *certId;  // new CertID + 10000
    char *userName;         // QNT_NAME_SIZE bytes
    char *chainIds;         // QNT_CHAIN_IDS_SIZE bytes
    char *chainNames;       // QNT_CHAIN_NAMES_SIZE bytes
    int *chainCount;
};

// P12CertImport stores the certificate of PKCS#12 file |fileName| as a
// user certificate: with its key (CertType 1, a new SKTbl row holding the
// key protected under |password|) or without (CertType 2, SKID 0), under
// the issuer row the chain lookup finds. Returns Ok; QNT_E_LIBRARY_LOAD;
// QNT_E_CERT_FILE_IO (the file cannot be read or is longer than
// QNT_PKCS12_FILE_LIMIT); QNT_E_BAD_KEY (the module cannot open the file:
// most often a wrong password); QNT_E_FORMAT (the certificate does not
// decode, or the certificate or key is too long to be stored and read
// back); the key protection's failure; QNT_E_DATABASE (nothing stored).
Status P12CertImport(const char *fileName, const char *password, const P12ImportOut &out);

// P12Import stores the certificate of |fileName| as a self certificate
// (CertType 1, CertCheckClass 3) with its protected key, naming the self
// certificate its authority key identifier points at as companion; a file
// without key goes to the else store (QNT_AddElseCertificate). Returns
// Ok; QNT_E_LIBRARY_LOAD; QNT_E_CERT_FILE_IO; QNT_E_FORMAT (the file or
// its certificate does not decode, or they do not fit); the key
// protection's failure; QNT_E_DATABASE (nothing stored); for a file
// without key the result of the else store.
Status P12Import(const char *fileName, const char *password);

}  // namespace qnt

#endif  // QNT_EXCHANGE_PKCS12_H
